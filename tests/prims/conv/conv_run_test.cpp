// The public run of the border convolution, every build: its checks, the
// orientation of the kernel on every route, whole runs against a double
// reference, memory written and read, buffer reuse and concurrent runs.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "tests/prims/conv/conv_test_support.h"

namespace {

using namespace convtest;

// Runs the border convolution on small images and compares the pixels with references computed in
// double. A Conv holds the spec and work buffer prepared for one kernel and ROI size; the tests
// fill a FramedImage, run it into a CanaryDst and check the frame around the result as well as the
// pixels. Integer data allows exact comparison, through expectExact, while random float data is
// held to a rounding-error bound. The last test leaves the fixture and calls the plain entry
// points from several threads that share one spec.
class ConvRunTest : public PrimBuildTest {
protected:
    // The Conv is passed by non-const reference because its buffer is the run's scratch memory.
    // The spec and buffer must have been prepared for this kernel and for an ROI at least as
    // large.
    PrimStatus run(Conv& conv, const float* src, int srcStep, float* dst, int dstStep, PrimSize roi, int border,
                   const float* value) {
        return PRIM_VARIANTS(primFilterBorderRun32fC1)[build()](src, srcStep, dst, dstStep, roi, border, value,
                                                                conv.spec.data(), conv.buffer.data());
    }
};

TEST_P(ConvRunTest, ChecksLeaveTheDestinationUntouched) {
    const std::vector<float> K(9, 0.25f);
    Conv conv(build(), K, 3, 3, PrimSize{8, 8});
    ASSERT_EQ(conv.status, kPrimOk);
    const std::vector<float> one(1, 2.f);
    Conv single(build(), one, 1, 1, PrimSize{8, 8});
    // These specs are validly initialised, but for another data type and channel count, so the run
    // has to refuse them by what the spec itself records.
    std::vector<uint8_t> spec8u(4096), spec3ch(4096);
    ASSERT_EQ(PRIM_VARIANTS(primFilterBorderInit)[build()](K.data(), {3, 3}, kPrimType8u, 1, 1, spec8u.data()),
              kPrimOk);
    ASSERT_EQ(PRIM_VARIANTS(primFilterBorderInit)[build()](K.data(), {3, 3}, kPrimType32f, 3, 1, spec3ch.data()),
              kPrimOk);
    FramedImage img(8, 8, 4);
    // The frame is filled too, since border 240 reads the pixels around the ROI from memory.
    for (float& v : img.data) v = 1.f;
    const float zero = 0.f;
    auto runFn = PRIM_VARIANTS(primFilterBorderRun32fC1)[build()];
    struct Case {
        const char* what;
        const float* src;
        int srcStep;
        // A flag instead of a pointer, because the destination is created afresh inside the loop.
        bool nullDst;
        int dstStepDelta;  // added to 4 * width
        PrimSize roi;
        int border;
        const float* value;
        const uint8_t* spec;
        bool nullBuffer;
        PrimStatus status;
    };
    const uint8_t* s = conv.spec.data();
    // Some rows also fix the order of the checks. Border 0x106 with a null value reports the null
    // pointer, and the same border with a value reports the border type, so the pointer check
    // comes first.
    const Case cases[] = {
        {"null src", nullptr, img.stepBytes(), false, 0, {8, 8}, 240, nullptr, s, false, kPrimErrNullPointer},
        {"null dst", img.roi(), img.stepBytes(), true, 0, {8, 8}, 240, nullptr, s, false, kPrimErrNullPointer},
        {"null spec", img.roi(), img.stepBytes(), false, 0, {8, 8}, 240, nullptr, nullptr, false, kPrimErrNullPointer},
        {"null buffer", img.roi(), img.stepBytes(), false, 0, {8, 8}, 240, nullptr, s, true, kPrimErrNullPointer},
        {"constant, null value",
         img.roi(),
         img.stepBytes(),
         false,
         0,
         {8, 8},
         6,
         nullptr,
         s,
         false,
         kPrimErrNullPointer},
        {"0x16, null value",
         img.roi(),
         img.stepBytes(),
         false,
         0,
         {8, 8},
         0x16,
         nullptr,
         s,
         false,
         kPrimErrNullPointer},
        {"0x106, null value",
         img.roi(),
         img.stepBytes(),
         false,
         0,
         {8, 8},
         0x106,
         nullptr,
         s,
         false,
         kPrimErrNullPointer},
        {"0x106 with a value",
         img.roi(),
         img.stepBytes(),
         false,
         0,
         {8, 8},
         0x106,
         &zero,
         s,
         false,
         kPrimErrBorderType},
        {"width 0", img.roi(), img.stepBytes(), false, 0, {0, 8}, 240, nullptr, s, false, kPrimErrSize},
        {"height -1", img.roi(), img.stepBytes(), false, 0, {8, -1}, 240, nullptr, s, false, kPrimErrSize},
        {"source step 0", img.roi(), 0, false, 0, {8, 8}, 240, nullptr, s, false, kPrimErrStep},
        {"destination step 4W - 1",
         img.roi(),
         img.stepBytes(),
         false,
         -1,
         {8, 8},
         240,
         nullptr,
         s,
         false,
         kPrimErrStep},
        {"destination step 4W + 2", img.roi(), img.stepBytes(), false, 2, {8, 8}, 240, nullptr, s, false, kPrimErrStep},
        {"source step 4W + 6", img.roi(), 4 * 8 + 6, false, 0, {8, 8}, 240, nullptr, s, false, kPrimErrStep},
        {"border 0x30", img.roi(), img.stepBytes(), false, 0, {8, 8}, 0x30, &zero, s, false, kPrimErrBorderType},
        {"border 0x100", img.roi(), img.stepBytes(), false, 0, {8, 8}, 0x100, &zero, s, false, kPrimErrBorderType},
        {"border -1", img.roi(), img.stepBytes(), false, 0, {8, 8}, -1, &zero, s, false, kPrimErrBorderType},
        {"spec for 8u",
         img.roi(),
         img.stepBytes(),
         false,
         0,
         {8, 8},
         240,
         nullptr,
         spec8u.data(),
         false,
         kPrimErrDataType},
        {"spec for 3 channels",
         img.roi(),
         img.stepBytes(),
         false,
         0,
         {8, 8},
         240,
         nullptr,
         spec3ch.data(),
         false,
         kPrimErrChannelCount},
    };
    for (const Case& c : cases) {
        // A fresh destination for each case, compared in full below: a refused run may not touch
        // the ROI or its frame.
        CanaryDst dst(8, 8, 4);
        const PrimStatus got =
            runFn(c.src, c.srcStep, c.nullDst ? nullptr : dst.roi(), 4 * c.roi.width + c.dstStepDelta, c.roi, c.border,
                  c.value, c.spec, c.nullBuffer ? nullptr : conv.buffer.data());
        EXPECT_EQ(got, c.status) << c.what;
        for (float v : dst.data) ASSERT_EQ(v, CanaryDst::kCanary) << c.what;
    }
    // Accepted: a value pointer is read only for the constant kind.
    CanaryDst dst(8, 8, 4);
    EXPECT_EQ(runFn(img.roi(), img.stepBytes(), dst.roi(), dst.stepBytes(), {8, 8}, 1, nullptr, single.spec.data(),
                    single.buffer.data()),
              kPrimOk);
    EXPECT_EQ(dst.at(7, 7), 2.f);
    EXPECT_EQ(runFn(img.roi(), img.stepBytes(), dst.roi(), dst.stepBytes(), {8, 8}, 240, nullptr, conv.spec.data(),
                    conv.buffer.data()),
              kPrimOk);
    // Nine taps of 0.25 over ones give 2.25 exactly, and the corner pixel shows that the frame in
    // memory was used.
    EXPECT_EQ(dst.at(0, 0), 2.25f);
}

// Runs with small-integer data and kernels whose sums are exact, so every
// build and route must give the exact correlation with the kernel as given.
void expectExact(int build, const std::vector<float>& K, int kw, int kh, PrimSize roi, int border, float value,
                 uint64_t seed, const char* what) {
    Rng rng(seed);
    FramedImage img(roi.width, roi.height, 8);
    // Small integers keep each sum exact in single precision. The largest such kernel has 35 taps
    // of at most 3 on pixels of at most 9, so sums stay within 945 and the order of addition
    // cannot matter.
    for (float& v : img.data) v = rng.smallInt(-9, 9);
    Conv conv(build, K, kw, kh, roi);
    ASSERT_EQ(conv.status, kPrimOk);
    CanaryDst dst(roi.width, roi.height, 4);
    const PrimStatus st =
        PRIM_VARIANTS(primFilterBorderRun32fC1)[build](img.roi(), img.stepBytes(), dst.roi(), dst.stepBytes(), roi,
                                                       border, &value, conv.spec.data(), conv.buffer.data());
    ASSERT_EQ(st, kPrimOk) << what;
    ASSERT_TRUE(dst.frameIntact()) << what;
    // The anchor leans left and up for even sizes: width 4 gives ax = 1, so one pixel is read to
    // the left and two to the right.
    const int ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    for (int y = 0; y < roi.height; ++y)
        for (int x = 0; x < roi.width; ++x) {
            double want = 0;
            // The kernel is read in the same direction as the image, which makes this a
            // correlation; a kernel turned by 180 degrees would fail here.
            for (int r = 0; r < kh; ++r)
                for (int j = 0; j < kw; ++j)
                    want += double(K[size_t(r * kw + j)]) *
                            borderedPixel(img, x - ax + j, y - ay + r, border, value, kw, kh);
            ASSERT_EQ(double(dst.at(x, y)), want)
                << what << " kernel " << kw << "x" << kh << " roi " << roi.width << "x" << roi.height << " border "
                << border << " at " << x << "," << y;
        }
}

// Replicate and mirror borders, alone and with some sides in memory: the
// frame is built from the region the run reads (the ROI widened by the sides
// in memory), so reflections turn about that region's edge.
TEST_P(ConvRunTest, ReplicateAndMirrorBordersMatchTheirModel) {
    const PrimSize shapes[] = {{3, 3}, {2, 2}, {2, 3}, {5, 1}, {1, 5}, {4, 3}, {7, 5}};
    const PrimSize rois[] = {{40, 12}, {9, 7}, {3, 3}, {2, 6}};
    // The low four bits select the border kind and the high four the sides that are read from
    // memory, so 0x51 is kind 1 with two sides in memory.
    const int borders[] = {1, 3, 0x51, 0xA3, 0x33, 0xC1};
    uint64_t seed = 1;
    for (PrimSize k : shapes)
        for (PrimSize roi : rois)
            for (int border : borders) {
                if ((border & 0xF) == 3 && (roi.width < 2 || roi.height < 2)) continue;
                std::vector<float> K(size_t(k.width * k.height));
                // The increment makes the kernel come from one seed and the image, inside
                // expectExact, from the next, so the two are not drawn from the same sequence.
                Rng rng(seed++);
                for (float& v : K) v = rng.smallInt(-3, 3);
                expectExact(build(), K, k.width, k.height, roi, border, 0.f, seed, "edges");
            }
}

// One-hot kernels at every position find the pixel they point at, on the
// kernel and own-loop routes, in the strip and whole-ROI plans and with the
// border in memory.
TEST_P(ConvRunTest, KernelIsAppliedAsGivenOnEveryRoute) {
    const PrimSize shapes[] = {{3, 2}, {2, 3}, {4, 1}, {1, 4}, {5, 3}};
    for (PrimSize k : shapes) {
        const int n = k.width * k.height;
        // The last size matches the kernel in one direction: a 5x3 kernel gets a 5x9 ROI and a 1x4
        // kernel a 9x4 one.
        const PrimSize rois[] = {{40, 6}, {5, 6}, {20, 12}, k.width > 1 ? PrimSize{k.width, 9} : PrimSize{9, k.height}};
        for (int at = 0; at < n; ++at) {
            std::vector<float> K(size_t(n), 0.f);
            K[size_t(at)] = 1.f;
            // The first two sizes run with the border in memory, the last two with the constant
            // 0.5 outside. A tap that points past the edge must then return exactly 0.5.
            for (size_t i = 0; i < 4; ++i)
                expectExact(build(), K, k.width, k.height, rois[i], i < 2 ? 240 : 6, 0.5f, uint64_t(at), "one-hot");
        }
    }
    // With the anchor at 1, the taps 1, 2, 3 give left + 2 * centre + 3 * right. The two-tap
    // kernel has its anchor at 0 and adds the right-hand neighbour.
    const std::vector<float> taps123 = {1, 2, 3}, taps11 = {1, 1};
    // A lopsided kernel of distinct powers of two: a turned kernel would give
    // other sums.
    const std::vector<float> lopsided = {1, 2, 4, 8, 16, 32};
    for (PrimSize roi : {PrimSize{40, 6}, PrimSize{5, 6}}) {
        expectExact(build(), taps123, 3, 1, roi, 240, 0.f, 3, "taps 1, 2, 3");
        expectExact(build(), taps11, 2, 1, roi, 240, 0.f, 4, "taps 1, 1");
        expectExact(build(), lopsided, 3, 2, roi, 240, 0.f, 5, "lopsided");
    }
    expectExact(build(), lopsided, 3, 2, {20, 12}, 6, 3.f, 6, "lopsided, strips");
    expectExact(build(), lopsided, 3, 2, {3, 9}, 0x46, 3.f, 7, "lopsided, whole ROI");
}

// Whole runs against a double reference that makes outside pixels by the
// same rules; only the ROI of the destination and the reported buffer are
// written.
TEST_P(ConvRunTest, WholeRunsMatchTheReference) {
    const PrimSize kernels[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2},  {2, 3},  {3, 3},
                                {5, 5}, {7, 3}, {9, 9}, {17, 2}, {31, 31}};
    struct Border {
        int type;
        float value;
    };
    const Border borders[] = {{6, 0.f},    {6, 0.75f},    {240, 0.f},  {0x16, 0.5f}, {0x26, -1.f},
                              {0x46, 2.f}, {0x86, 0.25f}, {0xB6, 1.f}, {0xF6, 9.f}};
    Rng rng(51);
    for (PrimSize k : kernels) {
        std::vector<float> K(size_t(k.width * k.height));
        for (float& v : K) v = rng.uniform(-1.f, 1.f);
        // Includes single pixels, single rows and columns, and the kernel's own size, so many of
        // these ROIs are narrower or lower than the larger kernels.
        const PrimSize rois[] = {{1, 1}, {1, 17}, {17, 1}, {10, 10}, k, {3, 100}, {37, 23}, {64, 64}};
        for (PrimSize roi : rois) {
            // The frame of 32 must exceed the reach of the largest kernel, which is 15 pixels on
            // each side for 31x31.
            FramedImage img(roi.width, roi.height, 32, 3);
            for (float& v : img.data) v = rng.uniform(-4.f, 4.f);
            const std::vector<float> before = img.data;
            int32_t specSize = 0, bufferSize = 0;
            // The size is queried directly so that the run below gets a buffer with a known end.
            ASSERT_EQ(PRIM_VARIANTS(primFilterBorderGetSize)[build()](k, roi, 13, 13, 1, &specSize, &bufferSize),
                      kPrimOk);
            Conv conv(build(), K, k.width, k.height, roi);
            ASSERT_EQ(conv.status, kPrimOk);
            for (const Border& b : borders) {
                // The run uses this buffer instead of the one in conv. The 64 bytes after the
                // reported size act as a guard and must still be 0xA5 afterwards.
                std::vector<uint8_t> work(size_t(bufferSize) + 64, 0xA5);
                CanaryDst dst(roi.width, roi.height, 4);
                const PrimStatus st = PRIM_VARIANTS(primFilterBorderRun32fC1)[build()](
                    img.roi(), img.stepBytes(), dst.roi(), dst.stepBytes(), roi, b.type, &b.value, conv.spec.data(),
                    work.data());
                ASSERT_EQ(st, kPrimOk);
                ASSERT_TRUE(dst.frameIntact()) << k.width << "x" << k.height << " border " << b.type;
                for (size_t i = size_t(bufferSize); i < work.size(); ++i) ASSERT_EQ(work[i], 0xA5);
                // The source, its frame included, must be unchanged after the run.
                ASSERT_EQ(img.data, before);
                const int ax = (k.width - 1) / 2, ay = (k.height - 1) / 2;
                std::vector<float> window(size_t(k.width * k.height));
                for (int y = 0; y < roi.height; ++y)
                    for (int x = 0; x < roi.width; ++x) {
                        for (int r = 0; r < k.height; ++r)
                            for (int j = 0; j < k.width; ++j)
                                window[size_t(r * k.width + j)] =
                                    borderedPixel(img, x - ax + j, y - ay + r, b.type & 0xF0, b.value);
                        double magnitude = 0;
                        const double want = corrDouble(K.data(), k.width, k.height, window.data(), k.width, &magnitude);
                        // 2^-24 is the largest relative error of one rounding to nearest in single
                        // precision. The count of taps plus one bounds the roundings that can pile
                        // up on a term in any order of addition, so builds may sum differently and
                        // still pass. A 3x3 kernel gets 10 * 2^-24, about 6e-7, times the
                        // magnitude.
                        const double bound = (k.width * k.height + 1) * std::ldexp(1.0, -24) * magnitude;
                        ASSERT_LE(std::fabs(double(dst.at(x, y)) - want), bound)
                            << "kernel " << k.width << "x" << k.height << " roi " << roi.width << "x" << roi.height
                            << " border " << b.type << " at " << x << "," << y;
                    }
            }
        }
    }
}

