// 16-bit operations, every build: the scaled subtraction of a constant, the
// left shift in place, and the fourteen constant-shift kernels of the SSSE3,
// SSE4 and AVX builds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "tests/prims/vector/vec_test_support.h"
#include "tests/support/prim_build_test.h"

namespace {

using vectest::Placed;

// max(x - v, 0) * 2^-scale, nearest with ties to even, saturated (exact in double).
uint16_t SubScaledModel(uint16_t x, uint16_t v, int scale) {
    // The difference stops at zero rather than wrapping. A positive scale divides and a negative
    // one multiplies: 40000 - 0 at scale -1 is 80000, which the last line limits to 65535 before
    // the cast.
    const double d = x > v ? x - v : 0;
    const double r = std::nearbyint(std::ldexp(d, -scale));
    return static_cast<uint16_t>(r > 65535 ? 65535 : r);
}

class Int16OpsTest : public PrimBuildTest {};

TEST_P(Int16OpsTest, ChecksAndSpecialCases) {
    // Each table holds one function per build and is indexed by the build number, so the body
    // below is the same for every build.
    auto sub = PRIM_VARIANTS(primVecSubConstScaled16u)[build()];
    auto subIn = PRIM_VARIANTS(primVecSubConstScaledInPlace16u)[build()];
    auto shl = PRIM_VARIANTS(primVecShiftLeftConstInPlace16u)[build()];
    uint16_t src[4] = {0x1234, 5, 6, 7}, dst[4] = {9, 9, 9, 9};
    // Null pointers before the length, also on paths that would not read them.
    for (int scale : {0, 1, 17, -20}) {
        EXPECT_EQ(sub(nullptr, 1, dst, 0, scale), kPrimErrNullPointer) << scale;
        EXPECT_EQ(sub(src, 1, nullptr, 0, scale), kPrimErrNullPointer) << scale;
        EXPECT_EQ(subIn(1, nullptr, 0, scale), kPrimErrNullPointer) << scale;
        for (int32_t len : {0, -1}) {
            EXPECT_EQ(sub(src, 1, dst, len, scale), kPrimErrSize) << scale;
            EXPECT_EQ(subIn(1, dst, len, scale), kPrimErrSize) << scale;
        }
    }
    EXPECT_EQ(sub(nullptr, 0, dst, 4, 0), kPrimErrNullPointer);
    EXPECT_EQ(sub(nullptr, 3, dst, 4, 17), kPrimErrNullPointer);
    EXPECT_EQ(subIn(3, nullptr, 4, 20), kPrimErrNullPointer);
    // The same order holds for the shift: null pointer, then length, then the shift count. Shift
    // -1 with length 0 must therefore report the size, and only the later call with length 4
    // reports the shift.
    for (int shift : {-1, 0, 4, 16}) {
        EXPECT_EQ(shl(shift, nullptr, 0), kPrimErrNullPointer) << shift;
        EXPECT_EQ(shl(shift, dst, 0), kPrimErrSize) << shift;
    }
    EXPECT_EQ(shl(-1, dst, 4), kPrimErrShift);
    // No rejected call may have written anything, so the destination still holds its initial
    // nines.
    for (uint16_t v : dst) EXPECT_EQ(v, 9);

    // Shifts: 16 clears, 0 leaves the data, 4 moves 0x1234 to 0x2340.
    uint16_t data[3] = {0x1234, 0xFFFF, 1};
    ASSERT_EQ(shl(0, data, 3), kPrimOk);
    EXPECT_EQ(data[0], 0x1234);
    ASSERT_EQ(shl(4, data, 3), kPrimOk);
    EXPECT_EQ(data[0], 0x2340);
    EXPECT_EQ(data[1], 0xFFF0);
    EXPECT_EQ(data[2], 0x10);
    ASSERT_EQ(shl(16, data, 3), kPrimOk);
    for (uint16_t v : data) EXPECT_EQ(v, 0);

    // Value 0 at scale 0 copies, or leaves the data in place; scale 17 fills 0.
    ASSERT_EQ(sub(src, 0, dst, 4, 0), kPrimOk);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst[i], src[i]);
    ASSERT_EQ(subIn(0, src, 4, 0), kPrimOk);
    EXPECT_EQ(src[0], 0x1234);
    // At scale 17 the largest sample, 65535, becomes just under 0.5 and rounds to 0, so the result
    // is 0 for whatever the source holds. The in-place call comes last because it destroys src,
    // which the earlier copy is compared with.
    ASSERT_EQ(sub(src, 0, dst, 4, 17), kPrimOk);
    for (uint16_t v : dst) EXPECT_EQ(v, 0);
    ASSERT_EQ(subIn(0, src, 4, 20), kPrimOk);
    for (uint16_t v : src) EXPECT_EQ(v, 0);
}

