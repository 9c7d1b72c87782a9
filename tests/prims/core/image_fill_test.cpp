// Image fills and the pattern kernels: every pixel exact at any alignment and
// step, nothing between or around the rows touched, and the streaming rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/prims/core/image_test_util.h"
#include "tests/support/prim_build_test.h"

namespace {

using imgtest::Image;
using memtest::PathProbe;

// Every row of the image holds the pixel repeated from its first byte.
::testing::AssertionResult RowsHold(Image& img, const uint8_t* pixel, int pixelBytes) {
    // The index i restarts at zero in each row, so the pixel must begin afresh at each row start,
    // whatever the step. With 12-byte pixels, byte 14 of a row must equal pixel[2]. The first
    // mismatch ends the check and is reported by row and byte.
    for (int64_t r = 0; r < img.height(); ++r)
        for (int64_t i = 0; i < img.rowBytes(); ++i)
            if (img.row(r)[i] != pixel[i % pixelBytes])
                return ::testing::AssertionFailure() << "row " << r << " byte " << i;
    // Correct rows are not enough: a fill that runs past a row end into the padding fails here.
    if (!img.OutsideRowsIntact()) return ::testing::AssertionFailure() << "bytes outside the rows changed";
    return ::testing::AssertionSuccess();
}

enum StepKind { kContiguous, kPadded, kNegative, kOddExtra };

// Returns the distance in bytes from one row start to the next. For rows of 12 bytes the four
// kinds give 12, 36, -16 and 19. A negative step places each next row at a lower address. The odd
// extra shifts the alignment from row to row: with 4-byte rows the step is 11, so three rows
// starting on a 4-byte boundary sit at 0, 3 and 2 modulo 4.
int64_t StepFor(StepKind k, int64_t rowBytes) {
    switch (k) {
        case kContiguous: return rowBytes;
        case kPadded: return rowBytes + 24;
        case kNegative: return -(rowBytes + 4);
        case kOddExtra: return rowBytes + 7;
    }
    // The switch returns for all four enumerators, so this is reached only by a value outside
    // them; it also gives the function a return on its last path.
    return rowBytes;
}

class ImageFillTest : public PrimBuildTest {};

TEST_P(ImageFillTest, Set32fC1ExactAtAnyAlignment) {
    auto set = PRIM_VARIANTS(primSet32fC1)[build()];
    for (uint32_t bits : {0x7F800001u, 0x80000000u, 0x3F8CCCCDu}) {
        // The value is made from its bits and checked as bytes, because float comparison cannot do
        // it: 0x7F800001 is a NaN, which equals nothing, and 0x80000000 is negative zero, which
        // equals positive zero.
        float value;
        std::memcpy(&value, &bits, 4);
        const uint8_t* pixel = reinterpret_cast<const uint8_t*>(&bits);
        for (int32_t w : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 63, 64, 100, 257}) {
            for (StepKind k : {kContiguous, kPadded, kNegative, kOddExtra}) {
                // Offsets 1, 2, 3 and 13 put the floats off their 4-byte grid, so the fill must
                // not rely on float alignment of the destination.
                for (size_t off : {0, 1, 2, 3, 4, 8, 13}) {
                    Image img(int64_t(w) * 4, 3, StepFor(k, int64_t(w) * 4), off);
                    ASSERT_EQ(set(value, reinterpret_cast<float*>(img.origin()), img.step(), PrimSize{w, 3}), kPrimOk);
                    ASSERT_TRUE(RowsHold(img, pixel, 4)) << "w " << w << " steps " << k << " +" << off;
                }
            }
        }
    }
}

