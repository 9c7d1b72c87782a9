// Wiener row kernels, 8u one, three and four channels: one 128-bit source
// for every build.
//
// The window sums are exact 32-bit integers (squares by a 16-bit
// multiply-add of the widened pixel with itself), held in the work areas'
// float storage until the row's last step converts them once; integer sums
// carry from row to row without drift.
#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/deconv/prim_deconv_internal.h"
#include "prims/deconv/wiener_rows_multi_impl.h"

namespace PRIM_NS {
namespace {

inline const uint8_t* w8Row(const uint8_t* base, int32_t step, int64_t r) { return base + int64_t(step) * r; }
inline __m128i* w8Area(float* p) { return reinterpret_cast<__m128i*>(p); }
inline int32_t* w8Int(float* p) { return reinterpret_cast<int32_t*>(p); }

// Four pixels widened to 32-bit lanes.
inline __m128i w8Widen(uint32_t four) {
    const __m128i z = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(four)), z), z);
}
inline __m128i w8Load4(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return w8Widen(v);
}
// Pixels p[0 .. n-1] of a group, the rest 0: a partial group is read byte by
// byte, so a row that ends there is never overrun (rows may run either way
// in memory).
inline __m128i w8LoadN(const uint8_t* p, int64_t n) {
    if (n >= 4) return w8Load4(p);
    uint32_t v = 0;
    for (int64_t l = 0; l < n; ++l) v |= uint32_t(p[l]) << (8 * l);
    return w8Widen(v);
}
inline __m128i w8Sq(__m128i x) { return _mm_madd_epi16(x, x); }  // x * x + 0 * 0, exact

// Sums of lanes 0 .. l-1 in lane l.
inline __m128i w8ExclusivePrefix(__m128i d) {
    __m128i p = _mm_slli_si128(d, 4);
    p = _mm_add_epi32(p, _mm_slli_si128(p, 4));
    return _mm_add_epi32(p, _mm_slli_si128(p, 8));
}

