// Channel split and merge of every build and the one-row channel, masked and
// alpha-keeping kernels: equal to plain references, nothing written outside,
// and the streaming rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/prims/core/image_test_util.h"
#include "tests/support/prim_build_test.h"

namespace {

using imgtest::Image;
using memtest::Guarded;
using memtest::PathProbe;

// Steps and offsets are in bytes, and a negative step walks the rows upward.
struct SplitCase {
    int32_t w, h;
    int64_t srcStep, dstStep;  // 0: contiguous
    size_t srcOff, dstOff;
};

// Splits one image through fn and compares the planes with the pixels.
void CheckSplit(PrimStatus (*fn)(const uint16_t*, int32_t, uint16_t* const*, int32_t, PrimSize), const SplitCase& c) {
    const int64_t srcRow = 6 * int64_t(c.w), dstRow = 2 * int64_t(c.w);
    // A source step left at 0 follows the plane step and not the width, as a pixel takes three
    // times the bytes of one plane element. With w = 100 and both steps 0 the planes step by 200
    // and the source by 600.
    const int64_t ds = c.dstStep ? c.dstStep : dstRow, ss = c.srcStep ? c.srcStep : 3 * ds;
    Image src(srcRow, c.h, ss, c.srcOff, 31);
    std::unique_ptr<Image> planes[3];
    uint16_t* dst[3];
    for (int p = 0; p < 3; ++p) {
        // 16 * p % 64 groups as (16 * p) % 64, so the planes start 0, 16 and 32 bytes past dstOff.
        // All three therefore share its position on the 16-byte grid, which the streaming rule
        // test relies on.
        planes[p] = std::make_unique<Image>(dstRow, c.h, ds, c.dstOff + 16 * size_t(p) % 64, uint8_t(40 + p));
        dst[p] = reinterpret_cast<uint16_t*>(planes[p]->origin());
    }
    ASSERT_EQ(fn(reinterpret_cast<const uint16_t*>(src.origin()), src.step(), dst, int32_t(ds), PrimSize{c.w, c.h}),
              kPrimOk);
    for (int p = 0; p < 3; ++p) {
        for (int64_t r = 0; r < c.h; ++r)
            for (int64_t x = 0; x < c.w; ++x)
                ASSERT_EQ(std::memcmp(planes[p]->row(r) + 2 * x, src.row(r) + 6 * x + 2 * p, 2), 0)
                    << "w " << c.w << " plane " << p << " row " << r << " x " << x;
        // Checked for each plane, since a vector store that runs past the end of a row can leave
        // every pixel right and still spoil the bytes beside it.
        ASSERT_TRUE(planes[p]->OutsideRowsIntact()) << "w " << c.w << " plane " << p;
    }
}

typedef PrimStatus (*MergeFn)(const float* const*, int32_t, float*, int32_t, PrimSize);

struct MergeCase {
    int32_t w, h;
    int64_t srcStep, dstStep;  // 0: contiguous
    size_t srcOff, dstOff;
};

// Merges three float planes and compares each element with memcmp. A float comparison would reject
// equal NaNs and accept a zero with the wrong sign.
void CheckMerge(MergeFn fn, const MergeCase& c) {
    const int64_t srcRow = 4 * int64_t(c.w), dstRow = 12 * int64_t(c.w);
    // A destination step left at 0 becomes three times the source step, which is contiguous when
    // the source is: w = 100 gives 400 and 1200.
    const int64_t ss = c.srcStep ? c.srcStep : srcRow, ds = c.dstStep ? c.dstStep : 3 * ss;
    std::unique_ptr<Image> planes[3];
    const float* src[3];
    for (int p = 0; p < 3; ++p) {
        // The planes start 0, 20 and 40 bytes past srcOff. These are multiples of 4 but not all of
        // 16, so the three sources differ in their 16-byte alignment.
        planes[p] = std::make_unique<Image>(srcRow, c.h, ss, c.srcOff + 20 * size_t(p) % 64, uint8_t(50 + p));
        src[p] = reinterpret_cast<const float*>(planes[p]->origin());
    }
    Image dst(dstRow, c.h, ds, c.dstOff, 60);
    ASSERT_EQ(fn(src, int32_t(ss), reinterpret_cast<float*>(dst.origin()), int32_t(ds), PrimSize{c.w, c.h}), kPrimOk);
    for (int64_t r = 0; r < c.h; ++r)
        for (int64_t x = 0; x < c.w; ++x)
            for (int p = 0; p < 3; ++p)
                ASSERT_EQ(std::memcmp(dst.row(r) + 12 * x + 4 * p, planes[p]->row(r) + 4 * x, 4), 0)
                    << "w " << c.w << " row " << r << " x " << x << " dst+" << c.dstOff;
    ASSERT_TRUE(dst.OutsideRowsIntact()) << "w " << c.w << " dst+" << c.dstOff;
}

class ChannelsTest : public PrimBuildTest {};

TEST_P(ChannelsTest, SplitEqualsPlainReference) {
    auto split = PRIM_VARIANTS(primSplitChannels16uC3)[build()];
    // Widths 1 to 17 give every remainder of an 8-pixel and of a 16-pixel loop, including rows too
    // short for one vector.
    for (int32_t w = 1; w <= 17; ++w) {
        for (size_t srcOff : {0, 2, 6, 16}) {
            CheckSplit(split, {w, 3, 0, 0, srcOff, 0});                      // contiguous
            CheckSplit(split, {w, 3, 6 * w + 10, 2 * w + 4, srcOff, 32});    // padded
            // Only the source step is negative: the planes fill downward while the source is read
            // upward. Treating the step as unsigned, or merging the rows into one run, would fail
            // here.
            CheckSplit(split, {w, 3, -(6 * w + 2), 2 * w + 32, srcOff, 2});  // upward source
        }
    }
    CheckSplit(split, {100, 5, 0, 0, 0, 0});
    CheckSplit(split, {257, 2, 6 * 257 + 16, 2 * 257 + 14, 16, 16});
}

TEST_P(ChannelsTest, MergeEqualsPlainReferenceNaNsKept) {
    auto merge = PRIM_VARIANTS(primMergeChannels32fC3)[build()];
    for (int32_t w = 1; w <= 15; ++w) {
        // Offsets advance by 2 bytes through 64, so half of them put the float destination off the
        // 4-byte grid, where the AVX2 and AVX-512 builds take another path.
        for (size_t dstOff = 0; dstOff < 64; dstOff += 2) {
            CheckMerge(merge, {w, 3, 0, 0, 4, dstOff});
            CheckMerge(merge, {w, 3, 4 * w + 8, 12 * w + 20, 0, dstOff});
        }
    }
    CheckMerge(merge, {100, 4, 0, 0, 0, 12});
    CheckMerge(merge, {77, 3, -(4 * 77 + 4), 12 * 77 + 4, 8, 4});
    // Bits that a float operation would change.
    const uint32_t kBits[3][5] = {{0x7F800001u, 0x80000000u, 0x00000001u, 0xFFC00123u, 0x3F800000u},
                                  {0xFF800001u, 0x7FBFFFFFu, 0x80000001u, 0x00000000u, 0x7FC00000u},
                                  {0x807FFFFFu, 0x7F7FFFFFu, 0xFFFFFFFFu, 0x7F800000u, 0x80000000u}};
    // The patterns include signalling NaNs, denormals and negative zeros. Arithmetic on 0x7F800001
    // would set its quiet bit and give 0x7FC00001, so the merge has to move the bits as they are.
    const float* planes[3] = {reinterpret_cast<const float*>(kBits[0]), reinterpret_cast<const float*>(kBits[1]),
                              reinterpret_cast<const float*>(kBits[2])};
    uint32_t out[15];
    // Five pixels need 5 * 4 = 20 bytes in each plane and 5 * 12 = 60 in the destination, so both
    // steps are contiguous.
    ASSERT_EQ(merge(planes, 20, reinterpret_cast<float*>(out), 60, PrimSize{5, 1}), kPrimOk);
    for (int x = 0; x < 5; ++x)
        for (int p = 0; p < 3; ++p) EXPECT_EQ(out[3 * x + p], kBits[p][x]);
}

// Several calls pass a null pointer together with a zero width, and the null pointer has to be
// reported. That holds for the array of planes and for a single null entry in it.
TEST_P(ChannelsTest, ChecksWriteNothing) {
    auto split = PRIM_VARIANTS(primSplitChannels16uC3)[build()];
    auto merge = PRIM_VARIANTS(primMergeChannels32fC3)[build()];
    Image a(96, 2, 96, 0), b(96, 2, 96, 0);
    uint16_t* planes[3] = {reinterpret_cast<uint16_t*>(b.origin()), reinterpret_cast<uint16_t*>(b.origin()), nullptr};
    const uint16_t* s16 = reinterpret_cast<const uint16_t*>(a.origin());
    EXPECT_EQ(split(nullptr, 96, planes, 32, PrimSize{0, 1}), kPrimErrNullPointer);
    EXPECT_EQ(split(s16, 96, nullptr, 32, PrimSize{4, 1}), kPrimErrNullPointer);
    EXPECT_EQ(split(s16, 96, planes, 32, PrimSize{0, 1}), kPrimErrNullPointer);  // plane 2 null
    // With every plane pointer set, the same call now gets as far as the size check.
    planes[2] = planes[0];
    EXPECT_EQ(split(s16, 96, planes, 32, PrimSize{0, 1}), kPrimErrSize);
    EXPECT_EQ(split(s16, 96, planes, 32, PrimSize{4, -2}), kPrimErrSize);
    // The null entry is the middle one, so testing only the first plane would not find it.
    const float* fplanes[3] = {reinterpret_cast<const float*>(a.origin()), nullptr,
                               reinterpret_cast<const float*>(a.origin())};
    float* fdst = reinterpret_cast<float*>(b.origin());
    EXPECT_EQ(merge(nullptr, 16, fdst, 48, PrimSize{0, 1}), kPrimErrNullPointer);
    EXPECT_EQ(merge(fplanes, 16, nullptr, 48, PrimSize{4, 1}), kPrimErrNullPointer);
    EXPECT_EQ(merge(fplanes, 16, fdst, 48, PrimSize{4, 1}), kPrimErrNullPointer);
    fplanes[1] = fplanes[0];
    EXPECT_EQ(merge(fplanes, 16, fdst, 48, PrimSize{0, 2}), kPrimErrSize);
    EXPECT_EQ(merge(fplanes, 16, fdst, 48, PrimSize{2, 0}), kPrimErrSize);
    // b backs every destination used above, so this one check covers all the rejected calls.
    EXPECT_TRUE(b.Untouched());
}

// The split asks for the cache only for a contiguous image of more than
// 524288 pixels (SSE4 to AVX-512) or more than 8 MiB of traffic (SSSE3), and
// streams only when every pointer and step is 16-byte aligned (SSE4 up).
TEST_P(ChannelsTest, SplitStreamingRule) {
    // The scoped cache size keeps the outcome independent of the machine. The smallest streaming
    // case moves 524296 * 12 = 6291552 bytes, far more than 1 MiB, so the limits on pixels,
    // traffic and alignment decide the results.
    memtest::ScopedCache cache(1 << 20);
    const bool sse = build() == 0;
    struct Case {
        SplitCase c;
        // Whether the call is expected to ask for the cache size and whether it is expected to
        // stream.
        bool query, stream;
    };
    // The widths go past a limit by multiples of 8 pixels, because a plane step of 2 * w is on the
    // 16-byte grid only then. 524289 pixels would exceed the limit too, but its steps would rule
    // out streaming in the SSE4 and later builds.
    const Case kCases[] = {
        {{524288, 1, 0, 0, 0, 0}, false, false},
        {{524296, 1, 0, 0, 0, 0}, !sse, !sse},
        {{524296, 1, 0, 0, 2, 0}, !sse, false},  // source off the 16-byte grid
        {{262152, 2, 0, 0, 0, 0}, !sse, !sse},   // contiguous rows merge
        {{262152, 2, 262152 * 6 + 16, 262152 * 2 + 16, 0, 0}, false, false},
        {{699040, 1, 0, 0, 0, 0}, !sse, !sse},  // 12wh = 8388480
        {{699056, 1, 0, 0, 0, 0}, true, true},  // 12wh = 8388672 > 8 MiB
        {{699056, 1, 0, 0, 2, 0}, true, sse},   // SSSE3 streams whatever the alignment
    };
    for (const Case& k : kCases) {
        // A new probe for each case, so the counts below belong to this one split.
        PathProbe paths;
        CheckSplit(PRIM_VARIANTS(primSplitChannels16uC3)[build()], k.c);
        // The count must be exactly one, also for the two contiguous rows of 262152 pixels: the
        // question is asked once for the merged run of 524304 pixels, not once per row.
        EXPECT_EQ(paths(kPrimMemPathCacheQuery), k.query ? 1u : 0u) << k.c.w << "x" << k.c.h;
        EXPECT_EQ(paths(kPrimMemPathStream), k.stream ? 1u : 0u) << k.c.w << "x" << k.c.h;
    }
}

// The merge streams above 524288 bytes of traffic and the cache size (SSSE3,
// SSE4, AVX), or above 262144 pixels and a 24th of the cache (AVX2, AVX-512),
// never from a destination off the 4-byte grid in the AVX2 and AVX-512 builds.
TEST_P(ChannelsTest, MergeStreamingRule) {
    const bool avx2 = build() >= 3;
    // Each size is chosen to meet the build's other limit. 0x600000 / 24 = 262144 equals the pixel
    // limit, and 0x80000 = 524288 equals the traffic limit, so one step past it satisfies both
    // conditions.
    memtest::ScopedCache cache(avx2 ? 0x600000 : 0x80000);
    struct Case {
        MergeCase c;
        bool stream;
    };
    // A pixel accounts for 24 bytes, 12 read and 12 written: 21845 * 24 = 524280 stays below
    // 524288 and 21846 * 24 = 524304 is above it. The padded image of two rows streams as well, so
    // the total of 262146 pixels counts here and not the length of one row.
    const Case kCases[] = {
        {{21845, 1, 0, 0, 0, 0}, false},   // 524280 bytes
        {{21846, 1, 0, 0, 0, 8}, !avx2},   // 524304 bytes
        {{262144, 1, 0, 0, 0, 0}, !avx2},  // AVX2, AVX-512: not above 262144 pixels
        {{262145, 1, 0, 0, 0, 4}, true},   // a 24th of 0x600000 is 262144 pixels
        {{131073, 2, 0, 0, 0, 36}, true},  // contiguous rows merge
        {{131073, 2, 4 * 131073 + 4, 12 * 131073 + 4, 0, 36}, true},
        {{262145, 1, 0, 0, 0, 2}, !avx2},  // off the 4-byte grid
    };
    for (const Case& k : kCases) {
        PathProbe paths;
        CheckMerge(PRIM_VARIANTS(primMergeChannels32fC3)[build()], k.c);
        EXPECT_EQ(paths(kPrimMemPathStream), k.stream ? 1u : 0u) << k.c.w << "x" << k.c.h << " +" << k.c.dstOff;
        // An offset of 2 leaves the destination off the 4-byte grid. The probe must then show the
        // pixel path, and not merely that streaming was absent.
        if (avx2 && (k.c.dstOff & 3)) {
            EXPECT_EQ(paths(kPrimMemPathPixel), 1u);
        }
    }
}

PRIM_INSTANTIATE_BUILDS(ChannelsTest);

// AVX2 alone streams rows at once when the bit lengths of width and height
// reach the limit (here 20 in place of 32), without asking for the cache.
TEST(MergeAvx2, BitLengthRule) {
    const PrimMemLimits kBits20 = {0x7FFFFFFF, 0x7FFFFFE0, int64_t(1) << 30, 0x7FFFFFFF, 20};
    memtest::ScopedLimits limits(kBits20);
    // With a cache this large the other rule cannot stream: a 24th of it is about 89 million
    // pixels and the image has 614400. Any streaming seen below comes from the bit lengths.
    memtest::ScopedCache cache(0x7FFFFFFF);
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        PathProbe paths;
        // 1024 takes 11 bits and 600 takes 10, and the sum of 21 reaches the limit of 20.
        CheckMerge(PRIM_VARIANTS(primMergeChannels32fC3)[b], {1024, 600, 0, 0, 0, 4});  // 11 + 10 bits
        // Build 3 decides before it asks for the cache, so it streams with no query. Build 4 lacks
        // the rule, asks once and does not stream.
        EXPECT_EQ(paths(kPrimMemPathStream), b == 3 ? 1u : 0u);
        EXPECT_EQ(paths(kPrimMemPathCacheQuery), b == 3 ? 0u : 1u);
    }
}

