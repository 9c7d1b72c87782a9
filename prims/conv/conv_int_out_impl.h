// Output stages of the integer path, every build: a row of sums becomes a row
// of 8u, 16s or 16u samples. Each stage reduces four sums per vector to
// 32-bit values that its saturating packs then clamp; a single sum goes
// through the same vector code in one lane, so a value never depends on its
// place in the row. Conversions follow the thread's MXCSR where the stage
// says so; a value beyond the 32-bit range saturates by sign and NaN gives 0,
// and no rounding bias or offset wraps a value to the other sign.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

namespace PRIM_NS {
namespace {

// Destination kinds: 8u, 16s, 16u; alpha-keeping forms keep element 3 of
// every four, the 8u one also leaves a last partial pixel alone.
enum CoDst { kCo8u, kCo16s, kCo16u };

inline __m128i coLoad4(const int32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i coLoad4(const float* p) { return _mm_castps_si128(_mm_load_ps(p)); }
inline __m128i coLoad1(const int32_t* p) { return _mm_cvtsi32_si128(*p); }
inline __m128i coLoad1(const float* p) { return _mm_castps_si128(_mm_load_ss(p)); }

// Four 32-bit lanes (already inside the 16-bit range for 16u) to 16-bit words.
template <int D>
inline __m128i coPack16(__m128i a, __m128i b) {
    if constexpr (D == kCo16u) {
        const __m128i bias = _mm_set1_epi32(32768);
        return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias)), _mm_set1_epi16(-32768));
    } else {
        return _mm_packs_epi32(a, b);
    }
}

// Stores n (16, 8, 4 or 1) elements of r[] at d; Alpha merges with the
// destination, keeping every fourth element.
template <int D, bool Alpha, class T>
inline void coStore(T* d, const __m128i* r, int n) {
    if constexpr (D == kCo8u) {
        const __m128i w0 = _mm_packs_epi32(r[0], n > 4 ? r[1] : r[0]);
        const __m128i w1 = n > 8 ? _mm_packs_epi32(r[2], r[3]) : w0;
        __m128i v = _mm_packus_epi16(w0, w1);
        if (n == 1) {
            d[0] = uint8_t(_mm_cvtsi128_si32(v));
            return;
        }
        if constexpr (Alpha) {
            const __m128i keep = _mm_set1_epi32(int32_t(0xFF000000u));
            __m128i old;
            if (n == 16)
                old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
            else if (n == 8)
                old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
            else {
                int32_t o;
                std::memcpy(&o, d, 4);
                old = _mm_cvtsi32_si128(o);
            }
            v = _mm_or_si128(_mm_andnot_si128(keep, v), _mm_and_si128(keep, old));
        }
        if (n == 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        else if (n == 8)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
        else {
            const int32_t o = _mm_cvtsi128_si32(v);
            std::memcpy(d, &o, 4);
        }
    } else {
        const int halves = n == 16 ? 2 : 1;
        for (int h = 0; h < halves; ++h) {
            __m128i v = coPack16<D>(r[2 * h], n > 4 ? r[2 * h + 1] : r[2 * h]);
            T* p = d + 8 * h;
            if (n == 1) {
                p[0] = T(_mm_cvtsi128_si32(v));
                return;
            }
            if constexpr (Alpha) {
                const __m128i keep = _mm_set1_epi64x(int64_t(0xFFFF000000000000ull));
                const __m128i old = n == 4 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))
                                           : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                v = _mm_or_si128(_mm_andnot_si128(keep, v), _mm_and_si128(keep, old));
            }
            if (n == 4)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
            else
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        }
    }
}

