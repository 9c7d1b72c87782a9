// Wiener row kernels, 32f and 16s one channel: one 128-bit source for every
// build, so a given noise power filters bit-identically whatever build runs.
//
// The statistics kernel keeps each output's window sums S (of x) and Q (of
// x * x) in the current halves of the two work areas and carries them to the
// next row in the other halves; every operation is a single-precision
// operation in the grouping written, so the sums are fixed to the bit.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/deconv/prim_deconv_internal.h"

namespace PRIM_NS {
namespace {

// Rows may start anywhere (any step of at least one byte): scalar pixels move
// through memcpy, vectors through unaligned loads.
inline float wLd(const float* p) {
    float v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void wSt(float* p, float v) { __builtin_memcpy(p, &v, sizeof v); }
template <class T>
inline const T* wRow(const T* base, int32_t step, int64_t r) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + int64_t(step) * r);
}
// Signed 16-bit pixels take the float sums' path as plain values: scaling
// every pixel by 2^16 (and its square by 2^32) would give the same bits.
inline float wLd(const int16_t* p) {
    int16_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return float(v);
}
inline __m128 wLd4(const float* p) { return _mm_loadu_ps(p); }
inline __m128 wLd4(const int16_t* p) {
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), w), 16));
}
// m + ((v - P) * r1) * (x - m), r1 the reciprocal estimate of v after one
// Newton-Raphson step.
inline __m128 wRefined(__m128 x, __m128 m, __m128 v, __m128 P) {
    const __m128 r0 = _mm_rcp_ps(v);
    const __m128 r1 = _mm_sub_ps(_mm_add_ps(r0, r0), _mm_mul_ps(_mm_mul_ps(v, r0), r0));
    return _mm_add_ps(m, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(v, P), r1), _mm_sub_ps(x, m)));
}
inline float* wBytes(float* p, int64_t bytes) { return reinterpret_cast<float*>(reinterpret_cast<char*>(p) + bytes); }
// Lanes 1..4 of the pair (lo, hi) shifted down by k floats.
template <int k>
inline __m128 wShift(__m128 lo, __m128 hi) {
    return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(hi), _mm_castps_si128(lo), 4 * k));
}

// Mean over S and N * variance (never below P; a NaN gives P) over Q.
void wNormaliseFrom(int64_t j, int64_t width, float invN, float P, float* sum, float* sq) {
    const __m128 vN = _mm_set1_ps(invN), vP = _mm_set1_ps(P);
    for (; j + 4 <= width; j += 4) {
        const __m128 S = _mm_load_ps(sum + j), Q = _mm_load_ps(sq + j);
        _mm_store_ps(sum + j, _mm_mul_ps(S, vN));
        _mm_store_ps(sq + j, _mm_max_ps(_mm_sub_ps(Q, _mm_mul_ps(_mm_mul_ps(S, S), vN)), vP));
    }
    for (; j < width; ++j) {
        const __m128 S = _mm_set_ss(sum[j]), Q = _mm_set_ss(sq[j]);
        sum[j] = _mm_cvtss_f32(_mm_mul_ss(S, vN));
        sq[j] = _mm_cvtss_f32(_mm_max_ss(_mm_sub_ss(Q, _mm_mul_ss(_mm_mul_ss(S, S), vN)), vP));
    }
}

// Output j of the first row summed directly: window rows top to bottom,
// columns left to right.
template <class T>
void wDirect(const T* win, int32_t step, int64_t maskW, int64_t maskH, int64_t j, float* sum, float* sq) {
    float S = 0.f, Q = 0.f;
    for (int64_t i = 0; i < maskH; ++i) {
        const T* x = wRow(win, step, i) + j;
        for (int64_t c = 0; c < maskW; ++c) {
            const float v = wLd(x + c);
            S = S + v;
            Q = Q + v * v;
        }
    }
    sum[j] = S;
    sq[j] = Q;
}