void w8FirstRow(const uint8_t* win, int32_t step, int64_t maskW, int64_t maskH, int64_t width, float* sumArea,
                float* sqArea) {
    int32_t* sum = w8Int(sumArea);
    int32_t* sq = w8Int(sqArea);
    auto direct = [&](int64_t j) {
        int32_t s = 0, q = 0;
        for (int64_t i = 0; i < maskH; ++i) {
            const uint8_t* x = w8Row(win, step, i) + j;
            for (int64_t d = 0; d < maskW; ++d) {
                s += x[d];
                q += int32_t(x[d]) * x[d];
            }
        }
        sum[j] = s;
        sq[j] = q;
    };
    if (width < 4) {
        for (int64_t j = 0; j < width; ++j) direct(j);
        return;
    }
    __m128i S = _mm_setzero_si128(), Q = _mm_setzero_si128();
    for (int64_t i = 0; i < maskH; ++i) {
        const uint8_t* x = w8Row(win, step, i);
        for (int64_t d = 0; d < maskW; ++d) {
            const __m128i v = w8Load4(x + d);
            S = _mm_add_epi32(S, v);
            Q = _mm_add_epi32(Q, w8Sq(v));
        }
    }
    _mm_store_si128(w8Area(sumArea), S);
    _mm_store_si128(w8Area(sqArea), Q);
    // Columns 4 .. w4 - 1: each column's change over the window rows, four
    // at a time, then added up from the left.
    const int64_t w4 = width & ~int64_t(3);
    for (int64_t j = 4; j < w4; j += 4) {
        __m128i D = _mm_setzero_si128(), Dq = _mm_setzero_si128();
        for (int64_t i = 0; i < maskH; ++i) {
            const uint8_t* x = w8Row(win, step, i) + j - 1;
            const __m128i l = w8Load4(x), r = w8Load4(x + maskW);
            D = _mm_add_epi32(D, _mm_sub_epi32(r, l));
            Dq = _mm_add_epi32(Dq, _mm_sub_epi32(w8Sq(r), w8Sq(l)));
        }
        const __m128i last = _mm_shuffle_epi32(S, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128i lastQ = _mm_shuffle_epi32(Q, _MM_SHUFFLE(3, 3, 3, 3));
        S = _mm_add_epi32(_mm_add_epi32(last, D), w8ExclusivePrefix(D));
        Q = _mm_add_epi32(_mm_add_epi32(lastQ, Dq), w8ExclusivePrefix(Dq));
        _mm_store_si128(w8Area(sumArea + j), S);
        _mm_store_si128(w8Area(sqArea + j), Q);
    }
    for (int64_t j = w4; j < width; ++j) {
        int32_t s = sum[j - 1], q = sq[j - 1];
        for (int64_t i = 0; i < maskH; ++i) {
            const uint8_t* x = w8Row(win, step, i) + j - 1;
            const int32_t l = x[0], r = x[maskW];
            s += r - l;
            q += r * r - l * l;
        }
        sum[j] = s;
        sq[j] = q;
    }
}

// The next row's sums: each column's change between neighbouring windows,
// then the first window's change carried along the row.
void w8NextRow(const uint8_t* T, const uint8_t* B, int64_t maskW, int64_t width, float* sumArea, float* sqArea,
               float* nsumArea, float* nsqArea) {
    const int64_t na = width - 1;
    for (int64_t j = 0; j < na; j += 4) {
        const int64_t n = na - j;
        const __m128i t0 = w8LoadN(T + j, n), tm = w8LoadN(T + j + maskW, n);
        const __m128i b0 = w8LoadN(B + j, n), bm = w8LoadN(B + j + maskW, n);
        _mm_store_si128(w8Area(nsumArea + j), _mm_sub_epi32(_mm_add_epi32(_mm_sub_epi32(t0, tm), bm), b0));
        _mm_store_si128(w8Area(nsqArea + j),
                        _mm_sub_epi32(_mm_sub_epi32(w8Sq(bm), w8Sq(b0)), _mm_sub_epi32(w8Sq(tm), w8Sq(t0))));
    }
    int32_t c = 0, c2 = 0;
    for (int64_t d = 0; d < maskW; ++d) {
        const int32_t b = B[d], t = T[d];
        c += b - t;
        c2 += b * b - t * t;
    }
    __m128i C = _mm_set1_epi32(c), C2 = _mm_set1_epi32(c2);
    // Lanes past column width - 2 hold no change; only the output of column
    // width - 1 follows them, and it needs none of its own.
    for (int64_t j = 0; j < width; j += 4) {
        const __m128i D = j < na ? _mm_load_si128(w8Area(nsumArea + j)) : _mm_setzero_si128();
        const __m128i Dq = j < na ? _mm_load_si128(w8Area(nsqArea + j)) : _mm_setzero_si128();
        const __m128i pD = w8ExclusivePrefix(D), pDq = w8ExclusivePrefix(Dq);
        _mm_store_si128(w8Area(nsumArea + j), _mm_add_epi32(_mm_add_epi32(_mm_load_si128(w8Area(sumArea + j)), C), pD));
        _mm_store_si128(w8Area(nsqArea + j), _mm_add_epi32(_mm_add_epi32(_mm_load_si128(w8Area(sqArea + j)), C2), pDq));
        C = _mm_add_epi32(C, _mm_shuffle_epi32(_mm_add_epi32(pD, D), _MM_SHUFFLE(3, 3, 3, 3)));
        C2 = _mm_add_epi32(C2, _mm_shuffle_epi32(_mm_add_epi32(pDq, Dq), _MM_SHUFFLE(3, 3, 3, 3)));
    }
}

// The integer sums converted once: mean and N * variance, never below P (a
// NaN gives P), over whole groups of four.
void w8Normalise(int64_t width, float invN, float P, float* sumArea, float* sqArea) {
    const __m128 vN = _mm_set1_ps(invN), vP = _mm_set1_ps(P);
    for (int64_t j = 0; j < width; j += 4) {
        const __m128 s = _mm_cvtepi32_ps(_mm_load_si128(w8Area(sumArea + j)));
        const __m128 q = _mm_cvtepi32_ps(_mm_load_si128(w8Area(sqArea + j)));
        _mm_store_ps(sumArea + j, _mm_mul_ps(vN, s));
        _mm_store_ps(sqArea + j, _mm_max_ps(_mm_sub_ps(q, _mm_mul_ps(_mm_mul_ps(s, s), vN)), vP));
    }
}

// Converted in the current rounding mode, saturated to 16 bits, then to a
// byte; a NaN or out-of-range value converts to the integer minimum: 0.
inline uint8_t w8Store(float y) {
    const int32_t i = _mm_cvtss_si32(_mm_set_ss(y));
    return uint8_t(i < 0 ? 0 : i > 255 ? 255 : i);
}

// ---- Three and four interleaved channels ----

// Elements p[0 .. n-1] of a row as 32-bit lanes, the rest 0 (n from 1 to 4).
inline __m128i w8Elems(const uint8_t* p, int64_t n) { return w8LoadN(p, n); }

// Exact sums of every element of the first row: pixel 0 directly, then each
// element from its channel's left neighbour plus the column change.
template <int ch>
void w8mFirstRow(const uint8_t* win, int32_t step, int64_t maskW, int64_t maskH, int64_t width, float* sumArea,
                 float* sqArea) {
    int32_t* sum = w8Int(sumArea);
    int32_t* sq = w8Int(sqArea);
    const int64_t k = ch * maskW, n = ch * width;
    __m128i S = _mm_setzero_si128(), Q = _mm_setzero_si128();
    for (int64_t i = 0; i < maskH; ++i) {
        const uint8_t* x = w8Row(win, step, i);
        for (int64_t p = 0; p < maskW; ++p) {
            const __m128i v = w8Elems(x + ch * p, ch);
            S = _mm_add_epi32(S, v);
            Q = _mm_add_epi32(Q, w8Sq(v));
        }
    }
    alignas(16) int32_t s0[4], q0[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s0), S);
    _mm_store_si128(reinterpret_cast<__m128i*>(q0), Q);
    // The column changes of elements ch .. n-1, in aligned groups; element 3
    // of three channels shares group 0 with pixel 0.
    for (int64_t c = 4; c < n; c += 4) {
        __m128i D = _mm_setzero_si128(), Dq = _mm_setzero_si128();
        for (int64_t i = 0; i < maskH; ++i) {
            const uint8_t* x = w8Row(win, step, i) + c - ch;
            const __m128i l = w8Elems(x, n - c), r = w8Elems(x + k, n - c);
            D = _mm_add_epi32(D, _mm_sub_epi32(r, l));
            Dq = _mm_add_epi32(Dq, _mm_sub_epi32(w8Sq(r), w8Sq(l)));
        }
        _mm_store_si128(w8Area(sumArea + c), D);
        _mm_store_si128(w8Area(sqArea + c), Dq);
    }
    for (int64_t c = 0; c < ch && c < n; ++c) {
        sum[c] = s0[c];
        sq[c] = q0[c];
    }
    if (ch == 3 && n > 3) {
        int32_t d = 0, dq = 0;
        for (int64_t i = 0; i < maskH; ++i) {
            const uint8_t* x = w8Row(win, step, i);
            const int32_t l = x[0], r = x[k];
            d += r - l;
            dq += r * r - l * l;
        }
        sum[3] = d;
        sq[3] = dq;
    }
    for (int64_t c = ch; c < n; ++c) {
        sum[c] += sum[c - ch];
        sq[c] += sq[c - ch];
    }
}