TEST_P(Int16OpsTest, NamedRoundings) {
    auto sub = PRIM_VARIANTS(primVecSubConstScaled16u)[build()];
    struct Case {
        uint16_t x;
        int scale;
        uint16_t want;
    };
    // With the constant 0 only scaling and rounding are left. Halves go to the even neighbour: 1.5
    // to 2, 0.5 to 0, 2.5 to 2 and 3.5 to 4. At scale -3, 0x2000 becomes 65536 and saturates,
    // while 0x1FFF becomes 65528 and still fits.
    const Case cases[] = {{3, 1, 2},
                          {1, 1, 0},
                          {5, 1, 2},
                          {7, 1, 4},
                          {65535, 1, 32768},
                          {32768, 16, 0},
                          {32769, 16, 1},
                          {0x2000, -3, 0xFFFF},
                          {0x1FFF, -3, 0xFFF8},
                          {30000, -1, 60000},
                          {40000, -1, 65535},
                          {1, -16, 65535},
                          {0, -20, 0}};
    for (const Case& c : cases) {
        uint16_t d = 1;
        ASSERT_EQ(sub(&c.x, 0, &d, 1, c.scale), kPrimOk);
        EXPECT_EQ(d, c.want) << c.x << " at scale " << c.scale;
    }
}

// Every sample against every value and scale, source to destination and in
// place, at lengths that take the vector steps, the groups and the single
// elements, with even and odd destinations.
TEST_P(Int16OpsTest, ScaledSubtractionOfEverySample) {
    auto sub = PRIM_VARIANTS(primVecSubConstScaled16u)[build()];
    auto subIn = PRIM_VARIANTS(primVecSubConstScaledInPlace16u)[build()];
    std::vector<uint16_t> all(65536);
    // The multiplier is odd, so modulo 65536 this is a permutation: each sample occurs once, but
    // neighbours differ widely. A result written to the wrong element is then unlikely to pass as
    // correct.
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>((i * 40503u) & 0xFFFF);
    // Value 65535 leaves no sample above it, so each result is 0. The scales sit around the points
    // where behaviour changes: from -16 down any nonzero difference saturates, at 16 the largest
    // one still rounds to 1, and at 17 nothing does.
    for (uint16_t value : {0, 1, 1000, 65535})
        for (int scale : {-20, -16, -15, -3, -1, 0, 1, 2, 15, 16, 17}) {
            SCOPED_TRACE(testing::Message() << "value " << value << " scale " << scale);
            for (int off : {0, 1}) {
                Placed<uint16_t> d(65536, off * 2 + off);  // even, then odd addresses
                ASSERT_EQ(sub(all.data(), value, d.data(), 65536, scale), kPrimOk);
                for (int i = 0; i < 65536; ++i) ASSERT_EQ(d.get(i), SubScaledModel(all[i], value, scale)) << all[i];
                EXPECT_TRUE(d.guardsIntact());
            }
            for (int32_t n : {1, 14, 15, 22, 23, 40})
                for (int off : {0, 2, 6, 1}) {
                    Placed<uint16_t> d(n, off);
                    // Samples are taken from index 700 on, in the permuted order, and the check
                    // below recomputes the model from the same indices because the buffer itself
                    // has been overwritten.
                    for (int32_t i = 0; i < n; ++i) d.set(i, all[i + 700]);
                    ASSERT_EQ(subIn(value, d.data(), n, scale), kPrimOk);
                    for (int32_t i = 0; i < n; ++i)
                        ASSERT_EQ(d.get(i), SubScaledModel(all[i + 700], value, scale)) << n << " @" << off;
                    EXPECT_TRUE(d.guardsIntact());
                }
        }
}

TEST_P(Int16OpsTest, SubtractionKernelsOfTheBuild) {
    auto kernel = PRIM_VARIANTS(primVecSubConstScaledKernel16u)[build()];
    std::vector<uint16_t> x(300);
    // The largest product is 299 * 217 = 64883, so nothing wraps. Only the first sample, 0, is
    // below the constant 100 and meets the clamp at zero.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint16_t>(i * 217);
    for (int scale : {-16, -5, 0, 1, 9, 16}) {
        std::vector<uint16_t> d(x.size());
        kernel(x.data(), 100, d.data(), 300, scale);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(d[i], SubScaledModel(x[i], 100, scale)) << scale;
        // The in-place table has three entries in build order, so the index must stay at 2 or
        // below. Its result is compared with d, which has just been checked against the model.
        if (build() <= 2) {
            const decltype(&primVecSubConstScaledInPlaceKernel16u_ssse3) inPlace[] = {
                primVecSubConstScaledInPlaceKernel16u_ssse3, primVecSubConstScaledInPlaceKernel16u_sse4,
                primVecSubConstScaledInPlaceKernel16u_avx};
            std::vector<uint16_t> e = x;
            inPlace[build()](100, e.data(), 300, scale);
            EXPECT_EQ(e, d) << scale;
        }
    }
}

