// Sums of float vectors into a double, the mean built on them, and the
// library-only sums (64f, exact 16s and 16sc) and scale converters of the SSE
// builds. Every addition below is written out lane by lane in the order it is
// meant to happen; nothing here may be reassociated.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/vector/unaligned_impl.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

#if PRIM_TARGET <= PRIM_TARGET_SSE4

// One block of the fast sum. Four 4-float accumulators take 16 elements a
// step (element 16b + 4k + j into lane j of Ak); then S = (A0 + A2) + (A1 + A3)
// (S = 0 without a full step); groups of 4 into S; 2 remaining into lanes 0
// and 1 (+0 into lanes 2 and 3); 1 remaining into lane 0 alone. The results
// are S0 + S2 (even positions) and S1 + S3 (odd positions).
template <bool kAligned>
inline void SmBlock(const float** pp, int64_t m, float* out) {
    const float* p = *pp;
    __m128 s = _mm_setzero_ps();
    if (m >= 16) {
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (; m >= 16; m -= 16, p += 16) {
            a0 = _mm_add_ps(a0, kAligned ? _mm_load_ps(p) : _mm_loadu_ps(p));
            a1 = _mm_add_ps(a1, kAligned ? _mm_load_ps(p + 4) : _mm_loadu_ps(p + 4));
            a2 = _mm_add_ps(a2, kAligned ? _mm_load_ps(p + 8) : _mm_loadu_ps(p + 8));
            a3 = _mm_add_ps(a3, kAligned ? _mm_load_ps(p + 12) : _mm_loadu_ps(p + 12));
        }
        s = _mm_add_ps(_mm_add_ps(a0, a2), _mm_add_ps(a1, a3));
    }
    for (; m >= 4; m -= 4, p += 4) s = _mm_add_ps(s, _mm_loadu_ps(p));
    if (m >= 2) {
        s = _mm_add_ps(s, Ld2Ps(p));
        p += 2;
        m -= 2;
    }
    if (m >= 1) {
        s = _mm_add_ss(s, Ld1Ps(p));
        p += 1;
    }
    const __m128 hi = _mm_movehl_ps(s, s);  // S2, S3
    const __m128 r = _mm_add_ps(s, hi);     // S0 + S2, S1 + S3
    _mm_storel_pi(reinterpret_cast<__m64*>(out), r);
    *pp = p;
}

// Elements before the first 16-byte boundary one by one into d0; blocks of
// 32768 elements, their two partials into d0 and d1; a last block (possibly
// empty); d0 + d1.
inline void SmFastSse(const float* p, int32_t len, double* sum) {
    double d0 = 0.0, d1 = 0.0;
    const bool unaligned = (reinterpret_cast<uintptr_t>(p) & 3) != 0;
    int64_t n = len;
    while (reinterpret_cast<uintptr_t>(p) & 12) {
        d0 += static_cast<double>(Ld(p++));
        if (--n == 0) {
            *sum = d0 + d1;
            return;
        }
    }
    float part[2];
    for (;;) {
        const int64_t m = n >= 0x8000 ? 0x8000 : n;
        if (unaligned)
            SmBlock<false>(&p, m, part);
        else
            SmBlock<true>(&p, m, part);
        d0 += static_cast<double>(part[0]);
        d1 += static_cast<double>(part[1]);
        n -= m;
        if (m < 0x8000) break;
    }
    *sum = d0 + d1;
}

inline __m128d SmWiden2(const float* p) { return _mm_cvtps_pd(Ld2Ps(p)); }

