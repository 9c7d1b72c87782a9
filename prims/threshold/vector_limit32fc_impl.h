// The 32fc magnitude limit: groups of four complex floats scaled by a factor
// from the reciprocal-square-root estimate refined by one Newton step,
// f = (y * H) * (3 - (m' * y) * y), with m' the squared magnitude of a
// selected element and level squared for the others, so the unselected
// members of a rescaled group take a factor within 2^-20 of 1. Elements
// whose squared magnitude is not a normal float (and is not NaN) while the
// element is not zero are compared and scaled in double precision instead,
// so that none of them turns into zero, infinity or NaN.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/threshold/prim_threshold.h"
#include "prims/threshold/threshold_frame.h"

namespace PRIM_NS {
namespace threshold {

// The group step of one side: the upper bound (StepAbove) or the lower.
template <bool kUpper>
class Limit32fc {
public:
    explicit Limit32fc(const float* levelp) {
        float level;
        std::memcpy(&level, levelp, 4);
        mLevelF = level;
        mL2 = _mm_set1_ps(level * level);
        mH = _mm_set1_ps(0.5f * level);
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 one = _mm_add_ps(half, half), two = _mm_add_ps(one, one);
        mThree = _mm_add_ps(one, two);
        mLevel = _mm_add_ps(mH, mH);
    }

    // Elements 0, 1 in a and 2, 3 in b; returns whether any was selected
    // (and the group so rescaled).
    bool Step(__m128& a, __m128& b) const {
        const __m128 m = _mm_hadd_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b));
        __m128 sel = kUpper ? _mm_cmplt_ps(mL2, m) : _mm_cmpnle_ps(mL2, m);
        if (_mm_movemask_ps(sel) == 0) return false;
        const __m128 a0 = a, b0 = b;
        if (!kUpper) {
            const __m128 zero = _mm_and_ps(sel, _mm_cmpeq_ps(m, _mm_setzero_ps()));
            if (_mm_movemask_ps(zero)) {
                sel = _mm_andnot_ps(zero, sel);
                // The level onto the real parts of the zero elements; the
                // imaginary zeros keep their signs.
                const __m128 ra = _mm_and_ps(_mm_unpacklo_ps(zero, zero), RealLanes());
                const __m128 rb = _mm_and_ps(_mm_unpackhi_ps(zero, zero), RealLanes());
                a = _mm_or_ps(_mm_and_ps(ra, _mm_add_ps(a, mLevel)), _mm_andnot_ps(ra, a));
                b = _mm_or_ps(_mm_and_ps(rb, _mm_add_ps(b, mLevel)), _mm_andnot_ps(rb, b));
            }
        }
        const __m128 mp = _mm_or_ps(_mm_and_ps(sel, m), _mm_andnot_ps(sel, mL2));
        const __m128 y = _mm_rsqrt_ps(mp);
        const __m128 f = _mm_mul_ps(_mm_mul_ps(y, mH), _mm_sub_ps(mThree, _mm_mul_ps(_mm_mul_ps(mp, y), y)));
        a = _mm_mul_ps(a, _mm_unpacklo_ps(f, f));
        b = _mm_mul_ps(b, _mm_unpackhi_ps(f, f));
        Mend(a0, b0, m, a, b);
        return true;
    }

private:
    static __m128 RealLanes() { return _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1)); }

    // Elements with a squared magnitude out of the normal range (and not
    // NaN), or any element when level squared is not normal: the true
    // magnitude decides, in double.
    void Mend(__m128 a0, __m128 b0, __m128 m, __m128& a, __m128& b) const {
        const __m128 absM = _mm_andnot_ps(_mm_set1_ps(-0.f), m);
        const __m128 normal = _mm_and_ps(_mm_cmpge_ps(absM, _mm_set1_ps(1.17549435e-38f)),
                                         _mm_cmple_ps(absM, _mm_set1_ps(3.40282347e38f)));
        const __m128 l2 = mL2;
        const bool l2Normal = _mm_cvtss_f32(l2) >= 1.17549435e-38f && _mm_cvtss_f32(l2) <= 3.40282347e38f;
        const int odd = _mm_movemask_ps(_mm_andnot_ps(normal, _mm_cmpord_ps(m, m)));
        if (l2Normal && odd == 0) return;
        alignas(16) float in[8], out[8];
        _mm_store_ps(in, a0);
        _mm_store_ps(in + 4, b0);
        _mm_store_ps(out, a);
        _mm_store_ps(out + 4, b);
        const double level = std::fabs(double(mLevelF));
        for (int k = 0; k < 4; ++k) {
            const double re = in[2 * k], im = in[2 * k + 1];
            const double md = re * re + im * im;
            if (std::isnan(md) || (re == 0 && im == 0) || (l2Normal && !(odd & (1 << k)))) continue;
            if (!(kUpper ? md > level * level : md < level * level)) continue;
            const double f = level / std::sqrt(md);
            out[2 * k] = float(re * f);
            out[2 * k + 1] = float(im * f);
        }
        a = _mm_load_ps(out);
        b = _mm_load_ps(out + 4);
    }

    __m128 mL2, mH, mThree, mLevel;
    float mLevelF;
};

