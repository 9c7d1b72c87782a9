// The 8-bit bilateral kernels of every build. One per-pixel routine serves a
// kernel's multi-pixel blocks and its single pixels, written against a lane
// type, so both paths associate every sum alike and a pixel's byte never
// depends on the block it falls in; only the three-channel narrow blocks
// differ, with their refined reciprocal estimate. Products that join a sum
// are fused into the addition in the fused builds.
//
// Lane types: S1 (one pixel, scalar), P3 (the three channels of one pixel in
// one 4-lane vector, its weight looked up once and spread), and Q4, Q8, Q16
// (4, 8, 16 pixels; three-channel pixels as one vector per channel). Values
// and summed distances are exact small integers in float lanes, so the
// lookup index is their truncation.
//
// Orders (the same in every build, fused where the build fuses):
//   radius 1: num = c + (((vN qN + vW qW) + vE qE) + vS qS),
//             den = 1 + (((vN + vW) + vE) + vS);
//   disc:     w = v x dk, den = den + w, num = num + w q, in scan order from 0;
//   radius 2 over rings A, B, C (C wide three-channel: left, right, above,
//             below): as each set's comment below says.
#pragma once

#include <type_traits>

#include "prims/bilateral/bilateral_common_impl.h"
#include "prims/bilateral/bilateral_scalar_impl.h"

namespace PRIM_NS {
namespace bilateral8u {

constexpr bool kFused = PRIM_TARGET >= PRIM_TARGET_AVX2;

// ---- Lane types -------------------------------------------------------------

struct S1 {
    using T = float;
    static constexpr int kLanes = 1;
    static constexpr bool kShift = false;
    static T Set(float x) { return x; }
    static T Add(T a, T b) { return a + b; }
    static T Sub(T a, T b) { return a - b; }
    static T Mul(T a, T b) { return a * b; }
    static T Div(T a, T b) { return a / b; }
    static T Abs(T a) { return __builtin_fabsf(a); }
    static T MulAdd(T a, T b, T c) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
#else
        return a * b + c;
#endif
    }
    static T Recip(T d) { return 1.0f / d; }
    static T Bytes(const uint8_t* p) { return float(*p); }
    static T Strided3(const uint8_t* p) { return float(*p); }
    static T Lookup(const float* t, T d) { return t[int32_t(d)]; }
    static void StoreNearest(uint8_t* p, T q) { *p = uint8_t(_mm_cvtss_si32(_mm_set_ss(q))); }
    static void StoreTrunc(uint8_t* p, T q) { *p = uint8_t(_mm_cvttss_si32(_mm_set_ss(q))); }
    static void StoreTrunc3(uint8_t* p, const T* q) {
        for (int i = 0; i < 3; ++i) StoreTrunc(p + i, q[i]);
    }
};

// Four float lanes: arithmetic shared by P3 and Q4.
struct Ops128 {
    using T = __m128;
    static T Set(float x) { return _mm_set1_ps(x); }
    static T Add(T a, T b) { return _mm_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm_div_ps(a, b); }
    static T Abs(T a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static T MulAdd(T a, T b, T c) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return _mm_fmadd_ps(a, b, c);
#else
        return _mm_add_ps(_mm_mul_ps(a, b), c);
#endif
    }
    // Four bytes (in the low 32 bits) widened to float lanes.
    static T Widen(__m128i b) {
#if PRIM_TARGET == PRIM_TARGET_SSSE3
        const __m128i z = _mm_setzero_si128();
        b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(b, z), z);
#else
        b = _mm_cvtepu8_epi32(b);
#endif
        return _mm_cvtepi32_ps(b);
    }
    // The low byte of each 32-bit lane, as four bytes.
    static uint32_t LowBytes(__m128i v) {
        return uint32_t(_mm_cvtsi128_si32(
            _mm_shuffle_epi8(v, _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1))));
    }
};

