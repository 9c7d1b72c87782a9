// The noise-reduction and sharpening stages on a 24-megapixel image (6000 x
// 4000) on all cores, each as the worker calls it at default levels, and the
// tiled filters they are built from; the noise stages also on an
// 8.5-megapixel frame (3520 x 2346), where joins and idle threads weigh more. Each figure is the stage's wall time and
// `x_copy`, that time over an all-core memcpy of the planes the stage reads
// and writes (one plane in and one out per filtered plane), timed in the same
// loop; 1.0 would mean the stage costs as much as copying its data once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/raw_image_context.h"
#include "app/stage_parameters.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/prims.h"
#include "stages/adaptive_smoothing.h"
#include "stages/bilateral_grid.h"
#include "stages/noise_reduction.h"
#include "stages/sharpening.h"
#include "stages/tiled_filters.h"
#include "stages/wiener_denoise.h"

namespace {

// Sizes are of one single-channel plane of 4-byte floats.
struct Frame {
    uint32_t width, height;
    // Widening the width first makes the whole product size_t, not 32-bit. For kLarge it gives
    // 6000 * 4000 * 4 = 96,000,000 bytes.
    size_t Bytes() const { return size_t(width) * height * 4; }
};
constexpr Frame kLarge{6000, 4000}, kSmall{3520, 2346};

using Clock = std::chrono::steady_clock;

// The clock is monotonic, so a change of the system time during a run can't distort a figure.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The reference: memcpy of one plane's bytes split over the thread budget.
struct CopyReference {
    // Must stay declared before src and dst: members are initialised in declaration order, and
    // both allocations read it. The casts to int32_t limit a plane to less than 2 GiB.
    size_t mBytes;
    char* src = static_cast<char*>(primAlignedMalloc(int32_t(mBytes)));
    char* dst = static_cast<char*>(primAlignedMalloc(int32_t(mBytes)));
    explicit CopyReference(Frame f) : mBytes(f.Bytes()) {
        // Writing both blocks here takes their first-touch page faults now, so that they don't
        // count in the first timed copy.
        std::memset(src, 1, mBytes);
        std::memset(dst, 0, mBytes);
    }
    ~CopyReference() {
        primAlignedFree(src);
        primAlignedFree(dst);
    }
    double Time() {
        const int n = GetThreadBudget();
        // Pieces are rounded up to 64 bytes, so that threads don't meet inside one such unit. With
        // 7 threads, 96,000,000 bytes give 13,714,285, rounded to 13,714,304; the last thread
        // starts at 82,285,824 and copies the remaining 13,714,176.
        const size_t piece = (mBytes / size_t(n) + 63) & ~size_t(63);
        const auto t0 = Clock::now();
        RunOnThreads(n, [&](int i) {
            const size_t begin = piece * size_t(i);
            // Rounding up can put a late thread's start at or past the end when the plane is small
            // for the thread count. Without the test, the unsigned subtraction would wrap and the
            // copy would run out of bounds.
            if (begin < mBytes) std::memcpy(dst + begin, src + begin, std::min(piece, mBytes - begin));
            return 0;
        });
        // Makes the compiler treat the copied bytes as observed, so that it can't drop the copy.
        benchmark::ClobberMemory();
        return Seconds(t0);
    }
};

// Encoded planes of a photograph-like image: a luminance of smooth fields and
// edges with noise, colour differences near 0.5 with noise.
struct Planes {
    RawImageContext context;
    std::vector<float> original[3];
    uint32_t mWidth, mHeight;
    explicit Planes(Frame f) : mWidth(f.width), mHeight(f.height) {
        context.mOutputWidth = mWidth;
        context.mOutputHeight = mHeight;
        context.mSensorWidth = mWidth;
        // Each allocation overwrites the one shared mPlaneStep, which Restore and View then apply
        // to any plane. That holds only while all six planes are made with the same dimensions.
        for (float** set : {context.mPlanesA, context.mPlanesB})
            for (int i = 0; i < 3; ++i)
                set[i] = primMalloc32fC1(int32_t(mWidth), int32_t(mHeight), &context.mPlaneStep);
        // The fixed seed gives every benchmark and every run the same noise, so figures stay
        // comparable.
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        for (int i = 0; i < 3; ++i) {
            original[i].resize(size_t(mWidth) * mHeight);
            for (uint32_t y = 0; y < mHeight; ++y)
                for (uint32_t x = 0; x < mWidth; ++x) {
                    // Before noise, plane 0 lies within 0.15 to 0.85. Integer division makes a
                    // checkerboard of 400 x 300 tiles: x=400, y=0 sums to 1 and gains 0.1, while
                    // x=400, y=300 sums to 2 and gains nothing. The other planes vary only along
                    // x, between 0.45 and 0.55, each with its own phase.
                    const float base = i == 0
                                           ? 0.45f + 0.3f * std::sin(float(x) / 300.0f) * std::cos(float(y) / 250.0f) +
                                                 ((x / 400 + y / 300) % 2 ? 0.1f : 0.0f)
                                           : 0.5f + 0.05f * std::sin(float(x + 700 * i) / 900.0f);
                    original[i][size_t(y) * mWidth + x] = base + noise(rng);
                }
        }
        Restore();
    }
    ~Planes() {
        // The pointers are cleared because the context is destroyed after this body and would
        // otherwise still hold freed planes.
        for (float** set : {context.mPlanesA, context.mPlanesB})
            for (int i = 0; i < 3; ++i) primFree(set[i]), set[i] = nullptr;
    }
    // Refills set A only; set B keeps what the last stage left there. Rows are copied singly
    // because the originals are packed while the planes advance by mPlaneStep bytes, which may
    // include padding.
    void Restore() {
        for (int i = 0; i < 3; ++i)
            for (uint32_t y = 0; y < mHeight; ++y)
                std::memcpy(reinterpret_cast<char*>(context.mPlanesA[i]) + size_t(y) * context.mPlaneStep,
                            &original[i][size_t(y) * mWidth], mWidth * 4);
    }
    PlaneView View(float* p) const { return PlaneView{p, mWidth, mHeight, context.mPlaneStep, false}; }
};

enum Stage {
    kLuma800,
    kLuma12800,
    kColor800,
    kSharpen,
    kCapture,
    kLumaStage2,
    kDeconvolution,
    kBilateral,
    kGaussian,
    kOverlay,
    kGrid,
    kSmoothing,
};

// Planes read and written, in plane copies.
double Copies(Stage s) { return s == kColor800 ? 2.0 : 1.0; }

// Runs one stage once and returns its status, where BM_Stage takes nonzero as failure. Some cases
// hand over the whole context; the others pass views of single planes.
StatusCode Run(Stage s, Planes& p) {
    RawImageContext& c = p.context;
    const StageParameters p800 = ComputeStageParameters(800, 0, 0);
    const StageParameters p12800 = ComputeStageParameters(12800, 0, 0);
    // Stays uninitialised until the deconvolution or overlay case fills its 3 x 3 weights, so the
    // fill must come before the filter call.
    float kernel[9];
    switch (s) {
        case kLuma800: return LuminanceNoiseReductionStage1(c, 800, p800.mLumaStrength, 0.0f);
        case kLuma12800: return LuminanceNoiseReductionStage1(c, 12800, p12800.mLumaStrength, 0.0f);
        case kColor800: return ColorNoiseReduction(c, p800.mColorStrength, p800.mColorRadius);
        case kSharpen: return SharpenImage(c, 0, 800);
        case kCapture: return ApplyCaptureSharpening(c, 800);
        case kLumaStage2:
            return WienerDenoiseBlend(p.View(c.mPlanesA[0]), p.View(c.mPlanesB[0]), p.View(c.mPlanesB[1]), 0.0f,
                                      p800.mLumaStage2Weight, p800.mLumaStage2NoiseFactor);
        case kDeconvolution:
            FillGaussianKernel3x3(0.55f, kernel);
            return RunTiledDeconvolution(p.View(c.mPlanesA[0]), p.View(c.mPlanesB[0]), kernel, 3, 3, 5);
        case kBilateral: return RunTiledBilateral(p.View(c.mPlanesA[0]), p.View(c.mPlanesB[0]), 3.0f, 1e-5f);
        case kGaussian: return RunTiledGaussianBlur(p.View(c.mPlanesA[0]), p.View(c.mPlanesB[0]), 3, 0.45f);
        case kOverlay:
            FillOverlayKernel3x3(0.575f, kernel);
            return RunTiledHighPassOverlay(p.View(c.mPlanesA[0]), p.View(c.mPlanesB[0]), kernel, 3, 3, 1.25f);
        // Takes plane 1, a colour-difference plane, unlike the other single filters, which read
        // the luminance in plane 0.
        case kGrid: return BilateralGridFilter(p.View(c.mPlanesA[1]), p.View(c.mPlanesB[1]), 13.66f, 0.0027f);
        case kSmoothing: return AdaptiveSmooth3x3(p.View(c.mPlanesA[0]), p.View(c.mPlanesB[0]), 0.2f);
    }
    return 0;
}

// Setup stays outside the loop and so is untimed. The library's timer and the local clock both
// cover the stage; the local one is needed for the ratio.
void BM_Stage(benchmark::State& state, Stage stage, Frame frame) {
    Planes planes(frame);
    CopyReference copy(frame);
    double seconds = 0, copySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, a stage that changes set A would be fed its own output on the next
        // iteration.
        planes.Restore();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        if (Run(stage, planes) != 0) state.SkipWithError("stage failed");
        const double t = Seconds(t0);
        state.PauseTiming();
        seconds += t;
        // The reference runs right after each stage, so both see similar machine conditions. One
        // plane's copy is timed and scaled: a colour stage of 30 ms against a 10 ms copy counts as
        // 30 / (10 * 2) = 1.5.
        copySeconds += copy.Time() * Copies(stage);
        state.ResumeTiming();
    }
    // A ratio of totals, not a mean of each iteration's ratio, so one odd iteration weighs only by
    // its time.
    state.counters["x_copy"] = seconds / copySeconds;
}

