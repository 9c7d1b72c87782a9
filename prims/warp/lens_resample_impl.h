// The lens resampler of every build: source positions in double precision
// (the same operations in the same order as the scalar model, so every build
// gives the same bits), and the 6 × 6 single-precision dot products, whose
// order of operations is fixed per build (the AVX2 and AVX-512 builds fuse
// their multiply-adds).
#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/warp/prim_warp.h"

// GCC 12's AVX-512 headers fill the unused half of an extraction with an
// undefined vector and then warn about it as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace PRIM_NS {
namespace {

#if PRIM_TARGET >= PRIM_TARGET_AVX512
constexpr int kLanes64 = 8;
#elif PRIM_TARGET >= PRIM_TARGET_AVX
constexpr int kLanes64 = 4;
#else
constexpr int kLanes64 = 2;
#endif
typedef double VecD __attribute__((vector_size(kLanes64 * 8)));

// The model's arithmetic for one value or one vector of values.
template <PrimLensWarpForm kForm, typename T>
inline void WarpPosition(const PrimLensWarpPlane& m, T v, T h, T& sv, T& sh) {
    const T dv = v - m.centerV;
    const T dh = h - m.centerH;
    const T nv = dv * m.invNormRadiusV;
    const T nh = dh * m.invNormRadiusH;
    const T nv2 = nv * nv;
    const T nh2 = nh * nh;
    const T r2 = nv2 + nh2;
    if constexpr (kForm == kPrimLensWarpRadial) {
        const T ratio = m.radial[0] + r2 * (m.radial[1] + r2 * (m.radial[2] + r2 * m.radial[3]));
        sv = m.centerV + ratio * dv;
        sh = m.centerH + ratio * dh;
    } else {
        const T cross = 2.0 * nv * nh;
        const T tv = m.tangential[0] * (r2 + 2.0 * nv2) + m.tangential[1] * cross;
        const T th = m.tangential[1] * (r2 + 2.0 * nh2) + m.tangential[0] * cross;
        if constexpr (kForm == kPrimLensWarpTangential) {
            sv = (m.centerV + dv) + tv * m.normRadiusV;
            sh = (m.centerH + dh) + th * m.normRadiusH;
        } else {
            const T ratio =
                m.radial[0] + r2 * (m.radial[1] + r2 * (m.radial[2] + r2 * m.radial[3]));
            sv = m.centerV + (nv * ratio + tv) * m.normRadiusV;
            sh = m.centerH + (nh * ratio + th) * m.normRadiusH;
        }
    }
}

template <PrimLensWarpForm kForm>
void WarpRow(const PrimLensWarpPlane& m, double v, double h, int32_t count, double* srcV,
             double* srcH) {
    int32_t i = 0;
    VecD hv;
    for (int k = 0; k < kLanes64; ++k) hv[k] = h + double(k);
    const VecD vv = VecD{} + v;
    for (; i + kLanes64 <= count; i += kLanes64) {
        VecD sv, sh;
        WarpPosition<kForm>(m, vv, hv, sv, sh);
        __builtin_memcpy(srcV + i, &sv, sizeof sv);
        __builtin_memcpy(srcH + i, &sh, sizeof sh);
        hv += double(kLanes64);
    }
    for (; i < count; ++i) WarpPosition<kForm>(m, v, h + double(i), srcV[i], srcH[i]);
}

// The top-left tap and phase of a window on one axis; lo and hi are the clip
// limits of the top-left tap. Compared in double precision before any
// conversion, so far-off positions never reach an integer conversion.
inline void WindowAxis(double s, int32_t lo, int32_t hi, int64_t& index, int32_t& phase) {
    if (s >= double(hi) + 3.0) {
        index = hi;
        phase = 0;
    } else if (s < double(lo) + 2.0) {
        index = lo;
        phase = 0;
    } else {
        int64_t t = int64_t(s);
        if (double(t) > s) --t;
        index = t - 2;
        phase = int32_t((s - double(t)) * 32.0);
    }
}

inline __m128 Clamp01(__m128 x) {
    // max returns its second operand for a NaN
    return _mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), _mm_set1_ps(1.0f));
}

#if PRIM_TARGET >= PRIM_TARGET_AVX
typedef __m256 Acc;

