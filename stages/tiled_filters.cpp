/*
 * Runs the deconvolution, bilateral, Gaussian and high-pass overlay filters over a float plane in
 * bordered tiles. A runner turns its arguments into a setup (border, budget, parameters) and hands
 * that to the tile queue with a worker function. The worker builds a filter object on its own
 * stack, and the queue's worker loop calls Prepare for a bordered size before Apply uses the state
 * made there. Threads share the parameters read-only, while specs, buffers and kernel copies
 * belong to one filter object each. The border has to cover the filter's reach, because pixels
 * near a tile's rim are computed from the constant border and dropped on write-back.
 */
#include "stages/tiled_filters.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "prims/prims.h"

namespace {

// 0.5 / 65535 in single precision: below it the deconvolution treats a
// value as zero.
constexpr float kDeconvolutionThreshold = 7.6295109e-6f;
constexpr float kZeroBorder = 0.0f;

// (8b)^2 x 4 / 1024, truncated: b^2 / 4.
uint64_t BudgetForBorder(int64_t border, uint64_t floor) {
    // The border must not be negative here: -1 would wrap to a huge unsigned value, so setups that
    // can produce one raise it to 0 first.
    const uint64_t b = uint64_t(border);
    // The floor wins for small borders: 16 gives 64, which a floor of 128 replaces, while 40 gives
    // 400 and stands.
    return std::max<uint64_t>(floor, (8 * b) * (8 * b) * 4 / 1024);
}

// A border too wide for any plan makes the planner refuse, not overflow.
int32_t ClampBorder(int64_t border) { return int32_t(std::clamp<int64_t>(border, -1, INT32_MAX / 4)); }

// Drops the fraction and keeps the result within 3 to INT32_MAX: 7.9 becomes 7, 1.5 becomes 3.
int32_t TruncateWindow(float window) {
    // Written as a negated comparison so that a NaN also ends up at 3 instead of reaching the
    // integer cast.
    if (!(window >= 3.0f)) return 3;
    // 2147483520 is the largest float below 2^31; casting anything larger to int32_t would be
    // undefined.
    if (window >= 2147483520.0f) return INT32_MAX;
    return int32_t(window);
}

// The step counts bytes, so the row offset is added to a char pointer before the cast to float.
float* Row(const PlaneView& view, int64_t y) {
    return reinterpret_cast<float*>(static_cast<char*>(view.mData) + y * int64_t(view.mStep));
}

// A private copy of a kernel, as large as its square so that a square-kernel
// primitive never reads past it.
float* CopyKernel(const float* kernel, int32_t width, int32_t height) {
    // The side is 64-bit so that its square cannot overflow before the check. The limit is the
    // most floats whose byte count fits 32 bits: side 23170 passes, 23171 is refused with null.
    const int64_t side = std::max(width, height);
    if (width < 1 || height < 1 || side * side > 536870911) return nullptr;
    float* copy = primVecMalloc32f(int32_t(side * side));
    if (!copy) return nullptr;
    // A non-square kernel fills only the front of the copy: 5 x 3 brings 15 packed values into
    // room for 25, and the other 10 must read as zero.
    std::memset(copy, 0, size_t(side * side) * sizeof(float));
    std::memcpy(copy, kernel, size_t(width) * size_t(height) * sizeof(float));
    return copy;
}

// The spec and work buffer a primitive asks for, made anew for each bordered
// size; no buffer when the primitive needs none.
struct SpecAndBuffer {
    SpecAndBuffer() = default;
    // The blocks are owned through raw pointers, so a copy would free them twice.
    SpecAndBuffer(const SpecAndBuffer&) = delete;
    SpecAndBuffer& operator=(const SpecAndBuffer&) = delete;
    ~SpecAndBuffer() { Release(); }
    // False when a needed block is missing. A block that was obtained stays owned and goes with
    // the next Release or the destructor.
    bool Allocate(int32_t specSize, int32_t bufferSize) {
        Release();
        mSpec = primVecMalloc8u(specSize);
        if (bufferSize > 0) mBuffer = primVecMalloc8u(bufferSize);
        return mSpec && (bufferSize <= 0 || mBuffer);
    }
    void Release() {
        primVecFree(mSpec);
        primVecFree(mBuffer);
        // Cleared so that a second Release, from Allocate or the destructor, does not free the
        // same blocks again.
        mSpec = mBuffer = nullptr;
    }
    uint8_t* mSpec = nullptr;
    uint8_t* mBuffer = nullptr;
};

// Keeps two blocks with different lifetimes: the kernel copy is made once and serves all sizes,
// while the state is rebuilt by each Prepare.
class DeconvolutionFilter final : public TileFilter {
public:
    explicit DeconvolutionFilter(const TiledFilterParams& p) : mP(p) {}
    DeconvolutionFilter(const DeconvolutionFilter&) = delete;
    DeconvolutionFilter& operator=(const DeconvolutionFilter&) = delete;
    ~DeconvolutionFilter() {
        primVecFree(mKernel);
        primVecFree(mState);
    }