// The row walk: steps of 16, then 8, 4 and single elements; the 8u
// alpha-keeping form has no single step.
template <int D, bool Alpha, class S, class T, class Reduce>
inline void coWalk(const S* sums, int32_t count, T* dst, Reduce reduce) {
    ptrdiff_t i = 0;
    const ptrdiff_t n = count;
    __m128i r[4];
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 4; ++k) r[k] = reduce(coLoad4(sums + i + 4 * k));
        coStore<D, Alpha>(dst + i, r, 16);
    }
    if (n & 8) {
        for (int k = 0; k < 2; ++k) r[k] = reduce(coLoad4(sums + i + 4 * k));
        coStore<D, Alpha>(dst + i, r, 8);
        i += 8;
    }
    if (n & 4) {
        r[0] = reduce(coLoad4(sums + i));
        coStore<D, Alpha>(dst + i, r, 4);
        i += 4;
    }
    if (D == kCo8u && Alpha) return;
    for (; i < n; ++i) {
        r[0] = reduce(coLoad1(sums + i));
        coStore<D, false>(dst + i, r, 1);
    }
}

// Float lanes to 32-bit integers in the current mode (Trunc: toward zero),
// saturating by sign; NaN gives 0.
template <bool Trunc>
inline __m128i coCvt(__m128 f) {
    f = _mm_and_ps(f, _mm_cmpord_ps(f, f));
    const __m128i big = _mm_castps_si128(_mm_cmpge_ps(f, _mm_set1_ps(2147483648.f)));
    const __m128i v = Trunc ? _mm_cvttps_epi32(f) : _mm_cvtps_epi32(f);
    return _mm_xor_si128(v, big);  // 0x80000000 -> 0x7FFFFFFF where f >= 2^31
}

// Lanes clamped to [-lim, lim] in float, NaN to 0: a narrower conversion that
// saturates the same way once the packs clamp.
inline __m128 coClampF(__m128 f, float lim) {
    f = _mm_and_ps(f, _mm_cmpord_ps(f, f));
    return _mm_min_ps(_mm_max_ps(f, _mm_set1_ps(-lim)), _mm_set1_ps(lim));
}
inline __m128d coClampD(__m128d f, double lim) {
    f = _mm_and_pd(f, _mm_cmpord_pd(f, f));
    return _mm_min_pd(_mm_max_pd(f, _mm_set1_pd(-lim)), _mm_set1_pd(lim));
}

// a + b in 32 bits, saturating instead of wrapping.
inline __m128i coAddSat(__m128i a, __m128i b) {
    const __m128i s = _mm_add_epi32(a, b);
    const __m128i over = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, s), _mm_xor_si128(b, s)), 31);
    const __m128i sat = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(0x7FFFFFFF));
    return _mm_or_si128(_mm_and_si128(over, sat), _mm_andnot_si128(over, s));
}

// x / 2^s (1 <= s <= 31): Kind 0 toward minus infinity, 1 to nearest with
// ties to even, 2 halves upward; formed from the floor quotient and the
// remainder, so no bias addition can wrap.
struct CoShift {
    __m128i count, mask, half, one;
    explicit CoShift(int32_t s)
        : count(_mm_cvtsi32_si128(s)),
          mask(_mm_set1_epi32(int32_t((uint32_t(1) << s) - 1u))),
          half(_mm_set1_epi32(int32_t(uint32_t(1) << (s - 1)))),
          one(_mm_set1_epi32(1)) {}
    template <int Kind>
    __m128i apply(__m128i x) const {
        const __m128i q = _mm_sra_epi32(x, count);
        if constexpr (Kind == 0) return q;
        const __m128i rem = _mm_and_si128(x, mask);
        __m128i up = _mm_cmpgt_epi32(rem, half);
        const __m128i tie = _mm_cmpeq_epi32(rem, half);
        if constexpr (Kind == 2)
            up = _mm_or_si128(up, tie);
        else
            up = _mm_or_si128(up, _mm_and_si128(tie, _mm_cmpeq_epi32(_mm_and_si128(q, one), one)));
        return _mm_sub_epi32(q, up);
    }
};