// The next row's exact sums: the column changes a(c), then each pixel's sums
// plus its channel's change, carried from pixel 0 along the row.
template <int ch>
void w8mNextRow(const uint8_t* o, const uint8_t* e, int64_t maskW, int64_t width, float* sumArea, float* sqArea,
                float* nsumArea, float* nsqArea) {
    const int64_t k = ch * maskW, na = ch * (width - 1);
    for (int64_t c = 0; c < na; c += 4) {
        const int64_t live = na - c;
        const __m128i ol = w8Elems(o + c, live), orr = w8Elems(o + c + k, live);
        const __m128i el = w8Elems(e + c, live), er = w8Elems(e + c + k, live);
        _mm_store_si128(w8Area(nsumArea + c), _mm_sub_epi32(_mm_add_epi32(_mm_sub_epi32(ol, orr), er), el));
        _mm_store_si128(w8Area(nsqArea + c),
                        _mm_sub_epi32(_mm_sub_epi32(w8Sq(er), w8Sq(el)), _mm_sub_epi32(w8Sq(orr), w8Sq(ol))));
    }
    __m128i E = _mm_setzero_si128(), Eq = _mm_setzero_si128();
    for (int64_t p = 0; p < maskW; ++p) {
        const __m128i ov = w8Elems(o + ch * p, ch), ev = w8Elems(e + ch * p, ch);
        E = _mm_add_epi32(E, _mm_sub_epi32(ev, ov));
        Eq = _mm_add_epi32(Eq, _mm_sub_epi32(w8Sq(ev), w8Sq(ov)));
    }
    if constexpr (ch == 4) {
        for (int64_t c = 0; c < 4 * width; c += 4) {
            const __m128i a = _mm_load_si128(w8Area(nsumArea + c)), aq = _mm_load_si128(w8Area(nsqArea + c));
            _mm_store_si128(w8Area(nsumArea + c), _mm_add_epi32(_mm_load_si128(w8Area(sumArea + c)), E));
            _mm_store_si128(w8Area(nsqArea + c), _mm_add_epi32(_mm_load_si128(w8Area(sqArea + c)), Eq));
            E = _mm_add_epi32(E, a);
            Eq = _mm_add_epi32(Eq, aq);
        }
    } else {
        // A pixel's three cells are never one aligned group: element by element.
        alignas(16) int32_t e4[4], eq4[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(e4), E);
        _mm_store_si128(reinterpret_cast<__m128i*>(eq4), Eq);
        const int32_t* sum = w8Int(sumArea);
        const int32_t* sq = w8Int(sqArea);
        int32_t* nsum = w8Int(nsumArea);
        int32_t* nsq = w8Int(nsqArea);
        for (int64_t c = 0; c < 3 * width; c += 3)
            for (int64_t l = 0; l < 3; ++l) {
                const int32_t a = nsum[c + l], aq = nsq[c + l];
                nsum[c + l] = sum[c + l] + e4[l];
                nsq[c + l] = sq[c + l] + eq4[l];
                e4[l] += a;
                eq4[l] += aq;
            }
    }
}

