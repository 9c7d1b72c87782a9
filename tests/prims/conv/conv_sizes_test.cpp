// Size query and initialiser of the border convolution, every build.
#include <gtest/gtest.h>

#include <vector>

#include "tests/prims/conv/conv_test_support.h"

namespace {

using namespace convtest;

// Builds by size group: SSSE3 and SSE4, AVX and AVX2, AVX-512.
int group(int build) { return build <= 1 ? 0 : build <= 3 ? 1 : 2; }

// Parameterised over the CPU builds: build() picks the entry of each PRIM_VARIANTS table, and
// group() folds builds that share expected sizes onto one column, so builds 0 and 1 read column 0,
// 2 and 3 column 1, and 4 column 2.
class ConvSizeTest : public PrimBuildTest {};

TEST_P(ConvSizeTest, SizesOfTheTable) {
    struct Case {
        PrimSize kernel, roi;
        PrimDataType data, kernelType;
        int channels;
        int spec[3];  // by group; -1: not checked
        int buffer;   // -1: not checked
    };
    // Each expected spec size is 63 above a multiple of 64, for example 383 = 320 + 63. The extra
    // 63 bytes let the initialiser round any start address up to a 64-byte boundary and still fit.
    const Case cases[] = {
        {{1, 1}, {10, 10}, 13, 13, 1, {383, 319, 383}, 287},
        {{1, 1}, {1, 10}, 13, 13, 1, {383, 319, 383}, 351},
        {{2, 2}, {10, 10}, 13, 13, 1, {383, 319, 575}, 511},
        {{3, 3}, {3, 3}, 13, 13, 1, {639, 447, 1023}, 671},
        // Room for every ROI up to the one asked for (a 30-wide run copies
        // the whole bordered image).
        {{31, 31}, {1000, 1000}, 13, 13, 1, {-1, -1, -1}, 282335},
        // The initialiser writes the 32f kernel and its lanes whatever kernel
        // type the block was sized for.
        {{8, 8}, {10, 10}, 1, 7, 1, {2495, 1471, 1471}, -1},
        {{3, 3}, {10, 10}, 13, 7, 1, {639, 447, 1023}, -1},
    };
    for (const Case& c : cases) {
        int32_t spec = -7, buffer = -7;
        ASSERT_EQ(PRIM_VARIANTS(primFilterBorderGetSize)[build()](c.kernel, c.roi, c.data, c.kernelType, c.channels,
                                                                  &spec, &buffer),
                  kPrimOk);
        if (c.spec[group(build())] >= 0) {
            EXPECT_EQ(spec, c.spec[group(build())]) << c.kernel.width << "x" << c.kernel.height;
        }
        if (c.buffer >= 0) {
            EXPECT_EQ(buffer, c.buffer) << c.kernel.width << "x" << c.kernel.height;
        }
    }
}

// A refused query leaves both outputs alone, except that an overflow sets the buffer size to zero
// while the spec size still keeps its old value.
TEST_P(ConvSizeTest, RefusalsWriteNothingButTheOverflowZero) {
    auto getSize = PRIM_VARIANTS(primFilterBorderGetSize)[build()];
    struct Case {
        PrimSize kernel, roi;
        PrimDataType data, kernelType;
        int channels;
        PrimStatus status;
    };
    // The last row is wrong in size, data type and channel count at once and must report the size,
    // which pins that check as the first of the three.
    const Case cases[] = {
        {{3, 3001}, {30000, 3000}, 13, 13, 4, kPrimErrSizeOverflow},
        {{50000, 1}, {50000, 50000}, 19, 19, 1, kPrimErrSizeOverflow},
        {{3, 3}, {10, 10}, 19, 13, 1, kPrimErrDataType},
        {{3, 3}, {10, 10}, 19, 19, 3, kPrimErrChannelCount},
        {{3, 3}, {10, 10}, 13, 19, 1, kPrimErrDataType},
        {{3, 3}, {10, 10}, 13, 12, 1, kPrimErrDataType},
        {{3, 3}, {10, 10}, 2, 13, 1, kPrimErrDataType},
        {{3, 3}, {10, 10}, 13, 13, 5, kPrimErrChannelCount},
        {{0, 3}, {10, 10}, 19, 13, 7, kPrimErrSize},
    };
    for (const Case& c : cases) {
        // No real size is negative, so -7 surviving the call proves that the output was not
        // written.
        int32_t spec = -7, buffer = -7;
        EXPECT_EQ(getSize(c.kernel, c.roi, c.data, c.kernelType, c.channels, &spec, &buffer), c.status);
        EXPECT_EQ(spec, -7);
        EXPECT_EQ(buffer, c.status == kPrimErrSizeOverflow ? 0 : -7);
    }
    // Sizes before pointers.
    int32_t spec = -7;
    EXPECT_EQ(getSize({3, 3}, {0, 10}, 13, 13, 1, &spec, nullptr), kPrimErrSize);
    EXPECT_EQ(getSize({3, 3}, {10, 10}, 13, 13, 1, &spec, nullptr), kPrimErrNullPointer);
    // Here the spec variable stands in as the buffer output, so the check below also catches a
    // write through the second pointer when the first one is null.
    EXPECT_EQ(getSize({3, 3}, {10, 10}, 19, 19, 1, nullptr, &spec), kPrimErrNullPointer);
    EXPECT_EQ(spec, -7);
}

TEST_P(ConvSizeTest, IntegerKernelKeptOnlyWhereTheFixedPointPathTakesIt) {
    auto getSize = PRIM_VARIANTS(primFilterBorderGetSize)[build()];
    struct Case {
        PrimSize kernel;
        PrimDataType data;
        int channels;
        // True where asking with kernel type 7 gives the same buffer size as asking with type 13;
        // false where the integer kernel gets a buffer size of its own.
        bool resized;
    };
    const Case cases[] = {
        {{5, 5}, 5, 1, true}, {{5, 5}, 5, 4, true},  {{5, 5}, 7, 3, true},  {{1, 5}, 7, 1, true},  {{5, 1}, 7, 1, true},
        {{2, 5}, 7, 1, true}, {{3, 2}, 7, 1, false}, {{5, 5}, 1, 1, false}, {{5, 5}, 1, 3, false},
    };
    // Each kernel is queried twice, differing only in kernel type, so a difference in buffer size
    // can come from nothing else. For data type 7 the 2x5 kernel must match the type 13 answer and
    // the 3x2 kernel must not.
    for (const Case& c : cases) {
        int32_t s7 = 0, b7 = 0, s13 = 0, b13 = 0;
        ASSERT_EQ(getSize(c.kernel, {40, 30}, c.data, 7, c.channels, &s7, &b7), kPrimOk);
        ASSERT_EQ(getSize(c.kernel, {40, 30}, c.data, 13, c.channels, &s13, &b13), kPrimOk);
        EXPECT_EQ(s7, s13);  // the spec never shrinks below the 32f kernel's
        if (c.resized)
            EXPECT_EQ(b7, b13) << c.kernel.width << "x" << c.kernel.height << " data " << c.data;
        else
            EXPECT_NE(b7, b13) << c.kernel.width << "x" << c.kernel.height << " data " << c.data;
    }
}

TEST_P(ConvSizeTest, DriverAndDoubleWorkParts) {
    auto part = PRIM_VARIANTS(primFilterBorderBufferSize)[build()];
    const int g = group(build());
    // 16u one channel, a kernel one row high: the AVX builds' row form.
    EXPECT_EQ(part(5, 1, 10, 5, 13, 1), g == 0 ? 448 : 256);
    EXPECT_EQ(part(3, 3, 10, 1, 7, 1), 576);
    EXPECT_EQ(part(3, 3, 10, 13, 13, 1), 448);
    EXPECT_EQ(part(3, 3, 10, 13, 13, 3), 320);
    // Zero is this query's answer for these two combinations: changing just the last argument of
    // the 448 case from 1 to 2 gives 0, and so does changing its fifth from 13 to 7.
    EXPECT_EQ(part(3, 3, 10, 13, 13, 2), 0);
    EXPECT_EQ(part(3, 3, 10, 13, 7, 1), 0);

    typedef PrimStatus (*WorkFn)(PrimSize, int32_t, int32_t*);
    // Indexed by build(), so the order must stay the one PRIM_VARIANTS uses. The SSE4 entry has a
    // different function name from the other four.
    const WorkFn work[5] = {primFilterBorderWorkSize64f_ssse3, primFilterBorderBufferSize64f_sse4,
                            primFilterBorderWorkSize64f_avx, primFilterBorderWorkSize64f_avx2,
                            primFilterBorderWorkSize64f_avx512};
    int32_t size = -7;
    // This query checks the pointer before the size, the reverse of primFilterBorderGetSize, so a
    // zero width together with a null output reports the null.
    EXPECT_EQ(work[build()]({0, 3}, 16, nullptr), kPrimErrNullPointer);
    EXPECT_EQ(work[build()]({0, 3}, 16, &size), kPrimErrSize);
    EXPECT_EQ(work[build()]({3, 3}, 0, &size), kPrimErrSize);
    EXPECT_EQ(size, -7);
    // Sixteen and fifteen sit on either side of a threshold: below AVX-512 the one-wide kernel
    // needs 96 bytes at 16 and none at 15. A size of zero with kPrimOk is a valid answer, not a
    // refusal.
    ASSERT_EQ(work[build()]({1, 3}, 16, &size), kPrimOk);
    EXPECT_EQ(size, g == 2 ? 320 : 96);
    ASSERT_EQ(work[build()]({1, 3}, 15, &size), kPrimOk);
    EXPECT_EQ(size, g == 2 ? 320 : 0);
    ASSERT_EQ(work[build()]({3, 3}, 5, &size), kPrimOk);
    EXPECT_EQ(size, g == 0 ? 243 : g == 1 ? 0 : 704);
}

// A block of exactly the reported size, flush against an inaccessible page,
// takes every initialisation it was sized for.
TEST_P(ConvSizeTest, InitialisationStaysInsideTheReportedBlock) {
    const PrimDataType types[] = {1, 5, 7, 13};
    const PrimSize kernels[] = {{1, 1}, {3, 3}, {8, 8}, {9, 2}};
    // One kernel array serves every shape, so it must hold at least the largest, 8x8 = 64 floats.
    std::vector<float> K(72, 0.5f);
    for (PrimDataType data : types)
        for (int channels = 1; channels <= 4; ++channels)
            for (PrimSize k : kernels)
                for (PrimDataType kernelType : {7, 13}) {
                    // The initialiser is never told the kernel type, so a block sized for either
                    // type has to hold whatever it writes.
                    int32_t spec = 0, buffer = 0;
                    ASSERT_EQ(PRIM_VARIANTS(primFilterBorderGetSize)[build()](k, {20, 20}, data, kernelType, channels,
                                                                              &spec, &buffer),
                              kPrimOk);
                    for (bool atEnd : {true, false}) {
                        // With the block's end on the page boundary the start is as badly aligned
                        // as it can be: 383 bytes ending there begin 1 past a multiple of 64, so
                        // rounding up skips 63 bytes and leaves exactly 320.
                        Guarded block(size_t(spec), atEnd);
                        // The same size on the heap gives a start address chosen by the allocator,
                        // and lets a memory checker flag writes past the end.
                        std::vector<uint8_t> exact(static_cast<size_t>(spec));
                        EXPECT_EQ(
                            PRIM_VARIANTS(primFilterBorderInit)[build()](K.data(), k, data, channels, 0, block.data()),
                            kPrimOk);
                        EXPECT_EQ(
                            PRIM_VARIANTS(primFilterBorderInit)[build()](K.data(), k, data, channels, 0, exact.data()),
                            kPrimOk);
                    }
                }
}

// Works on blocks larger than needed and mostly prefilled with 0xA5, so the tests can tell bytes
// the initialiser wrote from bytes it left alone.
class ConvInitTest : public PrimBuildTest {};

TEST_P(ConvInitTest, ArgumentChecksInOrder) {
    auto init = PRIM_VARIANTS(primFilterBorderInit)[build()];
    std::vector<uint8_t> block(4096, 0xA5);
    const std::vector<uint8_t> untouched = block;
    const float K[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const float* kernel;
        PrimSize size;
        PrimDataType data;
        int channels, rounding;
        PrimStatus status;
    };
    // The first row pairs a null kernel with a zero width, and the null must win. The last two
    // show that rounding 3 and bit 32 are refused, whereas 16 may be added to a valid mode, as the
    // next test does.
    const Case cases[] = {
        {nullptr, {0, 3}, 13, 1, 1, kPrimErrNullPointer},
        {K, {0, 3}, 13, 1, 1, kPrimErrSize},
        {K, {3, -1}, 13, 1, 1, kPrimErrSize},
        {K, {3, 3}, 19, 1, 1, kPrimErrDataType},
        {K, {3, 3}, 13, 0, 1, kPrimErrChannelCount},
        {K, {3, 3}, 13, 5, 1, kPrimErrChannelCount},
        {K, {3, 3}, 13, 1, 3, kPrimErrKernelFlags},
        {K, {3, 3}, 13, 1, 32, kPrimErrKernelFlags},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(init(c.kernel, c.size, c.data, c.channels, c.rounding, block.data()), c.status);
        // A refusal must come before the first write, so the whole block is compared and not just
        // the header.
        EXPECT_EQ(block, untouched);
    }
    EXPECT_EQ(init(K, {3, 3}, 13, 1, 1, nullptr), kPrimErrNullPointer);
}

TEST_P(ConvInitTest, FieldsAndRoundingFlag) {
    auto init = PRIM_VARIANTS(primFilterBorderInit)[build()];
    const float K[6] = {1, 2, 3, 4, 5, 6};
    for (int rounding : {0, 1, 2, 16, 17, 18}) {
        std::vector<uint8_t> block(4096, 0xA5);
        // The offset of 5 forces the initialiser to align the spec itself. If the vector starts on
        // a 64-byte boundary, the start is 5 past it, 59 bytes are skipped, and the spec lands at
        // offset 64. Flag 16 only turns the status into a warning: 17 still stores mode 1.
        EXPECT_EQ(init(K, {3, 2}, 13, 1, rounding, block.data() + 5), rounding & 16 ? kPrimWarnRoundingFlag : kPrimOk);
        const uintptr_t start = reinterpret_cast<uintptr_t>(block.data() + 5);
        const uint8_t* base = block.data() + 5 + (((start + 63) & ~uintptr_t(63)) - start);
        const auto* spec = reinterpret_cast<const PrimFilterBorderSpec*>(base);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(spec) & 63, 0u);
        EXPECT_EQ(spec->roundMode, rounding & 3);
        EXPECT_EQ(spec->kind, 6);
        EXPECT_EQ(spec->kernelWidth, 3);
        EXPECT_EQ(spec->kernelHeight, 2);
        EXPECT_EQ(spec->channels, 1);
        EXPECT_EQ(spec->intOffset, 0);
        EXPECT_EQ(spec->floatOffset, 0.f);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(spec->kernelReversed), base + 128);
        // Six floats take 24 bytes, and the lanes begin at the next 64-byte boundary after them.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(spec->kernelLanes), base + 128 + 64);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(spec->kernelReversed[i], K[5 - i]);
        // Fields of the other paths keep what the block held.
        EXPECT_EQ(spec->shift, int32_t(0xA5A5A5A5));
        EXPECT_EQ(spec->fastPath, int32_t(0xA5A5A5A5));
    }
}

