// A plain scalar model of the demosaic: every formula in its order, in single
// precision with exact division, one site at a time. The stage's kernels must
// give the same bits.
#pragma once

#include <cstdint>
#include <vector>

struct ModelMosaic {
    int32_t rawWidth = 0;
    int32_t rawHeight = 0;
    std::vector<uint16_t> raw;  // rawWidth per row
    uint32_t word = 0;
    uint16_t white = 0;
    // The inner area (the crop, at least 2 pixels inside the raw image).
    int32_t top = 0, left = 0, innerWidth = 0, innerHeight = 0;
};

struct ModelBand {
    int32_t first, end;
};

// The bands the drivers cut the inner area into for a thread count; empty
// when there is no band.
std::vector<ModelBand> ModelBands(int32_t top, int32_t innerHeight, int32_t threads);

// One pass (1 to 6; methodB picks the variant of passes 1 and 3) over all
// bands of the split, on rgb (inner height x inner width x 3). Passes 2 and 3
// see, inside a band, the row above as the pass left it and the row below as
// it was; across a band's edge both as they were before the pass.
void ModelPass(const ModelMosaic& m, int pass, bool methodB, const std::vector<ModelBand>& bands,
               std::vector<uint16_t>& rgb);

// All six passes.
std::vector<uint16_t> ModelDemosaic(const ModelMosaic& m, bool methodB, int32_t threads);

// The colour (0 red, 1 green, 2 blue) of raw pixel (row, col).
int ModelColor(uint32_t word, int64_t row, int64_t col);