TEST_P(ImageFillTest, Set32fC1Checks) {
    auto set = PRIM_VARIANTS(primSet32fC1)[build()];
    Image img(64, 2, 64, 0);
    float* d = reinterpret_cast<float*>(img.origin());
    // Null pointer and zero width are both wrong here, and the expected status fixes the order of
    // the checks: the pointer comes before the size.
    EXPECT_EQ(set(1.0f, nullptr, 64, PrimSize{0, 1}), kPrimErrNullPointer);
    EXPECT_EQ(set(1.0f, d, 64, PrimSize{0, 1}), kPrimErrSize);
    EXPECT_EQ(set(1.0f, d, 64, PrimSize{16, 0}), kPrimErrSize);
    EXPECT_EQ(set(1.0f, d, 64, PrimSize{-16, 2}), kPrimErrSize);
    // 0x20000000 pixels of 4 bytes make 0x80000000 bytes, one more than a signed 32-bit count can
    // hold. The expectation is limited to builds 0 to 2, which fill through the pattern kernel.
    if (build() <= 2) {
        // The pattern kernel cannot carry a row of 2^31 bytes.
        EXPECT_EQ(set(1.0f, d, 64, PrimSize{0x20000000, 1}), kPrimErrSizeOverflow);
    }
    EXPECT_TRUE(img.Untouched());
}

// The SSE and AVX members ask for the cache only above 512 KiB and stream
// when the image is at least as large as the cache.
TEST_P(ImageFillTest, Set32fC1Streaming) {
    if (build() > 2) GTEST_SKIP() << "the AVX2 and AVX-512 kernels have their own rule";
    // 0x80004 bytes is 131073 floats, one float above 512 KiB. That lets one pixel separate the
    // cases: 131072 floats are 0x80000 bytes and cause no query, while 131073 floats cause one and
    // exactly equal the cache, which is already enough to stream.
    memtest::ScopedCache cache(0x80004);
    auto set = PRIM_VARIANTS(primSet32fC1)[build()];
    struct Case {
        int32_t w, h;
        StepKind steps;
        size_t off;
        bool query, stream;
    };
    // The limit applies to the whole image, not to a row: 1024 x 128 floats are again exactly
    // 0x80000 bytes, and 1025 x 128 are 524800, above both the limit and the cache.
    const Case kCases[] = {{131072, 1, kContiguous, 0, false, false},
                           {131073, 1, kContiguous, 0, true, true},
                           {1024, 128, kContiguous, 4, false, false},
                           {1025, 128, kPadded, 6, true, true},
                           {131074, 1, kContiguous, 1, true, true}};
    for (const Case& c : kCases) {
        Image img(int64_t(c.w) * 4, c.h, StepFor(c.steps, int64_t(c.w) * 4), c.off);
        // The probe is created anew for each case, just before the fill, since the expected counts
        // of 0 or 1 are for this one call.
        PathProbe paths;
        const uint32_t bits = 0xFFC00001u;
        float value;
        std::memcpy(&value, &bits, 4);
        ASSERT_EQ(set(value, reinterpret_cast<float*>(img.origin()), img.step(), PrimSize{c.w, c.h}), kPrimOk);
        EXPECT_EQ(paths(kPrimMemPathCacheQuery), c.query ? 1u : 0u) << c.w;
        EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << c.w;
        EXPECT_TRUE(RowsHold(img, reinterpret_cast<const uint8_t*>(&bits), 4));
    }
}

// The TEST_P cases above run only through this instantiation. The tests below are plain TESTs that
// loop over the builds themselves and skip those the machine cannot run.
PRIM_INSTANTIATE_BUILDS(ImageFillTest);

// The pixel fills of the AVX2 and AVX-512 builds.
struct PixelFill {
    const char* name;
    int pixelBytes, elementBytes, perPixel;
    // Index 0 is the AVX2 build and index 1 the AVX-512 build, so the build number is the index
    // plus 3. The void pointers let fills of different element types share one table; the step
    // stays in bytes.
    PrimStatus (*fn[2])(const void* value, void* dst, int32_t step, PrimSize roi);
};