// The shift-or-scale reduction of the plain stages.
template <int D, bool Alpha, bool Offset, class T>
void coPlain(const int32_t* sums, int32_t count, T* dst, const float* scale, int32_t shift, int32_t offset) {
    if (count <= 0) return;
    const __m128i off = _mm_set1_epi32(offset);
    if (shift != 0) {
        const CoShift sh(shift);
        coWalk<D, Alpha>(sums, count, dst, [&](__m128i x) {
            const __m128i v = sh.apply<1>(x);
            return Offset ? coAddSat(v, off) : v;
        });
    } else {
        const __m128 f = _mm_set1_ps(*scale);
        coWalk<D, Alpha>(sums, count, dst, [&](__m128i x) {
            const __m128i v = coCvt<false>(_mm_mul_ps(_mm_cvtepi32_ps(x), f));
            return Offset ? coAddSat(v, off) : v;
        });
    }
}

// 8u rounding stage: shift path by mode, or a single-precision division.
template <bool Alpha>
void coRound8u(const int32_t* sums, int32_t count, uint8_t* dst, const float* factor, int32_t shift, int32_t mode) {
    if (count <= 0) return;
    if (shift != 0) {
        const CoShift sh(shift);
        if (mode == 0)
            coWalk<kCo8u, Alpha>(sums, count, dst, [&](__m128i x) { return sh.apply<0>(x); });
        else if (mode == 2)
            coWalk<kCo8u, Alpha>(sums, count, dst, [&](__m128i x) { return sh.apply<2>(x); });
        else
            coWalk<kCo8u, Alpha>(sums, count, dst, [&](__m128i x) { return sh.apply<1>(x); });
        return;
    }
    const __m128 f = _mm_set1_ps(*factor);
    if (mode == 2) {
        const __m128 h = _mm_set1_ps(0.5f);
        coWalk<kCo8u, Alpha>(sums, count, dst, [&](__m128i x) {
            return _mm_cvttps_epi32(coClampF(_mm_add_ps(_mm_div_ps(_mm_cvtepi32_ps(x), f), h), 1024.f));
        });
    } else {
        coWalk<kCo8u, Alpha>(sums, count, dst, [&](__m128i x) {
            return _mm_cvtps_epi32(coClampF(_mm_div_ps(_mm_cvtepi32_ps(x), f), 1024.f));
        });
    }
}

// Mode 2 of the 16-bit stages: |q| + 0.5 truncated, the sign put back.
inline __m128 coAway(__m128 q) {
    const __m128 sign = _mm_set1_ps(-0.f);
    const __m128 m = _mm_add_ps(_mm_andnot_ps(sign, q), _mm_set1_ps(0.5f));
    return _mm_or_ps(_mm_and_ps(sign, q), _mm_cvtepi32_ps(_mm_cvttps_epi32(m)));
}
inline __m128d coAway(__m128d q) {
    const __m128d sign = _mm_set1_pd(-0.);
    const __m128d m = _mm_add_pd(_mm_andnot_pd(sign, q), _mm_set1_pd(0.5));
    const __m128i t = _mm_cvttpd_epi32(m);
    return _mm_or_pd(_mm_and_pd(sign, q), _mm_cvtepi32_pd(t));
}

template <bool Alpha>
void coRound16u(const float* sums, int32_t count, uint16_t* dst, const float* factor, int32_t multiply, int32_t mode) {
    if (count <= 0) return;
    const __m128 f = _mm_set1_ps(*factor);
    auto scaled = [&](__m128i x) {
        const __m128 v = _mm_castsi128_ps(x);
        return coClampF(multiply ? _mm_mul_ps(v, f) : _mm_div_ps(v, f), 131072.f);
    };
    if (mode == 2)
        coWalk<kCo16u, Alpha>(sums, count, dst, [&](__m128i x) { return _mm_cvttps_epi32(coAway(scaled(x))); });
    else
        coWalk<kCo16u, Alpha>(sums, count, dst, [&](__m128i x) { return _mm_cvtps_epi32(scaled(x)); });
}