static inline uint32_t Load4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
static inline void Store4(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Exactly the three bytes of a pixel.
static inline uint32_t Load3(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
static inline void Store3(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
}

// One three-channel pixel; lane 3 holds 0 and is never stored.
struct P3 : Ops128 {
    static constexpr int kLanes = 1;
    static T Recip(T d) { return _mm_div_ps(_mm_set1_ps(1.0f), d); }
};

// Lane-by-lane lookup of n lanes whose indices are exact in float.
template <int n>
static inline void LookupLanes(const float* t, const int32_t* index, float* out) {
    for (int i = 0; i < n; ++i) out[i] = t[index[i]];
}

// Multi-pixel lane types hold kLanes pixels; Strided3 takes every third byte
// (one channel of interleaved pixels), StoreTrunc3 writes three channel
// vectors back interleaved.
template <class L>
static inline typename L::T Strided3Of(const uint8_t* p) {
    alignas(64) uint8_t b[L::kLanes];
    for (int i = 0; i < L::kLanes; ++i) b[i] = p[3 * i];
    return L::Bytes(b);
}
template <class L>
static inline void StoreTrunc3Of(uint8_t* p, const typename L::T* q) {
    alignas(64) int32_t v[3][L::kLanes];
    for (int c = 0; c < 3; ++c) L::StoreInts(v[c], L::Trunc(q[c]));
    for (int i = 0; i < L::kLanes; ++i)
        for (int c = 0; c < 3; ++c) p[3 * i + c] = uint8_t(v[c][i]);
}

struct Q4 : Ops128 {
    using I = __m128i;
    static constexpr int kLanes = 4;
    static constexpr bool kShift = true;
    // Lanes k.. of `e` moved up by k, the last k lanes of `prev` below them.
    static T ShiftIn(T e, T prev, int k) {
        const __m128i a = _mm_castps_si128(e), b = _mm_castps_si128(prev);
        return _mm_castsi128_ps(k == 1 ? _mm_alignr_epi8(a, b, 12) : _mm_alignr_epi8(a, b, 8));
    }
    static T Bytes(const uint8_t* p) { return Widen(_mm_cvtsi32_si128(int32_t(Load4(p)))); }
    static T Strided3(const uint8_t* p) { return Strided3Of<Q4>(p); }
    static T Lookup(const float* t, T d) {
        alignas(16) int32_t index[4];
        alignas(16) float out[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_cvttps_epi32(d));
        LookupLanes<4>(t, index, out);
        return _mm_load_ps(out);
    }
    // x1 = (x0 + x0) - (d x0) x0, the last product fused where the build fuses.
    static T Recip(T d) {
        const T x0 = _mm_rcp_ps(d);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return _mm_fnmadd_ps(x0, _mm_mul_ps(d, x0), _mm_add_ps(x0, x0));
#else
        return _mm_sub_ps(_mm_add_ps(x0, x0), _mm_mul_ps(_mm_mul_ps(d, x0), x0));
#endif
    }
    static I Trunc(T q) { return _mm_cvttps_epi32(q); }
    static void StoreInts(int32_t* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static void StoreNearest(uint8_t* p, T q) { Store4(p, LowBytes(_mm_cvtps_epi32(q))); }
    static void StoreTrunc(uint8_t* p, T q) { Store4(p, LowBytes(_mm_cvttps_epi32(q))); }
    static void StoreTrunc3(uint8_t* p, const T* q) { StoreTrunc3Of<Q4>(p, q); }
};

#if PRIM_TARGET >= PRIM_TARGET_AVX

struct Q8 {
    using T = __m256;
    using I = __m256i;
    static constexpr int kLanes = 8;
    static constexpr bool kShift = PRIM_TARGET >= PRIM_TARGET_AVX2;
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static T ShiftIn(T e, T prev, int k) {
        const __m256i idx =
            k == 1 ? _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6) : _mm256_setr_epi32(6, 7, 0, 1, 2, 3, 4, 5);
        const T pe = _mm256_permutevar8x32_ps(e, idx), pp = _mm256_permutevar8x32_ps(prev, idx);
        return k == 1 ? _mm256_blend_ps(pe, pp, 0x01) : _mm256_blend_ps(pe, pp, 0x03);
    }
#endif
    static T Set(float x) { return _mm256_set1_ps(x); }
    static T Add(T a, T b) { return _mm256_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm256_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm256_div_ps(a, b); }
    static T Abs(T a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static T MulAdd(T a, T b, T c) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return _mm256_fmadd_ps(a, b, c);
#else
        return _mm256_add_ps(_mm256_mul_ps(a, b), c);
#endif
    }
    static T Bytes(const uint8_t* p) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
#else
        const __m128i lo = _mm_cvtepu8_epi32(b), hi = _mm_cvtepu8_epi32(_mm_srli_si128(b, 4));
        return _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1));
#endif
    }
    static T Strided3(const uint8_t* p) { return Strided3Of<Q8>(p); }
    static T Lookup(const float* t, T d) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return _mm256_i32gather_ps(t, _mm256_cvttps_epi32(d), 4);