// The tail is given 0 to 15 pixels. The hundreds digit of each value names its plane and the rest
// its pixel, so a misplaced value shows where it came from.
TEST(MergeTailAvx2, WritesExactlyCountPixels) {
    std::vector<uint32_t> p0(15), p1(15), p2(15);
    for (uint32_t i = 0; i < 15; ++i) {
        p0[i] = 0x100 + i;
        p1[i] = 0x200 + i;
        p2[i] = 0x300 + i;
    }
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        auto tail = b == 3 ? primMergeChannelsTail32fC3_avx2 : primMergeChannelsTail32fC3_avx512;
        for (int32_t count = 0; count <= 15; ++count) {
            // The buffer holds exactly count pixels, so a store of a full vector in place of a
            // masked one would reach the guards. With count 0 the guards are all there is to
            // check.
            Guarded dst(12 * size_t(count), 4);
            tail(p0.data(), p1.data(), p2.data(), dst.as<uint32_t>(), count);
            for (int32_t i = 0; i < count; ++i) {
                EXPECT_EQ(dst.as<uint32_t>()[3 * i], p0[size_t(i)]);
                EXPECT_EQ(dst.as<uint32_t>()[3 * i + 2], p2[size_t(i)]);
            }
            EXPECT_TRUE(dst.GuardsIntact()) << count;
        }
    }
}