TEST_P(ConvRunTest, OneByOneKernelScalesUnderEveryBorder) {
    const std::vector<float> K = {2.f};
    const PrimSize roi{20, 5};
    Conv conv(build(), K, 1, 1, roi);
    ASSERT_EQ(conv.status, kPrimOk);
    Rng rng(52);
    FramedImage img(roi.width, roi.height, 2);
    for (float& v : img.data) v = rng.uniform(-3.f, 3.f);
    img.at(3, 2) = -0.f;
    // A 1x1 kernel reaches no neighbour, so this value must not show up in a result under any of
    // the border types.
    const float value = 7.f;
    for (int border : {1, 3, 6, 0x11, 0x23, 0x46, 0x81, 0xF1, 0xF3, 0xF6, 240}) {
        CanaryDst dst(roi.width, roi.height, 2);
        ASSERT_EQ(run(conv, img.roi(), img.stepBytes(), dst.roi(), dst.stepBytes(), roi, border, &value), kPrimOk)
            << border;
        ASSERT_TRUE(dst.frameIntact());
        // Exact equality is right here, because doubling a float of this size loses no bits.
        for (int y = 0; y < roi.height; ++y)
            for (int x = 0; x < roi.width; ++x) ASSERT_EQ(dst.at(x, y), 2.f * img.at(x, y)) << border;
    }
}

