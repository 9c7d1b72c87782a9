// Wiener row kernels, 32f and 16s three and four channels: one 128-bit
// source for every build, without fused multiply-adds, so a given noise
// block filters bit-identically whatever build runs. Signed 16-bit elements
// enter the float sums as plain values: scaling each by 2^16 (and its square
// by 2^32) would give the same bits.
//
// Every channel is a plane of its own: sums, carried corrections and noise
// powers never mix channels. Four channels hold one pixel per vector
// throughout; three channels hold a pixel in three lanes for the first
// pixel's sums and the corrections, and run the column differences and the
// normalisation over consecutive elements in aligned groups of four.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/deconv/prim_deconv_internal.h"
#include "prims/deconv/wiener_rows_impl.h"

namespace PRIM_NS {
namespace {

// One pixel's elements; the fourth lane of a three-channel pixel is 0 and
// nothing past the pixel is read.
template <int ch>
inline __m128 wmPixel(const float* p) {
    if constexpr (ch == 4) {
        return _mm_loadu_ps(p);
    } else {
        const __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        return _mm_movelh_ps(lo, _mm_set_ss(wLd(p + 2)));
    }
}
template <int ch>
inline __m128 wmPixel(const int16_t* p) {
    if constexpr (ch == 4) return wLd4(p);
    return _mm_setr_ps(wLd(p), wLd(p + 1), wLd(p + 2), 0.f);
}
// Elements p[0 .. n-1] (n from 1 to 4) of a group; the rest 0. Whole groups
// load at once; a partial one element by element, so a row that ends there
// (the highest row in memory with a negative step) is never overrun.
template <class T>
inline __m128 wmGroup(const T* p, int64_t n) {
    if (n >= 4) return wLd4(p);
    alignas(16) float t[4] = {0.f, 0.f, 0.f, 0.f};
    for (int64_t l = 0; l < n; ++l) t[l] = wLd(p + l);
    return _mm_load_ps(t);
}

// The noise lanes of aligned group g of a row: one pattern for four
// channels, three repeating ones for three.
template <int ch>
struct WmNoise {
    __m128 lane[3];
    explicit WmNoise(const float* block) {
        const __m128 p = _mm_loadu_ps(block);
        if constexpr (ch == 4) {
            lane[0] = lane[1] = lane[2] = p;
        } else {
            lane[0] = _mm_shuffle_ps(p, p, _MM_SHUFFLE(0, 2, 1, 0));  // P0 P1 P2 P0
            lane[1] = _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 0, 2, 1));  // P1 P2 P0 P1
            lane[2] = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 1, 0, 2));  // P2 P0 P1 P2
        }
    }
    __m128 at(int64_t g) const { return ch == 4 ? lane[0] : lane[g % 3]; }
};