// The order of the entries matters, because the streaming cases select a fill by its index here.
// In each entry pixelBytes equals elementBytes times perPixel; 16uC4 is listed as a single 8-byte
// element, not as four of 2 bytes.
const std::vector<PixelFill>& PixelFills() {
    static const std::vector<PixelFill> k = {
        {"32fC1",
         4,
         4,
         1,
         {[](const void* v, void* d, int32_t s, PrimSize r) {
              // This fill takes its value as a float, so the wrapper reads through the pointer
              // before the call. A null value must therefore not be passed to the 32fC1 entries.
              return primSet32fC1_avx2(*static_cast<const float*>(v), static_cast<float*>(d), s, r);
          },
          [](const void* v, void* d, int32_t s, PrimSize r) {
              return primSet32fC1_avx512(*static_cast<const float*>(v), static_cast<float*>(d), s, r);
          }}},
        {"32fC3",
         12,
         4,
         3,
         {[](const void* v, void* d, int32_t s, PrimSize r) {
              return primSet32fC3_avx2(static_cast<const float*>(v), static_cast<float*>(d), s, r);
          },
          [](const void* v, void* d, int32_t s, PrimSize r) {
              return primSet32fC3_avx512(static_cast<const float*>(v), static_cast<float*>(d), s, r);
          }}},
        {"16uC3",
         6,
         2,
         3,
         {[](const void* v, void* d, int32_t s, PrimSize r) {
              return primSet16uC3_avx2(static_cast<const uint16_t*>(v), static_cast<uint16_t*>(d), s, r);
          },
          [](const void* v, void* d, int32_t s, PrimSize r) {
              return primSet16uC3_avx512(static_cast<const uint16_t*>(v), static_cast<uint16_t*>(d), s, r);
          }}},
        {"16uC4",
         8,
         8,
         1,
         {[](const void* v, void* d, int32_t s, PrimSize r) {
              return primSet16uC4_avx2(static_cast<const uint16_t*>(v), static_cast<uint16_t*>(d), s, r);
          },
          [](const void* v, void* d, int32_t s, PrimSize r) {
              return primSet16uC4_avx512(static_cast<const uint16_t*>(v), static_cast<uint16_t*>(d), s, r);
          }}},
    };
    return k;
}

// Twelve bytes serve the widest pixel, 32fC3. Narrower fills use only the first 4, 6 or 8, and
// RowsHold compares against that same prefix.
const uint8_t kPixel[12] = {0x01, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x00, 0x80, 0xA5, 0x5A, 0xC3, 0x3C};

TEST(PixelFillAvx2, ExactAtAnyAlignmentAndStep) {
    for (int b = 0; b < 2; ++b) {
        if (!primTestBuildAvailable(3 + b)) continue;
        for (const PixelFill& f : PixelFills()) {
            for (int32_t w : {1, 2, 3, 5, 8, 11, 16, 21, 32, 45, 64, 100}) {
                for (StepKind k : {kContiguous, kPadded, kNegative, kOddExtra}) {
                    for (size_t off : {0, 1, 2, 4, 6, 8, 12, 30, 62}) {
                        const int64_t rowBytes = int64_t(w) * f.pixelBytes;
                        Image img(rowBytes, 4, StepFor(k, rowBytes), off);
                        ASSERT_EQ(f.fn[b](kPixel, img.origin(), img.step(), PrimSize{w, 4}), kPrimOk);
                        ASSERT_TRUE(RowsHold(img, kPixel, f.pixelBytes))
                            << f.name << " w " << w << " steps " << k << " +" << off;
                    }
                }
            }
        }
    }
}

TEST(PixelFillAvx2, Checks) {
    for (int b = 0; b < 2; ++b) {
        if (!primTestBuildAvailable(3 + b)) continue;
        for (const PixelFill& f : PixelFills()) {
            Image img(96, 2, 96, 0);
            EXPECT_EQ(f.fn[b](kPixel, nullptr, 96, PrimSize{0, 1}), kPrimErrNullPointer);
            // This leaves out only 32fC1, whose wrapper would dereference the null value itself.
            // 16uC4 also has perPixel 1, so it is let in by its element size of 8. The zero width
            // shows that a null value is reported ahead of a bad size.
            if (f.perPixel == 3 || f.elementBytes == 8) {
                // The destination is tested before the value.
                EXPECT_EQ(f.fn[b](nullptr, img.origin(), 96, PrimSize{0, 1}), kPrimErrNullPointer);
            }
            EXPECT_EQ(f.fn[b](kPixel, img.origin(), 96, PrimSize{0, 2}), kPrimErrSize);
            EXPECT_EQ(f.fn[b](kPixel, img.origin(), 96, PrimSize{2, -1}), kPrimErrSize);
            EXPECT_TRUE(img.Untouched());
        }
    }
}

