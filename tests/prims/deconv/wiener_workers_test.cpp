// The Wiener run and estimate on workers: the serial entries' bits for every
// mask path, odd sizes, block and band edges, any work-buffer placement and
// however many of the workers start; non-finite regions; the tasks' order.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prims/core/block_pool.h"
#include "prims/core/prim_testing.h"
#include "tests/prims/deconv/wiener_model.h"

using namespace deconvtest;
using namespace wienermodel;

namespace {

// How many of the workers asked for a runner starts: all on threads of their
// own (the calling thread among them), or a fixed number of calls.
struct Runner {
    int started = -1;  // -1: all
    std::atomic<int> calls{0};
};

void RunOnThreadsForTest(void* arg, int32_t workers, PrimWorkFn work, void* workArg) {
    Runner& r = *static_cast<Runner*>(arg);
    const int n = r.started < 0 ? workers : std::min<int>(r.started, workers);
    std::vector<std::thread> threads;
    for (int i = 0; i + 1 < n; ++i)
        threads.emplace_back([&] {
            r.calls.fetch_add(1);
            work(workArg);
        });
    if (n > 0) {
        r.calls.fetch_add(1);
        work(workArg);
    }
    for (std::thread& t : threads) t.join();
}

// A work buffer `at` bytes past a 64-byte boundary.
class PlacedBuffer {
public:
    PlacedBuffer(size_t size, size_t at) : mBytes(size + 128) {
        const size_t off = reinterpret_cast<uintptr_t>(mBytes.data()) % 64;
        mData = mBytes.data() + (64 - off) % 64 + at;
    }
    uint8_t* data() { return mData; }

private:
    std::vector<uint8_t> mBytes;
    uint8_t* mData;
};

struct Outcome {
    PrimStatus status = 0;
    PrimStatus estimateStatus = 0;
    std::vector<float> dst;
    float noise = 0.f;
    float estimate = 0.f;
};

// The run and the estimate of one build, serial (workers 0) or on workers.
Outcome runOnce(int build, const Case& c, const std::vector<float>& g, float noise, size_t at, int workers,
                Runner* runner, PrimRunWorkers run = RunOnThreadsForTest) {
    int32_t size = 0;
    EXPECT_EQ(PRIM_VARIANTS(primWienerGetBufferSize)[build]({c.width, c.height}, {c.maskW, c.maskH}, 1, &size),
              kPrimOk);
    PlacedBuffer buffer(size_t(size), at);
    Outcome o;
    o.dst.assign(size_t(c.width) * c.height, -7.f);
    o.noise = noise;
    const float* src = g.data() + c.roiOffset();
    const int32_t step = int32_t(4 * c.cols());
    if (workers == 0) {
        o.status = PRIM_VARIANTS(primWienerRun32fC1)[build](src, step, o.dst.data(), 4 * c.width, {c.width, c.height},
                                                            {c.maskW, c.maskH}, {c.ax, c.ay}, &o.noise, buffer.data());
        o.estimateStatus = PRIM_VARIANTS(primWienerEstimateNoise32fC1)[build](
            src, step, {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &o.estimate, buffer.data());
    } else {
        o.status = PRIM_VARIANTS(primWienerRunWorkers32fC1)[build](
            src, step, o.dst.data(), 4 * c.width, {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &o.noise,
            buffer.data(), workers, run, runner, nullptr, 0);
        o.estimateStatus = PRIM_VARIANTS(primWienerEstimateNoiseWorkers32fC1)[build](
            src, step, {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &o.estimate, buffer.data(), workers, run,
            runner, nullptr, 0);
    }
    return o;
}

void expectSame(const Outcome& serial, const Outcome& workers, const std::string& what) {
    ASSERT_EQ(serial.status, workers.status) << what;
    ASSERT_EQ(serial.estimateStatus, workers.estimateStatus) << what;
    EXPECT_EQ(bitsOf(serial.noise), bitsOf(workers.noise)) << what;
    EXPECT_EQ(bitsOf(serial.estimate), bitsOf(workers.estimate)) << what;
    for (size_t k = 0; k < serial.dst.size(); ++k)
        ASSERT_EQ(bitsOf(serial.dst[k]), bitsOf(workers.dst[k])) << what << " pixel " << k;
}

struct Mask {
    int maskW, maskH, ax, ay;
};
// Carried along the row (2, 4, 7 wide) and the narrow kinds (3 and 5).
const Mask kMasks[] = {{2, 2, 0, 0}, {2, 2, 1, 1}, {3, 3, 1, 1}, {5, 5, 2, 2},
                       {4, 4, 1, 1}, {7, 7, 3, 3}, {2, 5, 0, 2}};

class WienerWorkersTest : public PrimBuildTest {};

// Widths about the bands' 16 columns and the apply's blocks of 8; heights
// about the chunks of 24 rows and the carries' groups of 4, and enough
// chunks that the two-chunk slots are reused.
TEST_P(WienerWorkersTest, GivesTheSerialBits) {
    uint64_t seed = 9100;
    for (const Mask& m : kMasks)
        for (int width : {1, 15, 17, 47, 130})
            for (int height : {1, 2, 5, 23, 25, 170}) {
                const Case c{width, height, m.maskW, m.maskH, m.ax, m.ay};
                const std::vector<float> g = randomRegion(c, seed++);
                const size_t at = size_t(seed % 4) * 16 + 1;
                for (float noise : {0.f, 0.02f}) {
                    const Outcome serial = runOnce(build(), c, g, noise, at, 0, nullptr);
                    for (int workers : {2, 3, 6}) {
                        Runner runner;
                        const Outcome par = runOnce(build(), c, g, noise, at, workers, &runner);
                        expectSame(serial, par,
                                   c.name() + " noise " + std::to_string(noise) + " workers " +
                                       std::to_string(workers) + " at " + std::to_string(at));
                        if (HasFatalFailure()) return;
                    }
                }
            }
}

// The estimate's row means add in an order set by where the work buffer
// sits: every placement modulo 64 gives the serial estimate.
// Tall regions: many more chunks than bands, so that the estimate's per-chunk
// state runs well past what a few chunks take and every slot of rows is
// reused many times over; carried and narrow masks, few bands and many.
TEST_P(WienerWorkersTest, TallRegionsKeepTheSerialBits) {
    struct Row {
        Mask mask;
        int width, height, workers;
    };
    const Row rows[] = {
        {kMasks[0], 40, 24 * 40 + 7, 2},
        {kMasks[2], 40, 24 * 40 + 7, 2},
        {kMasks[5], 130, 24 * 30 + 1, 6},
        {kMasks[3], 17, 24 * 64, 3},
    };
    uint64_t seed = 9700;
    for (const Row& r : rows) {
        const Case c{r.width, r.height, r.mask.maskW, r.mask.maskH, r.mask.ax, r.mask.ay};
        const std::vector<float> g = randomRegion(c, seed++);
        const Outcome serial = runOnce(build(), c, g, 0.f, 1, 0, nullptr);
        Runner runner;
        expectSame(serial, runOnce(build(), c, g, 0.f, 1, r.workers, &runner),
                   c.name() + " workers " + std::to_string(r.workers));
        if (HasFatalFailure()) return;
    }
}

TEST_P(WienerWorkersTest, EstimateFollowsTheBufferPlacement) {
    const Case c{203, 60, 2, 2, 0, 0};
    const std::vector<float> g = randomRegion(c, 77);
    for (size_t at = 0; at < 64; at += 4) {
        const Outcome serial = runOnce(build(), c, g, 0.f, at, 0, nullptr);
        Runner runner;
        expectSame(serial, runOnce(build(), c, g, 0.f, at, 4, &runner), "at " + std::to_string(at));
    }
}

// A runner that starts fewer workers, or none: the calling thread finishes
// the rest, with the same bits.
TEST_P(WienerWorkersTest, FewerOrNoWorkersStillFinish) {
    const Case c{61, 75, 7, 7, 3, 3};
    const std::vector<float> g = randomRegion(c, 5);
    const Outcome serial = runOnce(build(), c, g, 0.f, 1, 0, nullptr);
    for (int started : {0, 1, 2}) {
        Runner runner;
        runner.started = started;
        expectSame(serial, runOnce(build(), c, g, 0.f, 1, 5, &runner), "started " + std::to_string(started));
        EXPECT_EQ(runner.calls.load(), 3 * started) << started;  // estimate, apply, estimate alone
    }
}

// NaN, infinite and largest-magnitude pixels, whose order the serial range
// scan keeps: the same range, and so the same bits, wherever they sit.
TEST_P(WienerWorkersTest, NonFinitePixelsKeepTheSerialRange) {
    const Case c{40, 50, 2, 2, 1, 1};
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max()};
    for (float v : values)
        for (size_t at : {size_t(0), size_t(3), size_t(900), size_t(41 * 51 - 1)}) {
            std::vector<float> g = randomRegion(c, 11);
            g[at] = v;
            for (float noise : {0.f, 0.02f}) {
                const Outcome serial = runOnce(build(), c, g, noise, 1, 0, nullptr);
                Runner runner;
                const Outcome par = runOnce(build(), c, g, noise, 1, 4, &runner);
                ASSERT_EQ(serial.status, par.status);
                EXPECT_TRUE(sameFloat(serial.noise, par.noise)) << v << " at " << at;
                EXPECT_TRUE(sameFloat(serial.estimate, par.estimate)) << v << " at " << at;
                for (size_t k = 0; k < serial.dst.size(); ++k)
                    ASSERT_TRUE(sameFloat(serial.dst[k], par.dst[k])) << v << " at " << at << " pixel " << k;
            }
        }
}

// Regions wholly below zero, or across it, as a colour difference plane's
// are: the serial range, and so the same bits.
TEST_P(WienerWorkersTest, RegionsBelowOrAcrossZeroKeepTheSerialRange) {
    struct Span {
        float lo, hi;
    };
    const Span spans[] = {{-1.f, -0.25f}, {-3e-3f, -1e-3f}, {-0.5f, 0.75f}};
    for (const Mask& m : {kMasks[0], kMasks[2]})
        for (const Span& span : spans) {
            const Case c{47, 60, m.maskW, m.maskH, m.ax, m.ay};
            std::vector<float> g = randomRegion(c, 17);
            for (float& v : g) v = span.lo + (span.hi - span.lo) * v;
            for (float noise : {0.f, 0.02f}) {
                const Outcome serial = runOnce(build(), c, g, noise, 1, 0, nullptr);
                Runner runner;
                expectSame(serial, runOnce(build(), c, g, noise, 1, 4, &runner),
                           c.name() + " from " + std::to_string(span.lo) + " to " + std::to_string(span.hi) +
                               " noise " + std::to_string(noise));
                if (HasFatalFailure()) return;
            }
        }
}

// A NaN in a row's first columns (each lane of a vector) or its last ones
// (past the whole vectors), in the first, a middle or the last row: where it
// sits changes the serial scan's range, and the workers give that range.
TEST_P(WienerWorkersTest, NaNAnywhereInARowKeepsTheSerialRange) {
    // 41, 38 and 47 source columns: 1, 2 and 3 past the vectors.
    for (const Case& c : {Case{40, 50, 2, 2, 1, 1}, Case{36, 50, 3, 3, 1, 1}, Case{44, 50, 4, 4, 1, 1}}) {
        const int64_t cols = c.cols(), whole = cols / 4 * 4;
        std::vector<int64_t> columns = {1, 2, 3, 6};
        for (int64_t col = whole; col < cols; ++col) columns.push_back(col);
        for (int64_t row : {int64_t(0), c.rows() / 2, c.rows() - 1})
            for (int64_t col : columns) {
                std::vector<float> g = randomRegion(c, 12);
                g[size_t(row * cols + col)] = std::numeric_limits<float>::quiet_NaN();
                const Outcome serial = runOnce(build(), c, g, 0.02f, 1, 0, nullptr);
                Runner runner;
                const Outcome par = runOnce(build(), c, g, 0.02f, 1, 4, &runner);
                ASSERT_EQ(serial.status, par.status);
                EXPECT_TRUE(sameFloat(serial.estimate, par.estimate)) << c.name() << " row " << row << " col " << col;
                for (size_t k = 0; k < serial.dst.size(); ++k)
                    ASSERT_TRUE(sameFloat(serial.dst[k], par.dst[k]))
                        << c.name() << " row " << row << " col " << col << " pixel " << k;
            }
    }
}

// The source region and the destination between inaccessible pages: the
// workers read no row or column past the region (the last chunk's rows
// among them) and write none past the ROI, with the serial bits.
TEST_P(WienerWorkersTest, StaysWithinTheSourceRegionAndTheDestination) {
    for (const Mask& m : kMasks)
        for (int width : {17, 47})
            // The last chunk's last group of rows 2, 3 and 4 long.
            for (int height : {7, 26, 27, 52})
                for (bool atEnd : {true, false}) {
                    const Case c{width, height, m.maskW, m.maskH, m.ax, m.ay};
                    const std::vector<float> g = randomRegion(c, uint64_t(width * 100 + height));
                    Guarded src(g.size() * sizeof(float), atEnd);
                    std::memcpy(src.data(), g.data(), g.size() * sizeof(float));
                    const size_t pixels = size_t(c.width) * c.height;
                    int32_t size = 0;
                    ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
                    PlacedBuffer buffer(size_t(size), 1);
                    const int32_t step = int32_t(4 * c.cols());
                    for (float noise : {0.f, 0.02f}) {
                        const Outcome serial = runOnce(build(), c, g, noise, 1, 0, nullptr);
                        Guarded dst(pixels * sizeof(float), atEnd);
                        float given = noise;
                        Runner runner;
                        ASSERT_EQ(PRIM_VARIANTS(primWienerRunWorkers32fC1)[build()](
                                      src.floats() + c.roiOffset(), step, dst.floats(), 4 * c.width,
                                      {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &given, buffer.data(), 4,
                                      RunOnThreadsForTest, &runner, nullptr, 0),
                                  kPrimOk);
                        EXPECT_EQ(bitsOf(given), bitsOf(serial.noise)) << c.name();
                        for (size_t k = 0; k < pixels; ++k)
                            ASSERT_EQ(bitsOf(serial.dst[k]), bitsOf(dst.floats()[k])) << c.name() << " pixel " << k;
                        EXPECT_TRUE(dst.outsideIntact()) << c.name();
                    }
                }
}

// Arguments the serial entries refuse are refused alike.
TEST_P(WienerWorkersTest, RefusesWhatTheSerialRunRefuses) {
    const Case c{20, 10, 3, 3, 1, 1};
    const std::vector<float> g = randomRegion(c, 2);
    int32_t size = 0;
    ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
    PlacedBuffer buffer(size_t(size), 0);
    std::vector<float> dst(size_t(c.width) * c.height);
    struct Row {
        PrimSize roi, mask;
        PrimPoint anchor;
        int32_t srcStep, dstStep;
        float noise;
        bool nullDst;
        bool nullBuffer = false;
    };
    const int32_t step = int32_t(4 * c.cols());
    const Row rows[] = {{{0, 10}, {3, 3}, {1, 1}, step, 80, 0.f, false},
                        {{20, 10}, {1, 3}, {0, 1}, step, 80, 0.f, false},
                        {{20, 10}, {3, 3}, {3, 1}, step, 80, 0.f, false},
                        {{20, 10}, {3, 3}, {1, 1}, 0, 80, 0.f, false},
                        {{20, 10}, {3, 3}, {1, 1}, step, 0, 0.f, false},
                        {{20, 10}, {3, 3}, {1, 1}, step, 80, 1.f, false},
                        {{20, 10}, {3, 3}, {1, 1}, step, 80, std::numeric_limits<float>::quiet_NaN(), false},
                        {{20, 10}, {3, 3}, {1, 1}, step, 80, 0.f, true},
                        {{20, 10}, {3, 3}, {1, 1}, step, 80, 0.f, false, true}};
    for (const Row& r : rows) {
        float n1 = r.noise, n2 = r.noise;
        Runner runner;
        const float* src = g.data() + c.roiOffset();
        float* d = r.nullDst ? nullptr : dst.data();
        uint8_t* b = r.nullBuffer ? nullptr : buffer.data();
        EXPECT_EQ(
            PRIM_VARIANTS(primWienerRun32fC1)[build()](src, r.srcStep, d, r.dstStep, r.roi, r.mask, r.anchor, &n1, b),
            PRIM_VARIANTS(primWienerRunWorkers32fC1)[build()](src, r.srcStep, d, r.dstStep, r.roi, r.mask, r.anchor,
                                                              &n2, b, 4, RunOnThreadsForTest, &runner, nullptr, 0));
        EXPECT_EQ(PRIM_VARIANTS(primWienerEstimateNoise32fC1)[build()](src, r.srcStep, r.roi, r.mask, r.anchor, &n1, b),
                  PRIM_VARIANTS(primWienerEstimateNoiseWorkers32fC1)[build()](
                      src, r.srcStep, r.roi, r.mask, r.anchor, &n2, b, 4, RunOnThreadsForTest, &runner, nullptr, 0));
    }
}

// The work areas refused: the serial pass on the calling thread, same bits.
TEST_P(WienerWorkersTest, RefusedWorkAreasFallBackToTheSerialPass) {
    const Case c{90, 70, 2, 2, 0, 0};
    const std::vector<float> g = randomRegion(c, 8);
    const Outcome serial = runOnce(build(), c, g, 0.f, 1, 0, nullptr);
    for (int allowed : {0, 1}) {
        Runner runner;
        primTestFailAlignedMallocAfter(allowed);
        const Outcome par = runOnce(build(), c, g, 0.f, 1, 4, &runner);
        primTestFailAlignedMallocAfter(-1);
        expectSame(serial, par, "allowed " + std::to_string(allowed));
    }
}

// The estimate's rows in the caller's spare memory: for a run, the
// destination's own, which the output then overwrites; for the estimate
// alone, a block of the caller's at any placement. A block too small for
// them is left as it was. The serial bits every way.
TEST_P(WienerWorkersTest, EstimateRowsInTheCallersSpareMemory) {
    constexpr float kUntouched = -7.f;
    for (const Case& c : {Case{130, 400, 2, 2, 0, 0}, Case{130, 400, 4, 4, 1, 1}, Case{61, 30, 2, 2, 1, 1}}) {
        const std::vector<float> g = randomRegion(c, 31);
        const Outcome serial = runOnce(build(), c, g, 0.f, 1, 0, nullptr);
        int32_t size = 0;
        ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
        PlacedBuffer buffer(size_t(size), 1);
        const float* src = g.data() + c.roiOffset();
        const int32_t step = int32_t(4 * c.cols());
        Runner runner;

        Outcome run;
        run.dst.assign(size_t(c.width) * c.height, kUntouched);
        ASSERT_EQ(PRIM_VARIANTS(primWienerRunWorkers32fC1)[build()](
                      src, step, run.dst.data(), 4 * c.width, {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay},
                      &run.noise, buffer.data(), 4, RunOnThreadsForTest, &runner, run.dst.data(),
                      int64_t(run.dst.size() * sizeof(float))),
                  kPrimOk);
        EXPECT_EQ(bitsOf(run.noise), bitsOf(serial.noise)) << c.name();
        for (size_t k = 0; k < serial.dst.size(); ++k)
            ASSERT_EQ(bitsOf(serial.dst[k]), bitsOf(run.dst[k])) << c.name() << " pixel " << k;

        for (size_t at : {size_t(0), size_t(5), size_t(36)})
            for (int64_t bytes : {int64_t(1) << 20, int64_t(4096)}) {
                std::vector<float> spare(size_t(bytes) / sizeof(float) + 16, kUntouched);
                uint8_t* scratch = reinterpret_cast<uint8_t*>(spare.data()) + at;
                float estimate = 0.f;
                ASSERT_EQ(PRIM_VARIANTS(primWienerEstimateNoiseWorkers32fC1)[build()](
                              src, step, {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &estimate,
                              buffer.data(), 4, RunOnThreadsForTest, &runner, scratch, bytes),
                          kPrimOk);
                EXPECT_EQ(bitsOf(estimate), bitsOf(serial.estimate)) << c.name() << " at " << at;
                const bool used = std::any_of(spare.begin(), spare.end(), [](float v) { return v != kUntouched; });
                // A megabyte holds every case's rows; 4 KiB none of them.
                EXPECT_EQ(used, bytes > 4096) << c.name() << " at " << at << ", " << bytes << " bytes";
                const size_t after = (at + size_t(bytes) + 3) / 4;
                EXPECT_TRUE(std::all_of(spare.begin() + std::ptrdiff_t(std::min(after, spare.size())), spare.end(),
                                        [](float v) { return v == kUntouched; }))
                    << c.name() << ": written past the block";
            }
    }
}

// A caller's spare block, `at` bytes past a 64-byte boundary, with room after
// it: every byte holds a canary until the estimate writes it.
class SpareBlock {
public:
    static constexpr uint8_t kCanary = 0xA5;
    SpareBlock(int64_t bytes, size_t at) : mBytes(size_t(std::max<int64_t>(bytes, 0)) + 256, kCanary) {
        const size_t off = reinterpret_cast<uintptr_t>(mBytes.data()) % 64;
        mAt = (64 - off) % 64 + at;
        mLength = size_t(std::max<int64_t>(bytes, 0));
    }
    uint8_t* data() { return mBytes.data() + mAt; }
    bool used() const {
        return std::any_of(mBytes.begin() + std::ptrdiff_t(mAt), mBytes.begin() + std::ptrdiff_t(mAt + mLength),
                           [](uint8_t b) { return b != kCanary; });
    }
    bool outsideIntact() const {
        for (size_t i = 0; i < mBytes.size(); ++i)
            if ((i < mAt || i >= mAt + mLength) && mBytes[i] != kCanary) return false;
        return true;
    }

private:
    std::vector<uint8_t> mBytes;
    size_t mAt = 0, mLength = 0;
};

// The estimate alone with its rows offered a block of the caller's.
float estimateWithSpare(int build, const Case& c, const std::vector<float>& g, size_t bufferAt, int workers,
                        SpareBlock& spare, int64_t bytes) {
    int32_t size = 0;
    EXPECT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
    PlacedBuffer buffer(size_t(size), bufferAt);
    Runner runner;
    float estimate = -1.f;
    EXPECT_EQ(PRIM_VARIANTS(primWienerEstimateNoiseWorkers32fC1)[build](
                  g.data() + c.roiOffset(), int32_t(4 * c.cols()), {c.width, c.height}, {c.maskW, c.maskH},
                  {c.ax, c.ay}, &estimate, buffer.data(), workers, RunOnThreadsForTest, &runner, spare.data(), bytes),
              kPrimOk);
    return estimate;
}

// A block at any placement gives the serial estimate: on an image of a row
// or three the estimate is one sum's rounding, which follows where the rows
// sit. A size below zero offers nothing.
TEST_P(WienerWorkersTest, SpareBlockAtAnyPlacementAndNoSizeBelowZero) {
    for (int height : {1, 2, 3}) {
        const Case c{203, height, 2, 2, 0, 0};
        const std::vector<float> g = randomRegion(c, 600 + uint64_t(height));
        for (size_t bufferAt : {size_t(1), size_t(17), size_t(33), size_t(49)}) {
            const float serial = runOnce(build(), c, g, 0.f, bufferAt, 0, nullptr).estimate;
            for (size_t at = 0; at < 64; ++at) {
                SpareBlock spare(int64_t(1) << 20, at);
                EXPECT_EQ(bitsOf(estimateWithSpare(build(), c, g, bufferAt, 4, spare, int64_t(1) << 20)),
                          bitsOf(serial))
                    << c.name() << " buffer at " << bufferAt << ", block at " << at;
                EXPECT_TRUE(spare.used()) << c.name() << " block at " << at;
            }
            for (int64_t bytes : {int64_t(-1), int64_t(-4096), std::numeric_limits<int64_t>::min()}) {
                SpareBlock spare(int64_t(1) << 20, 4);
                EXPECT_EQ(bitsOf(estimateWithSpare(build(), c, g, bufferAt, 4, spare, bytes)), bitsOf(serial));
                EXPECT_FALSE(spare.used()) << bytes << " bytes";
                EXPECT_TRUE(spare.outsideIntact()) << bytes << " bytes";
            }
        }
    }
}

// About the smallest block that holds the rows, at every placement against
// the rows' own: a block one size short is not touched, and none is written
// past its end. The rows' last slot fills to its last row, so a block that
// held them but for its alignment would show.
TEST_P(WienerWorkersTest, SpareBlockSizesAboutTheSmallestThatHolds) {
    for (const Case& c : {Case{128, 240, 2, 2, 0, 0}, Case{96, 300, 3, 3, 1, 1}}) {
        const std::vector<float> g = randomRegion(c, 41);
        for (size_t bufferAt : {size_t(1), size_t(17), size_t(33), size_t(49)}) {
            const float serial = runOnce(build(), c, g, 0.f, bufferAt, 0, nullptr).estimate;
            for (size_t at : {size_t(0), size_t(4), size_t(20), size_t(36), size_t(52), size_t(61)}) {
                auto usedAt = [&](int64_t bytes) {
                    SpareBlock spare(bytes, at);
                    EXPECT_EQ(bitsOf(estimateWithSpare(build(), c, g, bufferAt, 4, spare, bytes)), bitsOf(serial));
                    EXPECT_TRUE(spare.outsideIntact()) << c.name() << ": " << bytes << " bytes at " << at
                                                       << ", buffer at " << bufferAt << ": written past the block";
                    return spare.used();
                };
                int64_t lo = 0, hi = int64_t(1) << 20;
                ASSERT_TRUE(usedAt(hi));
                while (hi - lo > 1) {
                    const int64_t mid = (lo + hi) / 2;
                    (usedAt(mid) ? hi : lo) = mid;
                }
                // On a 64-byte boundary, the bytes the header gives for 4 workers hold them.
                if (at == 0) {
                    EXPECT_LE(hi, int64_t(4 + 1) * 24 * (c.width + 16) * 4) << c.name();
                }
                for (int64_t bytes = hi - 3; bytes <= hi + 8; ++bytes)
                    EXPECT_EQ(usedAt(bytes), bytes >= hi) << c.name() << ": " << bytes << " bytes at " << at;
                if (HasFailure()) return;
            }
        }
    }
}

// Rows the caller's memory holds take no block of their own: with the
// block, nothing the pass releases is large enough for the pool to keep;
// without, the rows are.
TEST_P(WienerWorkersTest, RowsInSpareMemoryTakeNoBlockOfTheirOwn) {
    const Case c{1000, 200, 2, 2, 0, 0};
    const std::vector<float> g = randomRegion(c, 13);
    const Outcome serial = runOnce(build(), c, g, 0.f, 1, 0, nullptr);
    struct Row {
        const char* what;
        bool run, spare;
    } const rows[] = {{"estimate, block", false, true},
                      {"run, its destination", true, true},
                      {"estimate, no block", false, false},
                      {"run, no block", true, false}};
    for (const Row& r : rows) {
        int32_t size = 0;
        ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
        PlacedBuffer buffer(size_t(size), 1);
        std::vector<float> dst(size_t(c.width) * c.height, -7.f);
        std::vector<float> block(size_t(1) << 18);
        void* scratch = !r.spare ? nullptr : r.run ? static_cast<void*>(dst.data()) : block.data();
        const int64_t bytes = !r.spare ? 0 : int64_t((r.run ? dst.size() : block.size()) * sizeof(float));
        Runner runner;
        float noise = 0.f;
        primReleaseCachedMemory();
        const PrimStatus st =
            r.run ? PRIM_VARIANTS(primWienerRunWorkers32fC1)[build()](
                        g.data() + c.roiOffset(), int32_t(4 * c.cols()), dst.data(), 4 * c.width, {c.width, c.height},
                        {c.maskW, c.maskH}, {c.ax, c.ay}, &noise, buffer.data(), 4, RunOnThreadsForTest, &runner,
                        scratch, bytes)
                  : PRIM_VARIANTS(primWienerEstimateNoiseWorkers32fC1)[build()](
                        g.data() + c.roiOffset(), int32_t(4 * c.cols()), {c.width, c.height}, {c.maskW, c.maskH},
                        {c.ax, c.ay}, &noise, buffer.data(), 4, RunOnThreadsForTest, &runner, scratch, bytes);
        const size_t kept = prim_pool::GetFigures().cachedBytes;
        ASSERT_EQ(st, kPrimOk) << r.what;
        EXPECT_EQ(bitsOf(noise), bitsOf(r.run ? serial.noise : serial.estimate)) << r.what;
        if (r.run) {
            EXPECT_EQ(dst, serial.dst) << r.what;
        }
        // The rows: five slots of 24 rows of 1000 floats and more.
        if (r.spare) {
            EXPECT_LT(kept, prim_pool::kPooledBytes) << r.what;
        } else {
            EXPECT_GE(kept, size_t(5 * 24 * 1000 * 4)) << r.what;
        }
    }
}

// No runner, or more workers than any plan of range pieces or work areas
// takes (their memory past an int): the serial entries' bits, on the calling
// thread.
TEST_P(WienerWorkersTest, NoRunnerOrWorkersPastWhatAPlanTakes) {
    struct Row {
        const char* what;
        Case c;
        int workers;
        bool runner;
    } const rows[] = {
        {"no runner", Case{61, 75, 7, 7, 3, 3}, 4, false},
        {"more workers than range pieces", Case{61, 75, 2, 2, 0, 0}, 100, true},
        {"work areas past an int", Case{27200, 1, 2, 2, 0, 0}, 1700, true},
    };
    for (const Row& r : rows) {
        const std::vector<float> g = randomRegion(r.c, 3);
        for (float noise : {0.f, 0.02f}) {
            const Outcome serial = runOnce(build(), r.c, g, noise, 1, 0, nullptr);
            Runner runner;
            runner.started = 0;
            expectSame(serial,
                       runOnce(build(), r.c, g, noise, 1, r.workers, &runner, r.runner ? RunOnThreadsForTest : nullptr),
                       std::string(r.what) + " noise " + std::to_string(noise));
        }
    }
}

// ---- The tasks' order ----

struct Event {
    int32_t kind;
    int64_t block, index;
    int32_t end;
};
std::mutex gEventsMutex;
std::vector<Event> gEvents;

// Logs every task's start and end; every band task and every chunk's row
// means linger at their start, so a task that did not wait for one would
// start before it ends.
void RecordTask(int32_t kind, int64_t block, int64_t index, int32_t end) {
    if (!end && kind != 0) {
        // Longer than the wait's spin (100 us), so a wait that went on after its spin alone is seen too.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    std::lock_guard<std::mutex> lock(gEventsMutex);
    gEvents.push_back({kind, block, index, end});
}

// Every band task of one pass (range pieces left out) ran once, and started
// only after the tasks whose results it reads had ended: its band's rows
// above, the band to its left on its rows (`chained`), and the row means of
// the chunk whose slot it writes (`withMeans`).
void ExpectOrdered(const std::vector<Event>& log, bool withMeans, bool chained) {
    std::map<std::tuple<int, int64_t, int64_t>, std::pair<size_t, size_t>> at;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind == 0) continue;
        auto& p = at[{log[i].kind, log[i].block, log[i].index}];
        ASSERT_EQ(log[i].end ? p.second : p.first, 0u) << "a task ran twice";
        (log[i].end ? p.second : p.first) = i + 1;
    }
    auto endOf = [&](int kind, int64_t chunk, int64_t band) {
        const auto it = at.find({kind, chunk, band});
        return it == at.end() ? size_t(0) : it->second.second;
    };
    int64_t bands = 0, chunks = 0;
    for (const auto& [key, pos] : at)
        if (std::get<0>(key) == 2) {
            bands = std::max(bands, std::get<2>(key) + 1);
            chunks = std::max(chunks, std::get<1>(key) + 1);
        }
    ASSERT_GT(bands, 1);
    ASSERT_GT(chunks, 2);
    for (int64_t c = 0; c < chunks; ++c) {
        for (int64_t t = 0; t < bands; ++t) {
            const auto it = at.find({2, c, t});
            ASSERT_NE(it, at.end()) << "chunk " << c << " band " << t << " never ran";
            const size_t start = it->second.first;
            ASSERT_GT(it->second.second, start);
            if (c >= 1) {
                EXPECT_GT(start, endOf(2, c - 1, t)) << "chunk " << c << " band " << t << " before its rows above";
            }
            if (chained && t >= 1) {
                EXPECT_GT(start, endOf(2, c, t - 1)) << "chunk " << c << " band " << t << " before its left";
            }
            // A slot of row means for each band's chunk in flight and one more.
            if (withMeans && c >= bands + 1) {
                EXPECT_GT(start, endOf(3, c - bands - 1, 0)) << "chunk " << c << " band " << t << " before the means";
            }
        }
        const auto means = at.find({3, c, 0});
        EXPECT_EQ(means != at.end(), withMeans) << "chunk " << c;
        if (means != at.end()) {
            for (int64_t t = 0; t < bands; ++t) {
                EXPECT_GT(means->second.first, endOf(2, c, t)) << "means of chunk " << c << " before band " << t;
            }
        }
    }
}

std::vector<Event> TakeEvents() {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    std::vector<Event> e;
    e.swap(gEvents);
    return e;
}

TEST_P(WienerWorkersTest, TasksStartOnlyAfterWhatTheyRead) {
    // Carried and narrow masks; the estimate (with the row means) and a run
    // of a given noise (without).
    // As many workers as bands, and more workers than bands.
    struct Shape {
        Mask mask;
        int width, workers;
    };
    for (const Shape& shape : {Shape{kMasks[0], 200, 4}, Shape{kMasks[2], 200, 4}, Shape{kMasks[0], 40, 6}}) {
        const Mask& m = shape.mask;
        const int workers = shape.workers;
        const Case c{shape.width, 24 * 12 + 5, m.maskW, m.maskH, m.ax, m.ay};
        const std::vector<float> g = randomRegion(c, 21);
        int32_t size = 0;
        ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
        PlacedBuffer buffer(size_t(size), 1);
        const float* src = g.data() + c.roiOffset();
        const int32_t step = int32_t(4 * c.cols());
        std::vector<float> dst(size_t(c.width) * c.height), serialDst(dst.size());
        TakeEvents();
        primTestSetWienerTaskHook(RecordTask);
        Runner runner;
        float estimate = 0.f, serialEstimate = 0.f;
        ASSERT_EQ(PRIM_VARIANTS(primWienerEstimateNoiseWorkers32fC1)[build()](
                      src, step, {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &estimate, buffer.data(),
                      workers, RunOnThreadsForTest, &runner, nullptr, 0),
                  kPrimOk);
        const std::vector<Event> estimateLog = TakeEvents();
        float noise = 0.02f, serialNoise = 0.02f;
        ASSERT_EQ(PRIM_VARIANTS(primWienerRunWorkers32fC1)[build()](
                      src, step, dst.data(), 4 * c.width, {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &noise,
                      buffer.data(), workers, RunOnThreadsForTest, &runner, nullptr, 0),
                  kPrimOk);
        primTestSetWienerTaskHook(nullptr);
        const std::vector<Event> runLog = TakeEvents();
        const bool carried = m.maskW != 3 && m.maskW != 5;
        ExpectOrdered(estimateLog, true, carried);
        ExpectOrdered(runLog, false, carried);
        EXPECT_TRUE(std::any_of(runLog.begin(), runLog.end(), [](const Event& e) { return e.kind == 0; }));

        ASSERT_EQ(PRIM_VARIANTS(primWienerEstimateNoise32fC1)[build()](
                      src, step, {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &serialEstimate, buffer.data()),
                  kPrimOk);
        ASSERT_EQ(
            PRIM_VARIANTS(primWienerRun32fC1)[build()](src, step, serialDst.data(), 4 * c.width, {c.width, c.height},
                                                       {c.maskW, c.maskH}, {c.ax, c.ay}, &serialNoise, buffer.data()),
            kPrimOk);
        EXPECT_EQ(bitsOf(estimate), bitsOf(serialEstimate));
        for (size_t k = 0; k < dst.size(); ++k) ASSERT_EQ(bitsOf(dst[k]), bitsOf(serialDst[k])) << k;
    }
}

PRIM_INSTANTIATE_BUILDS(WienerWorkersTest);

// ---- A worker asleep past its spin ----

// The two workers' thread ids (0 until each starts), and where the hold of
// the first band task says what it saw: 'h' when it let go with the other
// worker asleep, 'n' when it never saw it asleep.
std::atomic<pid_t> gWorkers[2];
std::atomic<bool> gHeld{false};
int gTold = -1;

void RunTwoWorkers(void*, int32_t, PrimWorkFn work, void* workArg) {
    std::thread other([&] {
        gWorkers[1].store(gettid());
        work(workArg);
    });
    gWorkers[0].store(gettid());
    work(workArg);
    other.join();
}

// Whether the thread is asleep in the kernel (its state S). With system
// calls only: the hook takes no lock the other worker could wait on.
bool Asleep(pid_t tid) {
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) return false;
    stat[got] = 0;
    const char* name = std::strrchr(stat, ')');
    return name && name[1] == ' ' && name[2] == 'S';
}

// The first band task to start is held until the other worker sleeps: every
// task left waits on it, directly or through the others, and the other
// worker has nothing else to sleep on, so it is asleep in its wait for a
// neighbour's task, its spin long over. Then the task goes on, and its end
// must wake it.
void HoldUntilTheOtherSleeps(int32_t kind, int64_t, int64_t, int32_t end) {
    if (kind != 2 || end || gHeld.exchange(true)) return;
    const pid_t self = gettid();
    char seen = 'n';
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen == 'n' && std::chrono::steady_clock::now() < until) {
        const pid_t first = gWorkers[0].load(), second = gWorkers[1].load();
        const pid_t other = first == self ? second : first;
        if (other != 0 && other != self && Asleep(other)) {
            seen = 'h';
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (write(gTold, &seen, 1) != 1) _exit(3);
}

// The next byte the child says within `seconds`, or 0.
char Heard(int fd, int seconds) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (poll(&p, 1, seconds * 1000) != 1 || read(fd, &byte, 1) != 1) return 0;
    return byte;
}

// A worker asleep on a neighbour's task is woken when the task ends: the
// pass, in a child process held as above, ends with the serial bits soon
// after the hold lets go. A worker left asleep would hang it for good: the
// child is then ended.
TEST(WienerWaitTest, AWorkerAsleepPastItsSpinIsWoken) {
    // Carried along the row (its bands chained): two bands, five chunks.
    const Case c{200, 24 * 4 + 5, 2, 2, 0, 0};
    const std::vector<float> g = randomRegion(c, 31);
    int32_t size = 0;
    ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
    PlacedBuffer buffer(size_t(size), 0);
    const float* src = g.data() + c.roiOffset();
    const int32_t step = int32_t(4 * c.cols());
    std::vector<float> serial(size_t(c.width) * c.height), dst(serial.size());
    float serialNoise = 0.02f;
    ASSERT_EQ(primWienerRun32fC1(src, step, serial.data(), 4 * c.width, {c.width, c.height}, {c.maskW, c.maskH},
                                 {c.ax, c.ay}, &serialNoise, buffer.data()),
              kPrimOk);

    int told[2];
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(told[0]);
        gTold = told[1];
        primTestSetWienerTaskHook(HoldUntilTheOtherSleeps);
        float noise = 0.02f;
        const PrimStatus status =
            primWienerRunWorkers32fC1(src, step, dst.data(), 4 * c.width, {c.width, c.height}, {c.maskW, c.maskH},
                                      {c.ax, c.ay}, &noise, buffer.data(), 2, RunTwoWorkers, nullptr, nullptr, 0);
        const bool same = std::memcmp(dst.data(), serial.data(), dst.size() * sizeof(float)) == 0;
        const char result = status != kPrimOk ? 's' : same ? 'k' : 'b';
        _exit(write(told[1], &result, 1) == 1 ? 0 : 3);
    }
    close(told[1]);
    const char hold = Heard(told[0], 90);
    // Once the hold lets go the pass takes milliseconds; a busy machine may
    // stretch that, never to this.
    const char result = hold == 'h' ? Heard(told[0], 20) : 0;
    if (result == 0) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    close(told[0]);
    ASSERT_EQ(hold, 'h') << "the other worker was never seen asleep in its wait";
    ASSERT_NE(result, 0) << "the worker asleep on the held task was never woken: the pass hangs";
    EXPECT_EQ(result, 'k') << (result == 's' ? "the pass failed" : "the pass gave other bits than the serial run");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