    StatusCode Prepare(PrimSize bordered) override {
        if (!mKernel) {
            mKernel = CopyKernel(mP.mKernel, mP.mKernelWidth, mP.mKernelHeight);
            if (!mKernel) return kStatusOutOfMemory;
        }
        primVecFree(mState);
        // Nulled before the query, since a failing query returns early and the destructor would
        // otherwise free the old state again.
        mState = nullptr;
        const int32_t k = mP.mKernelHeight;
        int32_t size = 0;
        const PrimStatus query = primRichardsonLucyGetSize(1, k, bordered, &size);
        // Only the first size query of this object reports its failure as out of memory; a later
        // one passes on the primitive's own status.
        const bool first = !mQueried;
        mQueried = true;
        if (query != 0) return first ? kStatusOutOfMemory : query;
        mState = primVecMalloc8u(size);
        if (!mState) return kStatusOutOfMemory;
        return primRichardsonLucyInit(reinterpret_cast<PrimRichardsonLucyState*>(mState), mKernel, k, bordered,
                                      kDeconvolutionThreshold);
    }

    StatusCode Apply(const PlaneView& in, const PlaneView& out, PrimSize bordered) override {
        // The result of each region pixel lands at its own place; the region
        // stops k short of the bordered size, beyond the inner region.
        const int32_t k = mP.mKernelHeight;
        // With a 5 x 5 kernel and 3 iterations the border is 16: an inner width of 100 gives a
        // bordered width of 132 and a region of 127, past the inner region's end at 116.
        return primRichardsonLucyRun32fC1(static_cast<const float*>(in.mData), in.mStep, static_cast<float*>(out.mData),
                                          out.mStep, {bordered.width - k, bordered.height - k}, mP.mIterations,
                                          reinterpret_cast<PrimRichardsonLucyState*>(mState));
    }

private:
    // A reference into the run, which must outlive the filter.
    const TiledFilterParams& mP;
    float* mKernel = nullptr;
    uint8_t* mState = nullptr;
    bool mQueried = false;
};

class BilateralFilter final : public TileFilter {
public:
    explicit BilateralFilter(const TiledFilterParams& p) : mP(p) {}

    StatusCode Prepare(PrimSize bordered) override {
        mBlocks.Release();
        // Must stay the same formula as the border in BilateralSetup; window 7 gives 4 in both.
        const int32_t radius = mP.mWindow / 2 + 1;
        int32_t specSize = 0, bufferSize = 0;
        PrimStatus st = primBilateralGetSize(kPrimBilateralKind, bordered, radius, kPrimType32f, 1,
                                             kPrimBilateralDistanceL1, &specSize, &bufferSize);
        if (st != 0) return st;
        if (!mBlocks.Allocate(specSize, bufferSize)) return kStatusOutOfMemory;
        // The value sigma goes before the position sigma, and the latter is the untruncated
        // window: 7.9 gives radius 4 but sigma 7.9.
        return primBilateralInit(kPrimBilateralKind, bordered, radius, kPrimType32f, 1, kPrimBilateralDistanceL1,
                                 mP.mValueSigma, mP.mWindowValue, mBlocks.mSpec);
    }

