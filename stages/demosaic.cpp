/*
 * Turns Bayer sensor data into interleaved 16-bit RGB by running six passes over horizontal bands
 * of the picture. DemosaicRawImage checks the crop, allocates the RGB plane and hands both planes
 * to one of two drivers that differ only in their pass table. RunDriver cuts the crop into bands,
 * gives each its own scratch block and lets threads take bands from a shared counter. Bands of one
 * pass may run at the same time, but a pass starts only when every band of the one before has
 * ended. Copied green rows along the seams keep neighbouring bands independent while green is
 * rewritten in place. The single-pass entry points run one band without threads or seams.
 */
#include "stages/demosaic.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "core/test_seams.h"
#include "prims/core/prim_core.h"
#include "prims/demosaic/prim_demosaic.h"
#include "stages/demosaic_testing.h"

namespace {

TestSeamSlot<DemosaicDriverSeam> gSeam;
// Allocations still to let through before one is made to fail; -1 switches the countdown off.
std::atomic<int> gAllocationsBeforeFailure{-1};

// Counts one allocation. Set to 2, the countdown lets two calls pass, fails the third and stops at
// -1, so exactly one allocation fails. A lost exchange reloads n, and the loop then tests the new
// value, so threads cannot share a count.
bool InjectedFailure() {
    int n = gAllocationsBeforeFailure.load(std::memory_order_acquire);
    while (n >= 0)
        if (gAllocationsBeforeFailure.compare_exchange_weak(n, n - 1)) return n == 0;
    return false;
}

// An aligned block; sizes primAlignedMalloc cannot take never reach it.
void* AlignedBlock(int64_t bytes) {
    // The countdown comes first, so a request refused for its size still uses up one count.
    if (InjectedFailure() || bytes <= 0 || bytes >= 0x7fffffb8) return nullptr;
    return primAlignedMalloc(static_cast<int32_t>(bytes));
}

// Draws on the same countdown as AlignedBlock. With 1 allowed, DemosaicRawImage gets its RGB plane
// and the band array in RunDriver is the allocation that fails.
void* CBlock(size_t bytes) { return InjectedFailure() ? nullptr : std::malloc(bytes); }

using Kernel = PrimStatus (*)(const PrimDemosaicBand*, PrimDemosaicPass);

// A test can force one build by index 0 to 4; any other value, or no seam, leaves the choice to
// the general entry point.
Kernel KernelInUse() {
    static constexpr Kernel kBuilds[5] = {primDemosaicBandPass16u_ssse3, primDemosaicBandPass16u_sse4,
                                          primDemosaicBandPass16u_avx, primDemosaicBandPass16u_avx2,
                                          primDemosaicBandPass16u_avx512};
    const DemosaicDriverSeam* seam = gSeam.Get();
    if (seam && seam->build >= 0 && seam->build < 5) return kBuilds[seam->build];
    return primDemosaicBandPass16u;
}

// Leaves scratch and both seam pointers null. The caller must set scratch before running a pass; a
// null seam means the neighbouring row is read from the image.
PrimDemosaicBand KernelBand(const DemosaicBandJob& job) {
    PrimDemosaicBand b{};
    b.raw = job.mRaw;
    b.rgb = job.mOutput;
    b.rawWidth = job.mRawWidth;
    b.innerWidth = job.mInnerWidth;
    b.innerHeight = job.mInnerHeight;
    b.left = job.mFirstColumn;
    b.top = job.mTopMargin;
    b.firstRow = job.mFirstRow;
    b.endRow = job.mEndRow;
    b.cfaPattern = job.mCfaPattern;
    b.white = job.mWhite;
    return b;
}

// A pass on its own: no neighbouring band runs, so the rows next to the band
// are read from the image itself.
void* RunAlone(void* job, PrimDemosaicPass pass) {
    if (!job) return nullptr;
    const DemosaicBandJob& j = *static_cast<const DemosaicBandJob*>(job);
    int32_t bytes = 0;
    // The scratch size depends on the inner width alone, not on the number of rows in the band.
    if (primDemosaicScratchSize(j.mInnerWidth, &bytes) != kPrimOk) return nullptr;
    void* scratch = AlignedBlock(bytes);
    if (!scratch) return nullptr;
    PrimDemosaicBand b = KernelBand(j);
    b.scratch = scratch;
    KernelInUse()(&b, pass);
    primAlignedFree(scratch);
    return nullptr;
}

// The two tables differ at indexes 0 and 2 only. RunDriver uses the index as the pass number, also
// towards the test seam.
constexpr PrimDemosaicPass kPassesA[6] = {kPrimDemosaicGreenA,   kPrimDemosaicGradient, kPrimDemosaicGreenRefineA,
                                          kPrimDemosaicDiagonal, kPrimDemosaicAxial,    kPrimDemosaicFinal};
constexpr PrimDemosaicPass kPassesB[6] = {kPrimDemosaicGreenB,   kPrimDemosaicGradient, kPrimDemosaicGreenRefineB,
                                          kPrimDemosaicDiagonal, kPrimDemosaicAxial,    kPrimDemosaicFinal};

// 16384 pauses at most per wait, after which the thread blocks instead of burning its core.
constexpr int kGateSpins = 1 << 14;

void PauseInSpin() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// True for indexes 1 and 2 of either table, so a run with several bands copies its seams twice:
// once after the green pass and again after the gradient pass, whose changes the refinement has to
// see.
bool RewritesGreenInPlace(PrimDemosaicPass pass) {
    return pass == kPrimDemosaicGradient || pass == kPrimDemosaicGreenRefineA || pass == kPrimDemosaicGreenRefineB;
}

// One band in two forms: the job is what a recording test receives, the kernel block is what a
// pass runs on. The array comes from malloc, so nothing in it has a value until it is assigned.
struct BandRun {
    DemosaicBandJob job;
    PrimDemosaicBand kernel;
};

// Owns the working memory of one run, so each early return in RunDriver releases what was
// allocated up to then. Copying is disabled because two owners would free the same blocks twice.
struct DriverBlocks {
    BandRun* bands = nullptr;
    int32_t count = 0;
    uint16_t* seams = nullptr;
    DriverBlocks() = default;
    DriverBlocks(const DriverBlocks&) = delete;
    DriverBlocks& operator=(const DriverBlocks&) = delete;
    ~DriverBlocks() {
        // The scratch pointers live inside the band array, so they go before the array itself.
        if (bands)
            for (int32_t i = 0; i < count; ++i) primAlignedFree(bands[i].kernel.scratch);
        std::free(bands);
        primAlignedFree(seams);
    }
};

int32_t RunDriver(const PrimDemosaicPass (&passes)[6], int32_t rawWidth, int32_t rawHeight, int32_t cropTop,
                  int32_t cropLeft, int32_t cropBottom, int32_t cropRight, uint32_t cfaPattern, uint16_t white,
                  const uint16_t* raw, uint16_t* rgb, int32_t threadCount) {
    const DemosaicDriverSeam* testSeam = gSeam.Get();
    const bool recording = testSeam && testSeam->recordPass;

    // cropRight and cropBottom are the positions just past the crop; here they become margins of
    // at least 2. A 100-column sensor with a crop of 0 to 100 gives margins 2 and 2 and an inner
    // width of 96. Output rows are packed to this clamped width, so the caller's RGB buffer must
    // be laid out for it.
    const int64_t left = std::max<int64_t>(cropLeft, 2);
    const int64_t top = std::max<int64_t>(cropTop, 2);
    const int64_t right = std::max<int64_t>(int64_t{rawWidth} - cropRight, 2);
    const int64_t bottom = std::max<int64_t>(int64_t{rawHeight} - cropBottom, 2);
    const int64_t innerWidth = rawWidth - left - right;
    const int64_t innerHeight = rawHeight - top - bottom;
    const int64_t endColumn = rawWidth - right;
    const int64_t innerEnd = rawHeight - bottom;

    // Band height is the even part of an equal share, but at least 32 rows, so the division below
    // cannot be by zero. 3000 rows on 8 threads give g = 375, u = 374 and n = 8. Fewer than three
    // threads still count as three here, which affects the cutting but not how many threads start.
    const int64_t t = std::max<int32_t>(threadCount, 3);
    const int64_t g = innerHeight / t;
    const int64_t u = std::max<int64_t>(g > 0 ? g - (g & 1) : 0, 32);
    // A picture lower than one band is one band: the passes take any height.
    const int64_t n64 = std::max<int64_t>(innerHeight / u, 1);
    if (innerHeight < 1 || innerWidth < 1) return kStatusDemosaicBadInput;
    const int32_t n = static_cast<int32_t>(n64);

    int32_t scratchBytes = 0;
    if (primDemosaicScratchSize(static_cast<int32_t>(innerWidth), &scratchBytes) != kPrimOk) return kStatusOutOfMemory;
    DriverBlocks blocks;
    blocks.bands = static_cast<BandRun*>(CBlock(sizeof(BandRun) * static_cast<size_t>(n)));
    if (!blocks.bands) return kStatusOutOfMemory;
    // All pointers are nulled before count is set: if a later allocation fails, the destructor
    // must not find leftover malloc contents in a band not yet reached.
    for (int32_t i = 0; i < n; ++i) blocks.bands[i].kernel.scratch = nullptr;
    blocks.count = n;
    for (int32_t i = 0; i < n; ++i) {
        blocks.bands[i].kernel.scratch = AlignedBlock(scratchBytes);
        if (!blocks.bands[i].kernel.scratch) return kStatusOutOfMemory;
    }
    // Per seam, the green of the last row above it and of the first row below.
    if (n > 1) {
        // Two rows per seam, two bytes per sample: 8 bands of width 4000 need 7 * 2 * 4000 * 2 =
        // 112000 bytes.
        blocks.seams = static_cast<uint16_t*>(AlignedBlock(int64_t{n - 1} * 2 * innerWidth * 2));
        if (!blocks.seams) return kStatusOutOfMemory;
    }

    DemosaicBandJob job{};
    job.mRawWidth = rawWidth;
    job.mRawHeight = rawHeight;
    job.mInnerWidth = static_cast<int32_t>(innerWidth);
    job.mInnerHeight = static_cast<int32_t>(innerHeight);
    job.mLeftMargin = static_cast<int32_t>(left);
    job.mTopMargin = static_cast<int32_t>(top);
    job.mFirstColumn = static_cast<int32_t>(left);
    job.mEndColumn = static_cast<int32_t>(endColumn);
    job.mCfaPattern = cfaPattern;
    job.mRaw = raw;
    job.mOutput = rgb;
    job.mWhite = white;
    int64_t first = top;
    for (int32_t i = 0; i < n; ++i) {
        int64_t end = innerEnd;
        if (i < n - 1) {
            // Rounding up makes each inner boundary an even sensor row, unless it is cut off at
            // the end. From row 2 with u = 374, least is 379 and the band ends at 380, 378 rows in
            // all. Bands thus exceed u and the last ones get less, even nothing: 320 rows from row
            // 2 in 10 bands of u = 32 advance by 36, the ninth stops at 322 and the tenth is
            // empty.
            const int64_t least = first + u + 3;
            end = std::min(least + (least & 1), innerEnd);
        }
        BandRun& band = blocks.bands[i];
        // KernelBand returns a fresh block with a null scratch, so the pointer is carried across
        // the assignment; otherwise the block would be lost.
        void* scratch = band.kernel.scratch;
        band.job = job;
        band.job.mFirstRow = static_cast<int32_t>(first);
        band.job.mEndRow = static_cast<int32_t>(end);
        band.kernel = KernelBand(band.job);
        band.kernel.scratch = scratch;
        first = end;
    }
    for (int32_t i = 0; i + 1 < n; ++i) {
        PrimDemosaicBand& upper = blocks.bands[i].kernel;
        PrimDemosaicBand& lower = blocks.bands[i + 1].kernel;
        // An empty band has no row to lend, so its seams stay null and copySeams passes over them.
        if (upper.firstRow >= upper.endRow || lower.firstRow >= lower.endRow) continue;
        // Seam i owns rows 2i and 2i + 1 of the buffer: the first is read by the band below, the
        // second by the band above.
        lower.seamAbove = blocks.seams + int64_t{2 * i} * innerWidth;
        upper.seamBelow = blocks.seams + int64_t{2 * i + 1} * innerWidth;
    }

    const Kernel kernel = KernelInUse();
    auto runBand = [&](int pass, int32_t i) {
        if (recording)
            testSeam->recordPass(testSeam->context, pass, blocks.bands[i].job);
        else
            kernel(&blocks.bands[i].kernel, passes[pass]);
    };
    // Green rows next to each seam as they are before an in-place pass; the
    // bands on either side read these instead of rows the other may be
    // rewriting.
    auto copySeams = [&]() {
        // May only run while no band is running, since it reads rows that the bands write.
        // openPass ensures this by copying before it opens the gate.
        if (testSeam && testSeam->copyingSeams) testSeam->copyingSeams(testSeam->context);
        for (int32_t i = 0; i + 1 < n; ++i) {
            const PrimDemosaicBand& upper = blocks.bands[i].kernel;
            if (!upper.seamBelow) continue;
            const PrimDemosaicBand& lower = blocks.bands[i + 1].kernel;
            uint16_t* above = blocks.seams + int64_t{2 * i} * innerWidth;
            uint16_t* below = blocks.seams + int64_t{2 * i + 1} * innerWidth;
            // Band rows count from the top of the sensor, output rows from the top of the crop.
            // With top = 2 and a band ending at 380, the rows copied are output rows 377 and 378;
            // index 1 of each RGB triple is green.
            const uint16_t* rowAbove = rgb + (int64_t{upper.endRow} - 1 - top) * innerWidth * 3;
            const uint16_t* rowBelow = rgb + (int64_t{lower.firstRow} - top) * innerWidth * 3;
            for (int64_t x = 0; x < innerWidth; ++x) {
                above[x] = rowAbove[3 * x + 1];
                below[x] = rowBelow[3 * x + 1];
            }
        }
    };

    // A single band has no neighbour, so neither seams nor gates are needed.
    if (n == 1) {
        for (int pass = 0; pass < 6; ++pass) runBand(pass, 0);
        return 0;
    }
    // One set of threads runs the six passes, each thread taking the next
    // band of the open pass: a thread started once instead of per pass, and
    // one that starts late (or not at all) leaves its bands to the others.
    // The last band of a pass to end opens the next.
    struct PassGate {
        std::atomic<int32_t> taken{0};
        std::atomic<int32_t> ended{0};
    };
    PassGate gates[6];
    std::atomic<int> open{0};
    auto openPass = [&](int pass) {
        // Before the gate opens: the pass's bands start at once and read them.
        if (RewritesGreenInPlace(passes[pass]) && !recording) copySeams();
        // The release store publishes the seam copies and all pixels of the previous pass to
        // threads that load the counter with acquire. The value is the number of passes opened so
        // far, so pass p may run once it exceeds p.
        open.store(pass + 1, std::memory_order_release);
        open.notify_all();
    };
    auto waitForPass = [&](int pass) {
        int seen = open.load(std::memory_order_acquire);
        // The other bands of a pass end close together: spin a little first.
        for (int spin = 0; seen <= pass && spin < kGateSpins; ++spin) {
            PauseInSpin();
            seen = open.load(std::memory_order_acquire);
        }
        while (seen <= pass) {
            // Sleeps only while the counter still equals the value seen, so a pass opened just
            // before this call is not missed.
            open.wait(seen, std::memory_order_acquire);
            seen = open.load(std::memory_order_acquire);
        }
    };
    auto takeBands = [&] {
        for (int pass = 0; pass < 6; ++pass) {
            waitForPass(pass);
            // Each thread's last fetch goes past n, which is harmless because only indexes below n
            // are run. Relaxed order is enough: the counter merely hands out indexes, and the
            // pixels are ordered by the gate.
            for (int32_t i = gates[pass].taken.fetch_add(1, std::memory_order_relaxed); i < n;
                 i = gates[pass].taken.fetch_add(1, std::memory_order_relaxed)) {
                runBand(pass, i);
                // Empty bands count too, or the sum would never reach n. Exactly one thread sees
                // n, at a moment when no band is running, and acquire-release order lets it see
                // the writes of all the others before it copies seams and opens the next pass.
                if (gates[pass].ended.fetch_add(1, std::memory_order_acq_rel) + 1 == n && pass + 1 < 6)
                    openPass(pass + 1);
            }
        }
    };
    // Must come before any takeBands call, which would otherwise wait for ever on pass 0.
    openPass(0);
    try {
        // More threads than bands would find nothing to take, so n is the upper limit.
        RunOnThreads(static_cast<int>(std::min<int64_t>(n, std::max<int32_t>(threadCount, 1))), [&takeBands](int) {
            takeBands();
            return 0;
        });
    } catch (...) {
        // Only set-up can throw: every band taken has ended.
    }
    // What no started thread took runs here; with the seam copies its pixels
    // do not depend on where it runs.
    takeBands();
    return 0;
}

bool IsBayerWord(uint32_t word) {
    return word == kCfaPatternRggb || word == kCfaPatternBggr || word == kCfaPatternGrbg || word == kCfaPatternGbrg;
}

}  // namespace