template <int ch>
void w8mStats(const uint8_t* srcWin, int32_t srcStep, const PrimSize* mask, float* sumArea, float* sqArea,
              int32_t halfOffset, const PrimSize* roi, int32_t row, const float* invN, const float* noisePower) {
    const int64_t maskW = mask->width, maskH = mask->height, width = roi->width;
    const WmNoise<ch> noise(noisePower);
    if (row == 0) w8mFirstRow<ch>(srcWin, srcStep, maskW, maskH, width, sumArea, sqArea);
    if (row < roi->height - 1) {
        w8mNextRow<ch>(srcWin, w8Row(srcWin, srcStep, maskH), maskW, width, sumArea, sqArea,
                       wBytes(sumArea, halfOffset), wBytes(sqArea, halfOffset));
    }
    const __m128 vN = _mm_set1_ps(*invN);
    for (int64_t c = 0, g = 0; c < ch * width; c += 4, ++g) {
        const __m128 s = _mm_cvtepi32_ps(_mm_load_si128(w8Area(sumArea + c)));
        const __m128 q = _mm_cvtepi32_ps(_mm_load_si128(w8Area(sqArea + c)));
        _mm_store_ps(sumArea + c, _mm_mul_ps(vN, s));
        _mm_store_ps(sqArea + c, _mm_max_ps(_mm_sub_ps(q, _mm_mul_ps(_mm_mul_ps(s, s), vN)), noise.at(g)));
    }
}

// Four bytes of a group from its 32-bit results: saturated to 16 bits, then
// to 0..255 (a NaN's integer minimum stores 0).
inline uint32_t w8Pack4(__m128i r) {
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
    return uint32_t(_mm_cvtsi128_si32(b));
}

// Four channels, every pixel through the refined estimate; keepAlpha keeps
// each destination pixel's fourth byte.
template <bool keepAlpha>
void w8mApply4(const uint8_t* src, const float* mean, const float* var, uint8_t* dst, const float* noisePower,
               int32_t width) {
    if (width <= 0) return;
    const __m128 P = _mm_loadu_ps(noisePower);
    for (int64_t c = 0; c < 4 * int64_t(width); c += 4) {
        const __m128 x = _mm_cvtepi32_ps(w8Load4(src + c));
        uint32_t px = w8Pack4(_mm_cvtps_epi32(wRefined(x, _mm_load_ps(mean + c), _mm_load_ps(var + c), P)));
        if constexpr (keepAlpha) {
            uint32_t old;
            __builtin_memcpy(&old, dst + c, 4);
            px = (px & 0x00FFFFFFu) | (old & 0xFF000000u);
        }
        __builtin_memcpy(dst + c, &px, 4);
    }
}