    StatusCode Apply(const PlaneView& in, const PlaneView& out, PrimSize bordered) override {
        // The border equals the radius: inner pixels see only the tile's own.
        return primBilateralRun32fC1(static_cast<const float*>(in.mData), in.mStep, static_cast<float*>(out.mData),
                                     out.mStep, bordered, kPrimBorderConst, &kZeroBorder, mBlocks.mSpec,
                                     mBlocks.mBuffer);
    }

private:
    const TiledFilterParams& mP;
    SpecAndBuffer mBlocks;
};

class GaussianBlurFilter final : public TileFilter {
public:
    explicit GaussianBlurFilter(const TiledFilterParams& p) : mP(p) {}

    StatusCode Prepare(PrimSize bordered) override {
        mBlocks.Release();
        int32_t specSize = 0, bufferSize = 0;
        PrimStatus st = primGaussBlurGetSize(bordered, mP.mKernelSize, kPrimType32f, 1, &specSize, &bufferSize);
        if (st != 0) return st;
        if (!mBlocks.Allocate(specSize, bufferSize)) return kStatusOutOfMemory;
        // Initialisation takes the work buffer as well as the spec, so both must be allocated by
        // now.
        return primGaussBlurInit(bordered, mP.mKernelSize, mP.mSigma, kPrimBorderConst, kPrimType32f, 1,
                                 reinterpret_cast<PrimGaussBlurSpec*>(mBlocks.mSpec), mBlocks.mBuffer);
    }

    StatusCode Apply(const PlaneView& in, const PlaneView& out, PrimSize bordered) override {
        return primGaussBlurRun32fC1(static_cast<const float*>(in.mData), in.mStep, static_cast<float*>(out.mData),
                                     out.mStep, bordered, kZeroBorder,
                                     reinterpret_cast<PrimGaussBlurSpec*>(mBlocks.mSpec), mBlocks.mBuffer);
    }

private:
    const TiledFilterParams& mP;
    SpecAndBuffer mBlocks;
};

class HighPassOverlayFilter final : public TileFilter {
public:
    explicit HighPassOverlayFilter(const TiledFilterParams& p) : mP(p) {}
    HighPassOverlayFilter(const HighPassOverlayFilter&) = delete;
    HighPassOverlayFilter& operator=(const HighPassOverlayFilter&) = delete;
    ~HighPassOverlayFilter() { primVecFree(mKernel); }

    StatusCode Prepare(PrimSize bordered) override {
        if (!mKernel) {
            mKernel = CopyKernel(mP.mKernel, mP.mKernelWidth, mP.mKernelHeight);
            if (!mKernel) return kStatusOutOfMemory;
        }
        mBlocks.Release();
        // The true kernel dimensions, not the padded square's: the copy holds its rows packed at
        // this width.
        const PrimSize kernelSize{mP.mKernelWidth, mP.mKernelHeight};
        int32_t specSize = 0, bufferSize = 0;
        PrimStatus st =
            primFilterBorderGetSize(kernelSize, bordered, kPrimType32f, kPrimType32f, 1, &specSize, &bufferSize);
        if (st != 0) return st;
        if (!mBlocks.Allocate(specSize, bufferSize)) return kStatusOutOfMemory;
        return primFilterBorderInit(mKernel, kernelSize, kPrimType32f, 1, kPrimRoundHalfAway, mBlocks.mSpec);
    }