// Four 2-double accumulators; one element first when the source is 4 bytes
// past an 8-byte boundary; 8 elements a step (pairs into A0..A3); A0 += A2 and
// A1 += A3 after a step; then 4 (A0, A1), 2 (A0) and 1 (lane 0 of A0) as
// they remain; A0 += A1; lane 0 + lane 1.
inline void SmAccurateSse(const float* p, int32_t len, double* sum) {
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    int64_t n = len;
    if (reinterpret_cast<uintptr_t>(p) & 4) {
        a0 = _mm_add_sd(a0, _mm_set_sd(static_cast<double>(Ld(p++))));
        if (--n == 0) {
            *sum = _mm_cvtsd_f64(a0);
            return;
        }
    }
    if (n >= 8) {
        for (; n >= 8; n -= 8, p += 8) {
            a0 = _mm_add_pd(a0, SmWiden2(p));
            a1 = _mm_add_pd(a1, SmWiden2(p + 2));
            a2 = _mm_add_pd(a2, SmWiden2(p + 4));
            a3 = _mm_add_pd(a3, SmWiden2(p + 6));
        }
        a0 = _mm_add_pd(a0, a2);
        a1 = _mm_add_pd(a1, a3);
    }
    if (n >= 4) {
        a0 = _mm_add_pd(a0, SmWiden2(p));
        a1 = _mm_add_pd(a1, SmWiden2(p + 2));
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        a0 = _mm_add_pd(a0, SmWiden2(p));
        p += 2;
        n -= 2;
    }
    if (n >= 1) a0 = _mm_add_sd(a0, _mm_set_sd(static_cast<double>(Ld(p))));
    a0 = _mm_add_pd(a0, a1);
    *sum = _mm_cvtsd_f64(a0) + _mm_cvtsd_f64(_mm_unpackhi_pd(a0, a0));
}

// 64f: the first element alone into lane 0 when the source is 8 bytes past a
// 16-byte boundary; 8 a step into four pair accumulators (the first starting
// as S), S = (A0 + A1) + (A2 + A3); then 4, 2 and 1 into S; S0 + S1.
inline void SmSum64f(const double* p, int32_t len, double* sum) {
    __m128d s = _mm_setzero_pd();
    int64_t n = len;
    if (reinterpret_cast<uintptr_t>(p) & 8) {
        s = Ld1Pd(p++);
        --n;
    }
    if (n >= 8) {
        __m128d a0 = s, a1 = _mm_setzero_pd(), a2 = a1, a3 = a1;
        for (; n >= 8; n -= 8, p += 8) {
            a0 = _mm_add_pd(a0, _mm_loadu_pd(p));
            a1 = _mm_add_pd(a1, _mm_loadu_pd(p + 2));
            a2 = _mm_add_pd(a2, _mm_loadu_pd(p + 4));
            a3 = _mm_add_pd(a3, _mm_loadu_pd(p + 6));
        }
        s = _mm_add_pd(_mm_add_pd(a0, a1), _mm_add_pd(a2, a3));
    }
    if (n >= 4) {
        s = _mm_add_pd(s, _mm_loadu_pd(p));
        s = _mm_add_pd(s, _mm_loadu_pd(p + 2));
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        s = _mm_add_pd(s, _mm_loadu_pd(p));
        p += 2;
        n -= 2;
    }
    if (n >= 1) s = _mm_add_sd(s, Ld1Pd(p));
    *sum = _mm_cvtsd_f64(s) + _mm_cvtsd_f64(_mm_unpackhi_pd(s, s));
}

// Exact 16-bit sums: runs of 65536 elements gathered in 32-bit lanes by
// multiply-adds (no lane can overflow), each run added in double, where every
// partial sum of such data is exact.
inline int64_t SmRun16(const int16_t* p, int64_t n, __m128i weights) {
    __m128i acc0 = _mm_setzero_si128(), acc1 = acc0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), weights));
        acc1 =
            _mm_add_epi32(acc1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8)), weights));
    }
    const __m128i acc = _mm_add_epi32(acc0, acc1);
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    int64_t total = int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; ++i) total += Ld(p + i);
    return total;
}

inline double SmSum16s(const int16_t* p, int64_t n) {
    const __m128i ones = _mm_set1_epi16(1);
    double total = 0.0;
    for (; n > 0; n -= 0x10000, p += 0x10000) total += static_cast<double>(SmRun16(p, n < 0x10000 ? n : 0x10000, ones));
    return total;
}