// Three channels: four pixels per step from a width of 8 on, through the
// unrefined estimate in ((m - x) * P) * r0 + x; the rest divided exactly.
void w8mApply3(const uint8_t* src, const float* mean, const float* var, uint8_t* dst, const float* noisePower,
               int32_t width) {
    if (width <= 0) return;
    const WmNoise<3> noise(noisePower);
    const int64_t n = 3 * int64_t(width);
    int64_t c = 0;
    if (width >= 8)
        for (; c + 12 <= n; c += 12)
            for (int64_t g = 0; g < 3; ++g) {
                const int64_t at = c + 4 * g;
                const __m128 v = _mm_load_ps(var + at), m = _mm_load_ps(mean + at);
                const __m128 x = _mm_cvtepi32_ps(w8Load4(src + at));
                const __m128 y = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_sub_ps(m, x), noise.lane[g]), _mm_rcp_ps(v)), x);
                const uint32_t px = w8Pack4(_mm_cvtps_epi32(y));
                __builtin_memcpy(dst + at, &px, 4);
            }
    const float P[3] = {noisePower[0], noisePower[1], noisePower[2]};
    for (; c < n; ++c) {
        const float x = float(src[c]), m = mean[c], v = var[c];
        dst[c] = w8Store(m + (x - m) * ((v - P[c % 3]) / v));
    }
}

void w8Stats1(const uint8_t* srcWin, int32_t srcStep, const PrimSize* mask, float* sumArea, float* sqArea,
              int32_t halfOffset, const PrimSize* roi, int32_t row, const float* invN, const float* noisePower) {
    const int64_t maskW = mask->width, maskH = mask->height, width = roi->width;
    if (row == 0) w8FirstRow(srcWin, srcStep, maskW, maskH, width, sumArea, sqArea);
    if (row < roi->height - 1)
        w8NextRow(srcWin, w8Row(srcWin, srcStep, maskH), maskW, width, sumArea, sqArea, wBytes(sumArea, halfOffset),
                  wBytes(sqArea, halfOffset));
    w8Normalise(width, *invN, *noisePower, sumArea, sqArea);
}

// One channel: eight pixels at a time through the refined estimate, the
// rest divided exactly.
void w8Apply1(const uint8_t* src, const float* mean, const float* var, uint8_t* dst, const float* noisePower,
              int32_t width) {
    if (width <= 0) return;
    const float P = *noisePower;
    const __m128 vP = _mm_set1_ps(P);
    int64_t j = 0;
    for (; j + 8 <= width; j += 8) {
        __m128i out[2];
        for (int64_t h = 0; h < 2; ++h) {
            const int64_t k = j + 4 * h;
            const __m128 x = _mm_cvtepi32_ps(w8Load4(src + k));
            out[h] = _mm_cvtps_epi32(wRefined(x, _mm_load_ps(mean + k), _mm_load_ps(var + k), vP));
        }
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(out[0], out[1]), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), bytes);
    }
    for (; j < width; ++j) {
        const float x = float(src[j]), m = mean[j], v = var[j];
        dst[j] = w8Store(m + (x - m) * ((v - P) / v));
    }
}

}  // namespace
}  // namespace PRIM_NS

PRIM_WIENER_STATS_ENTRY(8uC1, uint8_t, w8Stats1)
PRIM_WIENER_APPLY_ENTRY(8uC1, uint8_t, w8Apply1)
PRIM_WIENER_STATS_ENTRY(8uC3, uint8_t, w8mStats<3>)
PRIM_WIENER_STATS_ENTRY(8uC4, uint8_t, w8mStats<4>)
// The alpha statistics are computed like any channel's; only the output differs.
PRIM_WIENER_STATS_ENTRY(8uC4A, uint8_t, w8mStats<4>)
PRIM_WIENER_APPLY_ENTRY(8uC3, uint8_t, w8mApply3)
PRIM_WIENER_APPLY_ENTRY(8uC4, uint8_t, w8mApply4<false>)
PRIM_WIENER_APPLY_ENTRY(8uC4A, uint8_t, w8mApply4<true>)