template <class T>
void wFirstRow(const T* win, int32_t step, int64_t maskW, int64_t maskH, int64_t width, float* sum, float* sq) {
    if (width < 4) {
        for (int64_t j = 0; j < width; ++j) wDirect(win, step, maskW, maskH, j, sum, sq);
        return;
    }
    // Outputs 0..3 directly, one lane each.
    __m128 S = _mm_setzero_ps(), Q = _mm_setzero_ps();
    for (int64_t i = 0; i < maskH; ++i) {
        const T* x = wRow(win, step, i);
        for (int64_t c = 0; c < maskW; ++c) {
            const __m128 v = wLd4(x + c);
            S = _mm_add_ps(S, v);
            Q = _mm_add_ps(Q, _mm_mul_ps(v, v));
        }
    }
    _mm_store_ps(sum, S);
    _mm_store_ps(sq, Q);
    // Outputs 4 .. 4 * floor(width / 4) - 1: the column differences of each
    // output over the window rows, then added up from the left.
    const int64_t w4 = width & ~int64_t(3);
    for (int64_t j = 4; j < w4; j += 4) {
        _mm_store_ps(sum + j, _mm_setzero_ps());
        _mm_store_ps(sq + j, _mm_setzero_ps());
    }
    for (int64_t i = 0; i < maskH; ++i) {
        const T* x = wRow(win, step, i);
        for (int64_t j = 4; j < w4; j += 4) {
            const __m128 xl = wLd4(x + j - 1), xr = wLd4(x + j - 1 + maskW);
            const __m128 D = _mm_add_ps(_mm_sub_ps(_mm_load_ps(sum + j), xl), xr);
            const __m128 Dq = _mm_add_ps(_mm_sub_ps(_mm_load_ps(sq + j), _mm_mul_ps(xl, xl)), _mm_mul_ps(xr, xr));
            _mm_store_ps(sum + j, D);
            _mm_store_ps(sq + j, Dq);
        }
    }
    float s = sum[3], q = sq[3];
    for (int64_t j = 4; j < w4; ++j) {
        s = s + sum[j];
        q = q + sq[j];
        sum[j] = s;
        sq[j] = q;
    }
    // The rest one at a time, each from its left neighbour.
    for (int64_t j = w4; j < width; ++j) {
        float S1 = sum[j - 1], Q1 = sq[j - 1];
        for (int64_t i = 0; i < maskH; ++i) {
            const T* x = wRow(win, step, i);
            const float xl = wLd(x + j - 1), xr = wLd(x + j - 1 + maskW);
            S1 = (S1 - xl) + xr;
            Q1 = (Q1 - xl * xl) + xr * xr;
        }
        sum[j] = S1;
        sq[j] = Q1;
    }
}

// Mask widths 3 and 5: the entering-minus-leaving difference of every column,
// then a fixed pattern of additions per output. One pass: each block of four
// outputs takes the differences of its columns and the next four from
// registers, writes the next row's sums and normalises its own in place.
template <int maskW, class T>
void wNextRowNarrow(const T* o, const T* e, int64_t width, float* sum, float* sq, float* nsum, float* nsq, float invN,
                    float P) {
    const int64_t nd = width + maskW - 1;
    const __m128 vN = _mm_set1_ps(invN), vP = _mm_set1_ps(P);
    int64_t j = 0;
    if (nd >= 8) {
        __m128 ev = wLd4(e), ov = wLd4(o);
        __m128 d0 = _mm_sub_ps(ev, ov);
        __m128 q0 = _mm_sub_ps(_mm_mul_ps(ev, ev), _mm_mul_ps(ov, ov));
        for (; j + 4 <= width && j + 8 <= nd; j += 4) {
            // The entering row is usually the first touch of that source row.
            _mm_prefetch(reinterpret_cast<const char*>(e + j + 512), _MM_HINT_T0);
            ev = wLd4(e + j + 4);
            ov = wLd4(o + j + 4);
            const __m128 d4 = _mm_sub_ps(ev, ov);
            const __m128 q4 = _mm_sub_ps(_mm_mul_ps(ev, ev), _mm_mul_ps(ov, ov));
            const __m128 S = _mm_load_ps(sum + j), Q = _mm_load_ps(sq + j);
            const __m128 d1 = wShift<1>(d0, d4), d2 = wShift<2>(d0, d4);
            const __m128 q1 = wShift<1>(q0, q4), q2 = wShift<2>(q0, q4);
            __m128 Sn, Qn;
            if constexpr (maskW == 3) {
                Sn = _mm_add_ps(_mm_add_ps(d0, d1), _mm_add_ps(d2, S));
                Qn = _mm_add_ps(_mm_add_ps(q0, q1), _mm_add_ps(q2, Q));
            } else {
                const __m128 d3 = wShift<3>(d0, d4), q3 = wShift<3>(q0, q4);
                Sn = _mm_add_ps(_mm_add_ps(S, d4), _mm_add_ps(_mm_add_ps(d0, d1), _mm_add_ps(d2, d3)));
                Qn = _mm_add_ps(_mm_add_ps(Q, q4), _mm_add_ps(_mm_add_ps(q0, q1), _mm_add_ps(q2, q3)));
            }
            _mm_store_ps(nsum + j, Sn);
            _mm_store_ps(nsq + j, Qn);
            _mm_store_ps(sum + j, _mm_mul_ps(S, vN));
            _mm_store_ps(sq + j, _mm_max_ps(_mm_sub_ps(Q, _mm_mul_ps(_mm_mul_ps(S, S), vN)), vP));
            d0 = d4;
            q0 = q4;
        }
    }
    // The last outputs, whose differences would reach past the source
    // columns as whole vectors: the differences go into the next halves
    // first and each output overwrites its own after reading them.
    for (int64_t c = j; c < nd; ++c) {
        const float ev = wLd(e + c), ov = wLd(o + c);
        nsum[c] = ev - ov;
        nsq[c] = ev * ev - ov * ov;
    }
    for (int64_t k = j; k < width; ++k) {
        const float* d = nsum + k;
        const float* q = nsq + k;
        if constexpr (maskW == 3) {
            nsum[k] = (d[0] + d[1]) + (d[2] + sum[k]);
            nsq[k] = (q[0] + q[1]) + (q[2] + sq[k]);
        } else {
            nsum[k] = (sum[k] + d[4]) + ((d[0] + d[1]) + (d[2] + d[3]));
            nsq[k] = (sq[k] + q[4]) + ((q[0] + q[1]) + (q[2] + q[3]));
        }
    }
    wNormaliseFrom(j, width, invN, P, sum, sq);
}