// Real and imaginary parts through weights that keep one of them.
inline void SmSum16sc(const int16_t* p, int64_t pairs, double* sums) {
    const __m128i re = _mm_setr_epi16(1, 0, 1, 0, 1, 0, 1, 0), im = _mm_setr_epi16(0, 1, 0, 1, 0, 1, 0, 1);
    double tr = 0.0, ti = 0.0;
    for (; pairs > 0; pairs -= 0x10000, p += 0x20000) {
        const int64_t m = pairs < 0x10000 ? pairs : 0x10000;
        int64_t r = 0, i = 0, k = 0;
        // 8 pairs a step; the odd rest one pair at a time.
        const int64_t full = m & ~int64_t{7};
        if (full > 0) {
            r = SmRun16(p, 2 * full, re);
            i = SmRun16(p, 2 * full, im);
            k = full;
        }
        for (; k < m; ++k) {
            r += Ld(p + 2 * k);
            i += Ld(p + 2 * k + 1);
        }
        tr += static_cast<double>(r);
        ti += static_cast<double>(i);
    }
    sums[0] = tr;
    sums[1] = ti;
}

// value * 2^-scale (the factor built in the exponent field, so 0 from scale
// 1023 and infinite from -1024), limited to the int32 range, NaN to the
// lowest, converted under the caller's rounding control.
inline int32_t SmScaleToInt32(double v, int32_t scale) {
    const int64_t e = 1023 - static_cast<int64_t>(scale);
    const uint64_t bits = static_cast<uint64_t>(e < 0 ? 0 : e > 2047 ? 2047 : e) << 52;
    double f;
    __builtin_memcpy(&f, &bits, 8);
    double w = v * f;
    if (w != w) return INT32_MIN;
    if (w > 2147483647.0) w = 2147483647.0;
    if (w < -2147483648.0) w = -2147483648.0;
    return _mm_cvtsd_si32(_mm_set_sd(w));
}

#else  // AVX builds

// The AVX, AVX2 and AVX-512 builds share one order of their own:
//
// Accurate: for a 4-byte aligned source, the elements before its 32-byte
// boundary are added one by one into a double h (h starts at +0; a source off
// a 4-byte boundary has no head). Then 16 elements a step into four 4-double
// accumulators (element 16b + 4k + j into lane j of Ak); S = (A0 + A1) +
// (A2 + A3); groups of 4 into S; t = h + ((S0 + S1) + (S2 + S3)); the last
// 0 to 3 elements into t one by one.
//
// Fast: a source off a 4-byte boundary is summed by the accurate order.
// Otherwise the head (at most 7 elements, up to the 32-byte boundary) is added
// one by one in float into h, and D = (h, 0, 0, 0) in double. Blocks of 8192
// elements: four 8-float accumulators take 32 elements a step (element
// 32b + 8k + j into lane j of Fk), B = (F0 + F1) + (F2 + F3), then D += the
// low four lanes of B, D += the high four (in double). The rest, below 8192,
// goes through the same steps into B, then 16 (two 8-float additions), 8, 4
// (into lanes 0-3), 2 (lanes 0 and 1, +0 into 2 and 3) and 1 (lane 0 alone)
// as the bits of the count say, and B into D the same way. The sum is
// (D0 + D1) + (D2 + D3).

inline __m256d SmWiden4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

inline double SmFold4(__m256d v) {
    const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
    const double s0 = _mm_cvtsd_f64(lo), s1 = _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
    const double s2 = _mm_cvtsd_f64(hi), s3 = _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
    return (s0 + s1) + (s2 + s3);
}