// The plane merges of the SSE and AVX builds that only the library carries.
TEST(MergeKernelsSse, FourPlanesAndBytePlanes) {
    for (int b = 0; b <= 2; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        auto c4 = b == 0   ? primMergeChannelsKernel32fC4_ssse3
                  : b == 1 ? primMergeChannelsKernel32fC4_sse4
                           : primMergeChannelsKernel32fC4_avx;
        auto u8c3 = b == 0   ? primMergeChannelsKernel8uC3_ssse3
                    : b == 1 ? primMergeChannelsKernel8uC3_sse4
                             : primMergeChannelsKernel8uC3_avx;
        for (uint32_t w = 1; w <= 9; ++w) {
            for (size_t off : {0, 1, 4, 8, 16}) {
                // Both values of the last argument must produce the same bytes at each offset,
                // including offset 1, where no float is aligned.
                for (uint32_t nt : {0u, 1u}) {
                    // Each plane has 128 bytes, two rows at a step of 64. The widest float row
                    // takes 9 * 4 = 36 of them, so the rows do not overlap.
                    const std::vector<uint8_t> data = memtest::RandomBytes(4 * 128, w);
                    const float* fp[4];
                    const uint8_t* bp[3];
                    for (int p = 0; p < 4; ++p) fp[p] = reinterpret_cast<const float*>(data.data() + 128 * p);
                    for (int p = 0; p < 3; ++p) bp[p] = data.data() + 128 * p;
                    // The rows are padded by 16 and 5 bytes. The step of 3 * w + 5 also changes
                    // the alignment from one byte row to the next unless it is a multiple of 16.
                    Image d4(16 * w, 2, 16 * w + 16, off), d3(3 * w, 2, 3 * w + 5, off);
                    c4(fp, 64, reinterpret_cast<float*>(d4.origin()), d4.step(), w, 2, nt);
                    u8c3(bp, 64, d3.origin(), d3.step(), w, 2, nt);
                    for (uint32_t r = 0; r < 2; ++r)
                        for (uint32_t x = 0; x < w; ++x) {
                            for (int p = 0; p < 4; ++p)
                                ASSERT_EQ(
                                    std::memcmp(d4.row(r) + 16 * x + 4 * p, data.data() + 128 * p + 64 * r + 4 * x, 4),
                                    0);
                            for (int p = 0; p < 3; ++p)
                                ASSERT_EQ(d3.row(r)[3 * x + uint32_t(p)], data[128 * size_t(p) + 64 * r + x]);
                        }
                    ASSERT_TRUE(d4.OutsideRowsIntact());
                    ASSERT_TRUE(d3.OutsideRowsIntact());
                }
            }
        }
    }
}

