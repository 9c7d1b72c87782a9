// Every build of the demosaic kernels, and the dispatched one, against the
// scalar model: the same bits on random mosaics of odd sizes, for every Bayer
// word, both methods and several band splits.
#include <gtest/gtest.h>

#include "stages/demosaic.h"
#include "tests/stages/demosaic_fixtures.h"
#include "tests/support/prim_build_test.h"

namespace {

struct MosaicCase {
    const char* name;
    int32_t width, height;             // inner area
    int32_t top, left, bottom, right;  // margins
    uint16_t white;
    int budget;
};

const MosaicCase kCases[] = {
    {"one band", 37, 41, 2, 2, 2, 2, 65535, 4},
    {"three bands on one processor", 53, 101, 3, 3, 2, 4, 4095, 1},
    {"eight bands, odd left margin", 61, 263, 2, 5, 3, 2, 16383, 8},
    {"trailing band left empty", 23, 320, 4, 2, 2, 3, 65535, 16},
    {"one column", 1, 40, 2, 2, 2, 2, 1000, 1},
    {"two columns", 2, 70, 3, 2, 2, 2, 65535, 1},
    {"three columns", 3, 99, 2, 3, 2, 2, 4095, 3},
    {"wide and short", 301, 34, 2, 2, 5, 2, 65535, 2},
    {"fewer rows than a band", 57, 13, 3, 2, 2, 2, 16383, 4},
    {"one row", 40, 1, 2, 3, 2, 2, 4095, 2},
};

std::vector<uint16_t> RunStage(const ModelMosaic& m, int32_t method) {
    RawImageContext c;
    FillContext(c, m);
    const StatusCode rc = DemosaicRawImage(c, method);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.mCfa, nullptr);
    return RgbOf(c);
}

// Runs every case with every word and method; `build` -1 dispatches.
void CheckAgainstModel(int build) {
    uint32_t seed = 1;
    for (const MosaicCase& k : kCases)
        for (uint32_t word : kBayerWords)
            for (int method : {0, 1}) {
                SCOPED_TRACE(std::string(k.name) + ", " + WordName(word) + ", method " + std::to_string(method));
                const ModelMosaic m =
                    RandomMosaic(seed++, k.width, k.height, word, k.white, k.top, k.left, k.bottom, k.right);
                DemosaicDriverSeam seam;
                seam.build = build;
                ScopedDemosaicSetup setup(k.budget, &seam);
                const std::vector<uint16_t> want = ModelDemosaic(m, method == 1, k.budget);
                EXPECT_EQ(FirstDifference(RunStage(m, method), want, k.width), "");
            }
}

class DemosaicBuildTest : public PrimBuildTest {};

TEST_P(DemosaicBuildTest, MatchesTheScalarModelBitForBit) { CheckAgainstModel(build()); }

PRIM_INSTANTIATE_BUILDS(DemosaicBuildTest);

TEST(DemosaicDispatch, MatchesTheScalarModelBitForBit) {
    primCpuInit();
    std::printf("dispatched build: %d\n", gPrimTargetIndex.load());
    CheckAgainstModel(-1);
}

// Bands run on threads of their own; every run with one budget must give the
// same bytes, and every budget a complete image.
TEST(DemosaicThreads, SameBudgetSameBytesAndEveryBudgetAWholeImage) {
    const ModelMosaic m = RandomMosaic(99, 157, 611, kCfaPatternGbrg, 16383, 3, 2, 2, 3);
    for (int budget : {1, 3, 8, 24}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        ScopedDemosaicSetup setup(budget);
        for (int method : {0, 1}) {
            const std::vector<uint16_t> first = RunStage(m, method);
            EXPECT_EQ(RunStage(m, method), first);
            EXPECT_EQ(FirstDifference(first, ModelDemosaic(m, method == 1, budget), m.innerWidth), "");
        }
    }
}

}  // namespace