template <int ch, class T>
void wmFirstRow(const T* win, int32_t step, int64_t maskW, int64_t maskH, int64_t width, float* sum, float* sq,
                int64_t zeroBytes) {
    const int64_t k = ch * maskW, n = ch * width;
    // Both halves of each area: the differences accumulate in the current ones.
    for (int64_t c = 0; c + 4 <= zeroBytes / 4; c += 4) {
        _mm_store_ps(sum + c, _mm_setzero_ps());
        _mm_store_ps(sq + c, _mm_setzero_ps());
    }
    // Pixel 0 directly: rows top to bottom, pixels left to right.
    __m128 S = _mm_setzero_ps(), Q = _mm_setzero_ps();
    for (int64_t i = 0; i < maskH; ++i) {
        const T* x = wRow(win, step, i);
        for (int64_t p = 0; p < maskW; ++p) {
            const __m128 v = wmPixel<ch>(x + ch * p);
            S = _mm_add_ps(S, v);
            Q = _mm_add_ps(Q, _mm_mul_ps(v, v));
        }
    }
    if (width == 1 && ch == 3) {
        // Nothing else lives in group 0; its spare lane stays 0.
        _mm_store_ps(sum, S);
        _mm_store_ps(sq, Q);
        return;
    }
    // The differences D of elements ch .. n-1 over the window rows. Element 3
    // of three channels is the one that shares group 0 with pixel 0.
    for (int64_t i = 0; i < maskH; ++i) {
        const T* x = wRow(win, step, i);
        if constexpr (ch == 3) {
            const float l = wLd(x), r = wLd(x + k);
            sum[3] = (sum[3] - l) + r;
            sq[3] = (sq[3] - l * l) + r * r;
        }
        for (int64_t c = 4; c < n; c += 4) {
            const __m128 l = wmGroup(x + c - ch, n - c), r = wmGroup(x + c - ch + k, n - c);
            _mm_store_ps(sum + c, _mm_add_ps(_mm_sub_ps(_mm_load_ps(sum + c), l), r));
            _mm_store_ps(sq + c, _mm_add_ps(_mm_sub_ps(_mm_load_ps(sq + c), _mm_mul_ps(l, l)), _mm_mul_ps(r, r)));
        }
    }
    // Added up from the left, each element from its own channel's neighbour.
    if constexpr (ch == 4) {
        _mm_store_ps(sum, S);
        _mm_store_ps(sq, Q);
        for (int64_t c = 4; c < n; c += 4) {
            S = _mm_add_ps(S, _mm_load_ps(sum + c));
            Q = _mm_add_ps(Q, _mm_load_ps(sq + c));
            _mm_store_ps(sum + c, S);
            _mm_store_ps(sq + c, Q);
        }
    } else {
        alignas(16) float s0[4], q0[4];
        _mm_store_ps(s0, S);
        _mm_store_ps(q0, Q);
        for (int64_t c = 0; c < 3; ++c) {
            sum[c] = s0[c];
            sq[c] = q0[c];
        }
        for (int64_t c = 3; c < n; ++c) {
            sum[c] = sum[c - 3] + sum[c];
            sq[c] = sq[c - 3] + sq[c];
        }
    }
}

// The next row's sums: the column changes a(c), then each pixel's sums plus
// its channel's correction, carried from pixel 0 along the row.
template <int ch, class T>
void wmNextRow(const T* o, const T* e, int64_t maskW, int64_t width, const float* sum, const float* sq, float* nsum,
               float* nsq) {
    const int64_t k = ch * maskW, na = ch * (width - 1);
    for (int64_t c = 0; c < na; c += 4) {
        const int64_t live = na - c;
        const __m128 ol = wmGroup(o + c, live), orr = wmGroup(o + c + k, live);
        const __m128 el = wmGroup(e + c, live), er = wmGroup(e + c + k, live);
        _mm_store_ps(nsum + c, _mm_sub_ps(_mm_add_ps(_mm_sub_ps(ol, orr), er), el));
        _mm_store_ps(nsq + c, _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(er, er), _mm_mul_ps(el, el)),
                                         _mm_sub_ps(_mm_mul_ps(orr, orr), _mm_mul_ps(ol, ol))));
    }
    __m128 E = _mm_setzero_ps(), Eq = _mm_setzero_ps();
    for (int64_t p = 0; p < maskW; ++p) {
        const __m128 ov = wmPixel<ch>(o + ch * p), ev = wmPixel<ch>(e + ch * p);
        E = _mm_add_ps(_mm_sub_ps(E, ov), ev);
        Eq = _mm_add_ps(_mm_sub_ps(Eq, _mm_mul_ps(ov, ov)), _mm_mul_ps(ev, ev));
    }
    if constexpr (ch == 4) {
        int64_t c = 0;
        for (; c < na; c += 4) {
            const __m128 a = _mm_load_ps(nsum + c), aq = _mm_load_ps(nsq + c);
            _mm_store_ps(nsum + c, _mm_add_ps(_mm_load_ps(sum + c), E));
            _mm_store_ps(nsq + c, _mm_add_ps(_mm_load_ps(sq + c), Eq));
            E = _mm_add_ps(E, a);
            Eq = _mm_add_ps(Eq, aq);
        }
        _mm_store_ps(nsum + c, _mm_add_ps(_mm_load_ps(sum + c), E));
        _mm_store_ps(nsq + c, _mm_add_ps(_mm_load_ps(sq + c), Eq));
    } else {
        // Three pixels' elements are never aligned together: one carried
        // correction per channel, element by element.
        alignas(16) float e4[4], eq4[4];
        _mm_store_ps(e4, E);
        _mm_store_ps(eq4, Eq);
        float E0 = e4[0], E1 = e4[1], E2 = e4[2], Q0 = eq4[0], Q1 = eq4[1], Q2 = eq4[2];
        int64_t c = 0;
        for (; c < na; c += 3) {
            const float a0 = nsum[c], a1 = nsum[c + 1], a2 = nsum[c + 2];
            const float b0 = nsq[c], b1 = nsq[c + 1], b2 = nsq[c + 2];
            nsum[c] = sum[c] + E0;
            nsum[c + 1] = sum[c + 1] + E1;
            nsum[c + 2] = sum[c + 2] + E2;
            nsq[c] = sq[c] + Q0;
            nsq[c + 1] = sq[c + 1] + Q1;
            nsq[c + 2] = sq[c + 2] + Q2;
            E0 = E0 + a0;
            E1 = E1 + a1;
            E2 = E2 + a2;
            Q0 = Q0 + b0;
            Q1 = Q1 + b1;
            Q2 = Q2 + b2;
        }
        nsum[c] = sum[c] + E0;
        nsum[c + 1] = sum[c + 1] + E1;
        nsum[c + 2] = sum[c + 2] + E2;
        nsq[c] = sq[c] + Q0;
        nsq[c + 1] = sq[c + 1] + Q1;
        nsq[c + 2] = sq[c + 2] + Q2;
    }
}