// Extractions, insertion, masked fills and copies and the alpha-keeping
// copies of the SSE and AVX builds.
struct RowKernels {
    int build;
    void (*insert8)(const uint8_t*, uint8_t*, uint32_t);
    void (*extract8)(const uint8_t*, uint8_t*, uint32_t);
    // The first argument holds the fill value and not a row of pixels. The mask has one byte per
    // element, and any nonzero byte selects.
    void (*setMasked)(const uint8_t*, uint8_t*, uint32_t, const uint8_t*);
    void (*copyMasked)(const uint8_t*, uint8_t*, uint32_t, const uint8_t*);
    // Here the count is in channel elements, four to a pixel, and not in pixels: five pixels are
    // passed as 20.
    void (*ac4_8)(const uint8_t*, uint8_t*, uint32_t);
    void (*ac4_16)(const uint16_t*, uint16_t*, uint32_t);
    void (*x32[4])(const float*, float*, uint32_t);  // C3, C3 stream, C4, C4 stream
};

// The initializers are matched to the fields by position. insert8, extract8 and ac4_8 have the
// same type, as have the two masked kernels, so a wrong order would still compile and only the
// tests would show it.
#define PRIM_ROW_KERNELS(sfx, b)                                                                               \
    RowKernels {                                                                                               \
        b, primInsertChannelKernel8uC4_##sfx, primExtractChannelKernel8uC4_##sfx, primSetMaskedKernel8u_##sfx, \
            primCopyMaskedKernel8u_##sfx, primCopyKernel8uAC4_##sfx, primCopyKernel16uAC4_##sfx, {             \
            primExtractChannelKernel32fC3_##sfx, primExtractChannelStreamKernel32fC3_##sfx,                    \
                primExtractChannelKernel32fC4_##sfx, primExtractChannelStreamKernel32fC4_##sfx                 \
        }                                                                                                      \
    }