// The source kernel may already lie where the reversed copy goes. A plain forward copy would fail
// there: for 3x3, writing K[8] into slot 0 destroys K[0] before slot 8 needs it. The shapes cover
// odd and even tap counts, and a single tap.
TEST_P(ConvInitTest, KernelInTheSpecsOwnAreaIsReversedInPlace) {
    auto init = PRIM_VARIANTS(primFilterBorderInit)[build()];
    for (PrimSize k : {PrimSize{3, 3}, PrimSize{4, 2}, PrimSize{1, 1}, PrimSize{5, 3}}) {
        const int n = k.width * k.height;
        std::vector<float> K(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) K[size_t(i)] = float(i * i) - 3.5f;
        // The alignment keeps the spec at the start of each block, which makes offset 128 the
        // reversed kernel's real position. Without it the hand-placed kernel would miss the area.
        alignas(64) static uint8_t copyBlock[4096], ownBlock[4096];
        ASSERT_EQ(init(K.data(), k, 13, 1, 1, copyBlock), kPrimOk);
        float* own = reinterpret_cast<float*>(ownBlock + 128);
        std::memcpy(own, K.data(), size_t(n) * 4);
        ASSERT_EQ(init(own, k, 13, 1, 1, ownBlock), kPrimOk);
        EXPECT_EQ(std::memcmp(own, copyBlock + 128, size_t(n) * 4), 0);
        EXPECT_EQ(own[0], K[size_t(n - 1)]);
    }
}

