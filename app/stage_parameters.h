// The noise-reduction strengths of a job, from its ISO speed and the two
// noise-reduction levels (0 default, 1 off, 2 low, 3 medium, 4 high).
#pragma once

#include <cstdint>

struct StageParameters {
    float mLumaStrength;  // the second luminance stage runs only above 0
    float mColorStrength;
    float mColorRadius;  // a whole number
    float mLumaStage2Weight;
    float mLumaStage2NoiseFactor;
};

StageParameters ComputeStageParameters(uint32_t iso, int32_t luminanceLevel, int32_t colorLevel);
