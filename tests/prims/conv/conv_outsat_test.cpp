// Float-sum output stages of the AVX builds: worked values under both
// rounding modes, NaN and infinities, the offset's own rounding, and exact
// reads and writes for every count at any alignment between guard pages.
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/prims/conv/conv_sep_test_support.h"
#include "tests/prims/conv/conv_test_support.h"

namespace {

// Converts float sums to saturated 16s, 16u or 8u values and compares them with worked results and
// with a scalar rule. The stage() helper sends one value through a build's function, while model()
// predicts the value from the same kind, input and offset. Both follow the thread's MXCSR rounding
// mode, so a Mxcsr object is set up before either is called. The function tables start at the AVX
// build, and the fixture's SetUp skips lower builds before a test body can index them.
typedef void (*To16sFn)(const float*, int16_t*, int32_t);
typedef void (*To16uFn)(const float*, uint16_t*, int32_t, int32_t);
// Takes count before offset, the reverse of To16uFn. Both are int32_t, so swapped arguments would
// compile without complaint.
typedef void (*To8uFn)(const float*, uint8_t*, int32_t, int32_t);

using septest::kNearest;
using septest::kTowardZero;
using septest::Mxcsr;

enum Kind { k16s, k16u, k8u };

// Indexed by build() - kPrimTargetAvx, which needs the three AVX build constants to be consecutive
// and in this order.
const To16sFn s16[3] = {primFilterOutSat32fTo16s_avx, primFilterOutSat32fTo16s_avx2, primFilterOutSat32fTo16s_avx512};
const To16uFn u16[3] = {primFilterOutSat32fTo16u_avx, primFilterOutSat32fTo16u_avx2, primFilterOutSat32fTo16u_avx512};
const To8uFn u8[3] = {primFilterOutSat32fTo8u_avx, primFilterOutSat32fTo8u_avx2, primFilterOutSat32fTo8u_avx512};

// One value through a build's stage.
int32_t stage(int build, Kind kind, float x, int32_t offset) {
    const int b = build - kPrimTargetAvx;
    switch (kind) {
        case k16s: {
            // A nonzero start value keeps a stage that writes nothing from passing where 0 is
            // expected.
            int16_t v = 0x5A5A;
            s16[b](&x, &v, 1);
            return v;
        }
        case k16u: {
            uint16_t v = 0x5A5A;
            u16[b](&x, &v, offset, 1);
            return v;
        }
        default: {
            uint8_t v = 0x5A;
            u8[b](&x, &v, 1, offset);
            return v;
        }
    }
}

// The stage's rule in the test's own terms: offset in float, clamp, convert
// in the thread's mode, saturate.
int32_t model(Kind kind, float x, int32_t offset) {
    // The offset is rounded to a float before the addition and the sum is rounded again. The
    // volatile variables keep these as two separate single-precision steps.
    volatile float off = float(offset);
    volatile float v = kind == k16s ? x : x + off;
    const float hi = kind == k16s ? 32767.f : kind == k16u ? 65535.f : 255.f;
    // NaN fails both comparisons below, and its conversion would give INT32_MIN and so the low
    // limit. The 16s and 8u stages return the high limit instead, so the case is settled first.
    if (std::isnan(v)) return kind == k16u ? 0 : int32_t(hi);
    // The high side is clamped before conversion, which also covers infinity. A value just below
    // still rounds: 254.6 becomes 255 under nearest and 254 under toward-zero.
    if (v >= hi) return int32_t(hi);
    if (v <= -2147483648.f) return kind == k16s ? -32768 : 0;
    const int32_t r = _mm_cvt_ss2si(_mm_set_ss(v));
    const int32_t lo = kind == k16s ? -32768 : 0;
    // The low side is clamped after rounding, so -0.4 first becomes 0 and -7 + 3 = -4 is raised to
    // 0 for the unsigned kinds.
    return r < lo ? lo : r;
}

class OutSatTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        // Skipping in SetUp keeps the test body from running, so the table index cannot go
        // negative.
        if (build() < kPrimTargetAvx) GTEST_SKIP() << "the float-sum stages are AVX members";
    }
};