// Mean over S and N * variance (never below the channel's P; a NaN gives P)
// over Q, in whole groups: three channels' spare elements included.
template <int ch>
void wmNormalise(int64_t width, float invN, const WmNoise<ch>& noise, float* sum, float* sq) {
    const __m128 vN = _mm_set1_ps(invN);
    const int64_t n = ch * width;
    for (int64_t c = 0, g = 0; c < n; c += 4, ++g) {
        const __m128 S = _mm_load_ps(sum + c), Q = _mm_load_ps(sq + c);
        _mm_store_ps(sum + c, _mm_mul_ps(S, vN));
        _mm_store_ps(sq + c, _mm_max_ps(_mm_sub_ps(Q, _mm_mul_ps(_mm_mul_ps(S, S), vN)), noise.at(g)));
    }
}

template <int ch, class T>
void wmStats(const T* srcWin, int32_t srcStep, const PrimSize* mask, float* sumArea, float* sqArea, int32_t halfOffset,
             const PrimSize* roi, int32_t row, const float* invN, const float* noisePower) {
    const int64_t maskW = mask->width, maskH = mask->height, width = roi->width;
    const WmNoise<ch> noise(noisePower);
    if (row == 0) wmFirstRow<ch>(srcWin, srcStep, maskW, maskH, width, sumArea, sqArea, 2 * int64_t(halfOffset));
    if (row < roi->height - 1)
        wmNextRow<ch>(srcWin, wRow(srcWin, srcStep, maskH), maskW, width, sumArea, sqArea, wBytes(sumArea, halfOffset),
                      wBytes(sqArea, halfOffset));
    wmNormalise<ch>(width, *invN, noise, sumArea, sqArea);
}

inline float wmExact(float x, float m, float v, float P) { return m + (x - m) * ((v - P) / v); }

// Results stored: floats as they are; 16-bit elements rounded in the current
// mode and saturated (a NaN or out-of-range value stores -32768).
inline void wmPut4(float* p, __m128 y) { _mm_storeu_ps(p, y); }
inline void wmPut4(int16_t* p, __m128 y) {
    const __m128i i = _mm_cvtps_epi32(y);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(i, i));
}
inline void wmPut1(float* p, float y) { wSt(p, y); }
inline void wmPut1(int16_t* p, float y) {
    const int16_t v = wStore16(y);
    __builtin_memcpy(p, &v, sizeof v);
}
// The destination pixel's fourth element, put back bit for bit.
inline __m128 wmKeepAlpha(__m128 y, const float* dst) {
    const __m128 alpha = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
    return _mm_or_ps(_mm_andnot_ps(alpha, y), _mm_and_ps(alpha, _mm_loadu_ps(dst)));
}