TEST_P(ConvRunTest, OnesWithAZeroBorderCountTheirNeighbours) {
    const std::vector<float> K(9, 1.f);
    const PrimSize roi{12, 7};
    Conv conv(build(), K, 3, 3, roi);
    FramedImage img(roi.width, roi.height, 2);
    for (float& v : img.data) v = 1.f;
    const float zero = 0.f;
    CanaryDst dst(roi.width, roi.height);
    ASSERT_EQ(run(conv, img.roi(), img.stepBytes(), dst.roi(), dst.stepBytes(), roi, 6, &zero), kPrimOk);
    for (int y = 0; y < roi.height; ++y)
        for (int x = 0; x < roi.width; ++x) {
            // Counts how many image edges the pixel touches. A corner keeps 2 * 2 = 4 neighbours
            // inside, an edge pixel 2 * 3 = 6 and an inner one 9. Since both ROI sides are longer
            // than 1, a pixel cannot touch two opposite edges.
            const int edges = (x == 0 || x == roi.width - 1) + (y == 0 || y == roi.height - 1);
            EXPECT_EQ(dst.at(x, y), edges == 2 ? 4.f : edges == 1 ? 6.f : 9.f) << x << "," << y;
        }
}

// With border 240 exactly the kernel's reach around the ROI is readable: the
// bordered block sits flush against inaccessible pages on either side.
TEST_P(ConvRunTest, BorderInMemoryReadsOnlyTheKernelsReach) {
    Rng rng(53);
    for (PrimSize k : {PrimSize{3, 3}, PrimSize{4, 2}, PrimSize{5, 1}, PrimSize{1, 6}, PrimSize{9, 9}})
        for (PrimSize roi : {PrimSize{1, 1}, PrimSize{6, 4}, PrimSize{13, 3}, PrimSize{40, 9}})
            for (bool atEnd : {true, false}) {
                // The ROI plus the kernel's reach and nothing more: ax columns on the left and
                // k.width - 1 - ax on the right, and likewise for rows. A 4x2 kernel on a 6x4 ROI
                // needs a block of 9x5.
                const int bw = roi.width + k.width - 1, bh = roi.height + k.height - 1;
                // The block is tried at both ends of its mapping, so a read past the last pixel
                // faults in one pass and a read before the first in the other.
                Guarded mem(size_t(bw) * size_t(bh) * 4, atEnd);
                float* block = mem.floats();
                for (int i = 0; i < bw * bh; ++i) block[i] = rng.uniform(-1.f, 1.f);
                std::vector<float> K(size_t(k.width * k.height));
                for (float& v : K) v = rng.uniform(-1.f, 1.f);
                Conv conv(build(), K, k.width, k.height, roi);
                const int ax = (k.width - 1) / 2, ay = (k.height - 1) / 2;
                CanaryDst dst(roi.width, roi.height);
                // The source pointer names the ROI's first pixel, which lies ay rows and ax
                // columns into the block. The null value is accepted because no side is filled
                // with the constant.
                ASSERT_EQ(run(conv, block + ay * bw + ax, bw * 4, dst.roi(), dst.stepBytes(), roi, 240, nullptr),
                          kPrimOk);
                ASSERT_TRUE(dst.frameIntact());
                for (int y = 0; y < roi.height; ++y)
                    for (int x = 0; x < roi.width; ++x) {
                        double magnitude = 0;
                        // The anchor cancels out: the window of pixel (x, y) starts at ROI
                        // position (x - ax, y - ay), which is element (x, y) of the block.
                        const double want = corrDouble(K.data(), k.width, k.height, block + y * bw + x, bw, &magnitude);
                        ASSERT_LE(std::fabs(double(dst.at(x, y)) - want),
                                  (k.width * k.height + 1) * std::ldexp(1.0, -24) * magnitude);
                    }
            }
}