TEST_P(Int16OpsTest, LeftShiftInPlace) {
    auto shl = PRIM_VARIANTS(primVecShiftLeftConstInPlace16u)[build()];
    std::mt19937 rng(3);
    // Stepping by 7 gives the shifts 1, 8 and 15. Shifts 0 and 16 have their own expectations in
    // the first test.
    for (int32_t n : {1, 3, 4, 5, 15, 16, 17, 33, 100, 533, 534, 600, 2000})
        for (int off : {0, 2, 30, 1})
            for (int shift = 1; shift <= 15; shift += 7) {
                Placed<uint16_t> d(n, off);
                std::vector<uint16_t> x(n);
                for (auto& v : x) v = static_cast<uint16_t>(rng());
                d.fill(x);
                ASSERT_EQ(shl(shift, d.data(), n), kPrimOk);
                // The shift is done in int after promotion, and 65535 << 15 still fits there. The
                // cast then drops the bits above 16, as the shift of a 16-bit element must.
                for (int32_t i = 0; i < n; ++i)
                    ASSERT_EQ(d.get(i), static_cast<uint16_t>(x[i] << shift)) << n << " @" << off;
                EXPECT_TRUE(d.guardsIntact());
            }
}

PRIM_INSTANTIATE_BUILDS(Int16OpsTest);

// ---- The fourteen shift kernels --------------------------------------------------------

enum class Dir { kLeft, kRight };

// The element result: bits shifted past either end are lost; a count at or
// above the width (any count read as unsigned) leaves 0, or the sign for an
// arithmetic shift.
template <class T>
T ShiftModel(T x, Dir dir, uint32_t c) {
    // Counts are compared with the element width before any shift, because a C++ shift by the
    // operand's width or more is undefined. A count of -1 arrives as 4294967295 and so takes the
    // out-of-range result.
    constexpr uint32_t w = sizeof(T) * 8;
    // Shifting in 64 bits and casting back discards whatever left the top: for a byte, 0x80 << 1
    // is 0x100 and becomes 0.
    if (dir == Dir::kLeft) return c >= w ? T(0) : static_cast<T>(static_cast<uint64_t>(x) << c);
    // Signed types keep their sign at any count, so -32768 shifted right by 15, or by 16 and more,
    // is -1. Unsigned types fall through to the line below and fill with zeros.
    if (std::is_signed_v<T>) return c >= w ? static_cast<T>(x < 0 ? -1 : 0) : static_cast<T>(int64_t{x} >> c);
    return c >= w ? T(0) : static_cast<T>(static_cast<uint64_t>(x) >> c);
}

// Both arrays are indexed by build number and have entries for builds 0 to 2 only. The argument
// order differs between the forms: the in-place one takes the count first, the copying one takes
// it after the source.
template <class T>
struct ShiftKernels {
    const char* name;
    Dir dir;
    void (*inPlace[3])(int32_t, T*, int32_t);
    void (*copy[3])(const T*, int32_t, T*, int32_t);
};