#else
        alignas(32) int32_t index[8];
        alignas(32) float out[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(index), _mm256_cvttps_epi32(d));
        LookupLanes<8>(t, index, out);
        return _mm256_load_ps(out);
#endif
    }
    static T Recip(T d) {
        const T x0 = _mm256_rcp_ps(d);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return _mm256_fnmadd_ps(x0, _mm256_mul_ps(d, x0), _mm256_add_ps(x0, x0));
#else
        return _mm256_sub_ps(_mm256_add_ps(x0, x0), _mm256_mul_ps(_mm256_mul_ps(d, x0), x0));
#endif
    }
    static I Trunc(T q) { return _mm256_cvttps_epi32(q); }
    static void StoreInts(int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static void Store8(uint8_t* p, I v) {
        const uint64_t lo = Ops128::LowBytes(_mm256_castsi256_si128(v));
        const uint64_t hi = Ops128::LowBytes(_mm256_extractf128_si256(v, 1));
        const uint64_t both = lo | hi << 32;
        std::memcpy(p, &both, 8);
    }
    static void StoreNearest(uint8_t* p, T q) { Store8(p, _mm256_cvtps_epi32(q)); }
    static void StoreTrunc(uint8_t* p, T q) { Store8(p, _mm256_cvttps_epi32(q)); }
    static void StoreTrunc3(uint8_t* p, const T* q) { StoreTrunc3Of<Q8>(p, q); }
};

#endif

#if PRIM_TARGET == PRIM_TARGET_AVX512

struct Q16 {
    using T = __m512;
    using I = __m512i;
    static constexpr int kLanes = 16;
    static constexpr bool kShift = true;
    static T ShiftIn(T e, T prev, int k) {
        const __m512i idx = k == 1 ? _mm512_setr_epi32(15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30)
                                   : _mm512_setr_epi32(14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29);
        return _mm512_permutex2var_ps(prev, idx, e);
    }
    static T Set(float x) { return _mm512_set1_ps(x); }
    static T Add(T a, T b) { return _mm512_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm512_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm512_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm512_div_ps(a, b); }
    static T Abs(T a) { return _mm512_abs_ps(a); }
    static T MulAdd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    static T Bytes(const uint8_t* p) {
        return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    }
    static T Strided3(const uint8_t* p) { return Strided3Of<Q16>(p); }
    static T Lookup(const float* t, T d) { return _mm512_i32gather_ps(_mm512_cvttps_epi32(d), t, 4); }
    // The 14-bit estimate and one step, x1 = x0 + x0 (1 - d x0), kept as
    // the estimate in lanes where it is zero or infinite.
    static T Recip(T d) {
        const T x0 = _mm512_rcp14_ps(d);
        const T e = _mm512_fnmadd_ps(d, x0, _mm512_set1_ps(1.0f));
        const __mmask16 finite = _mm512_cmp_ps_mask(_mm512_abs_ps(x0), _mm512_set1_ps(__builtin_inff()), _CMP_LT_OQ) &
                                 _mm512_cmp_ps_mask(x0, _mm512_setzero_ps(), _CMP_NEQ_OQ);
        return _mm512_mask_fmadd_ps(x0, finite, e, x0);
    }
    static I Trunc(T q) { return _mm512_cvttps_epi32(q); }
    static void StoreInts(int32_t* p, I v) { _mm512_storeu_si512(p, v); }
    static void StoreNearest(uint8_t* p, T q) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(q)));
    }
    static void StoreTrunc(uint8_t* p, T q) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(q)));
    }
    static void StoreTrunc3(uint8_t* p, const T* q) { StoreTrunc3Of<Q16>(p, q); }
};

#endif

// ---- Fetching neighbours ----------------------------------------------------

// The weights of the pairs (x, x + k), k = 1, 2, of a row's blocks: those
// of the current block and of the one before it. A left neighbour's weight
// is the right neighbour's weight of the pixel k to the left, so a block
// after the first takes it from those by a lane shift instead of a lookup.
template <class L>
struct Carry {
    typename L::T prev[3], cur[3];
    bool valid = false;
};

