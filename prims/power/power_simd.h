// The vector operations the power kernels are written in, per lane count:
// Simd<4> on 128-bit registers (every build), Simd<8> on 256-bit registers
// (AVX and AVX2; the AVX build does its integer work on 128-bit halves) and
// Simd<16> on 512-bit registers (AVX-512, every operation rounding to nearest
// with exceptions suppressed in the instruction). Lane masks are vectors of
// all-ones lanes, or mask registers in AVX-512; Bits() turns them into a bit
// per lane.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace {

constexpr bool kHasFma = PRIM_TARGET >= PRIM_TARGET_AVX2;

// Rows of lane masks, first n lanes set, read from a sliding window.
alignas(64) constexpr int32_t kLaneMaskWindow[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

template <int W>
struct Simd;

template <>
struct Simd<4> {
    using F = __m128;
    using I = __m128i;
    using M = __m128;
    static F Set(float v) { return _mm_set1_ps(v); }
    static I SetI(int32_t v) { return _mm_set1_epi32(v); }
    static F Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, F v) { _mm_storeu_ps(p, v); }
    static void StoreI(int32_t* p, I v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
    // Partial groups move element by element; absent lanes hold 0.75.
    static F LoadPartial(const float* p, int n) {
        alignas(16) float t[4] = {0.75f, 0.75f, 0.75f, 0.75f};
        for (int k = 0; k < n; ++k) t[k] = p[k];
        return _mm_load_ps(t);
    }
    static void StorePartial(float* p, F v, int n) {
        alignas(16) float t[4];
        _mm_store_ps(t, v);
        for (int k = 0; k < n; ++k) p[k] = t[k];
    }
    static F Add(F a, F b) { return _mm_add_ps(a, b); }
    static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F Div(F a, F b) { return _mm_div_ps(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static F Fma(F a, F b, F c) { return _mm_fmadd_ps(a, b, c); }
    static F Fnma(F a, F b, F c) { return _mm_fnmadd_ps(a, b, c); }
    static F Fms(F a, F b, F c) { return _mm_fmsub_ps(a, b, c); }
#endif
    static F Rsqrt(F x) { return _mm_rsqrt_ps(x); }
    static F Rcp(F x) { return _mm_rcp_ps(x); }
    static I AsI(F v) { return _mm_castps_si128(v); }
    static F AsF(I v) { return _mm_castsi128_ps(v); }
    static I AddI(I a, I b) { return _mm_add_epi32(a, b); }
    static I SubI(I a, I b) { return _mm_sub_epi32(a, b); }
    // a * k for lanes and k below 2^15.
    static I MulSmall(I a, int32_t k) { return _mm_madd_epi16(a, _mm_set1_epi32(k)); }
    static I AndI(I a, I b) { return _mm_and_si128(a, b); }
    static I OrI(I a, I b) { return _mm_or_si128(a, b); }
    template <int N>
    static I Shl(I a) {
        return _mm_slli_epi32(a, N);
    }
    template <int N>
    static I Shr(I a) {
        return _mm_srli_epi32(a, N);
    }
    template <int N>
    static I Sar(I a) {
        return _mm_srai_epi32(a, N);
    }
    static M GtI(I a, I b) { return _mm_castsi128_ps(_mm_cmpgt_epi32(a, b)); }
    static M LtI(I a, I b) { return _mm_castsi128_ps(_mm_cmplt_epi32(a, b)); }
    static M EqF(F a, F b) { return _mm_cmpeq_ps(a, b); }
    static M LtF(F a, F b) { return _mm_cmplt_ps(a, b); }
    static M GtF(F a, F b) { return _mm_cmpgt_ps(a, b); }
    static M NotLtF(F a, F b) { return _mm_cmpnlt_ps(a, b); }
    static M Or(M a, M b) { return _mm_or_ps(a, b); }
    static M All() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    static uint32_t Bits(M m) { return uint32_t(_mm_movemask_ps(m)); }
    static F Select(M m, F t, F f) {
#if PRIM_TARGET >= PRIM_TARGET_SSE4
        return _mm_blendv_ps(f, t, m);
#else
        return _mm_or_ps(_mm_and_ps(m, t), _mm_andnot_ps(m, f));
#endif
    }
    static F CvtI(I v) { return _mm_cvtepi32_ps(v); }
    static F Abs(F v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }
    // Entries idx[l] * stride + offset of a float table.
    static F Gather(const float* table, I idx, int stride, int offset) {
        alignas(16) int32_t k[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(k), idx);
        return _mm_setr_ps(table[k[0] * stride + offset], table[k[1] * stride + offset], table[k[2] * stride + offset],
                           table[k[3] * stride + offset]);
    }
};

#if PRIM_TARGET == PRIM_TARGET_AVX || PRIM_TARGET == PRIM_TARGET_AVX2
template <>
struct Simd<8> {
    using F = __m256;
    using I = __m256i;
    using M = __m256;
    static F Set(float v) { return _mm256_set1_ps(v); }
    static I SetI(int32_t v) { return _mm256_set1_epi32(v); }
    static F Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static void StoreI(int32_t* p, I v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
    static I LaneMask(int n) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMaskWindow + 16 - n)); }
    // Masked moves; absent lanes hold 0.75 and are never stored.
    static F LoadPartial(const float* p, int n) {
        const I mask = LaneMask(n);
        return _mm256_blendv_ps(Set(0.75f), _mm256_maskload_ps(p, mask), _mm256_castsi256_ps(mask));
    }
    static void StorePartial(float* p, F v, int n) { _mm256_maskstore_ps(p, LaneMask(n), v); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F Div(F a, F b) { return _mm256_div_ps(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static F Fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static F Fnma(F a, F b, F c) { return _mm256_fnmadd_ps(a, b, c); }
    static F Fms(F a, F b, F c) { return _mm256_fmsub_ps(a, b, c); }
#endif
    static F Rsqrt(F x) { return _mm256_rsqrt_ps(x); }
    static F Rcp(F x) { return _mm256_rcp_ps(x); }
    static I AsI(F v) { return _mm256_castps_si256(v); }
    static F AsF(I v) { return _mm256_castsi256_ps(v); }
    static I AndI(I a, I b) { return AsI(_mm256_and_ps(AsF(a), AsF(b))); }
    static I OrI(I a, I b) { return AsI(_mm256_or_ps(AsF(a), AsF(b))); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static I AddI(I a, I b) { return _mm256_add_epi32(a, b); }
    static I SubI(I a, I b) { return _mm256_sub_epi32(a, b); }
    static I MulSmall(I a, int32_t k) { return _mm256_madd_epi16(a, _mm256_set1_epi32(k)); }
    template <int N>
    static I Shl(I a) {
        return _mm256_slli_epi32(a, N);
    }
    template <int N>
    static I Shr(I a) {
        return _mm256_srli_epi32(a, N);
    }
    template <int N>
    static I Sar(I a) {
        return _mm256_srai_epi32(a, N);
    }
    static M GtI(I a, I b) { return _mm256_castsi256_ps(_mm256_cmpgt_epi32(a, b)); }
    static M LtI(I a, I b) { return _mm256_castsi256_ps(_mm256_cmpgt_epi32(b, a)); }
#else
    // No 256-bit integer instructions: each half on its own.
    template <typename Op>
    static I Halves(I a, I b, Op op) {
        const __m128i lo = op(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b));
        const __m128i hi = op(_mm256_extractf128_si256(a, 1), _mm256_extractf128_si256(b, 1));
        return _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    static I AddI(I a, I b) {
        return Halves(a, b, [](__m128i x, __m128i y) { return _mm_add_epi32(x, y); });
    }
    static I SubI(I a, I b) {
        return Halves(a, b, [](__m128i x, __m128i y) { return _mm_sub_epi32(x, y); });
    }
    static I MulSmall(I a, int32_t k) {
        return Halves(a, _mm256_set1_epi32(k), [](__m128i x, __m128i y) { return _mm_madd_epi16(x, y); });
    }
    template <int N>
    static I Shl(I a) {
        return Halves(a, a, [](__m128i x, __m128i) { return _mm_slli_epi32(x, N); });
    }
    template <int N>
    static I Shr(I a) {
        return Halves(a, a, [](__m128i x, __m128i) { return _mm_srli_epi32(x, N); });
    }
    template <int N>
    static I Sar(I a) {
        return Halves(a, a, [](__m128i x, __m128i) { return _mm_srai_epi32(x, N); });
    }
    static M GtI(I a, I b) {
        return AsF(Halves(a, b, [](__m128i x, __m128i y) { return _mm_cmpgt_epi32(x, y); }));
    }
    static M LtI(I a, I b) { return GtI(b, a); }
#endif
    static M EqF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static M LtF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static M GtF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static M NotLtF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_NLT_UQ); }
    static M Or(M a, M b) { return _mm256_or_ps(a, b); }
    static M All() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
    static uint32_t Bits(M m) { return uint32_t(_mm256_movemask_ps(m)); }
    static F Select(M m, F t, F f) { return _mm256_blendv_ps(f, t, m); }
    static F CvtI(I v) { return _mm256_cvtepi32_ps(v); }
    static F Abs(F v) { return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))); }
    static F Gather(const float* table, I idx, int stride, int offset) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        const I twice = _mm256_add_epi32(idx, idx);
        const I scaled = stride == 3 ? _mm256_add_epi32(idx, twice) : stride == 2 ? twice : idx;
        return _mm256_i32gather_ps(table + offset, scaled, 4);
#else
        alignas(32) int32_t k[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(k), idx);
        return _mm256_setr_ps(table[k[0] * stride + offset], table[k[1] * stride + offset],
                              table[k[2] * stride + offset], table[k[3] * stride + offset],
                              table[k[4] * stride + offset], table[k[5] * stride + offset],
                              table[k[6] * stride + offset], table[k[7] * stride + offset]);
#endif
    }
};
#endif

