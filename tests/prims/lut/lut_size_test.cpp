// Spec sizes and the order of the size query's tests, every build and the
// dispatcher.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/prims/lut/lut_model.h"
#include "tests/support/prim_build_test.h"

namespace {

// Checks the spec size query against a table of argument sets, each with its expected status and
// size. The single test walks all rows for the current build, calling both that build's own
// function and the dispatching entry point. Several failing rows break two rules at once, so the
// status they expect also fixes which check comes first.
struct SizeCase {
    const char* what;
    PrimLutKind kind;
    PrimDataType type;
    int32_t channels;
    std::vector<int32_t> counts;  // empty: a null pointer
    // Passes a null size pointer; the local size then stays at -1, which is what such a row
    // expects.
    bool nullSize;
    PrimSize roi;
    PrimStatus status;
    int32_t size;
};

// The sizes can be rebuilt by hand. 4096 step levels in 16u give 288 + 131072 + 8 * 4096 = 164128.
// Three channels of 2 need 48 bytes of copies, which take up 64: 288 + 64 + 3 * 131072 = 393568.
// The 32f row with 20000 levels is 288 + 8 * 20000 + 8 * 19999 = 320280. In the overflow row, 8 *
// 2^28 is 2^31, one more than an int32_t can hold.
const SizeCase kSizes[] = {
    {"linear 16u, the conversion's spec", kPrimLutLinear, kPrimType16u, 1, {4096}, false, {1, 1}, kPrimOk, 131360},
    {"step 16u, 4096 levels", kPrimLutStep, kPrimType16u, 1, {4096}, false, {1, 1}, kPrimOk, 164128},
    {"step 16u, three channels of 2", kPrimLutStep, kPrimType16u, 3, {2, 2, 2}, false, {1, 1}, kPrimOk, 393568},
    {"step 16s, alpha-four", kPrimLutStep, kPrimType16s, 9, {7, 9, 11}, false, {1, 1}, kPrimOk, 393504},
    {"step 16u, four channels", kPrimLutStep, kPrimType16u, 4, {3, 5, 2, 900}, false, {1, 1}, kPrimOk, 524576},
    // 8u and 32f blocks get at least the 16u room that initialisation writes.
    {"step 8u, 2 levels", kPrimLutStep, kPrimType8u, 1, {2}, false, {1, 1}, kPrimOk, 131376},
    {"step 32f, 2 levels", kPrimLutStep, kPrimType32f, 1, {2}, false, {1, 1}, kPrimOk, 131376},
    {"cubic 32f, 3 levels", kPrimLutCubic, kPrimType32f, 1, {3}, false, {1, 1}, kPrimOk, 131360},
    {"linear 32f, four channels of 2", kPrimLutLinear, kPrimType32f, 4, {2, 2, 2, 2}, false, {1, 1}, kPrimOk, 524576},
    {"linear 32f, 20000 levels", kPrimLutLinear, kPrimType32f, 1, {20000}, false, {1, 1}, kPrimOk, 320280},
    {"cubic 32f, three channels of 6000",
     kPrimLutCubic,
     kPrimType32f,
     3,
     {6000, 6000, 6000},
     false,
     {1, 1},
     kPrimOk,
     288 + 144000 + 24 * 17997},
    {"cubic 32f, one of three channels under 4",
     kPrimLutCubic,
     kPrimType32f,
     3,
     {20000, 20000, 3},
     false,
     {1, 1},
     kPrimOk,
     288 + 320064 + 8 * 40000},
    {"step 16u, 2^31 bytes of copies",
     kPrimLutStep,
     kPrimType16u,
     1,
     {268435456},
     false,
     {1, 1},
     kPrimErrSizeOverflow,
     -1},
    {"kind 0 with null pointers", 0, kPrimType16u, 1, {}, true, {1, 1}, kPrimErrInterpolation, -1},
    {"null size pointer before a bad roi", kPrimLutStep, kPrimType16u, 1, {2}, true, {0, 1}, kPrimErrNullPointer, -1},
    {"null counts", kPrimLutLinear, kPrimType16u, 1, {}, false, {1, 1}, kPrimErrNullPointer, -1},
    {"roi height 0", kPrimLutLinear, kPrimType16u, 1, {2}, false, {1, 0}, kPrimErrSize, -1},
    {"code 4 with N3 = 1", kPrimLutStep, kPrimType16u, 4, {2, 2, 2, 1}, false, {1, 1}, kPrimErrLutLevels, -1},
    {"code 3 with N0 = 1", kPrimLutStep, kPrimType16u, 3, {1, 2, 2}, false, {1, 1}, kPrimErrLutLevels, -1},
    {"code 2", kPrimLutStep, kPrimType16u, 2, {2, 2}, false, {1, 1}, kPrimErrChannelCount, -1},
    {"count 1 with data type 19", kPrimLutLinear, kPrimType64f, 1, {1}, false, {1, 1}, kPrimErrLutLevels, -1},
    {"data type 19", kPrimLutLinear, kPrimType64f, 1, {2}, false, {1, 1}, kPrimErrDataType, -1},
};

class LutSizeTest : public PrimBuildTest {};

TEST_P(LutSizeTest, SizesAndTestOrder) {
    auto sizeOf = PRIM_VARIANTS(primLutGetSpecSize)[build()];
    for (const SizeCase& c : kSizes) {
        for (bool dispatched : {false, true}) {
            // Reset for every call, so a size left by an earlier row or by the other entry point
            // cannot satisfy this one.
            int32_t size = -1;
            // An empty counts vector has to be turned into nullptr explicitly, since data() on an
            // empty vector need not return null.
            const PrimStatus st = (dispatched ? primLutGetSpecSize : sizeOf)(
                c.kind, c.type, c.channels, c.roi, c.counts.empty() ? nullptr : c.counts.data(),
                c.nullSize ? nullptr : &size);
            EXPECT_EQ(st, c.status) << c.what;
            EXPECT_EQ(size, c.size) << c.what << ": written only on success";
        }
    }
}

PRIM_INSTANTIATE_BUILDS(LutSizeTest);

}  // namespace