// One-channel pixels: kLanes consecutive centres. Every step fetches the
// left neighbour at a distance before the right one at the same distance.
template <class L>
struct FetchC1 {
    static constexpr int kValues = 1;
    using T = typename L::T;
    struct Nb {
        T q[1];
        T v;
    };
    FetchC1(const uint8_t* at, int64_t ss, const float* vw, Carry<L>* carry = nullptr)
        : p(at), ss(ss), vw(vw), carry(carry) {
        c[0] = L::Bytes(at);
    }
    T Weight(T q) const { return L::Lookup(vw, L::Abs(L::Sub(q, c[0]))); }
    Nb Get(int32_t dx, int32_t dy) const {
        Nb n;
        n.q[0] = L::Bytes(p + dy * ss + dx);
        if constexpr (L::kShift) {
            if (dy == 0 && carry) {
                if (dx < 0) {
                    const T e = Weight(L::Bytes(p - dx));
                    carry->cur[-dx] = e;
                    n.v = carry->valid ? L::ShiftIn(e, carry->prev[-dx], -dx) : Weight(n.q[0]);
                } else {
                    n.v = carry->cur[dx];
                    carry->prev[dx] = n.v;
                }
                return n;
            }
        }
        n.v = Weight(n.q[0]);
        return n;
    }
    void StoreNearest(uint8_t* o, const T* q) const { L::StoreNearest(o, q[0]); }
    void StoreTrunc(uint8_t* o, const T* q) const { L::StoreTrunc(o, q[0]); }
    const uint8_t* p;
    int64_t ss;
    const float* vw;
    Carry<L>* carry;
    T c[1];
};

// Three-channel pixels, kLanes of them, one vector per channel.
template <class L>
struct FetchC3Lanes {
    static constexpr int kValues = 3;
    using T = typename L::T;
    struct Nb {
        T q[3];
        T v;
    };
    FetchC3Lanes(const uint8_t* at, int64_t ss, const float* vw) : p(at), ss(ss), vw(vw) {
        for (int i = 0; i < 3; ++i) c[i] = L::Strided3(at + i);
    }
    Nb Get(int32_t dx, int32_t dy) const {
        Nb n;
        const uint8_t* q = p + dy * ss + 3 * dx;
        for (int i = 0; i < 3; ++i) n.q[i] = L::Strided3(q + i);
        const T d =
            L::Add(L::Add(L::Abs(L::Sub(n.q[0], c[0])), L::Abs(L::Sub(n.q[1], c[1]))), L::Abs(L::Sub(n.q[2], c[2])));
        n.v = L::Lookup(vw, d);
        return n;
    }
    void StoreTrunc(uint8_t* o, const T* q) const { L::StoreTrunc3(o, q); }
    const uint8_t* p;
    int64_t ss;
    const float* vw;
    T c[3];
};

// One three-channel pixel in the lanes of one vector; the summed distance is
// one sum of absolute differences over the pixel's bytes.
struct FetchP3 {
    static constexpr int kValues = 1;
    using T = __m128;
    struct Nb {
        T q[1];
        T v;
    };
    FetchP3(const uint8_t* at, int64_t ss, const float* vw) : p(at), ss(ss), vw(vw), cb(Load3(at)) {
        c[0] = Ops128::Widen(_mm_cvtsi32_si128(int32_t(cb)));
    }
    Nb Get(int32_t dx, int32_t dy) const {
        Nb n;
        const __m128i qb = _mm_cvtsi32_si128(int32_t(Load3(p + dy * ss + 3 * dx)));
        n.q[0] = Ops128::Widen(qb);
        n.v = _mm_set1_ps(vw[_mm_cvtsi128_si32(_mm_sad_epu8(qb, _mm_cvtsi32_si128(int32_t(cb))))]);
        return n;
    }
    void StoreNearest(uint8_t* o, const T* q) const { Store3(o, Ops128::LowBytes(_mm_cvtps_epi32(q[0]))); }
    void StoreTrunc(uint8_t* o, const T* q) const { Store3(o, Ops128::LowBytes(_mm_cvttps_epi32(q[0]))); }
    const uint8_t* p;
    int64_t ss;
    const float* vw;
    uint32_t cb;
    T c[1];
};

// ---- One step: kLanes pixels (or one) --------------------------------------

enum Shape { kR1, kR2, kDisc };

