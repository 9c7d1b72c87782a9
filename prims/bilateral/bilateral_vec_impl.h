// The vector operations of the wide kernels, over the build's traits (Build):
// four lanes in the SSE4 build (V4), eight in the AVX builds (V8, 256-bit in
// the AVX-512 build too). MulAdd(a, b, c) is a x b + c, fused where the
// build fuses; NegMulAdd(a, b, c) is c - a x b likewise. Partial loads and
// stores touch exactly their n floats, so no kernel reads past its block.
#pragma once

#include <immintrin.h>

#include "prims/bilateral/bilateral_common_impl.h"

namespace PRIM_NS {
namespace bilateral {

#if PRIM_TARGET == PRIM_TARGET_SSE4

struct V4 {
    using T = __m128;
    static constexpr int kLanes = 4;

    static T Set(float x) { return _mm_set1_ps(x); }
    static T Zero() { return _mm_setzero_ps(); }
    static T Load(const float* p) { return _mm_loadu_ps(p); }
    static T Load2(const float* p) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)); }
    // n = 1 to 4 floats; the other lanes 0.
    static T LoadN(const float* p, int n) {
        switch (n) {
            case 1: return _mm_load_ss(p);
            case 2: return Load2(p);
            case 3: return _mm_movelh_ps(Load2(p), _mm_load_ss(p + 2));
            default: return _mm_loadu_ps(p);
        }
    }
    static void Store(float* p, T v) { _mm_storeu_ps(p, v); }
    static void StoreN(float* p, T v, int n) {
        switch (n) {
            case 1: _mm_store_ss(p, v); break;
            case 2: _mm_storel_pi(reinterpret_cast<__m64*>(p), v); break;
            case 3:
                _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
                _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
                break;
            default: _mm_storeu_ps(p, v);
        }
    }
    static T Add(T a, T b) { return _mm_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm_div_ps(a, b); }
    static T MulAdd(T a, T b, T c) { return Build::MulAdd(a, b, c); }
    static T NegMulAdd(T a, T b, T c) { return Build::NegMulAdd(a, b, c); }
    static T And(T a, T mask) { return _mm_and_ps(a, mask); }
    static T Abs(T a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static T Greater(T a, T b) { return _mm_cmpgt_ps(a, b); }
    // Lanes whose magnitude exceeds the limit or that are NaN, as bits.
    static int AboveMask(T x, float limit) { return _mm_movemask_ps(_mm_cmpnle_ps(Abs(x), _mm_set1_ps(limit))); }
    static T ScaleByPow2(T p, T s) { return Build::ScaleByPow2(p, s); }

    // ---- Three-channel pixels: one pixel per vector -----------------------
    // The pixel's three floats and the one after it, or (tail) the three
    // alone with 0 in the fourth lane.
    template <bool kTail>
    static T Pixel(const float* p) {
        if constexpr (kTail)
            return LoadN(p, 3);
        else
            return _mm_loadu_ps(p);
    }
    template <bool kTailLo, bool kTailHi>
    static T Pixels(const float* a, const float*) {
        return Pixel<kTailLo>(a);
    }
    template <int i>
    static T Broadcast(T v) {
        return _mm_shuffle_ps(v, v, i * 0x55);
    }
    // ((v0 + v1) + (v2 + v3)) in every lane.
    static T HorizontalSum(T v) {
        const T t = _mm_add_ps(v, _mm_shuffle_ps(v, v, 0xB1));
        return _mm_add_ps(t, _mm_shuffle_ps(t, t, 0x4E));
    }
    // Channel-major rows 0 to 2 of the 4 x 4 matrix whose rows are a, b, c, d.
    static void Transpose3(T a, T b, T c, T d, T& r0, T& r1, T& r2) {
        const T t0 = _mm_unpacklo_ps(a, b), t1 = _mm_unpackhi_ps(a, b);
        const T t2 = _mm_unpacklo_ps(c, d), t3 = _mm_unpackhi_ps(c, d);
        r0 = _mm_shuffle_ps(t0, t2, 0x44);
        r1 = _mm_shuffle_ps(t0, t2, 0xEE);
        r2 = _mm_shuffle_ps(t1, t3, 0x44);
    }
    static void StorePixels(float* a, float*, T v, bool) { StoreN(a, v, 3); }
};
using V = V4;

#elif PRIM_TARGET >= PRIM_TARGET_AVX

alignas(32) static const int32_t kLaneMasks[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

struct V8 {
    using T = __m256;
    static constexpr int kLanes = 8;

    static __m256i Mask(int n) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMasks + 8 - n)); }
    static T Set(float x) { return _mm256_set1_ps(x); }
    static T Zero() { return _mm256_setzero_ps(); }
    static T Load(const float* p) { return _mm256_loadu_ps(p); }
    static T LoadN(const float* p, int n) { return _mm256_maskload_ps(p, Mask(n)); }
    static void Store(float* p, T v) { _mm256_storeu_ps(p, v); }
    static void StoreN(float* p, T v, int n) { _mm256_maskstore_ps(p, Mask(n), v); }
    static T Add(T a, T b) { return _mm256_add_ps(a, b); }
    static T Sub(T a, T b) { return _mm256_sub_ps(a, b); }
    static T Mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm256_div_ps(a, b); }
    static T MulAdd(T a, T b, T c) { return Build::MulAdd(a, b, c); }
    static T NegMulAdd(T a, T b, T c) { return Build::NegMulAdd(a, b, c); }
    static T And(T a, T mask) { return _mm256_and_ps(a, mask); }
    static T Abs(T a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static T Greater(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static int AboveMask(T x, float limit) {
        return _mm256_movemask_ps(_mm256_cmp_ps(Abs(x), _mm256_set1_ps(limit), _CMP_NLE_UQ));
    }
    static T ScaleByPow2(T p, T s) { return Build::ScaleByPow2(p, s); }

    // ---- Three-channel pixels: one pixel in each 128-bit half --------------
    static __m128 Pixel3(const float* p) {
        const __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
        return _mm_movelh_ps(lo, _mm_load_ss(p + 2));
    }
    template <bool kTail>
    static __m128 Pixel(const float* p) {
        if constexpr (kTail)
            return Pixel3(p);
        else
            return _mm_loadu_ps(p);
    }
    template <bool kTailLo, bool kTailHi>
    static T Pixels(const float* a, const float* b) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(Pixel<kTailLo>(a)), Pixel<kTailHi>(b), 1);
    }
    template <int i>
    static T Broadcast(T v) {
        return _mm256_permute_ps(v, i * 0x55);
    }
    static T HorizontalSum(T v) {
        const T t = _mm256_add_ps(v, _mm256_permute_ps(v, 0xB1));
        return _mm256_add_ps(t, _mm256_permute_ps(t, 0x4E));
    }
    static void Transpose3(T a, T b, T c, T d, T& r0, T& r1, T& r2) {
        const T t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
        const T t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
        r0 = _mm256_shuffle_ps(t0, t2, 0x44);
        r1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        r2 = _mm256_shuffle_ps(t1, t3, 0x44);
    }
    static void Store3(float* p, __m128 v) {
        _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
        _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
    }
    static void StorePixels(float* a, float* b, T v, bool both) {
        Store3(a, _mm256_castps256_ps128(v));
        if (both) Store3(b, _mm256_extractf128_ps(v, 1));
    }
};
using V = V8;

#endif

}  // namespace bilateral
}  // namespace PRIM_NS