inline __m256 TapRow(const float* p) {
    return _mm256_maskload_ps(p, _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0));
}

inline __m128 Reduce1(__m256 a) {
    __m256 h = _mm256_hadd_ps(a, a);
    h = _mm256_hadd_ps(h, h);
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

inline __m128 Reduce3(__m256 a0, __m256 a1, __m256 a2) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a2));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}
#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX512
// Two window rows per vector: row i in lanes 0..7, row i + 1 in lanes 8..15.
inline __m512 TapPair(const float* p, int64_t rowStep) {
    const __m512 a = _mm512_maskz_loadu_ps(0x3F, p);
    const __m256 b = _mm256_maskz_loadu_ps(0x3F, p + rowStep);
    return _mm512_insertf32x8(a, b, 1);
}

inline __m256 Dot(const float* p, int64_t rowStep, __m512 w01, __m512 w23, __m512 w45) {
    __m512 acc = _mm512_mul_ps(TapPair(p, rowStep), w01);
    acc = _mm512_fmadd_ps(TapPair(p + 2 * rowStep, rowStep), w23, acc);
    acc = _mm512_fmadd_ps(TapPair(p + 4 * rowStep, rowStep), w45, acc);
    return _mm256_add_ps(_mm512_castps512_ps256(acc), _mm512_extractf32x8_ps(acc, 1));
}

inline __m128 Dot1(const float* p, int64_t rowStep, const float* w) {
    return Reduce1(Dot(p, rowStep, _mm512_load_ps(w), _mm512_load_ps(w + 16), _mm512_load_ps(w + 32)));
}

inline __m128 Dot3(const float* p, int64_t rowStep, int64_t planeStep, const float* w) {
    const __m512 w01 = _mm512_load_ps(w), w23 = _mm512_load_ps(w + 16), w45 = _mm512_load_ps(w + 32);
    return Reduce3(Dot(p, rowStep, w01, w23, w45), Dot(p + planeStep, rowStep, w01, w23, w45),
                   Dot(p + 2 * planeStep, rowStep, w01, w23, w45));
}
#elif PRIM_TARGET >= PRIM_TARGET_AVX
inline __m256 Dot(const float* p, int64_t rowStep, const float* w) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    __m256 acc = _mm256_mul_ps(TapRow(p), _mm256_load_ps(w));
    for (int i = 1; i < 6; ++i)
        acc = _mm256_fmadd_ps(TapRow(p + i * rowStep), _mm256_load_ps(w + 8 * i), acc);
#else
    __m256 acc = _mm256_mul_ps(TapRow(p), _mm256_load_ps(w));
    for (int i = 1; i < 6; ++i)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(TapRow(p + i * rowStep), _mm256_load_ps(w + 8 * i)));
#endif
    return acc;
}

inline __m128 Dot1(const float* p, int64_t rowStep, const float* w) {
    return Reduce1(Dot(p, rowStep, w));
}

inline __m128 Dot3(const float* p, int64_t rowStep, int64_t planeStep, const float* w) {
    return Reduce3(Dot(p, rowStep, w), Dot(p + planeStep, rowStep, w),
                   Dot(p + 2 * planeStep, rowStep, w));
}
#else
// Taps 0..3 of each row in one vector, taps 4 and 5 in the low half of another.
inline __m128 Dot(const float* p, int64_t rowStep, const float* w) {
    __m128 lo = _mm_mul_ps(_mm_loadu_ps(p), _mm_load_ps(w));
    __m128 hi = _mm_mul_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + 4)),
                           _mm_load_ps(w + 4));
    for (int i = 1; i < 6; ++i) {
        const float* r = p + i * rowStep;
        lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(r), _mm_load_ps(w + 8 * i)));
        hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(r + 4)),
                                       _mm_load_ps(w + 8 * i + 4)));
    }
    return _mm_add_ps(lo, hi);
}

inline __m128 Dot1(const float* p, int64_t rowStep, const float* w) {
    __m128 h = Dot(p, rowStep, w);
    h = _mm_hadd_ps(h, h);
    return _mm_hadd_ps(h, h);
}