// Initialising this constant registers the benchmarks before main runs; its value serves no other
// purpose.
const int kRegistered = [] {
    const std::pair<const char*, Stage> stages[] = {
        {"BM_LuminanceStage1/iso:800", kLuma800},
        {"BM_LuminanceStage1/iso:12800", kLuma12800},
        {"BM_ColorNoiseReduction/iso:800", kColor800},
        {"BM_SharpenImage/iso:800", kSharpen},
        {"BM_CaptureSharpening/iso:800", kCapture},
        {"BM_LuminanceStage2/iso:800", kLumaStage2},
        {"BM_TiledDeconvolution/iterations:5", kDeconvolution},
        {"BM_TiledBilateral/window:3", kBilateral},
        {"BM_TiledGaussianBlur/size:3", kGaussian},
        {"BM_TiledHighPassOverlay", kOverlay},
        {"BM_BilateralGrid/sigma:13.7", kGrid},
        {"BM_AdaptiveSmooth3x3", kSmoothing},
    };
    // Real time is used because the work is spread over threads, and the calling thread's CPU time
    // would miss most of it.
    for (auto [name, stage] : stages)
        benchmark::RegisterBenchmark(name, BM_Stage, stage, kLarge)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
    // The frame suffix keeps these names distinct from the large-frame runs of the same stages.
    const std::pair<const char*, Stage> small[] = {
        {"BM_LuminanceStage1/iso:800/frame:8.5MP", kLuma800},
        {"BM_ColorNoiseReduction/iso:800/frame:8.5MP", kColor800},
        {"BM_LuminanceStage2/iso:800/frame:8.5MP", kLumaStage2},
    };
    for (auto [name, stage] : small)
        benchmark::RegisterBenchmark(name, BM_Stage, stage, kSmall)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
    return 0;
}();

}  // namespace