// A buffer sized for one ROI serves every smaller one (a narrow ROI copies the
// whole bordered image), and gives the same images as buffers sized for each.
TEST_P(ConvRunTest, OneBufferServesEverySmallerRoi) {
    Rng rng(54);
    auto check = [&](int kw, int kh, PrimSize sizedFor, const std::vector<PrimSize>& rois) {
        std::vector<float> K(size_t(kw * kh));
        for (float& v : K) v = rng.uniform(-1.f, 1.f);
        // Prepared once for the largest ROI and then reused for the smaller ones, so leftovers
        // from one run must not affect the next.
        Conv big(build(), K, kw, kh, sizedFor);
        ASSERT_EQ(big.status, kPrimOk);
        const float value = 0.5f;
        for (PrimSize roi : rois) {
            FramedImage img(roi.width, roi.height, 1);
            for (float& v : img.data) v = rng.uniform(-1.f, 1.f);
            Conv own(build(), K, kw, kh, roi);
            CanaryDst a(roi.width, roi.height, 2), b(roi.width, roi.height, 2);
            ASSERT_EQ(run(big, img.roi(), img.stepBytes(), a.roi(), a.stepBytes(), roi, 6, &value), kPrimOk);
            ASSERT_EQ(run(own, img.roi(), img.stepBytes(), b.roi(), b.stepBytes(), roi, 6, &value), kPrimOk);
            // Compares the full arrays bit by value, canary frames included, so a larger buffer
            // may not change the route's arithmetic.
            ASSERT_EQ(a.data, b.data) << roi.width << "x" << roi.height;
        }
    };
    check(9, 9, {64, 64}, {{64, 64}, {8, 64}, {64, 8}, {5, 5}, {1, 64}, {1, 1}});
    // An ROI of 30 columns is one short of the 31-wide kernel. Its bordered image is 60 by 1030
    // pixels, which the buffer sized for 1000x1000 has to hold.
    check(31, 31, {1000, 1000}, {{30, 1000}});
}