// Four channels, every pixel in vector form; keepAlpha stores each
// destination pixel's fourth element back unchanged.
template <bool keepAlpha, class T>
void wmApply4(const T* src, const float* mean, const float* var, T* dst, const float* noisePower, int32_t width) {
    if (width <= 0) return;
    const __m128 P = _mm_loadu_ps(noisePower);
    const int64_t n = 4 * int64_t(width);
    for (int64_t c = 0; c < n; c += 4) {
        const __m128 y = wRefined(wLd4(src + c), _mm_load_ps(mean + c), _mm_load_ps(var + c), P);
        if constexpr (!keepAlpha) {
            wmPut4(dst + c, y);
        } else if constexpr (sizeof(T) == 4) {
            wmPut4(dst + c, wmKeepAlpha(y, dst + c));
        } else {
            T a;
            __builtin_memcpy(&a, dst + c + 3, sizeof a);
            wmPut4(dst + c, y);
            __builtin_memcpy(dst + c + 3, &a, sizeof a);
        }
    }
}

// Three channels: four pixels per step as three groups from a width of 8 on,
// the rest divided exactly, the noise cycling P0, P1, P2.
template <class T>
void wmApply3(const T* src, const float* mean, const float* var, T* dst, const float* noisePower, int32_t width) {
    if (width <= 0) return;
    const WmNoise<3> noise(noisePower);
    const int64_t n = 3 * int64_t(width);
    int64_t c = 0;
    if (width >= 8)
        for (; c + 12 <= n; c += 12)
            for (int64_t g = 0; g < 3; ++g) {
                const int64_t e = c + 4 * g;
                wmPut4(dst + e, wRefined(wLd4(src + e), _mm_load_ps(mean + e), _mm_load_ps(var + e), noise.lane[g]));
            }
    const float P[3] = {noisePower[0], noisePower[1], noisePower[2]};
    for (; c < n; ++c) wmPut1(dst + c, wmExact(wLd(src + c), mean[c], var[c], P[c % 3]));
}

}  // namespace
}  // namespace PRIM_NS

// The entry points of a layout: plain functions of the build, named as the
// row protocol's pair.
#define PRIM_WIENER_STATS_ENTRY(layout, T, impl)                                                                   \
    extern "C" void PRIM_FN(primWienerRowStats##layout)(                                                           \
        const T* srcWin, int32_t srcStep, const PrimSize* mask, float* sumArea, float* sqArea, int32_t halfOffset, \
        const PrimSize* roi, int32_t row, const float* invN, const float* noisePower) {                            \
        PRIM_NS::impl(srcWin, srcStep, mask, sumArea, sqArea, halfOffset, roi, row, invN, noisePower);             \
    }
#define PRIM_WIENER_APPLY_ENTRY(layout, T, impl)                                                                   \
    extern "C" void PRIM_FN(primWienerRowApply##layout)(const T* src, const float* mean, const float* var, T* dst, \
                                                        const float* noisePower, int32_t width) {                  \
        PRIM_NS::impl(src, mean, var, dst, noisePower, width);                                                     \
    }

PRIM_WIENER_STATS_ENTRY(32fC3, float, wmStats<3>)
PRIM_WIENER_STATS_ENTRY(32fC4, float, wmStats<4>)
// The alpha statistics are computed like any channel's; only the output differs.
PRIM_WIENER_STATS_ENTRY(32fC4A, float, wmStats<4>)
PRIM_WIENER_APPLY_ENTRY(32fC3, float, wmApply3)
PRIM_WIENER_APPLY_ENTRY(32fC4, float, wmApply4<false>)
PRIM_WIENER_APPLY_ENTRY(32fC4A, float, wmApply4<true>)

PRIM_WIENER_STATS_ENTRY(16sC3, int16_t, wmStats<3>)
PRIM_WIENER_STATS_ENTRY(16sC4, int16_t, wmStats<4>)
PRIM_WIENER_STATS_ENTRY(16sC4A, int16_t, wmStats<4>)
PRIM_WIENER_APPLY_ENTRY(16sC3, int16_t, wmApply3)
PRIM_WIENER_APPLY_ENTRY(16sC4, int16_t, wmApply4<false>)
PRIM_WIENER_APPLY_ENTRY(16sC4A, int16_t, wmApply4<true>)
