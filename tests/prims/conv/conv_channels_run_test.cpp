// Whole internal runs of three- and four-channel 32f data (and the four
// channels of code 9) against the double-precision reference, with canaries
// around the destination; the refusals the internal run makes before writing.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "tests/prims/conv/conv_test_support.h"

namespace {

using namespace convtest;

typedef PrimStatus (*RunInternalFn)(const void*, int32_t, void*, int32_t, PrimSize, PrimSize, PrimBorderType,
                                    const void*, const PrimFilterBorderSpec*, uint8_t*, uint8_t*, PrimDataType, int32_t,
                                    int32_t);
const RunInternalFn kRunInternal[5] = {PRIM_VARIANT_NAMES_(primFilterBorderRunInternal)};

// An interleaved image of C channels, one framed plane per channel for the
// reference, and the same pixels interleaved with the frame for the run.
struct ChImage {
    int C, W, H, pad, step;  // step in floats of the interleaved image
    std::vector<FramedImage> planes;
    std::vector<float> data;
    ChImage(int c, int w, int h, int p, Rng& rng) : C(c), W(w), H(h), pad(p) {
        for (int i = 0; i < C; ++i) {
            planes.emplace_back(W, H, pad);
            // Each channel its own range, so a mixed channel shows.
            for (float& v : planes.back().data) v = float(10 * i) + rng.uniform(-1.f, 1.f);
        }
        step = C * (W + 2 * pad) + 1;
        data.assign(size_t(step) * (H + 2 * pad), 0.f);
        for (int y = -pad; y < H + pad; ++y)
            for (int x = -pad; x < W + pad; ++x)
                for (int c = 0; c < C; ++c)
                    data[size_t(y + pad) * step + size_t(C * (x + pad) + c)] = planes[c].at(x, y);
    }
    const float* roi() const { return data.data() + size_t(pad) * step + size_t(C * pad); }
    int stepBytes() const { return step * 4; }
};

// Spec and work buffer for C channels from the build's own size query, and
// an internal run of an image with them.
struct ChRun : Conv {
    std::vector<uint8_t> area = std::vector<uint8_t>(256);
    ChRun(int build, const std::vector<float>& K, int kw, int kh, PrimSize roi, int C)
        : Conv(build, K, kw, kh, roi, C) {}
    PrimStatus run(int build, const ChImage& img, int srcStep, float* dst, int dstStep, PrimSize kernel, int border,
                   const float* value, int code) {
        return kRunInternal[build](img.roi(), srcStep, dst, dstStep, PrimSize{img.W, img.H}, kernel, border, value,
                                   aligned(), buffer.data(), area.data() + 64, kPrimType32f, code, 0);
    }
};

class ChannelRunTest : public PrimBuildTest {};

TEST_P(ChannelRunTest, WholeRunsMatchTheReference) {
    const PrimSize kernels[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 3}, {5, 5}, {9, 9}, {17, 2}};
    const PrimSize rois[] = {{1, 1}, {3, 9}, {7, 7}, {8, 5}, {37, 23}};
    const int borders[] = {1, 3, 6, 240, 0x16, 0xB6};
    Rng rng(355);
    for (int code : {3, 4, 9}) {
        const int C = code == 3 ? 3 : 4;
        const float value[4] = {0.5f, -1.5f, 2.25f, 7.f};
        for (PrimSize k : kernels)
            for (PrimSize roi : rois) {
                std::vector<float> K(size_t(k.width) * k.height);
                for (float& v : K) v = rng.uniform(-1.f, 1.f);
                ChRun run(build(), K, k.width, k.height, roi, C);
                ASSERT_EQ(run.status, kPrimOk);
                ChImage img(C, roi.width, roi.height, 20, rng);
                for (int border : borders) {
                    CanaryDst dst(C * roi.width, roi.height, 4);
                    ASSERT_EQ(
                        run.run(build(), img, img.stepBytes(), dst.roi(), dst.stepBytes(), k, border, value, code),
                        kPrimOk);
                    ASSERT_TRUE(dst.frameIntact()) << "code " << code << " border " << border;
                    const int ax = (k.width - 1) / 2, ay = (k.height - 1) / 2;
                    for (int y = 0; y < roi.height; ++y)
                        for (int x = 0; x < roi.width; ++x)
                            for (int c = 0; c < C; ++c) {
                                double exact = 0, mag = 0;
                                for (int r = 0; r < k.height; ++r)
                                    for (int j = 0; j < k.width; ++j) {
                                        const double p = double(K[size_t(r * k.width + j)]) *
                                                         borderedPixel(img.planes[size_t(c)], x - ax + j, y - ay + r,
                                                                       border, value[c], k.width, k.height);
                                        exact += p;
                                        mag += std::fabs(p);
                                    }
                                const float got = dst.at(C * x + c, y);
                                ASSERT_LE(std::fabs(got - exact), (k.width * k.height + 2) * 0x1p-23 * mag)
                                    << "code " << code << " kernel " << k.width << "x" << k.height << " roi "
                                    << roi.width << "x" << roi.height << " border " << border << " at " << x << "," << y
                                    << " channel " << c;
                            }
                }
            }
    }
}