    // The output tile serves as the working plane: it holds the blur, then the detail, then the
    // blended result. The input may point straight into the shared source, so it is only read.
    StatusCode Apply(const PlaneView& in, const PlaneView& out, PrimSize bordered) override {
        const float* s = static_cast<const float*>(in.mData);
        float* d = static_cast<float*>(out.mData);
        PrimStatus st = primFilterBorderRun32fC1(s, in.mStep, d, out.mStep, bordered, kPrimBorderConst, &kZeroBorder,
                                                 mBlocks.mSpec, mBlocks.mBuffer);
        if (st != 0) return st;
        // The detail layer: source minus blur, scaled around 0.5.
        primSub32fC1(d, out.mStep, s, in.mStep, d, out.mStep, bordered);
        // Scaling must come before the 0.5 offset, so that no detail stays at 0.5. Source 0.6,
        // blur 0.5 and amount 2 give 0.7, and the overlay then gives 1 - 2 x 0.3 x 0.4 = 0.76.
        primMulConstInPlace32fC1(d, out.mStep, bordered, mP.mAmount);
        primAddConstInPlace32fC1(d, out.mStep, bordered, 0.5f);
        // The blend expects detail within [0, 1]: values below 0 become 0, those above 1 become 1.
        st = primThresholdTwoSidedInPlace32fC1(d, out.mStep, bordered, 0.0f, 0.0f, 1.0f, 1.0f);
        if (st != 0) return st;
        for (int32_t y = 0; y < bordered.height; ++y) OverlayBlendRow(Row(in, y), Row(out, y), bordered.width);
        return 0;
    }

private:
    const TiledFilterParams& mP;
    float* mKernel = nullptr;
    SpecAndBuffer mBlocks;
};

}  // namespace

void OverlayBlendRow(const float* source, float* detail, int64_t n) {
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
    int64_t i = 0;
    // Loads and stores are unaligned, so rows may start at any float. For n = 10 this loop takes 8
    // values and the scalar loop the last 2.
    for (; i + 4 <= n; i += 4) {
        const __m128 s = _mm_loadu_ps(source + i), d = _mm_loadu_ps(detail + i);
        const __m128 low = _mm_mul_ps(_mm_add_ps(d, d), s);
        const __m128 rest = _mm_sub_ps(one, d);
        const __m128 high = _mm_sub_ps(one, _mm_mul_ps(_mm_add_ps(rest, rest), _mm_sub_ps(one, s)));
        // A NaN compares false and takes the second form.
        const __m128 useLow = _mm_cmple_ps(d, half);
        _mm_storeu_ps(detail + i, _mm_or_ps(_mm_and_ps(useLow, low), _mm_andnot_ps(useLow, high)));
    }
    for (; i < n; ++i) {
        const float s = source[i], d = detail[i];
        // Same operations in the same order as the vector form, with a NaN again taking the second
        // branch, so a pixel's result does not depend on which loop handles it.
        detail[i] = d <= 0.5f ? (d + d) * s : 1.0f - ((1.0f - d) + (1.0f - d)) * (1.0f - s);
    }
}

TiledFilterSetup DeconvolutionSetup(const float* kernel, int32_t kernelWidth, int32_t kernelHeight,
                                    int32_t iterations) {
    TiledFilterSetup s;
    // Each iteration widens the reach by half the kernel plus one, with one more share on top:
    // size 5 and 3 iterations give 3 x 4 = 12. The product is taken in 64 bits.
    const int64_t reach = (int64_t(std::max(kernelWidth, kernelHeight)) / 2 + 1) * (int64_t(iterations) + 1);
    // Rounds to the next multiple of 4 strictly above the reach: 12 and 13 both become 16.
    s.mBorder = ClampBorder((reach & ~int64_t(3)) + 4);
    s.mBudget = BudgetForBorder(std::max(s.mBorder, 0), 16);
    s.mParams.mKernel = kernel;
    s.mParams.mKernelWidth = kernelWidth;
    s.mParams.mKernelHeight = kernelHeight;
    s.mParams.mIterations = iterations;
    return s;
}

TiledFilterSetup BilateralSetup(float window, float valueSigma) {
    TiledFilterSetup s;
    s.mParams.mWindow = TruncateWindow(window);
    s.mParams.mWindowValue = window;
    s.mParams.mValueSigma = valueSigma;
    // Not rounded to 4 as in the other setups, since it has to equal the filter's radius. The
    // window is at least 3, so the border is at least 2 and needs no guard against negatives
    // below.
    s.mBorder = ClampBorder(int64_t(s.mParams.mWindow) / 2 + 1);
    s.mBudget = BudgetForBorder(s.mBorder, 256);
    return s;
}

TiledFilterSetup GaussianBlurSetup(int32_t kernelSize, float sigma) {
    TiledFilterSetup s;
    // At least two pixels more than the kernel's half width: size 9 reaches 4 pixels and gets a
    // border of 8.
    s.mBorder = ClampBorder(((int64_t(kernelSize) / 2 + 1) & ~int64_t(3)) + 4);
    s.mBudget = BudgetForBorder(std::max(s.mBorder, 0), 128);
    s.mParams.mKernelSize = kernelSize;
    s.mParams.mSigma = sigma;
    return s;
}