// The top and bottom strips of every pixel class, byte for byte: the image
// rows at their place, memory beside them where a side flag says so, the
// value everywhere else.
TEST_P(ConvRunTest, StripsOfEveryPixelClass) {
    // Bytes per pixel, indexed by the class number passed to the strip functions.
    const int pixelBytes[10] = {1, 3, 4, 2, 6, 8, 4, 12, 16, 8};
    // The padding of 3 covers the kernel's reach, here 1 column to the left, 2 to the right and 2
    // rows above and below, so memory beside the ROI is readable when a flag asks for it.
    const int W = 7, H = 9, kw = 4, kh = 5, pad = 3;
    const int ax = (kw - 1) / 2, ay = (kh - 1) / 2, ry = kh - 1 - ay, bW = W + kw - 1;
    Rng rng(56);
    for (int cls = 0; cls < 10; ++cls) {
        const int P = pixelBytes[cls];
        // The 5 extra bytes keep the step from being a whole number of pixels for the multi-byte
        // classes: 4-byte pixels get 13 * 4 + 5 = 57. Rows must therefore be addressed in bytes.
        const int step = (W + 2 * pad) * P + 5;
        std::vector<uint8_t> image(size_t(step) * (H + 2 * pad));
        for (uint8_t& b : image) b = uint8_t(rng.next());
        const uint8_t* roi = image.data() + size_t(pad) * step + size_t(pad) * P;
        std::vector<uint8_t> value(static_cast<size_t>(P));
        for (uint8_t& b : value) b = uint8_t(rng.next());
        // These flags cover the left and right sides only, so rows above or below the image come
        // from the value in all four combinations.
        for (int flags : {0x00, 0x40, 0x80, 0xC0}) {
            for (bool top : {true, false}) {
                // A strip holds the kh - 1 image rows next to the edge plus the rows beyond it.
                // With kh = 5 both strips have 4 + 2 = 6 rows.
                const int rows = kh - 1 + (top ? ay : ry);
                std::vector<uint8_t> strip(size_t(bW) * P * rows + 64, 0xEE);
                const PrimStatus st =
                    top ? PRIM_VARIANTS(primFilterBorderTopStrip)[build()](roi, step, strip.data(), {W, H}, {kw, kh},
                                                                           value.data(), flags, 6, cls, P)
                        : PRIM_VARIANTS(primFilterBorderBottomStrip)[build()](roi, step, strip.data(), {W, H}, {kw, kh},
                                                                              value.data(), flags, 6, cls, P);
                ASSERT_EQ(st, kPrimOk) << "class " << cls;
                for (int sy = 0; sy < rows; ++sy)
                    for (int sx = 0; sx < bW; ++sx) {
                        const int x = sx - ax;
                        // Maps a strip row to an image row: the top strip covers -2 to 3, the
                        // bottom one 5 to 10, of which 9 and 10 lie below the image of height 9.
                        const int y = top ? sy - ay : H - (kh - 1) + sy;
                        const bool rowIn = top ? (y >= 0 && y < kh - 1) : y < H;
                        const bool colIn = (x >= 0 && x < W) || (x < 0 && (flags & 0x40)) || (x >= W && (flags & 0x80));
                        // Both tests must hold to take memory, so the corners beyond the image
                        // rows hold the value even where the side flag is set.
                        const uint8_t* want =
                            rowIn && colIn ? roi + ptrdiff_t(y) * step + ptrdiff_t(x) * P : value.data();
                        ASSERT_EQ(std::memcmp(strip.data() + (size_t(sy) * bW + sx) * P, want, size_t(P)), 0)
                            << "class " << cls << (top ? " top" : " bottom") << " flags " << flags << " at " << sx
                            << "," << sy;
                    }
                // The strip functions must stop at the last pixel of the last row; the 64 bytes
                // after it are a guard.
                for (size_t i = size_t(bW) * P * rows; i < strip.size(); ++i) ASSERT_EQ(strip[i], 0xEE);
            }
        }
    }
}