// Every other mask width: the change of output 0's sums, carried along the
// row by each step's correction. The corrections a[c], aq[c] for c < width - 1
// (with Pairs, side by side in a: a[2c], a[2c + 1]) and the change of output 0
// (the carry's start).
template <bool Pairs = false, class T>
void wCarriedChanges(const T* o, const T* e, int64_t maskW, int64_t width, float* a, float* aq, float* E0, float* Eq0) {
    const int64_t na = width - 1;
    int64_t c = 0;
    for (; c + 4 <= na; c += 4) {
        // The entering row is usually the first touch of that source row.
        _mm_prefetch(reinterpret_cast<const char*>(e + c + 512), _MM_HINT_T0);
        const __m128 ol = wLd4(o + c), orr = wLd4(o + c + maskW);
        const __m128 el = wLd4(e + c), er = wLd4(e + c + maskW);
        const __m128 d = _mm_sub_ps(_mm_add_ps(_mm_sub_ps(ol, orr), er), el);
        const __m128 dq = _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(er, er), _mm_mul_ps(el, el)),
                                     _mm_sub_ps(_mm_mul_ps(orr, orr), _mm_mul_ps(ol, ol)));
        if constexpr (Pairs) {
            _mm_storeu_ps(a + 2 * c, _mm_unpacklo_ps(d, dq));
            _mm_storeu_ps(a + 2 * c + 4, _mm_unpackhi_ps(d, dq));
        } else {
            _mm_storeu_ps(a + c, d);
            _mm_storeu_ps(aq + c, dq);
        }
    }
    for (; c < na; ++c) {
        const float ol = wLd(o + c), orr = wLd(o + c + maskW);
        const float el = wLd(e + c), er = wLd(e + c + maskW);
        const float d = ((ol - orr) + er) - el;
        const float dq = (er * er - el * el) - (orr * orr - ol * ol);
        if constexpr (Pairs) {
            a[2 * c] = d;
            a[2 * c + 1] = dq;
        } else {
            a[c] = d;
            aq[c] = dq;
        }
    }
    float E = 0.f, Eq = 0.f;
    for (int64_t k = 0; k < maskW; ++k) {
        const float ov = wLd(o + k), ev = wLd(e + k);
        E = (E - ov) + ev;
        Eq = (Eq - ov * ov) + ev * ev;
    }
    *E0 = E;
    *Eq0 = Eq;
}