// Quotient, conversion and store. Wide: divide, round to nearest even.
// Narrow one-channel: divide, + 0.5, truncate. Narrow three-channel: one
// reciprocal per pixel, num x r + 0.5, truncate.
template <class L, bool kWide, bool kThree, class F>
static inline void Finish(const F& f, typename L::T* num, typename L::T den, uint8_t* out) {
    using T = typename L::T;
    constexpr int nv = F::kValues;
    T q[nv];
    if constexpr (kWide) {
        for (int i = 0; i < nv; ++i) q[i] = L::Div(num[i], den);
        f.StoreNearest(out, q);
    } else if constexpr (!kThree) {
        for (int i = 0; i < nv; ++i) q[i] = L::Add(L::Div(num[i], den), L::Set(0.5f));
        f.StoreTrunc(out, q);
    } else {
        const T r = L::Recip(den);
        for (int i = 0; i < nv; ++i) q[i] = L::MulAdd(num[i], r, L::Set(0.5f));
        f.StoreTrunc(out, q);
    }
}

template <class L, Shape kShape, bool kWide, bool kThree, class F>
static inline void Step(const F& f, const float* dw, int32_t r, uint8_t* out) {
    using T = typename L::T;
    using Nb = typename F::Nb;
    constexpr int nv = F::kValues;
    T num[nv], den;
    if constexpr (kShape == kR1) {
        const Nb n[4] = {f.Get(0, -1), f.Get(-1, 0), f.Get(1, 0), f.Get(0, 1)};
        for (int i = 0; i < nv; ++i) {
            T s = L::Mul(n[0].v, n[0].q[i]);
            for (int k = 1; k < 4; ++k) s = L::MulAdd(n[k].v, n[k].q[i], s);
            num[i] = L::Add(f.c[i], s);
        }
        den = L::Add(L::Set(1.0f), L::Add(L::Add(L::Add(n[0].v, n[1].v), n[2].v), n[3].v));
    } else if constexpr (kShape == kR2) {
        // Rings A (above 2, left 2, right 2, below 2), B (upper left, upper
        // right, lower left, lower right), C (above, left, right, below).
        const T dA = L::Set(dw[0]), dB = L::Set(dw[1]), dC = L::Set(dw[2]);
        const Nb a[4] = {f.Get(0, -2), f.Get(-2, 0), f.Get(2, 0), f.Get(0, 2)};
        const Nb b[4] = {f.Get(-1, -1), f.Get(1, -1), f.Get(-1, 1), f.Get(1, 1)};
        if constexpr (kWide) {
            // Ring C of the three-channel set: left, right, above, below.
            const Nb cN = f.Get(0, -1), cW = f.Get(-1, 0), cE = f.Get(1, 0), cS = f.Get(0, 1);
            Nb ring[3][4] = {{a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]}, {cN, cW, cE, cS}};
            if constexpr (kThree) {
                ring[2][0] = cW;
                ring[2][1] = cE;
                ring[2][2] = cN;
            }
            T t[3];
            for (int g = 0; g < 3; ++g)
                t[g] = L::Add(L::Add(L::Add(ring[g][0].v, ring[g][1].v), ring[g][2].v), ring[g][3].v);
            for (int i = 0; i < nv; ++i) {
                T s[3];
                for (int g = 0; g < 3; ++g) {
                    s[g] = L::Mul(ring[g][0].v, ring[g][0].q[i]);
                    for (int k = 1; k < 4; ++k) s[g] = L::MulAdd(ring[g][k].v, ring[g][k].q[i], s[g]);
                }
                if constexpr (kThree)  // c + ((dA SA + dC SC) + dB SB)
                    num[i] = L::Add(f.c[i], L::MulAdd(dB, s[1], L::MulAdd(dC, s[2], L::Mul(dA, s[0]))));
                else  // ((dA SA + c) + dB SB) + dC SC
                    num[i] = L::MulAdd(dC, s[2], L::MulAdd(dB, s[1], L::MulAdd(dA, s[0], f.c[i])));
            }
            if constexpr (kThree)  // ((dA TA + dC TC) + dB TB) + 1
                den = L::Add(L::MulAdd(dB, t[1], L::MulAdd(dC, t[2], L::Mul(dA, t[0]))), L::Set(1.0f));
            else  // ((dA TA + 1) + dB TB) + dC TC
                den = L::MulAdd(dC, t[2], L::MulAdd(dB, t[1], L::MulAdd(dA, t[0], L::Set(1.0f))));
        } else {
            const Nb c[4] = {f.Get(0, -1), f.Get(-1, 0), f.Get(1, 0), f.Get(0, 1)};
            // Each neighbour's weight v x D first.
            T wa[4], wb[4], wc[4];
            for (int k = 0; k < 4; ++k) {
                wa[k] = L::Mul(a[k].v, dA);
                wb[k] = L::Mul(b[k].v, dB);
                wc[k] = L::Mul(c[k].v, dC);
            }
            T wab = wa[0];
            for (int k = 1; k < 4; ++k) wab = L::Add(wab, wa[k]);
            for (int k = 0; k < 4; ++k) wab = L::Add(wab, wb[k]);
            if constexpr (kThree) {
                // num (PA + PB) + PC, PC = (((wN qN + wW qW) + c) + wE qE) + wS qS;
                // den (A and B weights in order) + ((((wN + 1) + wW) + wE) + wS).
                for (int i = 0; i < nv; ++i) {
                    T pa = L::Mul(wa[0], a[0].q[i]), pb = L::Mul(wb[0], b[0].q[i]);
                    for (int k = 1; k < 4; ++k) {
                        pa = L::MulAdd(wa[k], a[k].q[i], pa);
                        pb = L::MulAdd(wb[k], b[k].q[i], pb);
                    }
                    T pc = L::Add(L::MulAdd(wc[1], c[1].q[i], L::Mul(wc[0], c[0].q[i])), f.c[i]);
                    pc = L::MulAdd(wc[3], c[3].q[i], L::MulAdd(wc[2], c[2].q[i], pc));
                    num[i] = L::Add(L::Add(pa, pb), pc);
                }
                den = L::Add(wab, L::Add(L::Add(L::Add(L::Add(wc[0], L::Set(1.0f)), wc[1]), wc[2]), wc[3]));
            } else {
                // Rings A and B term by term, then c, then ring C; the
                // weights likewise with 1 for c.
                T s = L::Mul(wa[0], a[0].q[0]);
                for (int k = 1; k < 4; ++k) s = L::MulAdd(wa[k], a[k].q[0], s);
                for (int k = 0; k < 4; ++k) s = L::MulAdd(wb[k], b[k].q[0], s);
                s = L::Add(s, f.c[0]);
                T t = L::Add(wab, L::Set(1.0f));
                for (int k = 0; k < 4; ++k) {
                    s = L::MulAdd(wc[k], c[k].q[0], s);
                    t = L::Add(t, wc[k]);
                }
                num[0] = s;
                den = t;
            }
        }
    } else {
        den = L::Set(0.0f);
        for (int i = 0; i < nv; ++i) num[i] = L::Set(0.0f);
        PRIM_NS::bilateral::DiscRows disc(r);
        for (int32_t dy = -r; dy <= r; ++dy) {
            const int32_t hw = disc.HalfWidth(dy);
            for (int32_t dx = -hw; dx <= hw; ++dx) {
                const Nb n = f.Get(dx, dy);
                const T w = L::Mul(n.v, L::Set(*dw++));
                den = L::Add(den, w);
                for (int i = 0; i < nv; ++i) num[i] = L::MulAdd(w, n.q[i], num[i]);
            }
        }
    }
    Finish<L, kWide, kThree>(f, num, den, out);
}