// Streaming of the AVX2 and AVX-512 fills: above 0x600000 bytes when the cache
// is no larger than the image; never on the pixel-by-pixel path; at once, row
// by row, when the bit lengths of the row's elements and the height reach the
// limit (here 20 in place of 32).
TEST(PixelFillAvx2, StreamingRules) {
    struct Case {
        int kind;
        int32_t w, h;
        StepKind steps;
        size_t off;
        int32_t cache, bitLimit;
        bool query, stream;
    };
    // Sizes are pixels times pixel bytes: 0x180001 floats are 0x600004 bytes, just over the
    // threshold, so a cache of 0x600000 allows streaming and one of 0x600008 forbids it. The 64 x
    // 8192 case is only 0x200000 bytes with a huge cache, so nothing but the bit-length rule can
    // make it stream, and it does so without a query. The last case reaches that limit too, 48
    // elements and 8192 rows giving 6 + 14 = 20, yet its odd step keeps it from streaming.
    const Case kCases[] = {
        {0, 0x180000, 1, kContiguous, 0, 0x600000, 32, false, false},  // exactly 0x600000 bytes
        {0, 0x180001, 1, kContiguous, 0, 0x600000, 32, true, true},
        {0, 0x180001, 1, kContiguous, 3, 0x600000, 32, true, true},    // byte-rotated 32f rows
        {0, 0x180001, 1, kContiguous, 0, 0x600008, 32, true, false},   // the cache is larger
        {2, 0x100001, 1, kContiguous, 0, 0x600000, 32, true, true},    // 16u C3: E = 3w
        {2, 0x100001, 1, kContiguous, 1, 0x600000, 32, false, false},  // odd: pixel by pixel
        {3, 0xC0001, 1, kContiguous, 2, 0x600000, 32, true, true},
        {1, 0x80001, 1, kContiguous, 0, 0x600000, 32, true, true},
        {1, 0x80001, 1, kContiguous, 2, 0x600000, 32, false, false},  // off the 4-byte grid
        {0, 2048, 800, kPadded, 0, 0x600000, 32, true, true},         // rows kept, streamed
        {0, 64, 8192, kPadded, 4, 0x7FFFFFFF, 20, false, true},       // bit lengths 7 + 14 >= 20
        {0, 64, 2048, kContiguous, 4, 0x7FFFFFFF, 20, false, false},  // 7 + 12 < 20
        {2, 16, 8192, kOddExtra, 0, 0x600000, 20, false, false},      // odd step: pixel by pixel
    };
    for (int b = 0; b < 2; ++b) {
        if (!primTestBuildAvailable(3 + b)) continue;
        for (const Case& c : kCases) {
            const PixelFill& f = PixelFills()[size_t(c.kind)];
            memtest::ScopedCache cache(c.cache);
            // Only the last field changes between cases. Cache and limits must both be in place
            // before the fill runs, and as locals of the loop body they end with their case.
            const PrimMemLimits lim = {0x7FFFFFFF, 0x7FFFFFE0, int64_t(1) << 30, 0x7FFFFFFF, c.bitLimit};
            memtest::ScopedLimits limits(lim);
            const int64_t rowBytes = int64_t(c.w) * f.pixelBytes;
            Image img(rowBytes, c.h, StepFor(c.steps, rowBytes), c.off);
            PathProbe paths;
            ASSERT_EQ(f.fn[b](kPixel, img.origin(), img.step(), PrimSize{c.w, c.h}), kPrimOk);
            EXPECT_EQ(paths(kPrimMemPathCacheQuery), c.query ? 1u : 0u) << f.name << " " << c.w << "x" << c.h;
            // Streaming counts once per fill, not once per row: the 800-row and 8192-row cases
            // also expect exactly 1.
            EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << f.name << " " << c.w << "x" << c.h;
            EXPECT_TRUE(RowsHold(img, kPixel, f.pixelBytes)) << f.name << " " << c.w;
        }
    }
}