void SetDemosaicDriverSeamForTesting(const DemosaicDriverSeam* seam) { gSeam.Set(seam); }

void SetDemosaicAllocationFailureForTesting(int allowed) {
    gAllocationsBeforeFailure.store(allowed < 0 ? -1 : allowed);
}

int32_t DemosaicBayerA(int32_t rawWidth, int32_t rawHeight, int32_t, int32_t cropTop, int32_t cropLeft,
                       int32_t cropBottom, int32_t cropRight, uint32_t cfaPattern, uint16_t white, const uint16_t* raw,
                       uint16_t* rgb, int32_t threadCount) {
    return RunDriver(kPassesA, rawWidth, rawHeight, cropTop, cropLeft, cropBottom, cropRight, cfaPattern, white, raw,
                     rgb, threadCount);
}

int32_t DemosaicBayerB(int32_t rawWidth, int32_t rawHeight, int32_t, int32_t cropTop, int32_t cropLeft,
                       int32_t cropBottom, int32_t cropRight, uint32_t cfaPattern, uint16_t white, const uint16_t* raw,
                       uint16_t* rgb, int32_t threadCount) {
    return RunDriver(kPassesB, rawWidth, rawHeight, cropTop, cropLeft, cropBottom, cropRight, cfaPattern, white, raw,
                     rgb, threadCount);
}

