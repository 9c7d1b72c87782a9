// Two-sided thresholds of float and double vectors, in place and into a
// destination. For each element x, read once: x above levelGT becomes
// valueGT; otherwise x below levelLT, or NaN, becomes valueLT; anything else
// is kept bit for bit. So a NaN levelGT replaces nothing above, and a NaN
// levelLT turns every element not above levelGT into valueLT. The choice is
// made by masks, four floats or two doubles at a time, with the same 128-bit
// steps in every build; operands are read on entry, before anything is
// written, so they may lie inside the vector.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/vector/unaligned_impl.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

inline __m128 ThSelect(__m128 m, __m128 a, __m128 b) {
#if PRIM_TARGET >= PRIM_TARGET_SSE4
    return _mm_blendv_ps(b, a, m);
#else
    return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
#endif
}
inline __m128d ThSelect(__m128d m, __m128d a, __m128d b) {
#if PRIM_TARGET >= PRIM_TARGET_SSE4
    return _mm_blendv_pd(b, a, m);
#else
    return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
#endif
}
inline __m128 ThLt(__m128 a, __m128 b) { return _mm_cmplt_ps(a, b); }
inline __m128 ThLe(__m128 a, __m128 b) { return _mm_cmple_ps(a, b); }
inline __m128d ThLt(__m128d a, __m128d b) { return _mm_cmplt_pd(a, b); }
inline __m128d ThLe(__m128d a, __m128d b) { return _mm_cmple_pd(a, b); }

inline __m128 ThSet(float v) { return _mm_set1_ps(v); }
inline __m128d ThSet(double v) { return _mm_set1_pd(v); }
inline __m128 ThLoadU(const float* p) { return _mm_loadu_ps(p); }
inline __m128d ThLoadU(const double* p) { return _mm_loadu_pd(p); }
inline __m128 ThLoadA(const float* p) { return _mm_load_ps(p); }
inline __m128d ThLoadA(const double* p) { return _mm_load_pd(p); }
inline void ThStoreU(float* p, __m128 v) { _mm_storeu_ps(p, v); }
inline void ThStoreU(double* p, __m128d v) { _mm_storeu_pd(p, v); }
inline void ThStoreA(float* p, __m128 v) { _mm_store_ps(p, v); }
inline void ThStoreA(double* p, __m128d v) { _mm_store_pd(p, v); }

template <class T>
struct ThOps {
    using V = decltype(ThSet(T{}));
    T lt, vlt, gt, vgt;
    V lt4, vlt4, gt4, vgt4;
    ThOps(const T* levelLT, const T* valueLT, const T* levelGT, const T* valueGT)
        : lt(Ld(levelLT)),
          vlt(Ld(valueLT)),
          gt(Ld(levelGT)),
          vgt(Ld(valueGT)),
          lt4(ThSet(lt)),
          vlt4(ThSet(vlt)),
          gt4(ThSet(gt)),
          vgt4(ThSet(vgt)) {}
    T One(T x) const {
        if (gt < x) return vgt;
        return lt <= x ? x : vlt;
    }
    V Vec(V x) const { return ThSelect(ThLt(gt4, x), vgt4, ThSelect(ThLe(lt4, x), x, vlt4)); }
};

constexpr int64_t ThLanes(float) { return 4; }
constexpr int64_t ThLanes(double) { return 2; }

template <class T, bool kAS, bool kAD>
inline void ThBlocks(const T*& s, T*& d, int64_t& n, const ThOps<T>& o) {
    constexpr int64_t L = ThLanes(T{});
    for (; n >= 4 * L; n -= 4 * L, s += 4 * L, d += 4 * L) {
        auto a = kAS ? ThLoadA(s) : ThLoadU(s);
        auto b = kAS ? ThLoadA(s + L) : ThLoadU(s + L);
        auto c = kAS ? ThLoadA(s + 2 * L) : ThLoadU(s + 2 * L);
        auto e = kAS ? ThLoadA(s + 3 * L) : ThLoadU(s + 3 * L);
        a = o.Vec(a);
        b = o.Vec(b);
        c = o.Vec(c);
        e = o.Vec(e);
        if constexpr (kAD) {
            ThStoreA(d, a);
            ThStoreA(d + L, b);
            ThStoreA(d + 2 * L, c);
            ThStoreA(d + 3 * L, e);
        } else {
            ThStoreU(d, a);
            ThStoreU(d + L, b);
            ThStoreU(d + 2 * L, c);
            ThStoreU(d + 3 * L, e);
        }
    }
    for (; n >= L; n -= L, s += L, d += L) {
        const auto v = o.Vec(kAS ? ThLoadA(s) : ThLoadU(s));
        if constexpr (kAD)
            ThStoreA(d, v);
        else
            ThStoreU(d, v);
    }
}