class RowKernelTest : public ::testing::TestWithParam<RowKernels> {
protected:
    // A skip in SetUp keeps the test body from running, so no kernel is called that the processor
    // may not support.
    void SetUp() override {
        if (!primTestBuildAvailable(GetParam().build)) GTEST_SKIP();
    }
};

TEST_P(RowKernelTest, StridedChannels) {
    const RowKernels& k = GetParam();
    const std::vector<uint8_t> src = memtest::RandomBytes(4 * 4 * 80, 9);
    for (uint32_t n = 1; n <= 40; ++n) {
        // All 16 starting positions on the 16-byte grid are tried with each count, which covers
        // every split into leading pixels, whole vectors and remainder.
        for (size_t off = 0; off < 16; ++off) {
            Guarded bytes(n, off);
            // The kernels have no channel argument, and the caller picks the channel by moving the
            // pointer. src + 1 selects the second byte of each pixel.
            k.extract8(src.data() + 1, bytes.data(), n);
            for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(bytes.data()[i], src[1 + 4 * i]);
            ASSERT_TRUE(bytes.GuardsIntact());
            Guarded pixels(4 * size_t(n), off);
            // The pointer is moved to channel 2, so bytes 2, 6, 10 and so on are replaced. The
            // other three bytes of each pixel must keep their original values, which a plain
            // four-byte store would not ensure.
            k.insert8(src.data() + off, pixels.data() + 2, n);
            for (uint32_t i = 0; i < 4 * n; ++i)
                ASSERT_EQ(pixels.data()[i], i % 4 == 2 ? src[off + i / 4] : pixels.Original(i)) << "insert n " << n;
            ASSERT_TRUE(pixels.GuardsIntact());
            for (int s = 0; s < 4; ++s) {
                // The first two entries of x32 read three-channel pixels and the last two
                // four-channel pixels, in the order of the initializer.
                const int stride = s < 2 ? 3 : 4;
                // The float kernels are tested only at offsets that are multiples of 4.
                if (off % 4) continue;
                Guarded f(4 * size_t(n), off);
                k.x32[s](reinterpret_cast<const float*>(src.data() + 4), f.as<float>(), n);
                for (uint32_t i = 0; i < n; ++i)
                    ASSERT_EQ(std::memcmp(f.data() + 4 * i, src.data() + 4 + 4 * stride * i, 4), 0) << s << " n " << n;
                ASSERT_TRUE(f.GuardsIntact());
            }
        }
    }
}

