// The two-sided threshold of 32-bit float one-channel images: the public
// entry's build variant, its checking function and its kernel (row 31 of the
// family's parameter table).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/threshold/prim_threshold.h"
#include "prims/threshold/threshold_frame.h"

namespace PRIM_NS {
namespace threshold {

struct TwoSided32fC1Params {
    static constexpr int kUnitBytes = 4;
    static constexpr int kUnitsPerPixel = 1;
    static constexpr Peel kPeel = Peel::kSource;
    static constexpr int kPeelBoundary = 16;
    static constexpr bool kPeelAtMostOne = false;
    static constexpr int kMainUnits = 4;
    static constexpr Forms kForms = Forms::kSourceThenDestination;
    static constexpr int kTails[] = {2, 1};
    static constexpr bool kInPlacePath = false;
    static constexpr Alpha kAlpha = Alpha::kNone;
};

static inline __m128 Broadcast(const float* p) {
    int32_t bits;
    std::memcpy(&bits, p, 4);
    return _mm_castsi128_ps(_mm_set1_epi32(bits));
}

// Above levelGT gives valueGT; else at or above levelLT keeps x; else
// valueLT, which takes NaN elements too. The selection gives precedence to
// the upper side, so a NaN levelLT cannot mix the two values.
struct TwoSided32fRule {
    __m128 levelGT, valueGT, levelLT, valueLT;

    TwoSided32fRule(const float* lgt, const float* vgt, const float* llt, const float* vlt)
        : levelGT(Broadcast(lgt)), valueGT(Broadcast(vgt)), levelLT(Broadcast(llt)), valueLT(Broadcast(vlt)) {}

    void StartRow() {}
    void Advance(int) {}
    __m128i AlphaMask() const { return _mm_setzero_si128(); }

    __m128i Apply(__m128i bits) const {
        const __m128 x = _mm_castsi128_ps(bits);
        const __m128 notAbove = _mm_cmpnlt_ps(levelGT, x);  // NOT(levelGT < x)
        const __m128 inside = _mm_cmple_ps(levelLT, x);     // levelLT <= x
        const __m128 keep = _mm_and_ps(x, _mm_and_ps(notAbove, inside));
        const __m128 low = _mm_andnot_ps(inside, _mm_and_ps(notAbove, valueLT));
        const __m128 high = _mm_andnot_ps(notAbove, valueGT);
        return _mm_castps_si128(_mm_or_ps(keep, _mm_or_ps(low, high)));
    }
};

}  // namespace threshold
}  // namespace PRIM_NS

extern "C" {

void PRIM_FN(primThresholdTwoSidedKernel32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                               int32_t width, int32_t height, const float* levelGT,
                                               const float* valueGT, const float* levelLT, const float* valueLT) {
    using namespace PRIM_NS::threshold;
    TwoSided32fRule rule(levelGT, valueGT, levelLT, valueLT);
    Frame<TwoSided32fC1Params, TwoSided32fRule>::Run(reinterpret_cast<const uint8_t*>(src), srcStep,
                                                     reinterpret_cast<uint8_t*>(dst), dstStep, width, height, rule);
    LeaveVectorState();
}

PrimStatus PRIM_FN(primThresholdTwoSided32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                               PrimSize roiSize, float levelLT, float valueLT, float levelGT,
                                               float valueGT) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (roiSize.width <= 0 || roiSize.height <= 0) return kPrimErrSize;
    if (srcStep <= 0 || dstStep <= 0) return kPrimErrStep;
    if (levelLT > levelGT) return kPrimErrThresholdOrder;  // ordered: NaN levels pass
    const float lgt = levelGT, vgt = valueGT, llt = levelLT, vlt = valueLT;
    PRIM_FN(primThresholdTwoSidedKernel32fC1)
    (src, srcStep, dst, dstStep, roiSize.width, roiSize.height, &lgt, &vgt, &llt, &vlt);
    return kPrimOk;
}

PrimStatus PRIM_FN(primThresholdTwoSidedInPlace32fC1)(float* image, int32_t imageStep, PrimSize roiSize, float levelLT,
                                                      float valueLT, float levelGT, float valueGT) {
    return PRIM_FN(primThresholdTwoSided32fC1)(image, imageStep, image, imageStep, roiSize, levelLT, valueLT, levelGT,
                                               valueGT);
}

}  // extern "C"