// ---- Kernels ----------------------------------------------------------------

// A kernel: block lane type LB (S1 for single pixels only), the shape and
// set, and for the AVX-512 one-channel members the alignment head.
template <class LB, Shape kShape, bool kWide, bool kThree, bool kHead = false>
static void Kernel(const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi, int32_t radius,
                   const float* tables) {
    const int64_t ss = srcStep, ds = dstStep;
    const int32_t w = roi.width;
    const int nc = kThree ? 3 : 1;
    const float* vw = tables;
    const float* dw = tables + 256 * nc;
    using FB = std::conditional_t<kThree, FetchC3Lanes<LB>, FetchC1<LB>>;
    using LS = std::conditional_t<kThree, P3, S1>;
    using FS = std::conditional_t<kThree, FetchP3, FetchC1<S1>>;
    constexpr bool kBlocks = LB::kLanes > 1;
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(src) + y * ss;
        uint8_t* out = static_cast<uint8_t*>(dst) + y * ds;
        int32_t x = 0, end = 0;
        if constexpr (kBlocks) {
            int32_t head = 0;
            if constexpr (kHead) {
                // Long rows: single pixels up to a 16-byte aligned store.
                if (w >= 2400) head = int32_t((16 - reinterpret_cast<uintptr_t>(out) % 16) % 16);
            }
            for (; x < head; ++x) Step<LS, kShape, kWide, kThree>(FS(row + x, ss, vw), dw, radius, out + x);
            end = x + (w - x) / LB::kLanes * LB::kLanes;
            if constexpr (!kThree && kShape != kDisc) {
                Carry<LB> carry;
                for (; x < end; x += LB::kLanes) {
                    Step<LB, kShape, kWide, kThree>(FB(row + x, ss, vw, &carry), dw, radius, out + x);
                    carry.valid = true;
                }
            } else {
                for (; x < end; x += LB::kLanes)
                    Step<LB, kShape, kWide, kThree>(FB(row + nc * x, ss, vw), dw, radius, out + nc * x);
            }
        }
        for (; x < w; ++x) Step<LS, kShape, kWide, kThree>(FS(row + nc * x, ss, vw), dw, radius, out + nc * x);
    }
}

}  // namespace bilateral8u
}  // namespace PRIM_NS