TEST_P(RowKernelTest, MaskedFillAndCopy) {
    const RowKernels& k = GetParam();
    alignas(16) uint8_t value[16];
    std::memset(value, 0xC7, 16);
    const std::vector<uint8_t> src = memtest::RandomBytes(200, 4);
    for (int maskKind = 0; maskKind < 4; ++maskKind) {
        for (uint32_t n : {1u, 5u, 15u, 16u, 17u, 40u, 100u}) {
            for (size_t off : {0, 1, 9, 15}) {
                std::vector<uint8_t> mask(n);
                // The last pattern yields 0, 0x01, 0x80 and 0x81: i = 1 gives 7 & 0x81 = 0x01 and
                // i = 20 gives 140 & 0x81 = 0x80. A kernel that looked only at the top bit of a
                // mask byte would miss 0x01.
                for (uint32_t i = 0; i < n; ++i)
                    mask[i] = maskKind == 0   ? 0
                              : maskKind == 1 ? 0xFF
                              : maskKind == 2 ? uint8_t(i % 3 == 0)
                                              : uint8_t((i * 7) & 0x81);
                for (int copy = 0; copy < 2; ++copy) {
                    Guarded dst(n, off);
                    if (copy)
                        k.copyMasked(src.data() + 3, dst.data(), n, mask.data());
                    else
                        k.setMasked(value, dst.data(), n, mask.data());
                    for (uint32_t i = 0; i < n; ++i) {
                        // Where the mask is 0 the destination must keep its original byte, so a
                        // blend has to write back what it read.
                        const uint8_t want = mask[i] ? (copy ? src[3 + i] : 0xC7) : dst.Original(i);
                        ASSERT_EQ(dst.data()[i], want) << "mask " << maskKind << " n " << n << " +" << off;
                    }
                    ASSERT_TRUE(dst.GuardsIntact());
                }
            }
        }
    }
}