template <bool Alpha>
void coRound16s(const int32_t* sums, int32_t count, int16_t* dst, const float* factor, int32_t multiply, int32_t mode) {
    if (count <= 0) return;
    const __m128d f = _mm_set1_pd(double(*factor));
    const bool away = mode == 2;
    auto half = [&](__m128i x2) {
        const __m128d v = _mm_cvtepi32_pd(x2);
        __m128d q = coClampD(multiply ? _mm_mul_pd(v, f) : _mm_div_pd(v, f), 65536.);
        if (away) return _mm_cvttpd_epi32(coAway(q));
        return _mm_cvtpd_epi32(q);
    };
    coWalk<kCo16s, Alpha>(sums, count, dst,
                          [&](__m128i x) { return _mm_unpacklo_epi64(half(x), half(_mm_srli_si128(x, 8))); });
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primFilterOut32sTo8u)(const int32_t* sums, int32_t count, uint8_t* dst, const float* scale,
                                              int32_t shift, int32_t offset) {
    PRIM_NS::coPlain<PRIM_NS::kCo8u, false, true>(sums, count, dst, scale, shift, offset);
}
extern "C" void PRIM_FN(primFilterOutNoOffset32sTo8u)(const int32_t* sums, int32_t count, uint8_t* dst,
                                                      const float* scale, int32_t shift) {
    PRIM_NS::coPlain<PRIM_NS::kCo8u, false, false>(sums, count, dst, scale, shift, 0);
}
extern "C" void PRIM_FN(primFilterOut32sTo8uAC4)(const int32_t* sums, int32_t count, uint8_t* dst, const float* scale,
                                                 int32_t shift) {
    PRIM_NS::coPlain<PRIM_NS::kCo8u, true, false>(sums, count, dst, scale, shift, 0);
}
extern "C" void PRIM_FN(primFilterOut32sTo16s)(const int32_t* sums, int32_t count, int16_t* dst, const float* scale,
                                               int32_t shift) {
    PRIM_NS::coPlain<PRIM_NS::kCo16s, false, false>(sums, count, dst, scale, shift, 0);
}
extern "C" void PRIM_FN(primFilterOutRound32sTo8u)(const int32_t* sums, int32_t count, uint8_t* dst,
                                                   const float* factor, int32_t shift, int32_t mode) {
    PRIM_NS::coRound8u<false>(sums, count, dst, factor, shift, mode);
}
extern "C" void PRIM_FN(primFilterOutRound32sTo8uAC4)(const int32_t* sums, int32_t count, uint8_t* dst,
                                                      const float* factor, int32_t shift, int32_t mode) {
    PRIM_NS::coRound8u<true>(sums, count, dst, factor, shift, mode);
}
extern "C" void PRIM_FN(primFilterOutRound32fTo16u)(const float* sums, int32_t count, uint16_t* dst,
                                                    const float* factor, int32_t multiply, int32_t mode) {
    PRIM_NS::coRound16u<false>(sums, count, dst, factor, multiply, mode);
}
extern "C" void PRIM_FN(primFilterOutRound32fTo16uAC4)(const float* sums, int32_t count, uint16_t* dst,
                                                       const float* factor, int32_t multiply, int32_t mode) {
    PRIM_NS::coRound16u<true>(sums, count, dst, factor, multiply, mode);
}
extern "C" void PRIM_FN(primFilterOutRound32sTo16s)(const int32_t* sums, int32_t count, int16_t* dst,
                                                    const float* factor, int32_t multiply, int32_t mode) {
    PRIM_NS::coRound16s<false>(sums, count, dst, factor, multiply, mode);
}
extern "C" void PRIM_FN(primFilterOutRound32sTo16sAC4)(const int32_t* sums, int32_t count, int16_t* dst,
                                                       const float* factor, int32_t multiply, int32_t mode) {
    PRIM_NS::coRound16s<true>(sums, count, dst, factor, multiply, mode);
}
extern "C" void PRIM_FN(primFilterOutEntry32sTo8u)(const int32_t* sums, int32_t count, uint8_t* dst, const float* scale,
                                                   const float*, int32_t shift, int32_t, int32_t offset, int32_t) {
    PRIM_FN(primFilterOut32sTo8u)(sums, count, dst, scale, shift, offset);
}