// Token pasting builds the six kernel names of one operation from its direction word and type
// suffix. The adjacent strings #LR and #sfx join into the label shown on failure, such as Left8u.
#define SHIFT_KERNELS(T, sfx, LR, dir)                                                                            \
    ShiftKernels<T> {                                                                                             \
#LR#sfx, dir,                                                                                             \
            {primVecShift##LR##ConstInPlaceKernel##sfx##_ssse3, primVecShift##LR##ConstInPlaceKernel##sfx##_sse4, \
             primVecShift##LR##ConstInPlaceKernel##sfx##_avx },                                                   \
             {primVecShift##LR##ConstKernel##sfx##_ssse3, primVecShift##LR##ConstKernel##sfx##_sse4,              \
              primVecShift##LR##ConstKernel##sfx##_avx },                                                         \
    }

class ShiftKernelTest : public PrimBuildTest {
protected:
    // Skipping the higher builds also keeps build() inside the three-entry tables that the tests
    // index without a check.
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (!IsSkipped() && build() > 2) GTEST_SKIP() << "the shift kernels are in the SSSE3, SSE4 and AVX builds";
    }

    // Byte lengths around the 64-byte steps and below one vector; every
    // destination offset within 16 bytes and several source offsets.
    template <class T>
    void CheckAll(const ShiftKernels<T>& k, const std::vector<int32_t>& counts) {
        // The seeds are fixed, so a failing combination sees the same data on the next run.
        std::mt19937 rng(k.dir == Dir::kLeft ? 1 : 2);
        const int byteLengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 127, 128, 129, 200};
        for (int32_t c : counts)
            for (int bytes : byteLengths) {
                // Lengths are listed in bytes and divided by the element size, so 3 bytes give one
                // 16-bit element but no 32-bit one, and that case is passed over.
                const int32_t n = bytes / static_cast<int>(sizeof(T));
                if (n < 1) continue;
                for (int dOff = 0; dOff < 16; ++dOff)
                    for (int sOff : {0, 4, 7}) {
                        SCOPED_TRACE(testing::Message()
                                     << k.name << " count " << c << " n=" << n << " dst+" << dOff << " src+" << sOff);
                        std::vector<T> x(n);
                        for (auto& v : x) v = static_cast<T>(rng());
                        // The copy destination and the in-place buffer share one offset, while the
                        // source has its own, so source and destination alignment vary
                        // independently.
                        Placed<T> s(n, sOff), d(n, dOff), p(n, dOff);
                        s.fill(x);
                        p.fill(x);
                        k.copy[build()](s.data(), c, d.data(), n);
                        k.inPlace[build()](c, p.data(), n);
                        for (int32_t i = 0; i < n; ++i) {
                            const T want = ShiftModel<T>(x[i], k.dir, static_cast<uint32_t>(c));
                            ASSERT_EQ(d.get(i), want) << i;
                            ASSERT_EQ(p.get(i), want) << i;
                        }
                        ASSERT_TRUE(d.guardsIntact());
                        ASSERT_TRUE(p.guardsIntact());
                        // The source must be intact after the ordinary copy. This has to be
                        // checked before the next call, which uses s as its own destination and
                        // overwrites it.
                        ASSERT_EQ(s.values(), x);
                        // The copy form with the source as its destination.
                        k.copy[build()](s.data(), c, s.data(), n);
                        ASSERT_EQ(s.values(), p.values());
                    }
            }
    }
};

TEST_P(ShiftKernelTest, EveryKernelCountLengthAndAlignment) {
    std::vector<int32_t> small;
    for (int32_t c = 0; c <= 31; ++c) small.push_back(c);
    // The 32-bit kernels also get negative counts. The low five bits of -32 and INT32_MIN are
    // zero, so a kernel that masked its count would leave the data unchanged instead of clearing
    // it or filling it with the sign.
    std::vector<int32_t> wide;
    for (int32_t c = 0; c <= 40; ++c) wide.push_back(c);
    for (int32_t c : {-1, -32, INT32_MIN}) wide.push_back(c);
    CheckAll(SHIFT_KERNELS(uint8_t, 8u, Left, Dir::kLeft), small);
    CheckAll(SHIFT_KERNELS(uint8_t, 8u, Right, Dir::kRight), small);
    CheckAll(SHIFT_KERNELS(uint16_t, 16u, Left, Dir::kLeft), small);
    CheckAll(SHIFT_KERNELS(uint16_t, 16u, Right, Dir::kRight), small);
    CheckAll(SHIFT_KERNELS(int16_t, 16s, Right, Dir::kRight), small);
    CheckAll(SHIFT_KERNELS(int32_t, 32s, Left, Dir::kLeft), wide);
    CheckAll(SHIFT_KERNELS(int32_t, 32s, Right, Dir::kRight), wide);
}

TEST_P(ShiftKernelTest, NoBitCrossesBetweenBytes) {
    const int b = build();
    // Shifted as one little-endian 16-bit unit, these bytes would give 0x00 and 0x03, because the
    // top bit of the first would enter the second.
    uint8_t v[2] = {0x80, 0x01};
    SHIFT_KERNELS(uint8_t, 8u, Left, Dir::kLeft).inPlace[b](1, v, 2);
    EXPECT_EQ(v[0], 0x00);
    EXPECT_EQ(v[1], 0x02);
    // The same reasoning applies to the right: as a 16-bit unit the result would be 0x80 and 0x7F,
    // with the low bit of 0xFF landing in the first byte.
    uint8_t r[2] = {0x01, 0xFF};
    SHIFT_KERNELS(uint8_t, 8u, Right, Dir::kRight).inPlace[b](1, r, 2);
    EXPECT_EQ(r[0], 0x00);
    EXPECT_EQ(r[1], 0x7F);
    // The two 16-bit cases at shift 15 tell the fills apart: zeros leave 1 from 0xFFFF, and sign
    // bits leave -1 from -32768.
    uint16_t u = 0xFFFF;
    SHIFT_KERNELS(uint16_t, 16u, Right, Dir::kRight).inPlace[b](15, &u, 1);
    EXPECT_EQ(u, 1);
    int16_t s = -32768;
    SHIFT_KERNELS(int16_t, 16s, Right, Dir::kRight).inPlace[b](15, &s, 1);
    EXPECT_EQ(s, -1);
}

PRIM_INSTANTIATE_BUILDS(ShiftKernelTest);

}  // namespace