TEST_P(RowKernelTest, AlphaKeepingCopies) {
    const RowKernels& k = GetParam();
    const std::vector<uint8_t> src = memtest::RandomBytes(8 * 64 + 16, 5);
    for (uint32_t pixels = 1; pixels <= 20; ++pixels) {
        for (size_t dstOff : {0, 2, 4, 8, 16}) {
            for (size_t srcOff : {0, 2, 8}) {
                Guarded d8(4 * size_t(pixels), dstOff);
                // The count is 4 * pixels because the kernel counts bytes here and 16-bit elements
                // in the call further down.
                k.ac4_8(src.data() + srcOff, d8.data(), 4 * pixels);
                for (uint32_t i = 0; i < 4 * pixels; ++i)
                    ASSERT_EQ(d8.data()[i], i % 4 == 3 ? d8.Original(i) : src[srcOff + i]) << pixels << " +" << dstOff;
                ASSERT_TRUE(d8.GuardsIntact());
                Guarded d16(8 * size_t(pixels), dstOff);
                k.ac4_16(reinterpret_cast<const uint16_t*>(src.data() + srcOff), d16.as<uint16_t>(), 4 * pixels);
                // The comparison goes byte by byte, so the fourth 16-bit channel appears as bytes
                // 6 and 7 of every 8.
                for (uint32_t i = 0; i < 8 * pixels; ++i)
                    ASSERT_EQ(d16.data()[i], i % 8 >= 6 ? d16.Original(i) : src[srcOff + i])
                        << pixels << " +" << dstOff;
                ASSERT_TRUE(d16.GuardsIntact());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, RowKernelTest,
                         ::testing::Values(PRIM_ROW_KERNELS(ssse3, 0), PRIM_ROW_KERNELS(sse4, 1),
                                           PRIM_ROW_KERNELS(avx, 2)),
                         [](const ::testing::TestParamInfo<RowKernels>& i) {
                             // Names each instance by its build, so a failure report shows which
                             // kernels were at fault.
                             return std::string(PrimBuildSuffix(i.param.build));
                         });

// The SSSE3 build's own kernels.
TEST(Ssse3Kernels, SixteenBitExtractions) {
    if (!primTestBuildAvailable(0)) GTEST_SKIP();
    const std::vector<uint8_t> src = memtest::RandomBytes(8 * 100, 6);
    using Fn = void (*)(const uint16_t*, uint16_t*, uint32_t);
    const std::pair<Fn, int> kFns[] = {{primExtractChannelKernel16uC3_ssse3, 3},
                                       {primExtractChannelStreamKernel16uC3_ssse3, 3},
                                       {primExtractChannelKernel16uC4_ssse3, 4},
                                       {primExtractChannelStreamKernel16uC4_ssse3, 4}};
    for (auto [fn, stride] : kFns) {
        for (uint32_t n = 1; n <= 40; ++n) {
            for (size_t off : {0, 2, 4, 6, 8, 10}) {
                // The pointer passed to the kernel is moved by channel elements, so for the last
                // channel the final element read is also the last one in the buffer. A vector load
                // beginning there would run past the end.
                for (size_t channel = 0; channel < size_t(stride); ++channel) {
                    // The source ends with the last pixel: reads past it would
                    // reach the guard band.
                    Guarded in(2 * size_t(stride) * n, 0);
                    std::memcpy(in.data(), src.data(), 2 * size_t(stride) * n);
                    // The output offsets are even, as the elements are 16 bits wide, and give the
                    // first store several places on the 16-byte grid.
                    Guarded out(2 * size_t(n), off);
                    fn(reinterpret_cast<const uint16_t*>(in.data()) + channel, out.as<uint16_t>(), n);
                    for (uint32_t i = 0; i < n; ++i)
                        ASSERT_EQ(std::memcmp(out.data() + 2 * i, src.data() + 2 * (size_t(stride) * i + channel), 2),
                                  0)
                            << "stride " << stride << " n " << n << " +" << off;
                    ASSERT_TRUE(out.GuardsIntact());
                }
            }
        }
    }
}

TEST(Ssse3Kernels, ByteChannelsAndPlaneSplits) {
    if (!primTestBuildAvailable(0)) GTEST_SKIP();
    const std::vector<uint8_t> src = memtest::RandomBytes(4 * 9 * 3 + 64, 8);
    for (uint32_t n = 1; n <= 20; ++n) {
        Guarded out(n, 3);
        // Starting at src + 2 takes the third byte of each pixel: bytes 2, 5, 8 and so on.
        primExtractChannelKernel8uC3_ssse3(src.data() + 2, out.data(), n);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out.data()[i], src[2 + 3 * i]);
        ASSERT_TRUE(out.GuardsIntact());
    }
    for (uint32_t w = 1; w <= 9; ++w) {
        for (int channels : {3, 4}) {
            std::unique_ptr<Image> planes[4];
            uint8_t* p[4];
            for (int c = 0; c < channels; ++c) {
                // Plane c starts c bytes in, so the planes of one split are not all aligned alike.
                // The step of w + 3 leaves three bytes after each row to show a store that runs
                // over.
                planes[c] = std::make_unique<Image>(w, 3, w + 3, size_t(c), uint8_t(70 + c));
                p[c] = planes[c]->origin();
            }
            // Two bytes of padding follow each source row: nine pixels of three channels take 27
            // bytes and the step is 29. A kernel that ignored the step would go wrong from the
            // second row on.
            const int32_t srcStep = int32_t(channels * int(w) + 2);
            if (channels == 3)
                primSplitChannelsKernel8uC3_ssse3(src.data(), srcStep, p, int32_t(w + 3), w, 3);
            else
                primSplitChannelsKernel8uC4_ssse3(src.data(), srcStep, p, int32_t(w + 3), w, 3);
            for (int c = 0; c < channels; ++c) {
                for (uint32_t r = 0; r < 3; ++r)
                    for (uint32_t x = 0; x < w; ++x)
                        ASSERT_EQ(planes[c]->row(r)[x],
                                  src[r * uint32_t(srcStep) + uint32_t(channels) * x + uint32_t(c)]);
                ASSERT_TRUE(planes[c]->OutsideRowsIntact());
            }
        }
    }
}

TEST(Ssse3Kernels, MaskedThreeBytePixels) {
    if (!primTestBuildAvailable(0)) GTEST_SKIP();
    // 48 is the smallest length that holds both whole 3-byte pixels and whole 16-byte vectors: 16
    // pixels in three vectors. The bytes A0, A1, A2 repeat, so a fill in the wrong phase shows at
    // once.
    uint8_t pattern[48];
    for (int i = 0; i < 48; ++i) pattern[i] = uint8_t(0xA0 + i % 3);
    const std::vector<uint8_t> src = memtest::RandomBytes(3 * 100, 3);
    for (int maskKind = 0; maskKind < 4; ++maskKind) {
        for (uint32_t n : {1u, 5u, 16u, 17u, 33u, 70u}) {
            for (size_t off : {0, 1, 2, 15}) {
                std::vector<uint8_t> mask(n);
                // The second kind selects every pixel with 0x01 and the third with 0xFF, so any
                // nonzero mask byte has to count as set.
                for (uint32_t i = 0; i < n; ++i)
                    mask[i] = maskKind == 0 ? 0 : maskKind == 1 ? 0x01 : maskKind == 2 ? 0xFF : uint8_t(i % 4 == 1);
                for (int copy = 0; copy < 2; ++copy) {
                    Guarded dst(3 * size_t(n), off);
                    if (copy)
                        primCopyMaskedKernel8uC3_ssse3(src.data(), dst.data(), n, mask.data());
                    else
                        primSetMaskedKernel8uC3_ssse3(pattern, dst.data(), n, mask.data());
                    for (uint32_t i = 0; i < 3 * n; ++i) {
                        // One mask byte governs three destination bytes: bytes 3 to 5 follow
                        // mask[1]. The mask must therefore be widened threefold before it is
                        // applied to the pixels.
                        const uint8_t want = mask[i / 3] ? (copy ? src[i] : pattern[i % 3]) : dst.Original(i);
                        ASSERT_EQ(dst.data()[i], want) << "mask " << maskKind << " n " << n << " +" << off;
                    }
                    ASSERT_TRUE(dst.GuardsIntact());
                }
            }
        }
    }
}

}  // namespace