TiledFilterSetup HighPassOverlaySetup(const float* kernel, int32_t kernelWidth, int32_t kernelHeight, float amount) {
    TiledFilterSetup s;
    // The longer kernel side sets the border for both directions, because a tile has a single
    // border width.
    s.mBorder = ClampBorder(((int64_t(std::max(kernelHeight, kernelWidth)) / 2 + 1) & ~int64_t(3)) + 4);
    s.mBudget = BudgetForBorder(std::max(s.mBorder, 0), 128);
    s.mParams.mKernel = kernel;
    s.mParams.mKernelWidth = kernelWidth;
    s.mParams.mKernelHeight = kernelHeight;
    s.mParams.mAmount = amount;
    return s;
}

// Runs once on each thread, so the filter and its buffers are never shared and need no lock.
StatusCode TiledDeconvolutionWorker(TiledFilterRun& run) {
    DeconvolutionFilter filter(run.mParams);
    return RunTileWorker(run, filter);
}

StatusCode TiledBilateralWorker(TiledFilterRun& run) {
    BilateralFilter filter(run.mParams);
    return RunTileWorker(run, filter);
}

StatusCode TiledGaussianBlurWorker(TiledFilterRun& run) {
    GaussianBlurFilter filter(run.mParams);
    return RunTileWorker(run, filter);
}

StatusCode TiledHighPassOverlayWorker(TiledFilterRun& run) {
    HighPassOverlayFilter filter(run.mParams);
    return RunTileWorker(run, filter);
}

StatusCode RunTiledDeconvolution(const PlaneView& source, const PlaneView& destination, const float* kernel,
                                 int32_t kernelWidth, int32_t kernelHeight, int32_t iterations) {
    // Checked before the kernel, so an empty plane gives this status even when the kernel is null.
    if (source.mWidth == 0 || source.mHeight == 0) return kStatusOutOfMemory;
    if (!kernel) return kPrimErrNullPointer;
    const TiledFilterSetup s = DeconvolutionSetup(kernel, kernelWidth, kernelHeight, iterations);
    // The two flags ask for column-by-column tiles and, on one thread, a single tile for the whole
    // plane; the other three runners pass false for both.
    return RunTiledFilter(source, destination, s.mParams, s.mBorder, s.mBudget, true, true, TiledDeconvolutionWorker);
}

StatusCode RunTiledBilateral(const PlaneView& source, const PlaneView& destination, float window, float valueSigma) {
    // No empty-plane check is needed here: RunTiledFilter reports an empty source itself, and
    // there is no kernel pointer to test.
    const TiledFilterSetup s = BilateralSetup(window, valueSigma);
    return RunTiledFilter(source, destination, s.mParams, s.mBorder, s.mBudget, false, false, TiledBilateralWorker);
}

StatusCode RunTiledGaussianBlur(const PlaneView& source, const PlaneView& destination, int32_t kernelSize,
                                float sigma) {
    const TiledFilterSetup s = GaussianBlurSetup(kernelSize, sigma);
    return RunTiledFilter(source, destination, s.mParams, s.mBorder, s.mBudget, false, false, TiledGaussianBlurWorker);
}

StatusCode RunTiledHighPassOverlay(const PlaneView& source, const PlaneView& destination, const float* kernel,
                                   int32_t kernelWidth, int32_t kernelHeight, float amount) {
    if (source.mWidth == 0 || source.mHeight == 0) return kStatusOutOfMemory;
    if (!kernel) return kPrimErrNullPointer;
    // The setup keeps only the kernel's pointer and each worker copies from it, so the caller's
    // array must stay valid until this call returns.
    const TiledFilterSetup s = HighPassOverlaySetup(kernel, kernelWidth, kernelHeight, amount);
    return RunTiledFilter(source, destination, s.mParams, s.mBorder, s.mBudget, false, false,
                          TiledHighPassOverlayWorker);
}