#define PRIM_BILATERAL_8U_(name, ...)                                                                         \
    extern "C" void PRIM_FN(name)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi, \
                                  int32_t radius, const float* tables, uint8_t*) {                            \
        using namespace PRIM_NS::bilateral8u;                                                                 \
        Kernel<__VA_ARGS__>(src, srcStep, dst, dstStep, roi, radius, tables);                                 \
    }

namespace PRIM_NS {
namespace bilateral8u {
#if PRIM_TARGET == PRIM_TARGET_SSSE3
using C1Block = Q4;  // every one-channel kernel
using C1DiscBlock = S1;
#elif PRIM_TARGET == PRIM_TARGET_SSE4
using C1Block = Q4;
using C1DiscBlock = Q4;
using C3R1Block = Q4;
using C3R2Block = Q4;
#elif PRIM_TARGET == PRIM_TARGET_AVX512
using C1Block = Q16;
using C1DiscBlock = Q8;
using C3R1Block = Q16;
using C3R2Block = Q16;
#else
using C1Block = Q8;
using C1DiscBlock = Q8;
using C3R1Block = std::conditional_t<PRIM_TARGET == PRIM_TARGET_AVX, Q4, Q8>;
using C3R2Block = Q8;
#endif
constexpr bool kHead = PRIM_TARGET == PRIM_TARGET_AVX512;
}  // namespace bilateral8u
}  // namespace PRIM_NS

#if PRIM_TARGET == PRIM_TARGET_SSSE3
// One set with the narrow arithmetic; three channels pixel by pixel.
PRIM_BILATERAL_8U_(primBilateralKernel8uC1R1, C1Block, kR1, false, false)
PRIM_BILATERAL_8U_(primBilateralKernel8uC1R2, C1Block, kR2, false, false)
PRIM_BILATERAL_8U_(primBilateralKernel8uC1Disc, C1DiscBlock, kDisc, false, false)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3R1, S1, kR1, false, true)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3R2, S1, kR2, false, true)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3Disc, S1, kDisc, false, true)
#else
PRIM_BILATERAL_8U_(primBilateralKernel8uC1R1, C1Block, kR1, true, false, kHead)
PRIM_BILATERAL_8U_(primBilateralKernel8uC1R2, C1Block, kR2, true, false, kHead)
PRIM_BILATERAL_8U_(primBilateralKernel8uC1Disc, C1DiscBlock, kDisc, true, false)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3R1, S1, kR1, true, true)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3R2, S1, kR2, true, true)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3Disc, S1, kDisc, true, true)
PRIM_BILATERAL_8U_(primBilateralKernel8uC1R1Narrow, C1Block, kR1, false, false, kHead)
PRIM_BILATERAL_8U_(primBilateralKernel8uC1R2Narrow, C1Block, kR2, false, false, kHead)
PRIM_BILATERAL_8U_(primBilateralKernel8uC1DiscNarrow, S1, kDisc, false, false)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3R1Narrow, C3R1Block, kR1, false, true)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3R2Narrow, C3R2Block, kR2, false, true)
PRIM_BILATERAL_8U_(primBilateralKernel8uC3DiscNarrow, S1, kDisc, false, true)
#endif
#undef PRIM_BILATERAL_8U_