#if PRIM_TARGET == PRIM_TARGET_AVX512
template <>
struct Simd<16> {
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;
    static constexpr int kRn = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    static F Set(float v) { return _mm512_set1_ps(v); }
    static I SetI(int32_t v) { return _mm512_set1_epi32(v); }
    static F Load(const float* p) { return _mm512_loadu_ps(p); }
    static void Store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static __mmask16 LaneMask(int n) { return __mmask16((1u << n) - 1); }
    static F LoadPartial(const float* p, int n) { return _mm512_mask_loadu_ps(Set(0.75f), LaneMask(n), p); }
    static void StorePartial(float* p, F v, int n) { _mm512_mask_storeu_ps(p, LaneMask(n), v); }
    static F Add(F a, F b) { return _mm512_add_round_ps(a, b, kRn); }
    static F Sub(F a, F b) { return _mm512_sub_round_ps(a, b, kRn); }
    static F Mul(F a, F b) { return _mm512_mul_round_ps(a, b, kRn); }
    static F Div(F a, F b) { return _mm512_div_round_ps(a, b, kRn); }
    static F Fma(F a, F b, F c) { return _mm512_fmadd_round_ps(a, b, c, kRn); }
    static F Fnma(F a, F b, F c) { return _mm512_fnmadd_round_ps(a, b, c, kRn); }
    static F Fms(F a, F b, F c) { return _mm512_fmsub_round_ps(a, b, c, kRn); }
    static F Rsqrt(F x) { return _mm512_rsqrt14_ps(x); }
    static F Rcp(F x) { return _mm512_rcp14_ps(x); }
    static I AsI(F v) { return _mm512_castps_si512(v); }
    static F AsF(I v) { return _mm512_castsi512_ps(v); }
    static I AddI(I a, I b) { return _mm512_add_epi32(a, b); }
    static I SubI(I a, I b) { return _mm512_sub_epi32(a, b); }
    static I AndI(I a, I b) { return _mm512_and_si512(a, b); }
    static I OrI(I a, I b) { return _mm512_or_si512(a, b); }
    template <int N>
    static I Shl(I a) {
        return _mm512_slli_epi32(a, N);
    }
    template <int N>
    static I Shr(I a) {
        return _mm512_srli_epi32(a, N);
    }
    template <int N>
    static I Sar(I a) {
        return _mm512_srai_epi32(a, N);
    }
    static M GtI(I a, I b) { return _mm512_cmpgt_epi32_mask(a, b); }
    static M LtI(I a, I b) { return _mm512_cmplt_epi32_mask(a, b); }
    static M EqF(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    static M LtF(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static M GtF(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static M NotLtF(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_NLT_UQ); }
    static M Or(M a, M b) { return M(a | b); }
    static M All() { return 0xFFFF; }
    static uint32_t Bits(M m) { return uint32_t(m); }
    static F Select(M m, F t, F f) { return _mm512_mask_blend_ps(m, f, t); }
    static F CvtI(I v) { return _mm512_cvt_roundepi32_ps(v, kRn); }
    static F Abs(F v) { return _mm512_abs_ps(v); }
    // +0, -0, +inf, -inf and negative finite numbers.
    static M ClassZeroInfNegative(F v) { return _mm512_fpclass_ps_mask(v, 0x5E); }
    static M ClassZeroInf(F v) { return _mm512_fpclass_ps_mask(v, 0x1E); }
    static F Gather(const float* table, I idx, int stride, int offset) {
        const I twice = _mm512_add_epi32(idx, idx);
        const I scaled = stride == 3 ? _mm512_add_epi32(idx, twice) : stride == 2 ? twice : idx;
        return _mm512_i32gather_ps(scaled, table + offset, 4);
    }
};
#endif

// a * b + c, fused when the step is.
template <int W, bool kFused>
typename Simd<W>::F MulAdd(typename Simd<W>::F a, typename Simd<W>::F b, typename Simd<W>::F c) {
    using S = Simd<W>;
    if constexpr (kFused)
        return S::Fma(a, b, c);
    else
        return S::Add(S::Mul(a, b), c);
}
// c - a * b, fused when the step is.
template <int W, bool kFused>
typename Simd<W>::F NegMulAdd(typename Simd<W>::F a, typename Simd<W>::F b, typename Simd<W>::F c) {
    using S = Simd<W>;
    if constexpr (kFused)
        return S::Fnma(a, b, c);
    else
        return S::Sub(c, S::Mul(a, b));
}

}  // namespace
}  // namespace PRIM_NS