// Single elements until the written vector lies on a 16-byte boundary (none
// reachable off an element boundary), one block loop chosen once by the
// alignment of both vectors, then the tail: 2 floats as one 8-byte access,
// then 1.
template <class T>
inline void ThKernel(const T* s, T* d, int32_t len, const ThOps<T>& o) {
    int64_t n = len;
    while (n > 0 && (reinterpret_cast<uintptr_t>(d) & (16 - sizeof(T)))) {
        St(d++, o.One(Ld(s++)));
        --n;
    }
    const bool ad = (reinterpret_cast<uintptr_t>(d) & 15) == 0, as = (reinterpret_cast<uintptr_t>(s) & 15) == 0;
    if (ad && as)
        ThBlocks<T, true, true>(s, d, n, o);
    else if (ad)
        ThBlocks<T, false, true>(s, d, n, o);
    else
        ThBlocks<T, false, false>(s, d, n, o);
    if constexpr (sizeof(T) == 4) {
        if (n >= 2) {
            St2Ps(d, o.Vec(Ld2Ps(s)));
            s += 2;
            d += 2;
            n -= 2;
        }
    }
    if (n > 0) St(d, o.One(Ld(s)));
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primVecThresholdTwoSidedKernel32f)(float* data, int32_t len, const float* levelLT,
                                                           const float* valueLT, const float* levelGT,
                                                           const float* valueGT) {
    const PRIM_NS::ThOps<float> o(levelLT, valueLT, levelGT, valueGT);
    PRIM_NS::ThKernel<float>(data, data, len, o);
}

extern "C" void PRIM_FN(primVecThresholdTwoSidedCopyKernel32f)(const float* src, float* dst, int32_t len,
                                                               const float* levelLT, const float* valueLT,
                                                               const float* levelGT, const float* valueGT) {
    const PRIM_NS::ThOps<float> o(levelLT, valueLT, levelGT, valueGT);
    PRIM_NS::ThKernel<float>(src, dst, len, o);
}

extern "C" void PRIM_FN(primVecThresholdTwoSidedKernel64f)(double* data, int32_t len, const double* levelLT,
                                                           const double* valueLT, const double* levelGT,
                                                           const double* valueGT) {
    const PRIM_NS::ThOps<double> o(levelLT, valueLT, levelGT, valueGT);
    PRIM_NS::ThKernel<double>(data, data, len, o);
}

extern "C" void PRIM_FN(primVecThresholdTwoSidedCopyKernel64f)(const double* src, double* dst, int32_t len,
                                                               const double* levelLT, const double* valueLT,
                                                               const double* levelGT, const double* valueGT) {
    const PRIM_NS::ThOps<double> o(levelLT, valueLT, levelGT, valueGT);
    PRIM_NS::ThKernel<double>(src, dst, len, o);
}

// levelLT > levelGT is refused; the comparison is ordered, so a NaN level
// passes.
extern "C" PrimStatus PRIM_FN(primVecThresholdTwoSidedInPlace32f)(float* srcDst, int32_t len, float levelLT,
                                                                  float valueLT, float levelGT, float valueGT) {
    if (!srcDst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (levelLT > levelGT) return kPrimErrThresholdOrder;
    PRIM_FN(primVecThresholdTwoSidedKernel32f)(srcDst, len, &levelLT, &valueLT, &levelGT, &valueGT);
    return kPrimOk;
}