// This and the entries below treat the pointer as a DemosaicBandJob and cover its rows from
// mFirstRow up to mEndRow. Gradient and green refinement rewrite green already in mOutput, so a
// green pass has to come first.
void* DemosaicGreenPassA(void* job) { return RunAlone(job, kPrimDemosaicGreenA); }
void* DemosaicGreenPassB(void* job) { return RunAlone(job, kPrimDemosaicGreenB); }
void* DemosaicGradientPass(void* job) { return RunAlone(job, kPrimDemosaicGradient); }
void* DemosaicGreenRefinePassA(void* job) { return RunAlone(job, kPrimDemosaicGreenRefineA); }
void* DemosaicGreenRefinePassB(void* job) { return RunAlone(job, kPrimDemosaicGreenRefineB); }
void* DemosaicDiagonalPass(void* job) { return RunAlone(job, kPrimDemosaicDiagonal); }
void* DemosaicAxialPass(void* job) { return RunAlone(job, kPrimDemosaicAxial); }
void* DemosaicFinalPass(void* job) { return RunAlone(job, kPrimDemosaicFinal); }

// Uses up the sensor plane: once one is present, ReleaseCfa is called on every way out, whether
// the demosaic worked or not.
StatusCode DemosaicRawImage(RawImageContext& context, int32_t method) {
    if (!context.mCfa) return kStatusOutOfMemory;

    // The crop and levels come from the raw file: every pass reads two pixels
    // around the crop, and a white level of 0 would divide zero by zero.
    const uint16_t white = *std::max_element(context.mWhiteLevels, context.mWhiteLevels + 4);
    const int64_t rawWidth = context.mSensorWidth, rawHeight = context.mSensorHeight;
    const int64_t left = context.mCropLeft, top = context.mCropTop;
    const int64_t right = context.mCropRight, bottom = context.mCropBottom;
    // Limiting the sensor sides to INT32_MAX makes the later narrowing casts lossless. The margins
    // of 2 mean that RunDriver's clamping changes nothing, so its inner size equals the width and
    // height allocated here. On a sensor 4000 wide, the right edge may be at most 3998.
    const bool cropInside = rawWidth <= INT32_MAX && rawHeight <= INT32_MAX && left >= 2 && top >= 2 && right > left &&
                            bottom > top && right + 2 <= rawWidth && bottom + 2 <= rawHeight;
    if (!cropInside || white == 0) {
        ReleaseCfa(context);
        ReleaseRgb(context);
        context.mRgbStep = 0;
        context.mOutputWidth = 0;
        context.mOutputHeight = 0;
        return kStatusDemosaicBadInput;
    }

    StatusCode result = 0;
    const int64_t width = right - left, height = bottom - top;
    context.mOutputWidth = static_cast<uint32_t>(width);
    context.mOutputHeight = static_cast<uint32_t>(height);

    ReleaseRgb(context);
    // Both sides are below 2^31: their product fits, six times it may not.
    const int64_t pixels = width * height;
    // INT64_MAX is a size AlignedBlock refuses, so a huge picture ends as out of memory instead of
    // wrapping to a small block.
    const int64_t bytes = pixels < (int64_t{1} << 40) ? pixels * 6 : INT64_MAX;
    context.mRgb = static_cast<uint16_t*>(AlignedBlock(bytes));
    if (!context.mRgb) {
        result = kStatusOutOfMemory;
    } else {
        // Fits in 32 bits because the whole plane, at least one such row, was accepted by
        // AlignedBlock.
        context.mRgbStep = static_cast<int32_t>(width * 6);
        const int32_t threads = GetThreadBudget();
        // Tested after the allocation, so out of memory is reported first when both apply.
        if (!IsBayerWord(context.mCfaPattern)) {
            ReleaseRgb(context);
            result = kStatusUnsupportedCfa;
        } else {
            // Any method other than 1 selects the A passes.
            const auto driver = method == 1 ? DemosaicBayerB : DemosaicBayerA;
            result = driver(static_cast<int32_t>(rawWidth), static_cast<int32_t>(rawHeight),
                            static_cast<int32_t>(static_cast<uint32_t>(2 * rawWidth)), static_cast<int32_t>(top),
                            static_cast<int32_t>(left), static_cast<int32_t>(bottom), static_cast<int32_t>(right),
                            context.mCfaPattern, white, context.mCfa, context.mRgb, threads);
        }
    }
    ReleaseCfa(context);
    return result;
}
