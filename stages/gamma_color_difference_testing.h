// Test seam of the gamma stages. Only tests include this.
#pragma once

struct GammaStripArgs;  // stages/gamma_color_difference.h

struct GammaStageSeam {
    // Before each strip of a threaded call is converted, on the thread that
    // converts it.
    void (*beforeStrip)(void* context, const GammaStripArgs& strip) = nullptr;
    void* context = nullptr;
};

// Installs a seam until it is called again; null removes it.
void SetGammaStageSeamForTesting(const GammaStageSeam* seam);
