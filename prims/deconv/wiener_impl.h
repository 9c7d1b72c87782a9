// Wiener filter, 32f one channel: buffer size and run. The run drives the row
// kernels of its own build row by row, the work areas' halves alternating.
#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_core.h"
#include "prims/core/prim_image.h"
#include "prims/deconv/prim_deconv_internal.h"
#include "prims/vector/prim_vector_memory.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

constexpr int64_t kWienerIntMax = 2147483647;
// Noise values and powers below this mean "none".
constexpr float kWienerTiny = 1.1920929e-07f;

// Floats in each of the four work arrays.
inline int64_t wienerLength(int64_t width, int64_t maskW, int32_t channels) {
    return channels == 1 ? (width + maskW + 6) & ~int64_t(3) : (width * channels + 6) & ~int64_t(3);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primWienerGetBufferSize)(PrimSize roi, PrimSize mask, int32_t channels, int32_t* size) {
    using namespace PRIM_NS;
    if (!size) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (channels != 1 && channels != 3 && channels != 4) return kPrimErrChannelsUnsupported;
    if (mask.width < 2 || mask.height < 2) return kPrimErrMaskSize;
    const int64_t bytes = 16 * wienerLength(roi.width, mask.width, channels) + 15;
    if (bytes > kWienerIntMax) {
        *size = 0;
        return kPrimErrSizeOverflow;
    }
    *size = int32_t(bytes);
    return kPrimOk;
}