template <class T>
void wNextRowCarried(const T* o, const T* e, int64_t maskW, int64_t width, const float* sum, const float* sq,
                     float* nsum, float* nsq) {
    const int64_t na = width - 1;
    float E, Eq;
    wCarriedChanges(o, e, maskW, width, nsum, nsq, &E, &Eq);
    for (int64_t j = 0; j < na; ++j) {
        const float a = nsum[j], aq = nsq[j];
        nsum[j] = sum[j] + E;
        nsq[j] = sq[j] + Eq;
        E = E + a;
        Eq = Eq + aq;
    }
    nsum[na] = sum[na] + E;
    nsq[na] = sq[na] + Eq;
}

// The carries of kWienerBlockRows consecutive rows at once: each row's carry
// is a serial chain of additions of its own, so the block's chains overlap
// instead of each waiting out the latency of its additions. Row k's part of c
// starts at c + 2 * k * stride; on return its c[2j] and c[2j + 1] are what row
// k adds to output j's sum and square sum for the next row. Sum and square
// sum go side by side, one vector addition carrying both.
constexpr int64_t kWienerBlockRows = 4;

// One step of a row's carry: what it adds to output j, then output j's own
// correction. One register per chain: merged by the compiler, the chains
// went through memory.
inline void wCarryStep(float* p, __m128& E) {
    double* pd = reinterpret_cast<double*>(p);
    const __m128 a = _mm_castpd_ps(_mm_load_sd(pd));
    _mm_store_sd(pd, _mm_castps_pd(E));
    E = _mm_add_ps(E, a);
    __asm__("" : "+x"(E));
}

template <class T>
void wCarriedBlock(const T* o, int32_t step, int64_t maskW, int64_t maskH, int64_t width, float* c, int64_t stride) {
    static_assert(kWienerBlockRows == 4);
    float* p[4];
    __m128 E[4];
    for (int64_t k = 0; k < 4; ++k) {
        p[k] = c + 2 * k * stride;
        float e, eq;
        wCarriedChanges<true>(wRow(o, step, k), wRow(o, step, k + maskH), maskW, width, p[k], nullptr, &e, &eq);
        E[k] = _mm_setr_ps(e, eq, 0.f, 0.f);
    }
    __m128 E0 = E[0], E1 = E[1], E2 = E[2], E3 = E[3];
    float *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
    const int64_t na = width - 1;
    for (int64_t j = 0; j < 2 * na; j += 2) {
        wCarryStep(p0 + j, E0);
        wCarryStep(p1 + j, E1);
        wCarryStep(p2 + j, E2);
        wCarryStep(p3 + j, E3);
    }
    _mm_store_sd(reinterpret_cast<double*>(p0 + 2 * na), _mm_castps_pd(E0));
    _mm_store_sd(reinterpret_cast<double*>(p1 + 2 * na), _mm_castps_pd(E1));
    _mm_store_sd(reinterpret_cast<double*>(p2 + 2 * na), _mm_castps_pd(E2));
    _mm_store_sd(reinterpret_cast<double*>(p3 + 2 * na), _mm_castps_pd(E3));
}

// One row of a block: the next row's sums from this row's and its carries
// (p 16-byte aligned, pairs as above), and this row's normalised in the same
// pass.
inline void wAddCarry(const float* p, int64_t width, float* sum, float* sq, float* nsum, float* nsq, float invN,
                      float P) {
    const __m128 vN = _mm_set1_ps(invN), vP = _mm_set1_ps(P);
    int64_t j = 0;
    for (; j + 4 <= width; j += 4) {
        const __m128 lo = _mm_load_ps(p + 2 * j), hi = _mm_load_ps(p + 2 * j + 4);
        const __m128 S = _mm_load_ps(sum + j), Q = _mm_load_ps(sq + j);
        _mm_store_ps(nsum + j, _mm_add_ps(S, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))));
        _mm_store_ps(nsq + j, _mm_add_ps(Q, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))));
        _mm_store_ps(sum + j, _mm_mul_ps(S, vN));
        _mm_store_ps(sq + j, _mm_max_ps(_mm_sub_ps(Q, _mm_mul_ps(_mm_mul_ps(S, S), vN)), vP));
    }
    for (int64_t k = j; k < width; ++k) {
        nsum[k] = sum[k] + p[2 * k];
        nsq[k] = sq[k] + p[2 * k + 1];
    }
    wNormaliseFrom(j, width, invN, P, sum, sq);
}

}  // namespace
}  // namespace PRIM_NS

