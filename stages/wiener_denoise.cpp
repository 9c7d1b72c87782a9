#include "stages/wiener_denoise.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/prims.h"

namespace {

float* PixelOf(const PlaneView& view, int64_t x, int64_t y) {
    return reinterpret_cast<float*>(static_cast<char*>(view.mData) + y * int64_t(view.mStep)) + x;
}

// A region of a plane less `inset` pixels on every side; an empty or
// negative side when the plane is too small.
PrimSize Inner(const PlaneView& view, int64_t inset) {
    auto side = [&](uint64_t n) {
        return int32_t(
            std::clamp<int64_t>(int64_t(std::min<uint64_t>(n, INT32_MAX)) - 2 * inset, INT32_MIN / 2, INT32_MAX));
    };
    return {side(view.mWidth), side(view.mHeight)};
}

// Wiener work buffers, freed on every way out.
struct WorkBuffers {
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    WorkBuffers() = default;
    WorkBuffers(const WorkBuffers&) = delete;
    WorkBuffers& operator=(const WorkBuffers&) = delete;
    ~WorkBuffers() {
        primVecFree(first);
        primVecFree(second);
    }
};

// Runs band(firstRow, rows) over row bands of a region `height` rows tall, one
// band per thread of the budget; the first failing band's status is
// returned. Every call here is element by element along whole rows, so any
// split gives the same bits. A region too small to split, or of no rows at
// all, goes to one call, which also reports its size.
template <class Band>
StatusCode OverRowBands(int32_t height, const Band& band) {
    // Fewer rows would cost more in starting a thread than they save.
    constexpr int32_t kMinRows = 32;
    const int threads = int(std::min<int64_t>(GetThreadBudget(), std::max<int32_t>(height / kMinRows, 1)));
    if (threads < 2) return band(0, height);
    const int32_t perBand = (height + threads - 1) / threads;
    const int n = (height + perBand - 1) / perBand;
    const int st = RunOnThreads(n, [&](int i) {
        const int32_t first = i * perBand;
        return band(first, std::min(perBand, height - first));
    });
    // A thread that cannot start leaves its band undone: all again here.
    return st == kRunOnThreadsStartFailed ? band(0, height) : st;
}

// The Wiener primitive's threads: RunOnThreads's. A thread that cannot
// start leaves its share to the primitive, which finishes what none took.
void RunWienerWorkers(void* /*runnerArg*/, int32_t workers, PrimWorkFn work, void* workArg) {
    RunOnThreads(workers, [&](int) {
        work(workArg);
        return 0;
    });
}

int WienerWorkers() { return std::max(GetThreadBudget(), 1); }

// A region's variance is at most a quarter of its range squared, so a
// noise estimate above that is the rounding of the filter's float sums over
// a region flat to within its last bits (a clipped highlight, say), which
// has no noise to tell. Passed on as it is, a further pass would refuse it
// as no noise value at all.
float MeasurableNoise(float estimate) { return estimate <= 0.25f ? estimate : 0.25f; }

// A whole plane's memory, which a Wiener estimate may take for its rows
// while nothing else needs it.
int64_t BytesOf(const PlaneView& view) {
    return view.mStep > 0 ? int64_t(view.mStep) * int64_t(std::min<uint64_t>(view.mHeight, INT32_MAX)) : 0;
}

template <class T>
T* RowsDown(T* p, int32_t step, int32_t rows) {
    using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(p) + int64_t(step) * rows);
}

}  // namespace