namespace PRIM_NS {
namespace {

// What a run and an estimate share: the arguments checked, the source region's
// range, the work areas zeroed, and the noise power of an estimate.
struct WienerSetup {
    int64_t height;
    float invN;
    const float* origin;
    float range2;
    float* sum0;
    float* sq0;
    int32_t offset0;
};

PrimStatus wienerSetup(const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor,
                       uint8_t* buffer, WienerSetup* s, bool withRange = true) {
    const int64_t width = roi.width, height = roi.height, maskW = mask.width, maskH = mask.height;
    const int64_t L = wienerLength(width, maskW, 1);
    const int64_t bytes = 16 * L + 15;
    // The buffer the size query would refuse, a mask area or a source region
    // taller than an int: nothing here can be sized.
    if (bytes > kWienerIntMax || maskW * maskH > kWienerIntMax || height + maskH - 1 > kWienerIntMax)
        return kPrimErrSizeOverflow;

    s->height = height;
    s->invN = 1.0f / float(int32_t(maskW * maskH));
    s->origin = wRow(src, srcStep, -(maskH - 1 - anchor.y)) - (maskW - 1 - anchor.x);
    s->range2 = 0.f;
    if (withRange) {
        float lo = 0.f, hi = 0.f;
        const PrimSize region{int32_t(width + maskW - 1), int32_t(height + maskH - 1)};
        PRIM_FN(primMinMax32fC1)(s->origin, srcStep, region, &lo, &hi);
        s->range2 = (hi - lo) * (hi - lo);
    }

    PRIM_FN(primVecZero8u)(buffer, int32_t(bytes));
    s->sum0 = reinterpret_cast<float*>(buffer + ((16 - (reinterpret_cast<uintptr_t>(buffer) & 15)) & 15));
    s->sq0 = s->sum0 + 2 * L;
    s->offset0 = int32_t(4 * L);
    return kPrimOk;
}

// The carries of a block of rows, from the aligned allocator; null when it
// refuses.
struct WienerBlock {
    explicit WienerBlock(int64_t bytes)
        : c(bytes > 0 && bytes <= kWienerIntMax ? static_cast<float*>(primAlignedMalloc(int32_t(bytes))) : nullptr) {}
    ~WienerBlock() { primAlignedFree(c); }
    WienerBlock(const WienerBlock&) = delete;
    WienerBlock& operator=(const WienerBlock&) = delete;
    WienerBlock(WienerBlock&&) = delete;
    WienerBlock& operator=(WienerBlock&&) = delete;
    float* c;
};

// Each row's statistics in order, then done(row, mean, var). Masks whose
// sums are carried along the row go kWienerBlockRows rows at a time where
// the block's scratch can be had; the sums are the per-row kernel's, bit
// for bit.
template <class Done>
void wienerRows(const WienerSetup& s, int32_t srcStep, PrimSize roi, PrimSize mask, const float* P, Done done) {
    constexpr int64_t R = kWienerBlockRows;
    const int64_t width = roi.width, stride = (width + 3) & ~int64_t(3);
    float* sum = s.sum0;
    float* sq = s.sq0;
    int32_t offset = s.offset0;
    int64_t r = 0;
    const bool carried = mask.width != 3 && mask.width != 5 && s.height > R;
    WienerBlock block(carried ? 2 * R * stride * int64_t(sizeof(float)) : 0);
    if (block.c) {
        wFirstRow(s.origin, srcStep, mask.width, mask.height, width, sum, sq);
        for (; r + R < s.height; r += R) {
            wCarriedBlock(wRow(s.origin, srcStep, r), srcStep, mask.width, mask.height, width, block.c, stride);
            for (int64_t k = 0; k < R; ++k) {
                wAddCarry(block.c + 2 * k * stride, width, sum, sq, wBytes(sum, offset), wBytes(sq, offset), s.invN,
                          *P);
                done(r + k, sum, sq);
                sum = wBytes(sum, offset);
                sq = wBytes(sq, offset);
                offset = -offset;
            }
        }
    }
    for (; r < s.height; ++r) {
        PRIM_FN(primWienerRowStats32fC1)
        (wRow(s.origin, srcStep, r), srcStep, &mask, sum, sq, offset, &roi, int32_t(r), &s.invN, P);
        done(r, sum, sq);
        sum = wBytes(sum, offset);
        sq = wBytes(sq, offset);
        offset = -offset;
    }
}

// The mean over the rows of each row's mean N * variance (never below 0),
// and from it the estimate written back.
float wienerEstimatePower(const WienerSetup& s, int32_t srcStep, PrimSize roi, PrimSize mask, float* noise) {
    const float zero = 0.f;
    double total = 0.0;
    wienerRows(s, srcStep, roi, mask, &zero, [&](int64_t, const float*, const float* sq) {
        float mean = 0.f;
        PRIM_FN(primVecMean32f)(sq, roi.width, &mean, kPrimHintFast);
        total += double(mean);
    });
    const float P = float(total / double(s.height));
    float estimate = (s.invN * P) / s.range2;
    // A flat region (or infinite or NaN pixels) leaves no scale to measure
    // the noise against; the callers pass the value on, so it must stay a
    // valid noise value.
    if (s.range2 == 0.f || !__builtin_isfinite(estimate)) estimate = 0.f;
    *noise = estimate;
    return P;
}

// The filtered rows, one after another on this thread.
void wienerApplyRows(const WienerSetup& s, const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                     PrimSize mask, float P) {
    wienerRows(s, srcStep, roi, mask, &P, [&](int64_t r, const float* mean, const float* var) {
        PRIM_FN(primWienerRowApply32fC1)
        (wRow(src, srcStep, r), mean, var,
         reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + int64_t(dstStep) * r), &P, roi.width);
    });
}

// The checks both entries make, in the run's order (the run checks its
// destination with the source).
PrimStatus wienerCheck(PrimSize roi, PrimSize mask, PrimPoint anchor, int32_t srcStep) {
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (mask.width < 2 || mask.height < 2) return kPrimErrMaskSize;
    if (anchor.x < 0 || anchor.x >= mask.width || anchor.y < 0 || anchor.y >= mask.height) return kPrimErrAnchor;
    if (srcStep < 1) return kPrimErrStep;
    return kPrimOk;
}

// An estimate's checks, serial or on workers alike.
PrimStatus wienerCheckEstimate(const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor,
                               const float* noise, const uint8_t* buffer) {
    if (!src || !noise || !buffer) return kPrimErrNullPointer;
    return wienerCheck(roi, mask, anchor, srcStep);
}

// A run's checks, serial or on workers alike.
PrimStatus wienerCheckRun(const float* src, int32_t srcStep, const float* dst, int32_t dstStep, PrimSize roi,
                          PrimSize mask, PrimPoint anchor, const float* noise, const uint8_t* buffer) {
    if (!src || !dst || !noise || !buffer) return kPrimErrNullPointer;
    const PrimStatus st = wienerCheck(roi, mask, anchor, srcStep);
    if (st != kPrimOk) return st;
    if (dstStep < 1) return kPrimErrStep;
    // Written so that a NaN fails too.
    if (!(*noise >= 0.f && *noise < 1.f)) return kPrimErrNoiseValue;
    return kPrimOk;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primWienerRun32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                  PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                                                  uint8_t* buffer) {
    using namespace PRIM_NS;
    PrimStatus st = wienerCheckRun(src, srcStep, dst, dstStep, roi, mask, anchor, noise, buffer);
    if (st != kPrimOk) return st;
    const float given = *noise;
    WienerSetup s;
    if ((st = wienerSetup(src, srcStep, roi, mask, anchor, buffer, &s)) != kPrimOk) return st;

    const float P = __builtin_fabsf(given) < kWienerTiny
                        ? wienerEstimatePower(s, srcStep, roi, mask, noise)
                        : ((float(mask.height) * s.range2) * float(mask.width)) * given;
    if (P < kWienerTiny) {
        PRIM_FN(primCopy32fC1)(src, srcStep, dst, dstStep, roi);
        return kPrimOk;
    }
    wienerApplyRows(s, src, srcStep, dst, dstStep, roi, mask, P);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primWienerEstimateNoise32fC1)(const float* src, int32_t srcStep, PrimSize roi,
                                                            PrimSize mask, PrimPoint anchor, float* noise,
                                                            uint8_t* buffer) {
    using namespace PRIM_NS;
    PrimStatus st = wienerCheckEstimate(src, srcStep, roi, mask, anchor, noise, buffer);
    if (st != kPrimOk) return st;
    WienerSetup s;
    if ((st = wienerSetup(src, srcStep, roi, mask, anchor, buffer, &s)) != kPrimOk) return st;
    wienerEstimatePower(s, srcStep, roi, mask, noise);
    return kPrimOk;
}

#include "prims/deconv/wiener_workers_impl.h"