inline __m128 Dot3(const float* p, int64_t rowStep, int64_t planeStep, const float* w) {
    const __m128 a0 = Dot(p, rowStep, w);
    const __m128 a1 = Dot(p + planeStep, rowStep, w);
    const __m128 a2 = Dot(p + 2 * planeStep, rowStep, w);
    return _mm_hadd_ps(_mm_hadd_ps(a0, a1), _mm_hadd_ps(a2, a2));
}
#endif

inline int64_t ClampIndex(int64_t x, int32_t lo, int32_t hi) {
    return x < lo ? lo : (x > hi ? hi : x);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primLensWarpPositions64f)(const PrimLensWarpPlane* plane, double v,
                                                         double h, int32_t count, double* srcV,
                                                         double* srcH) {
    if (!plane || !srcV || !srcH) return kPrimErrNullPointer;
    if (count < 1) return kPrimErrSize;
    switch (plane->form) {
    case kPrimLensWarpRadial:
        PRIM_NS::WarpRow<kPrimLensWarpRadial>(*plane, v, h, count, srcV, srcH);
        return kPrimOk;
    case kPrimLensWarpTangential:
        PRIM_NS::WarpRow<kPrimLensWarpTangential>(*plane, v, h, count, srcV, srcH);
        return kPrimOk;
    case kPrimLensWarpBoth:
        PRIM_NS::WarpRow<kPrimLensWarpBoth>(*plane, v, h, count, srcV, srcH);
        return kPrimOk;
    }
    return kPrimErrBadArgument;
}

extern "C" PrimStatus PRIM_FN(primLensResample32f)(const PrimLensResampleSource* src,
                                                    const float* weights, int32_t planes,
                                                    int32_t row, int32_t col, int32_t count,
                                                    const double* srcV, const double* srcH,
                                                    float* dst, int64_t dstPlaneStep) {
    using namespace PRIM_NS;
    if (!src || !src->data || !weights || !srcV || !srcH || !dst) return kPrimErrNullPointer;
    if (count < 1) return kPrimErrSize;
    if (planes < 1 || planes > 4) return kPrimErrChannelCount;
    const int32_t top = src->top, left = src->left, bottom = src->bottom, right = src->right;
    if (int64_t(bottom) - top < 7 || int64_t(right) - left < 7) return kPrimErrSize;
    const int32_t vMax = bottom - 7, hMax = right - 7;
    const int64_t rowStep = src->rowStep, planeStep = src->planeStep;
    const float* const base = src->data;
    const double y = double(row);
    const bool rowInside = row >= top && row < bottom;

    for (int32_t i = 0; i < count; ++i) {
        const double sv = srcV[i], sh = srcH[i];
        const int64_t x = int64_t(col) + i;
        float* const out = dst + i;
        if (sv != sv || sh != sh || (sv == y && sh == double(x) && rowInside && x >= left && x < right)) {
            // The pixel's own sample: a NaN position has no other, and a
            // position on the pixel itself needs no interpolation.
            const int64_t yy = ClampIndex(row, top, bottom - 1);
            const int64_t xx = ClampIndex(x, left, right - 1);
            const float* s = base + (yy - top) * rowStep + (xx - left);
            for (int32_t p = 0; p < planes; ++p) out[p * dstPlaneStep] = s[p * planeStep];
            continue;
        }
        int64_t iv, ih;
        int32_t fv, fh;
        WindowAxis(sv, top, vMax, iv, fv);
        WindowAxis(sh, left, hMax, ih, fh);
        const float* s = base + (iv - top) * rowStep + (ih - left);
        const float* w = weights + (fv * kPrimLensResamplePhases + fh) * kPrimLensResampleBlock;
        int32_t p = 0;
        for (; p + 3 <= planes; p += 3) {
            const __m128 r = Clamp01(Dot3(s + p * planeStep, rowStep, planeStep, w));
            out[p * dstPlaneStep] = _mm_cvtss_f32(r);
            out[(p + 1) * dstPlaneStep] = _mm_cvtss_f32(_mm_shuffle_ps(r, r, 1));
            out[(p + 2) * dstPlaneStep] = _mm_cvtss_f32(_mm_shuffle_ps(r, r, 2));
        }
        for (; p < planes; ++p)
            out[p * dstPlaneStep] = _mm_cvtss_f32(Clamp01(Dot1(s + p * planeStep, rowStep, w)));
    }
    return kPrimOk;
}
