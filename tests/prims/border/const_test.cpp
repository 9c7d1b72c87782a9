// Constant borders of every pixel size, every build, against the geometry model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/prims/border/border_model.h"
#include "tests/prims/border/const_families.h"

namespace {

// Runs the constant-border functions of the tested build and checks status, destination and, in
// the sweep, the source. EveryFamilyMatchesTheModel derives sizes, margins, offsets and seeds from
// one running index and hands each call to ExpectModel, which compares with ModelBorder's image.
// The remaining tests build their expectation themselves: a source that already lies inside the
// destination, border values compared bit by bit, and failing calls that must leave the
// destination as it was.
class BorderConstTest : public PrimBuildTest {};

struct Call {
    BorderGeometry g;
    int32_t srcOffset, dstOffset;
    int64_t srcSpare, dstSpare;
};

// Runs one call and compares every byte of both buffers (guards and spare
// bytes included) with the model.
void ExpectModel(const ConstFamily& fam, const Call& c, uint32_t seed) {
    const BorderGeometry& g = c.g;
    const int32_t P = fam.pixelBytes;
    GuardedImage src(int64_t(g.srcWidth) * P, g.srcHeight, c.srcSpare, c.srcOffset, seed);
    GuardedImage dst(int64_t(g.dstWidth) * P, g.dstHeight, c.dstSpare, c.dstOffset, seed + 1);
    std::vector<uint8_t> value(static_cast<size_t>(P));
    // Neighbouring value bytes differ by 7, and 7 * 15 = 105 stays below 256, so all bytes of a
    // pixel are distinct and a swapped or repeated byte is seen. Seed 1 gives 32, 39, 46.
    for (int32_t i = 0; i < P; ++i) value[size_t(i)] = uint8_t(seed * 31 + 7 * i + 1);
    GuardedImage expected = dst;
    const std::vector<uint8_t> srcBefore = src.bytes();
    ModelBorder(src, g, expected, ConstFrame(value.data()));

    const PrimStatus st =
        fam.call(src.data(), src.step(), g.srcSize(), dst.data(), dst.step(), g.dstSize(), g.top, g.left, value.data());
    // A fatal assertion leaves only this function, not the test that called it, which is why the
    // sweep asks HasFatalFailure after each call.
    ASSERT_EQ(st, kPrimOk) << fam.name;
    const int64_t diff = FirstDifference(dst.bytes(), expected.bytes());
    ASSERT_EQ(diff, -1) << fam.name << " src " << g.srcWidth << "x" << g.srcHeight << " top " << g.top << " left "
                        << g.left << " right " << g.right() << " bottom " << g.bottom() << " dst offset " << c.dstOffset
                        << " step " << dst.step();
    ASSERT_EQ(FirstDifference(src.bytes(), srcBefore), -1) << fam.name << ": source written";
}

TEST_P(BorderConstTest, EveryFamilyMatchesTheModel) {
    const int32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 63, 64, 65, 200};
    const int32_t margins[] = {0, 1, 3, 17};
    const int64_t spares[] = {1, 5, 16, 35};
    for (const ConstFamily& fam : ConstFamilies(build())) {
        // The bound 16 is the length of widths and must change with it; together with 16 offsets
        // it makes k run from 0 to 255.
        for (int wi = 0; wi < 16; ++wi) {
            for (int32_t off = 0; off < 16; ++off) {
                // Every (left, right, top, bottom) of the margins once per family.
                const int k = wi * 16 + off, combo = (k * 37) % 256;
                // Since 37 is odd, combo takes each value from 0 to 255 once as k does, and its
                // four two-bit fields pick left, right, top and bottom. For k = 1, combo is 37,
                // binary 00100101: left 1, right 1, top 3, bottom 0.
                Call c;
                c.g.srcWidth = widths[wi];
                c.g.srcHeight = 1 + k % 3;
                c.g.left = margins[combo & 3];
                c.g.top = margins[(combo >> 4) & 3];
                c.g.dstWidth = c.g.left + c.g.srcWidth + margins[(combo >> 2) & 3];
                c.g.dstHeight = c.g.top + c.g.srcHeight + margins[combo >> 6];
                c.g.pixelBytes = fam.pixelBytes;
                c.dstOffset = off;
                c.srcOffset = (k * 5) % 16;
                c.dstSpare = spares[k % 4];
                c.srcSpare = spares[(k / 4) % 4];
                ExpectModel(fam, c, uint32_t(k + 1));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// A source that already lies where it is to be copied comes through unchanged
// in the families of 2 bytes and more: the frame is written around it.
TEST_P(BorderConstTest, SourceInItsPlaceStays) {
    for (const ConstFamily& fam : ConstFamilies(build())) {
        // The 8-bit families are left out by name, since pixel size alone would not tell 8uC4 from
        // 32sC1: both have 4 bytes.
        if (fam.pixelBytes == 1 || fam.name.find("8u") != std::string::npos) continue;
        for (const BorderGeometry g0 : {BorderGeometry{40, 3, 45, 6, 2, 3, 0}, BorderGeometry{7, 2, 7, 2, 0, 0, 0},
                                        BorderGeometry{300, 2, 333, 5, 1, 17, 0}}) {
            BorderGeometry g = g0;
            g.pixelBytes = fam.pixelBytes;
            GuardedImage dst(int64_t(g.dstWidth) * g.pixelBytes, g.dstHeight, 4, 3, 9);
            const uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            GuardedImage expected = dst;
            // ModelBorder is not used here: only pixels outside the copied area are set, so the
            // expected image keeps the seeded bytes where the source lies. The 7 x 2 case has no
            // border at all and must come back unchanged.
            for (int32_t y = 0; y < g.dstHeight; ++y)
                for (int32_t x = 0; x < g.dstWidth; ++x)
                    if (!g.inCopy(x, y))
                        std::memcpy(expected.row(y) + int64_t(x) * g.pixelBytes, value, size_t(g.pixelBytes));
            // The source pointer and the shared step make each source row coincide with its own
            // destination row, so copying moves nothing.
            const uint8_t* src = dst.row(g.top) + int64_t(g.left) * g.pixelBytes;
            ASSERT_EQ(fam.call(src, dst.step(), g.srcSize(), dst.data(), dst.step(), g.dstSize(), g.top, g.left, value),
                      kPrimOk);
            EXPECT_EQ(FirstDifference(dst.bytes(), expected.bytes()), -1) << fam.name << " width " << g.srcWidth;
        }
    }
}

// Values land as bit patterns: nothing is converted on the way.
TEST_P(BorderConstTest, ValuesAreBitPatterns) {
    const int b = build();
    uint8_t src[64] = {};
    alignas(16) uint8_t dst[4 * 16];
    // Pixel i is read at i * pixelBytes, which is right only when the destination step equals four
    // pixels, as in the calls below (16, 32 and 8). Index 5 is 1 * 4 + 1, the copied source pixel.
    auto frameHolds = [&](int pixelBytes, const void* pattern) {
        // 4 x 2 destination, one source pixel at (1, 1): the other 7 pixels are frame.
        for (int i = 0; i < 8; ++i)
            if (i != 5 && std::memcmp(dst + i * pixelBytes, pattern, size_t(pixelBytes)) != 0) return false;
        return true;
    };
    const PrimSize one{1, 1}, four{4, 2};

    const uint32_t negZero = 0x80000000u, nanPayload = 0x7FA12345u;
    // Comparing floats would not do: -0 equals 0 and a NaN differs from itself. The NaN has its
    // quiet bit clear, so arithmetic on it would turn 0x7FA12345 into 0x7FE12345.
    for (uint32_t bits : {negZero, nanPayload}) {
        float f;
        std::memcpy(&f, &bits, 4);
        std::memset(dst, 0xEE, sizeof dst);
        ASSERT_EQ(PRIM_VARIANTS(primBorderConst32fC1)[b](reinterpret_cast<const float*>(src), 4, one,
                                                         reinterpret_cast<float*>(dst), 16, four, 1, 1, f),
                  kPrimOk);
        EXPECT_TRUE(frameHolds(4, &bits)) << std::hex << bits;
    }

    const double d = -1.2345678901234567e-300;
    std::memset(dst, 0xEE, sizeof dst);
    ASSERT_EQ(PRIM_VARIANTS(primBorderConst16uC4)[b](reinterpret_cast<const uint16_t*>(src), 8, one,
                                                     reinterpret_cast<uint16_t*>(dst), 32, four, 1, 1,
                                                     reinterpret_cast<const uint16_t*>(&d)),
              kPrimOk);
    EXPECT_TRUE(frameHolds(8, &d));

    // The argument 0x12345 does not fit in 16 bits, and the frame must hold its low half, 0x2345.
    const uint16_t low = 0x2345;
    std::memset(dst, 0xEE, sizeof dst);
    ASSERT_EQ(PRIM_VARIANTS(primBorderConst16uC1)[b](reinterpret_cast<const uint16_t*>(src), 2, one,
                                                     reinterpret_cast<uint16_t*>(dst), 8, four, 1, 1, 0x12345),
              kPrimOk);
    EXPECT_TRUE(frameHolds(2, &low));
}

struct ErrorCase {
    const char* what;
    bool nullSrc, nullDst, nullValue;
    int32_t srcStep, dstStep;
    PrimSize srcSize, dstSize;
    int32_t top, left;
    PrimStatus expected;
    bool byPointerOnly;
};

// Failed calls return their code before anything is written.
TEST_P(BorderConstTest, ErrorsInOrderWriteNothing) {
    // Rows with two faults fix the order: null images come before steps, steps before sizes, and
    // sizes before a null value. In the wrapping rows 0x7FFFFFF0 + 0x20 exceeds the int32_t range;
    // a wrapped sum would be negative and look as if it fitted.
    const ErrorCase cases[] = {
        {"null src with srcStep 0", true, false, false, 0, 64, {2, 2}, {4, 4}, 1, 1, kPrimErrNullPointer, false},
        {"null dst", false, true, false, 64, 64, {2, 2}, {4, 4}, 1, 1, kPrimErrNullPointer, false},
        {"srcStep 0 with srcWidth 0", false, false, false, 0, 64, {0, 2}, {4, 4}, 1, 1, kPrimErrStep, false},
        {"negative dstStep", false, false, false, 64, -64, {2, 2}, {4, 4}, 1, 1, kPrimErrStep, false},
        {"left + srcWidth = dstWidth + 1", false, false, false, 64, 64, {2, 2}, {4, 4}, 1, 3, kPrimErrSize, false},
        {"top + srcHeight = dstHeight + 1", false, false, false, 64, 64, {2, 2}, {4, 4}, 3, 1, kPrimErrSize, false},
        {"negative top", false, false, false, 64, 64, {2, 2}, {4, 4}, -1, 1, kPrimErrSize, false},
        {"dstHeight 0", false, false, false, 64, 64, {2, 2}, {4, 0}, 0, 0, kPrimErrSize, false},
        {"wrapping left + srcWidth",
         false,
         false,
         false,
         64,
         64,
         {0x20, 1},
         {100, 1},
         0,
         0x7FFFFFF0,
         kPrimErrSize,
         false},
        {"wrapping top + srcHeight",
         false,
         false,
         false,
         64,
         64,
         {1, 0x20},
         {1, 100},
         0x7FFFFFF0,
         0,
         kPrimErrSize,
         false},
        {"null value with valid sizes", false, false, true, 64, 64, {2, 2}, {4, 4}, 1, 1, kPrimErrNullPointer, true},
        {"null value with srcHeight 0", false, false, true, 64, 64, {2, 0}, {4, 4}, 1, 1, kPrimErrSize, true},
    };
    for (const ConstFamily& fam : ConstFamilies(build())) {
        std::vector<ErrorCase> all(std::begin(cases), std::end(cases));
        // A destination row of 2^31 bytes or more on a small buffer.
        if (fam.pixelBytes > 1) {
            // Rounding up finds the smallest width whose row reaches 2^31 bytes: for 6-byte pixels
            // 357913942, or 2147483652 bytes. One-byte pixels are excluded because the width 2^31
            // does not fit in int32_t.
            const int32_t w = int32_t((int64_t(1) << 31) / fam.pixelBytes + ((int64_t(1) << 31) % fam.pixelBytes != 0));
            all.push_back(
                {"row of 2^31 bytes", false, false, false, 64, 64, {1, 1}, {w, 1}, 0, 0, kPrimErrSizeOverflow, false});
        }
        for (const ErrorCase& c : all) {
            if (c.byPointerOnly && !fam.valueByPointer) continue;
            GuardedImage src(64, 4, 0, 0, 3), dst(64, 4, 0, 0, 4);
            const std::vector<uint8_t> before = dst.bytes();
            const uint8_t value[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
            const PrimStatus st =
                fam.call(c.nullSrc ? nullptr : src.data(), c.srcStep, c.srcSize, c.nullDst ? nullptr : dst.data(),
                         c.dstStep, c.dstSize, c.top, c.left, c.nullValue ? nullptr : value);
            EXPECT_EQ(st, c.expected) << fam.name << ": " << c.what;
            EXPECT_EQ(FirstDifference(dst.bytes(), before), -1) << fam.name << ": " << c.what;
        }
    }
}

PRIM_INSTANTIATE_BUILDS(BorderConstTest);

}  // namespace