// One-hot kernels at every tap of a lopsided 3 x 2 kernel move each channel
// exactly; no channel reaches another, and the fourth is filtered alike.
TEST_P(ChannelRunTest, OneHotKernelsMoveEveryChannel) {
    Rng rng(356);
    const int kw = 3, kh = 2, ax = 1, ay = 0;
    for (int code : {3, 4, 9}) {
        const int C = code == 3 ? 3 : 4;
        for (PrimSize roi : {PrimSize{2, 2}, PrimSize{9, 6}, PrimSize{16, 3}}) {
            ChImage img(C, roi.width, roi.height, 4, rng);
            for (int t = 0; t < kw * kh; ++t) {
                std::vector<float> K(size_t(kw * kh), 0.f);
                K[size_t(t)] = 1.f;
                ChRun run(build(), K, kw, kh, roi, C);
                ASSERT_EQ(run.status, kPrimOk);
                const float value[4] = {100.f, 200.f, 300.f, 400.f};
                for (int border : {1, 3, 6, 240}) {
                    CanaryDst dst(C * roi.width, roi.height, 4);
                    ASSERT_EQ(run.run(build(), img, img.stepBytes(), dst.roi(), dst.stepBytes(), {kw, kh}, border,
                                      value, code),
                              kPrimOk);
                    const int r = t / kw, j = t % kw;
                    for (int y = 0; y < roi.height; ++y)
                        for (int x = 0; x < roi.width; ++x)
                            for (int c = 0; c < C; ++c)
                                ASSERT_EQ(dst.at(C * x + c, y), borderedPixel(img.planes[size_t(c)], x - ax + j,
                                                                              y - ay + r, border, value[c], kw, kh))
                                    << "code " << code << " tap " << t << " border " << border << " at " << x << ","
                                    << y << " channel " << c;
                }
            }
        }
    }
}