inline void SmAccurateAvx(const float* p, int32_t len, double* sum) {
    int64_t n = len;
    double h = 0.0;
    if ((reinterpret_cast<uintptr_t>(p) & 3) == 0) {
        while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 31)) {
            h += static_cast<double>(Ld(p++));
            --n;
        }
    }
    __m256d s = _mm256_setzero_pd();
    if (n >= 16) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (; n >= 16; n -= 16, p += 16) {
            a0 = _mm256_add_pd(a0, SmWiden4(p));
            a1 = _mm256_add_pd(a1, SmWiden4(p + 4));
            a2 = _mm256_add_pd(a2, SmWiden4(p + 8));
            a3 = _mm256_add_pd(a3, SmWiden4(p + 12));
        }
        s = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
    }
    for (; n >= 4; n -= 4, p += 4) s = _mm256_add_pd(s, SmWiden4(p));
    double t = h + SmFold4(s);
    for (; n > 0; --n) t += static_cast<double>(Ld(p++));
    *sum = t;
}

// 32 elements a step into four accumulators, pairwise into one.
inline __m256 SmFloatSteps(const float*& p, int64_t steps) {
    __m256 f0 = _mm256_setzero_ps(), f1 = f0, f2 = f0, f3 = f0;
    for (int64_t k = 0; k < steps; ++k, p += 32) {
        f0 = _mm256_add_ps(f0, _mm256_loadu_ps(p));
        f1 = _mm256_add_ps(f1, _mm256_loadu_ps(p + 8));
        f2 = _mm256_add_ps(f2, _mm256_loadu_ps(p + 16));
        f3 = _mm256_add_ps(f3, _mm256_loadu_ps(p + 24));
    }
    return _mm256_add_ps(_mm256_add_ps(f0, f1), _mm256_add_ps(f2, f3));
}

inline __m256d SmAddFloats(__m256d d, __m256 b) {
    d = _mm256_add_pd(d, _mm256_cvtps_pd(_mm256_castps256_ps128(b)));
    return _mm256_add_pd(d, _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1)));
}

inline void SmFastAvx(const float* p, int32_t len, double* sum) {
    if (reinterpret_cast<uintptr_t>(p) & 3) {
        SmAccurateAvx(p, len, sum);
        return;
    }
    int64_t n = len;
    float h = 0.0f;
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 31)) {
        h += Ld(p++);
        --n;
    }
    __m256d d = _mm256_setr_pd(static_cast<double>(h), 0.0, 0.0, 0.0);
    for (; n >= 0x2000; n -= 0x2000) d = SmAddFloats(d, SmFloatSteps(p, 0x2000 / 32));
    __m256 b = SmFloatSteps(p, n / 32);
    n &= 31;
    if (n & 16) {
        b = _mm256_add_ps(b, _mm256_loadu_ps(p));
        b = _mm256_add_ps(b, _mm256_loadu_ps(p + 8));
        p += 16;
    }
    if (n & 8) {
        b = _mm256_add_ps(b, _mm256_loadu_ps(p));
        p += 8;
    }
    __m128 lo = _mm256_castps256_ps128(b);
    if (n & 4) {
        lo = _mm_add_ps(lo, _mm_loadu_ps(p));
        p += 4;
    }
    if (n & 2) {
        lo = _mm_add_ps(lo, Ld2Ps(p));
        p += 2;
    }
    if (n & 1) lo = _mm_add_ss(lo, Ld1Ps(p));
    b = _mm256_insertf128_ps(b, lo, 0);
    d = SmAddFloats(d, b);
    *sum = SmFold4(d);
}

#endif

}  // namespace
}  // namespace PRIM_NS

#if PRIM_TARGET <= PRIM_TARGET_SSE4