TEST_P(ConvInitTest, LaneKernels) {
    auto init = PRIM_VARIANTS(primFilterBorderInit)[build()];
    const float K[6] = {1.5f, -2, 3, 4.25f, 5, -6};
    struct Case {
        PrimDataType data;
        int channels;
        int lanes;  // floats per tap written; 0: lane area untouched
        // Both factors are powers of two, so the scaled taps are exact and can be compared for
        // equality.
        float scale;
    };
    const bool avx512 = build() == kPrimTargetAvx512;
    const Case cases[] = {
        {1, 1, 4, 1.f},  {1, 3, 4, 1.f},         {1, 4, 4, 1.f},         {5, 1, 4, 1.f},
        {5, 4, 4, 1.f},  {7, 1, 4, 1.f / 65536}, {7, 3, 4, 1.f / 65536}, {13, 1, avx512 ? 16 : 0, 1.f},
        {13, 3, 0, 1.f}, {13, 4, 0, 1.f},        {1, 2, 0, 1.f},         {7, 2, 0, 1.f},
        {13, 2, 0, 1.f},
    };
    for (const Case& c : cases) {
        alignas(64) static uint8_t block[4096];
        // The block is static and shared by all cases, so it is refilled each time; lanes left by
        // an earlier case would otherwise look like fresh writes.
        std::memset(block, 0xA5, sizeof block);
        ASSERT_EQ(init(K, {3, 2}, c.data, c.channels, 1, block), kPrimOk);
        const float* lanes = reinterpret_cast<const float*>(block + 128 + 64);
        const uint8_t* raw = block + 128 + 64;
        if (c.lanes == 0) {
            // Checks 384 bytes, the room that six taps would take at the widest layout of 16
            // floats each.
            for (int i = 0; i < 6 * 16 * 4; ++i) ASSERT_EQ(raw[i], 0xA5) << "data " << c.data;
            continue;
        }
        // Lanes keep the caller's tap order, unlike the reversed copy, with each tap repeated side
        // by side. For data type 7, tap 3 fills floats 12 to 15 with 4.25 / 65536.
        for (int t = 0; t < 6; ++t)
            for (int l = 0; l < c.lanes; ++l)
                EXPECT_EQ(lanes[t * c.lanes + l], K[t] * c.scale) << "data " << c.data << " tap " << t;
        // The first byte after the last lane must be untouched: offset 96 with 4 lanes, 384 with
        // 16.
        EXPECT_EQ(raw[6 * c.lanes * 4], 0xA5);
    }
}