TEST_P(OutSatTest, WorkedValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The 2.5 and 3.5 rows show ties going to even, 2 and 4. With an offset, the sum is what gets
    // rounded: -3.2 + 5 = 1.8 gives 2.
    const struct {
        Kind kind;
        uint32_t mode;
        float x;
        int32_t offset, expected;
    } rows[] = {
        {k16s, kNearest, 2.5f, 0, 2},
        {k16s, kNearest, 3.5f, 0, 4},
        {k16s, kNearest, -2.5f, 0, -2},
        {k16s, kNearest, 32766.5f, 0, 32766},
        {k16s, kNearest, 32767.4f, 0, 32767},
        {k16s, kNearest, 40000.f, 0, 32767},
        {k16s, kNearest, -32768.5f, 0, -32768},
        {k16s, kNearest, -1e10f, 0, -32768},
        {k16s, kTowardZero, -1.7f, 0, -1},
        {k16s, kTowardZero, 1.7f, 0, 1},
        {k16u, kTowardZero, 65535.9f, 0, 65535},
        {k16u, kNearest, -3.2f, 5, 2},
        {k16u, kNearest, 70000.f, 0, 65535},
        {k16u, kNearest, -0.4f, 0, 0},
        {k8u, kNearest, 254.6f, 0, 255},
        {k8u, kNearest, 300.f, 0, 255},
        {k8u, kNearest, -7.f, 3, 0},
        {k8u, kNearest, 10.f, -20, 0},
        {k8u, kTowardZero, 254.9f, 0, 254},
        {k16s, kNearest, nan, 0, 32767},
        {k16u, kNearest, nan, 0, 0},
        {k8u, kNearest, nan, 0, 255},
        {k16s, kNearest, inf, 0, 32767},
        {k16u, kNearest, inf, 0, 65535},
        {k8u, kNearest, inf, 0, 255},
        {k16s, kNearest, -inf, 0, -32768},
        {k16u, kNearest, -inf, 0, 0},
        {k8u, kNearest, -inf, 0, 0},
        // 16777217 becomes 16777216 before it meets the sum.
        {k16u, kNearest, -16777200.f, 16777217, 16},
        {k8u, kNearest, -16777000.f, 16777217, 216},
    };
    for (const auto& r : rows) {
        Mxcsr m(r.mode);
        EXPECT_EQ(stage(build(), r.kind, r.x, r.offset), r.expected)
            << "kind " << r.kind << " x " << r.x << " offset " << r.offset << " mode " << std::hex << r.mode;
        EXPECT_EQ(septest::controlBits(), r.mode);
    }
}

// Every count at misalignments of both rows, each row flush against a guard
// page: exactly count values, each as the rule gives it, in both modes.
TEST_P(OutSatTest, CountsBetweenGuardPages) {
    convtest::Rng rng(71);
    const int b = build() - kPrimTargetAvx;
    for (uint32_t mode : {kNearest, kTowardZero}) {
        Mxcsr m(mode);
        for (int count : {0, 1, 2, 3, 4, 7, 8, 31, 32, 63, 64, 65, 100})
            for (Kind kind : {k16s, k16u, k8u}) {
                // The 16s function has no offset parameter, so its offset stays 0.
                const int32_t offset = kind == k16s ? 0 : int32_t(rng.next() % 601) - 300;
                const size_t esz = kind == k8u ? 1 : 2;
                // One pair of blocks ends at a guard page and the other starts at one, so both
                // overruns and underruns fault.
                convtest::Guarded src(size_t(count) * 4, true), dst(size_t(count) * esz, true);
                convtest::Guarded srcLow(size_t(count) * 4, false), dstLow(size_t(count) * esz, false);
                float* s = src.floats();
                // Dividing by 1 to 256 spreads the magnitudes: a 70000 may shrink to about 273, so
                // the 8u kind sees values inside its range as well as saturated ones.
                for (int i = 0; i < count; ++i) s[i] = rng.uniform(-70000.f, 70000.f) / float(1 + (rng.next() % 256));
                std::memcpy(srcLow.data(), s, size_t(count) * 4);
                std::memset(dst.data(), 0xA5, size_t(count) * esz);
                std::memset(dstLow.data(), 0xA5, size_t(count) * esz);
                for (auto [in, out] :
                     {std::pair{src.floats(), dst.data()}, std::pair{srcLow.floats(), dstLow.data()}}) {
                    // Note the last two arguments: 16u takes offset then count, 8u count then
                    // offset.
                    if (kind == k16s)
                        s16[b](in, reinterpret_cast<int16_t*>(out), count);
                    else if (kind == k16u)
                        u16[b](in, reinterpret_cast<uint16_t*>(out), offset, count);
                    else
                        u8[b](in, out, count, offset);
                }
                for (int i = 0; i < count; ++i) {
                    int32_t got;
                    if (kind == k16s)
                        got = reinterpret_cast<int16_t*>(dst.data())[i];
                    else if (kind == k16u)
                        got = reinterpret_cast<uint16_t*>(dst.data())[i];
                    else
                        got = dst.data()[i];
                    // The model has to run while the Mxcsr object is alive, since it converts in
                    // the same mode as the stage.
                    ASSERT_EQ(got, model(kind, s[i], offset)) << "count " << count << " kind " << kind << " at " << i;
                    // Equal inputs must give equal bytes wherever the blocks lie, so the checked
                    // high copy vouches for the low one.
                    ASSERT_EQ(std::memcmp(dst.data() + i * esz, dstLow.data() + i * esz, esz), 0);
                }
            }
    }
}

PRIM_INSTANTIATE_BUILDS(OutSatTest);

}  // namespace
