// Test seam of the lossless-JPEG decoder. Only tests and benchmarks include
// this.
#pragma once

struct LosslessJpegSeam {
    bool mForceGeneralPath;  // rows of two components with predictor 1 take the general path
};

// Every later decode reads the seam once, when it starts; null puts the real
// paths back.
void SetLosslessJpegSeamForTesting(const LosslessJpegSeam* seam);