// A TEST_P body runs only for suites instantiated here, so a new fixture needs its own line.
PRIM_INSTANTIATE_BUILDS(ConvSizeTest);
PRIM_INSTANTIATE_BUILDS(ConvInitTest);

TEST(ConvDispatch, EntriesReachTheProcessorsBuild) {
    primCpuInit();
    int32_t spec = 0, buffer = 0, specB = 0, bufferB = 0;
    ASSERT_EQ(primFilterBorderGetSize({2, 2}, {10, 10}, 13, 13, 1, &spec, &buffer), kPrimOk);
    const int b = gPrimTargetIndex.load();
    // The dispatched entry and the variant at the detected index must agree, which ties the order
    // of that index to the order of PRIM_VARIANTS.
    ASSERT_EQ(PRIM_VARIANTS(primFilterBorderGetSize)[b]({2, 2}, {10, 10}, 13, 13, 1, &specB, &bufferB), kPrimOk);
    EXPECT_EQ(spec, specB);
    EXPECT_EQ(buffer, bufferB);
    std::vector<uint8_t> block(size_t(spec) * 2);
    const float K[4] = {1, 2, 3, 4};
    ASSERT_EQ(primFilterBorderInit(K, {2, 2}, 13, 1, 1, block.data()), kPrimOk);
    std::vector<uint8_t> work(static_cast<size_t>(buffer));
    // Rows are packed, and the run call takes its steps in bytes: 12 for three source floats, 8
    // for two destination floats.
    const float src[3 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    float dst[4] = {};
    // Border 240 with the 2x2 kernel reads one pixel right and below.
    ASSERT_EQ(primFilterBorderRun32fC1(src, 12, dst, 8, {2, 2}, 240, nullptr, block.data(), work.data()), kPrimOk);
    // The kernel is applied in the caller's order, without flipping: 1 + 4 + 12 + 20 = 37. A
    // flipped kernel would give 4 + 6 + 8 + 5 = 23.
    EXPECT_EQ(dst[0], 1 * 1 + 2 * 2 + 3 * 4 + 4 * 5);
    EXPECT_EQ(dst[3], 1 * 5 + 2 * 6 + 3 * 8 + 4 * 9);
}

}  // namespace