// Steps between whole elements are refused before anything is written; so is
// a double-precision run whose spec holds no double kernel.
TEST_P(ChannelRunTest, RefusalsWriteNothing) {
    Rng rng(357);
    const std::vector<float> K(9, 0.25f);
    const PrimSize roi{6, 5};
    const float value[4] = {0, 0, 0, 0};
    for (int C : {3, 4}) {
        ChRun run(build(), K, 3, 3, roi, C);
        ASSERT_EQ(run.status, kPrimOk);
        ChImage img(C, roi.width, roi.height, 3, rng);
        CanaryDst dst(C * roi.width + 1, roi.height, 4);
        // A source step of 4 x CW + 2, and destination steps off by 2 bytes.
        ASSERT_EQ(run.run(build(), img, 4 * C * roi.width + 2, dst.roi(), dst.stepBytes(), {3, 3}, 6, value, C),
                  kPrimErrStep);
        ASSERT_EQ(run.run(build(), img, img.stepBytes(), dst.roi(), dst.stepBytes() - 2, {3, 3}, 6, value, C),
                  kPrimErrStep);
        for (int y = 0; y < roi.height; ++y)
            for (int i = 0; i < C * roi.width; ++i)
                ASSERT_EQ(dst.roi()[ptrdiff_t(y) * dst.step + i], CanaryDst::kCanary);
        ASSERT_TRUE(dst.frameIntact());
    }
    // The initialiser writes no double kernel; such a spec is not run as 64f.
    ChRun run(build(), K, 3, 3, roi, 1);
    ASSERT_EQ(run.status, kPrimOk);
    EXPECT_EQ(run.aligned()->kernel64f, nullptr);
    EXPECT_EQ(run.aligned()->kernel16, nullptr);
    EXPECT_EQ(run.aligned()->kernelPairs, nullptr);
    std::vector<double> src(size_t(16) * 16, 1.0), dst(size_t(16) * 16, -3.0);
    const double dv = 0;
    EXPECT_EQ(kRunInternal[build()](src.data() + 16 * 2 + 2, 16 * 8, dst.data(), 16 * 8, roi, PrimSize{3, 3}, 6, &dv,
                                    run.aligned(), run.buffer.data(), run.area.data() + 64, kPrimType64f, 1, 0),
              kPrimErrNullPointer);
    for (double v : dst) ASSERT_EQ(v, -3.0);

    // A spec from the initialiser alone has no integer kernel: the integer
    // path refuses it under every plan and writes nothing.
    std::vector<uint8_t> bytes(size_t(16) * 16, 7), bytesOut(size_t(16) * 16, 0xA5);
    for (int border : {6, 1, 240}) {
        for (PrimSize r : {roi, PrimSize{2, 2}}) {
            for (PrimDataType type : {kPrimType8u, kPrimType16s})
                EXPECT_EQ(
                    kRunInternal[build()](bytes.data() + 16 * 2 + 2, 16, bytesOut.data(), 16, r, PrimSize{3, 3}, border,
                                          &dv, run.aligned(), run.buffer.data(), run.area.data() + 64, type, 1, 0),
                    kPrimErrNullPointer)
                    << "type " << type;
        }
    }
    for (double v : dst) ASSERT_EQ(v, -3.0);
    for (uint8_t v : bytesOut) ASSERT_EQ(v, 0xA5);
}

PRIM_INSTANTIATE_BUILDS(ChannelRunTest);

// Eight threads running one spec of each kind, each with its own buffer and
// tile, give the images of one thread.
TEST(ChannelRunThreads, OneSpecOfEachKindManyThreads) {
    primCpuInit();
    const int build = gPrimTargetIndex.load();
    const int tile = 24, tiles = 8, W = tile * tiles, H = 40;
    const std::vector<float> K = {1, -2, 3, 0.5f, 4, -1, 2, 0.25f, -3, 1, 1, 2, -1, 0.5f, 3};
    Rng rng(358);
    for (int code : {3, 4, 9}) {
        const int C = code == 3 ? 3 : 4;
        ChImage img(C, W, H, 4, rng);
        ChRun setup(build, K, 5, 3, PrimSize{tile, H}, C);
        ASSERT_EQ(setup.status, kPrimOk);
        const float value[4] = {0.f, 1.f, 2.f, 3.f};
        auto runTiles = [&](std::vector<float>& out, int threads) {
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    std::vector<uint8_t> buffer(setup.buffer.size()), area(256);
                    for (int i = t; i < tiles; i += threads)
                        ASSERT_EQ(
                            kRunInternal[build](img.roi() + C * i * tile, img.stepBytes(), out.data() + C * i * tile,
                                                C * W * 4, PrimSize{tile, H}, PrimSize{5, 3}, 6, value, setup.aligned(),
                                                buffer.data(), area.data() + 64, kPrimType32f, code, 0),
                            kPrimOk);
                });
            for (auto& th : pool) th.join();
        };
        std::vector<float> one(size_t(C) * W * H, 0.f), many(size_t(C) * W * H, 1.f);
        runTiles(one, 1);
        runTiles(many, 8);
        for (size_t i = 0; i < one.size(); ++i)
            ASSERT_TRUE(sameBits(one[i], many[i])) << "code " << code << " at " << i;
    }
}

}  // namespace