extern "C" void PRIM_FN(primVecSumBlock32fAligned)(const float** src, int64_t count, float* sums) {
    PRIM_NS::SmBlock<true>(src, count, sums);
}
extern "C" void PRIM_FN(primVecSumBlock32fUnaligned)(const float** src, int64_t count, float* sums) {
    PRIM_NS::SmBlock<false>(src, count, sums);
}
extern "C" void PRIM_FN(primVecSumFast32f)(const float* src, int32_t len, double* sum) {
    PRIM_NS::SmFastSse(src, len, sum);
}
extern "C" void PRIM_FN(primVecSumAccurate32f)(const float* src, int32_t len, double* sum) {
    PRIM_NS::SmAccurateSse(src, len, sum);
}
extern "C" void PRIM_FN(primVecSumKernel64f)(const double* src, int32_t len, double* sum) {
    PRIM_NS::SmSum64f(src, len, sum);
}

#else

extern "C" void PRIM_FN(primVecSumFast32f)(const float* src, int32_t len, double* sum) {
    PRIM_NS::SmFastAvx(src, len, sum);
}
extern "C" void PRIM_FN(primVecSumAccurate32f)(const float* src, int32_t len, double* sum) {
    PRIM_NS::SmAccurateAvx(src, len, sum);
}

#endif

#if PRIM_TARGET == PRIM_TARGET_SSE4
extern "C" void primVecSumKernel16s_sse4(const int16_t* src, int32_t len, double* sum) {
    *sum = PRIM_NS::SmSum16s(src, len);
}
extern "C" void primVecSumKernel16sc_sse4(const int16_t* src, int32_t len, double* sums) {
    PRIM_NS::SmSum16sc(src, len, sums);
}
extern "C" int32_t primVecScaleToInt32_sse4(const double* value, int32_t scale) {
    return PRIM_NS::SmScaleToInt32(*value, scale);
}
extern "C" void primVecScaleToInt32Pair_sse4(const double* values, int32_t* dst, int32_t scale) {
    dst[0] = PRIM_NS::SmScaleToInt32(values[0], scale);
    dst[1] = PRIM_NS::SmScaleToInt32(values[1], scale);
}
#endif

#if PRIM_TARGET == PRIM_TARGET_SSSE3
extern "C" void primVecSumKernel16s_ssse3(const int16_t* src, double* sum, int32_t len) {
    *sum = PRIM_NS::SmSum16s(src, len);
}
extern "C" void primVecSumKernel16sc_ssse3(const int16_t* src, double* sums, int64_t len) {
    PRIM_NS::SmSum16sc(src, len, sums);
}
extern "C" int32_t primScaleRound64fTo32s_ssse3(const double* value, int32_t scale) {
    return PRIM_NS::SmScaleToInt32(*value, scale);
}
extern "C" void primScaleRound64fcTo32sc_ssse3(const double* values, int32_t* dst, int32_t scale) {
    dst[0] = PRIM_NS::SmScaleToInt32(values[0], scale);
    dst[1] = PRIM_NS::SmScaleToInt32(values[1], scale);
}
#endif

// Hint 1 is the fast sum, anything else the accurate one; the double is
// rounded to float under the caller's rounding control.
extern "C" double PRIM_FN(primVecSum32f)(const float* src, int32_t len, PrimAccuracyHint hint) {
    double s;
    if (hint == kPrimHintFast)
        PRIM_FN(primVecSumFast32f)(src, len, &s);
    else
        PRIM_FN(primVecSumAccurate32f)(src, len, &s);
    return static_cast<double>(static_cast<float>(s));
}

#if PRIM_TARGET == PRIM_TARGET_SSE4
extern "C" float primVecMeanKernel32f_sse4(const float* src, int32_t len, PrimAccuracyHint hint) {
    return static_cast<float>(primVecSum32f_sse4(src, len, hint) / static_cast<double>(len));
}
#endif

extern "C" PrimStatus PRIM_FN(primVecMean32f)(const float* src, int32_t len, float* mean, PrimAccuracyHint hint) {
    if (!src || !mean) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
#if PRIM_TARGET == PRIM_TARGET_SSE4
    *mean = primVecMeanKernel32f_sse4(src, len, hint);
#else
    *mean = static_cast<float>(PRIM_FN(primVecSum32f)(src, len, hint) / static_cast<double>(len));
#endif
    return kPrimOk;
}