PRIM_INSTANTIATE_BUILDS(ConvRunTest);

// Several threads running one spec, each with its own buffer and tile, give
// the images one thread gives.
TEST(ConvRunThreads, OneSpecManyThreads) {
    // Done on the main thread before any plain entry point is called and before the workers start.
    primCpuInit();
    const int tile = 48, tiles = 8, W = tile * tiles, H = 64;
    const std::vector<float> K = {1, -2, 3, 0.5f, 4, -1, 2, 0.25f, -3, 1, 1, 2, -1, 0.5f, 3};
    FramedImage img(W, H, 4);
    Rng rng(55);
    for (float& v : img.data) v = rng.uniform(-1.f, 1.f);
    int32_t specSize = 0, bufferSize = 0;
    // Sized for one tile, since each call below handles a single 48-column tile rather than the
    // whole image.
    ASSERT_EQ(primFilterBorderGetSize({5, 3}, {tile, H}, 13, 13, 1, &specSize, &bufferSize), kPrimOk);
    std::vector<uint8_t> spec(static_cast<size_t>(specSize));
    ASSERT_EQ(primFilterBorderInit(K.data(), {5, 3}, 13, 1, 1, spec.data()), kPrimOk);
    // With a constant border and no side flags, a tile does not depend on its neighbours' pixels,
    // so the result cannot vary with how tiles are shared out.
    const int border = 6;
    const float value = 0.f;
    auto runTiles = [&](std::vector<float>& out, int threads) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                // The buffer is scratch memory and must belong to one thread, while the spec is
                // shared among them.
                std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
                // Thread t takes tiles t, t + threads and so on. With 8 threads that is one tile
                // each; with 1 thread it is the eight in turn.
                for (int i = t; i < tiles; i += threads)
                    ASSERT_EQ(primFilterBorderRun32fC1(img.roi() + i * tile, img.stepBytes(), out.data() + i * tile,
                                                       W * 4, {tile, H}, border, &value, spec.data(), buffer.data()),
                              kPrimOk);
            });
        // The join must come before the lambda returns, as the workers refer to its arguments and
        // the caller reads the output next.
        for (auto& th : pool) th.join();
    };
    // The two images start from different values, so a pixel that neither run writes shows up as a
    // difference.
    std::vector<float> one(size_t(W) * H, 0.f), many(size_t(W) * H, 1.f);
    runTiles(one, 1);
    runTiles(many, 8);
    EXPECT_EQ(one, many);
}

}  // namespace