// The pattern kernels of the SSE and AVX builds.
struct Pattern {
    const char* name;
    int build, element;
    // The arguments are the pattern, the destination, the length in bytes (not in elements) and a
    // flag passed as 0 or 1. There is no status to test, so only the written bytes show the
    // result.
    void (*fn)(const void*, void*, uint32_t, uint32_t);
};

const std::vector<Pattern>& Patterns() {
    static const std::vector<Pattern> k = [] {
        std::vector<Pattern> v;
// Adds one build's eight kernels, with b as the build number used for the availability check. The
// 4-byte kernel has no digit in its name, so its row differs from the others.
#define PRIM_PATTERN_ROWS(sfx, b)                                   \
    v.push_back({#sfx "_1", b, 1, primSetPatternKernel1_##sfx});    \
    v.push_back({#sfx "_2", b, 2, primSetPatternKernel2_##sfx});    \
    v.push_back({#sfx "_3", b, 3, primSetPatternKernel3_##sfx});    \
    v.push_back({#sfx "_4", b, 4, primSetPatternKernel_##sfx});     \
    v.push_back({#sfx "_6", b, 6, primSetPatternKernel6_##sfx});    \
    v.push_back({#sfx "_8", b, 8, primSetPatternKernel8_##sfx});    \
    v.push_back({#sfx "_12", b, 12, primSetPatternKernel12_##sfx}); \
    v.push_back({#sfx "_16", b, 16, primSetPatternKernel16_##sfx});
        PRIM_PATTERN_ROWS(ssse3, 0)
        PRIM_PATTERN_ROWS(sse4, 1)
        PRIM_PATTERN_ROWS(avx, 2)
#undef PRIM_PATTERN_ROWS
        return v;
    }();
    return k;
}

TEST(PatternKernels, EveryElementExactAndNothingOutside) {
    alignas(16) uint8_t element[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                       0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x10};
    for (const Pattern& p : Patterns()) {
        if (!primTestBuildAvailable(p.build)) continue;
        alignas(16) uint8_t buffer[96];
        // The kernel gets a buffer filled with repeats, not a single element. 96 is a multiple of
        // every element size in the table, including 12 and 16, so the buffer ends on a whole
        // element.
        for (int i = 0; i < 96; ++i) buffer[i] = p.element == 1 ? 0x5C : element[i % p.element];
        const uint8_t* first = buffer;
        for (size_t elements = 1; elements <= 40; ++elements) {
            for (uint32_t nt : {0u, 1u}) {
                // Sixteen offsets cover each position of the destination within a 16-byte block.
                // The pattern must still start with its first byte at the destination, not at an
                // aligned address, and both flag values must give the same bytes.
                for (size_t off = 0; off < 16; ++off) {
                    const size_t n = elements * size_t(p.element);
                    memtest::Guarded dst(n, off);
                    p.fn(buffer, dst.data(), uint32_t(n), nt);
                    for (size_t i = 0; i < n; ++i)
                        ASSERT_EQ(dst.data()[i], first[i % size_t(p.element)]) << p.name << " n " << n << " +" << off;
                    ASSERT_TRUE(dst.GuardsIntact()) << p.name << " n " << n << " +" << off;
                }
            }
        }
        // A length of zero must write nothing, even at a misaligned destination; the empty list
        // means that no byte may have changed.
        memtest::Guarded none(16, 3);
        p.fn(buffer, none.data(), 0, 0);
        EXPECT_TRUE(none.OnlyTouched({}));
    }
}

}  // namespace