StatusCode WienerDenoiseBlend(const PlaneView& source, const PlaneView& scratch1, const PlaneView& scratch2,
                              float noise, float weight, float noiseFactor) {
    const PrimSize region = Inner(source, 2);
    // A plane with no pixel inside its frame has none to denoise.
    if (region.width < 1 || region.height < 1) return 0;
    const PrimSize mask{2, 2};
    int32_t size = 0;
    PrimStatus st = primWienerGetBufferSize(region, mask, 1, &size);
    if (st != 0) return st;
    WorkBuffers buffers;
    if (size > 0) {
        buffers.first = primVecMalloc8u(size);
        buffers.second = primVecMalloc8u(size);
        if (!buffers.first || !buffers.second) return kStatusOutOfMemory;
    }

    const float* src = PixelOf(source, 2, 2);
    float* s1 = PixelOf(scratch1, 2, 2);
    float* s2 = PixelOf(scratch2, 2, 2);
    if (noise == 0.0f && noiseFactor != 1.0f) {
        // The first pass's own estimate; its filtered plane would only be
        // overwritten.
        st = primWienerEstimateNoiseWorkers32fC1(src, source.mStep, region, mask, {0, 0}, &noise, buffers.first,
                                                 WienerWorkers(), RunWienerWorkers, nullptr, scratch1.mData,
                                                 BytesOf(scratch1));
        if (st != 0) return st;
        noise = noiseFactor * MeasurableNoise(noise);
    }
    if (std::fabs(noise) < FLT_EPSILON) {
        // A noise this small is estimated by the first pass, and the second
        // uses that estimate. The second's plane is free until then.
        st = primWienerRunWorkers32fC1(src, source.mStep, s1, scratch1.mStep, region, mask, {0, 0}, &noise,
                                       buffers.first, WienerWorkers(), RunWienerWorkers, nullptr, scratch2.mData,
                                       BytesOf(scratch2));
        if (st != 0) return st;
        noise = MeasurableNoise(noise);
        st = primWienerRunWorkers32fC1(src, source.mStep, s2, scratch2.mStep, region, mask, {1, 1}, &noise,
                                       buffers.second, WienerWorkers(), RunWienerWorkers, nullptr, nullptr, 0);
    } else {
        // With the noise known the two passes share nothing but the source:
        // each has its own output and work buffer, so they run side by side,
        // each on half the budget.
        float noises[2] = {noise, noise};
        const int half = std::max(WienerWorkers() / 2, 1);
        auto pass = [&](int i, int workers) {
            return i == 0 ? primWienerRunWorkers32fC1(src, source.mStep, s1, scratch1.mStep, region, mask, {0, 0},
                                                      &noises[0], buffers.first, workers, RunWienerWorkers, nullptr,
                                                      nullptr, 0)
                          : primWienerRunWorkers32fC1(src, source.mStep, s2, scratch2.mStep, region, mask, {1, 1},
                                                      &noises[1], buffers.second, workers, RunWienerWorkers, nullptr,
                                                      nullptr, 0);
        };
        st = GetThreadBudget() >= 2 ? RunOnThreads(2, [&](int i) { return pass(i, half); }) : kRunOnThreadsStartFailed;
        // A thread that cannot start leaves both passes undone: run them here.
        if (st == kRunOnThreadsStartFailed) {
            st = pass(0, WienerWorkers());
            if (st == 0) st = pass(1, WienerWorkers());
        }
    }
    if (st != 0) return st;

    // The average and the blend, each band of rows through all three steps.
    // A step's refusal is the same in every band (the bands differ only in
    // height), so nothing is written into the source when one refuses.
    return OverRowBands(region.height, [&](int32_t first, int32_t rows) {
        const PrimSize band{region.width, rows};
        const float* a = RowsDown(s1, scratch1.mStep, first);
        float* b = RowsDown(s2, scratch2.mStep, first);
        float* dst = RowsDown(PixelOf(source, 2, 2), source.mStep, first);
        PrimStatus r = primAddInPlace32fC1(a, scratch1.mStep, b, scratch2.mStep, band);
        if (r != 0) return r;
        if (weight == 1.0f) return primMulConst32fC1(b, scratch2.mStep, dst, source.mStep, band, 0.5f);
        r = primMulConstInPlace32fC1(b, scratch2.mStep, band, 0.5f);
        if (r != 0) return r;
        // Operation 5: source = w x average + (1 - w) x source.
        return primAlphaCompositeConstInPlace32fC1(b, scratch2.mStep, dst, source.mStep, band, 5, weight,
                                                   1.0f - weight);
    });
}

StatusCode WienerFilterWithBorder(const PlaneView& source, const PlaneView& destination, int32_t maskSize,
                                  float noise) {
    const int64_t m = maskSize;
    const PrimSize region = Inner(source, m);
    const PrimSize mask{maskSize, maskSize};
    int32_t size = 0;
    primWienerGetBufferSize(region, mask, 1, &size);
    WorkBuffers buffers;
    if (size > 0 && !(buffers.first = primVecMalloc8u(size))) return kStatusOutOfMemory;

    const PrimSize whole{int32_t(std::min<uint64_t>(source.mWidth, INT32_MAX)),
                         int32_t(std::min<uint64_t>(source.mHeight, INT32_MAX))};
    auto copy = [&](int64_t x, int64_t y, PrimSize size) {
        return primCopy32fC1(PixelOf(source, x, y), source.mStep, PixelOf(destination, x, y), destination.mStep, size);
    };
    auto copyAll = [&] {
        OverRowBands(whole.height, [&](int32_t first, int32_t rows) { return copy(0, first, {whole.width, rows}); });
    };
    // A plane with no pixel inside the frame stays the copy.
    if (region.width < 1 || region.height < 1) {
        copyAll();
        return 0;
    }
    // The filter first, its estimate's rows in the destination's memory;
    // then the frame around it. A refused run leaves the whole copy.
    const int32_t anchor = (maskSize - 1) / 2;
    const PrimStatus st =
        primWienerRunWorkers32fC1(PixelOf(source, m, m), source.mStep, PixelOf(destination, m, m), destination.mStep,
                                  region, mask, {anchor, anchor}, &noise, buffers.first, WienerWorkers(),
                                  RunWienerWorkers, nullptr, destination.mData, BytesOf(destination));
    if (st != 0) {
        copyAll();
        return st;
    }
    const int32_t frame = int32_t(m);
    copy(0, 0, {whole.width, frame});
    copy(0, m + region.height, {whole.width, frame});
    copy(0, m, {frame, region.height});
    copy(m + region.width, m, {frame, region.height});
    return 0;
}