// One element (replicated), a pair (e0, e1, e0, e1) or a group of four.
template <bool kInPlace, class Rule>
static inline void Limit32fcRun(const Rule& rule, const uint8_t* s, uint8_t* d, int32_t length) {
    int64_t n = length;
    if (n < 1) return;
    auto one = [&] {
        uint64_t bits;
        std::memcpy(&bits, s, 8);
        __m128 a = _mm_castsi128_ps(_mm_set1_epi64x(int64_t(bits))), b = a;
        if (rule.Step(a, b) || !kInPlace) _mm_storel_pi((__m64*)d, a);
        s += 8;
        d += 8;
        --n;
    };
    if (reinterpret_cast<uintptr_t>(s) & 8) one();
    const bool sa = (reinterpret_cast<uintptr_t>(s) & 15) == 0, da = (reinterpret_cast<uintptr_t>(d) & 15) == 0;
    for (; n >= 4; n -= 4, s += 32, d += 32) {
        __m128 a = sa ? _mm_load_ps((const float*)s) : _mm_loadu_ps((const float*)s);
        __m128 b = sa ? _mm_load_ps((const float*)(s + 16)) : _mm_loadu_ps((const float*)(s + 16));
        if (!rule.Step(a, b) && kInPlace) continue;
        if (da) {
            _mm_store_ps((float*)d, a);
            _mm_store_ps((float*)(d + 16), b);
        } else {
            _mm_storeu_ps((float*)d, a);
            _mm_storeu_ps((float*)(d + 16), b);
        }
    }
    if (n >= 2) {
        __m128 a = _mm_loadu_ps((const float*)s), b = a;
        if (rule.Step(a, b) || !kInPlace) _mm_storeu_ps((float*)d, a);
        s += 16;
        d += 16;
        n -= 2;
    }
    if (n >= 1) one();
}

using StepAbove32fc = Limit32fc<true>;
using StepBelow32fc = Limit32fc<false>;

template <bool kInPlace>
static inline void Limit32fcMode(const float* level, const void* src, void* dst, int32_t length, int32_t mode) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    if (mode == 1)
        Limit32fcRun<kInPlace>(StepAbove32fc(level), s, d, length);
    else
        Limit32fcRun<kInPlace>(StepBelow32fc(level), s, d, length);
    LeaveVectorState();
}

}  // namespace threshold
}  // namespace PRIM_NS

extern "C" {

void PRIM_FN(primVecThresholdMagnitudeKernel32fc)(const float* level, Prim32fc* data, int32_t length, int32_t mode) {
    PRIM_NS::threshold::Limit32fcMode<true>(level, data, data, length, mode);
}

void PRIM_FN(primVecThresholdMagnitudeCopyKernel32fc)(const float* level, const Prim32fc* src, Prim32fc* dst,
                                                      int32_t length, int32_t mode) {
    PRIM_NS::threshold::Limit32fcMode<false>(level, src, dst, length, mode);
}

}  // extern "C"