namespace PRIM_NS {
namespace {
template <class T>
void wStats1(const T* srcWin, int32_t srcStep, const PrimSize* mask, float* sumArea, float* sqArea, int32_t halfOffset,
             const PrimSize* roi, int32_t row, const float* invN, const float* noisePower) {
    const int64_t maskW = mask->width, maskH = mask->height, width = roi->width;
    if (row == 0) wFirstRow(srcWin, srcStep, maskW, maskH, width, sumArea, sqArea);
    if (row < roi->height - 1) {
        const T* o = srcWin;
        const T* e = wRow(srcWin, srcStep, maskH);
        float* nsum = wBytes(sumArea, halfOffset);
        float* nsq = wBytes(sqArea, halfOffset);
        if (maskW == 3) {
            wNextRowNarrow<3>(o, e, width, sumArea, sqArea, nsum, nsq, *invN, *noisePower);
            return;
        }
        if (maskW == 5) {
            wNextRowNarrow<5>(o, e, width, sumArea, sqArea, nsum, nsq, *invN, *noisePower);
            return;
        }
        wNextRowCarried(o, e, maskW, width, sumArea, sqArea, nsum, nsq);
    }
    wNormaliseFrom(0, width, *invN, *noisePower, sumArea, sqArea);
}
}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primWienerRowStats32fC1)(const float* srcWin, int32_t srcStep, const PrimSize* mask,
                                                 float* sumArea, float* sqArea, int32_t halfOffset, const PrimSize* roi,
                                                 int32_t row, const float* invN, const float* noisePower) {
    PRIM_NS::wStats1(srcWin, srcStep, mask, sumArea, sqArea, halfOffset, roi, row, invN, noisePower);
}

extern "C" void PRIM_FN(primWienerRowStats16sC1)(const int16_t* srcWin, int32_t srcStep, const PrimSize* mask,
                                                 float* sumArea, float* sqArea, int32_t halfOffset, const PrimSize* roi,
                                                 int32_t row, const float* invN, const float* noisePower) {
    PRIM_NS::wStats1(srcWin, srcStep, mask, sumArea, sqArea, halfOffset, roi, row, invN, noisePower);
}

extern "C" void PRIM_FN(primWienerRowApply32fC1)(const float* src, const float* mean, const float* var, float* dst,
                                                 const float* noisePower, int32_t width) {
    using namespace PRIM_NS;
    const float P = *noisePower;
    const __m128 vP = _mm_set1_ps(P);
    int64_t j = 0;
    // Blocks of eight: one Newton-Raphson step on the reciprocal estimate.
    for (; j + 8 <= width; j += 8) {
        for (int64_t k = j; k < j + 8; k += 4) {
            _mm_storeu_ps(dst + k, wRefined(_mm_loadu_ps(src + k), _mm_load_ps(mean + k), _mm_load_ps(var + k), vP));
        }
    }
    for (; j < width; ++j) {
        const float x = wLd(src + j), m = mean[j], v = var[j];
        wSt(dst + j, m + (x - m) * ((v - P) / v));
    }
}

namespace PRIM_NS {
namespace {
// Rounded in the current mode, saturated to 16 bits; a NaN or out-of-range
// value converts to the integer minimum and so stores -32768.
inline int16_t wStore16(float y) {
    const __m128i i = _mm_cvtps_epi32(_mm_set_ss(y));
    return int16_t(_mm_cvtsi128_si32(_mm_packs_epi32(i, i)));
}
}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primWienerRowApply16sC1)(const int16_t* src, const float* mean, const float* var, int16_t* dst,
                                                 const float* noisePower, int32_t width) {
    using namespace PRIM_NS;
    if (width <= 0) return;
    const float P = *noisePower;
    const __m128 vP = _mm_set1_ps(P);
    int64_t j = 0;
    // Blocks of eight: one Newton-Raphson step on the reciprocal estimate.
    for (; j + 8 <= width; j += 8) {
        __m128i out[2];
        for (int64_t h = 0; h < 2; ++h) {
            const int64_t k = j + 4 * h;
            out[h] = _mm_cvtps_epi32(wRefined(wLd4(src + k), _mm_load_ps(mean + k), _mm_load_ps(var + k), vP));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), _mm_packs_epi32(out[0], out[1]));
    }
    for (; j < width; ++j) {
        const float x = wLd(src + j), m = mean[j], v = var[j];
        const int16_t y = wStore16(m + (x - m) * ((v - P) / v));
        __builtin_memcpy(dst + j, &y, sizeof y);
    }
}
