// The lens resampler of every build: source positions in double precision
// (the same operations in the same order as the scalar model, so every build
// gives the same bits), and the 6 × 6 single-precision dot products, whose
// order of operations is fixed per build (the AVX2 and AVX-512 builds fuse
// their multiply-adds).
#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/vector_ext.h"
#include "prims/warp/prim_warp.h"

// GCC 12's AVX-512 headers fill the unused half of an extraction with an
// undefined vector and then warn about it as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace PRIM_NS {
namespace {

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
            const T ratio = m.radial[0] + r2 * (m.radial[1] + r2 * (m.radial[2] + r2 * m.radial[3]));
            sv = m.centerV + (nv * ratio + tv) * m.normRadiusV;
            sh = m.centerH + (nh * ratio + th) * m.normRadiusH;
        }
    }
}

template <PrimLensWarpForm kForm>
void WarpRow(const PrimLensWarpPlane& m, double v, double h, int32_t count, double* srcV, double* srcH) {
    int32_t i = 0;
    VD hv;
    for (int k = 0; k < kLanes64; ++k) hv[k] = h + double(k);
    const VD vv = VD{} + v;
    for (; i + kLanes64 <= count; i += kLanes64) {
        VD sv, sh;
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

// Dot (window, row step, weights, full) is the window's weighted sum as a
// vector of partial sums, Finish1 its total and Finish4 the totals of four
// windows, all added in the same order. "full" windows may load whole
// vectors: their two lanes past the taps are samples of the buffer (finite)
// that meet zero weights; the others load the six taps alone.
#if PRIM_TARGET >= PRIM_TARGET_AVX512
typedef __m256 Partial;

inline __m512 TapPair(const float* p, int64_t rowStep, bool full) {
    if (full) return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(p)), _mm256_loadu_ps(p + rowStep), 1);
    return _mm512_insertf32x8(_mm512_maskz_loadu_ps(0x3F, p), _mm256_maskz_loadu_ps(0x3F, p + rowStep), 1);
}

inline Partial Dot(const float* p, int64_t rowStep, const float* w, bool full) {
    __m512 acc = _mm512_mul_ps(TapPair(p, rowStep, full), _mm512_load_ps(w));
    acc = _mm512_fmadd_ps(TapPair(p + 2 * rowStep, rowStep, full), _mm512_load_ps(w + 16), acc);
    acc = _mm512_fmadd_ps(TapPair(p + 4 * rowStep, rowStep, full), _mm512_load_ps(w + 32), acc);
    return _mm256_add_ps(_mm512_castps512_ps256(acc), _mm512_extractf32x8_ps(acc, 1));
}
#elif PRIM_TARGET >= PRIM_TARGET_AVX
typedef __m256 Partial;

inline __m256 TapRow(const float* p, bool full) {
    return full ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0));
}

inline Partial Dot(const float* p, int64_t rowStep, const float* w, bool full) {
    __m256 acc = _mm256_mul_ps(TapRow(p, full), _mm256_load_ps(w));
    for (int i = 1; i < 6; ++i) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        acc = _mm256_fmadd_ps(TapRow(p + i * rowStep, full), _mm256_load_ps(w + 8 * i), acc);
#else
        acc = _mm256_add_ps(acc, _mm256_mul_ps(TapRow(p + i * rowStep, full), _mm256_load_ps(w + 8 * i)));
#endif
    }
    return acc;
}
#else
typedef __m128 Partial;

// Taps 0..3 of each row in one vector, taps 4 and 5 in the low half of another.
inline Partial Dot(const float* p, int64_t rowStep, const float* w, bool) {
    __m128 lo = _mm_mul_ps(_mm_loadu_ps(p), _mm_load_ps(w));
    __m128 hi = _mm_mul_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + 4)), _mm_load_ps(w + 4));
    for (int i = 1; i < 6; ++i) {
        const float* r = p + i * rowStep;
        lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(r), _mm_load_ps(w + 8 * i)));
        hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(r + 4)),
                                       _mm_load_ps(w + 8 * i + 4)));
    }
    return _mm_add_ps(lo, hi);
}
#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX
inline __m128 Finish4(Partial a0, Partial a1, Partial a2, Partial a3) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}
#else
inline __m128 Finish4(Partial a0, Partial a1, Partial a2, Partial a3) {
    return _mm_hadd_ps(_mm_hadd_ps(a0, a1), _mm_hadd_ps(a2, a3));
}
#endif

inline float Finish1(Partial a) { return _mm_cvtss_f32(Clamp01(Finish4(a, a, a, a))); }

inline int64_t ClampIndex(int64_t x, int32_t lo, int32_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primLensWarpPositions64f)(const PrimLensWarpPlane* plane, double v, double h,
                                                        int32_t count, double* srcV, double* srcH) {
    if (!plane || !srcV || !srcH) return kPrimErrNullPointer;
    if (count < 1) return kPrimErrSize;
    switch (plane->form) {
        case kPrimLensWarpRadial:
            PRIM_NS::WarpRow<kPrimLensWarpRadial>(*plane, v, h, count, srcV, srcH);
            return kPrimOk;
        case kPrimLensWarpTangential:
            PRIM_NS::WarpRow<kPrimLensWarpTangential>(*plane, v, h, count, srcV, srcH);
            return kPrimOk;
        case kPrimLensWarpBoth: PRIM_NS::WarpRow<kPrimLensWarpBoth>(*plane, v, h, count, srcV, srcH); return kPrimOk;
    }
    return kPrimErrBadArgument;
}

extern "C" PrimStatus PRIM_FN(primLensResample32f)(const PrimLensResampleSource* src, const float* weights,
                                                   int32_t planes, int32_t row, int32_t col, int32_t count,
                                                   const double* srcV, const double* srcH, float* dst,
                                                   int64_t dstPlaneStep) {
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

    // The window of pixel i, or false when the pixel takes its own sample.
    struct Window {
        const float* taps;
        const float* weights;
        bool full;
    };
    auto windowOf = [&](int32_t i, Window& w) {
        const double sv = srcV[i], sh = srcH[i];
        const int64_t x = int64_t(col) + i;
        if (sv != sv || sh != sh || (sv == y && sh == double(x) && rowInside && x >= left && x < right)) return false;
        int64_t iv, ih;
        int32_t fv, fh;
        WindowAxis(sv, top, vMax, iv, fv);
        WindowAxis(sh, left, hMax, ih, fh);
        w.taps = base + (iv - top) * rowStep + (ih - left);
        w.weights = weights + (fv * kPrimLensResamplePhases + fh) * kPrimLensResampleBlock;
        w.full = ih + 8 <= right;
        return true;
    };

    int32_t i = 0;
    while (i < count) {
        Window w[4];
        if (i + 4 <= count && windowOf(i, w[0]) && windowOf(i + 1, w[1]) && windowOf(i + 2, w[2]) &&
            windowOf(i + 3, w[3])) {
            for (int32_t p = 0; p < planes; ++p) {
                const int64_t o = p * planeStep;
                const __m128 r = Clamp01(Finish4(Dot(w[0].taps + o, rowStep, w[0].weights, w[0].full),
                                                 Dot(w[1].taps + o, rowStep, w[1].weights, w[1].full),
                                                 Dot(w[2].taps + o, rowStep, w[2].weights, w[2].full),
                                                 Dot(w[3].taps + o, rowStep, w[3].weights, w[3].full)));
                _mm_storeu_ps(dst + p * dstPlaneStep + i, r);
            }
            i += 4;
            continue;
        }
        float* const out = dst + i;
        if (windowOf(i, w[0])) {
            for (int32_t p = 0; p < planes; ++p)
                out[p * dstPlaneStep] = Finish1(Dot(w[0].taps + p * planeStep, rowStep, w[0].weights, w[0].full));
        } else {
            // The pixel's own sample: a NaN position has no other, and a
            // position on the pixel itself needs no interpolation.
            const int64_t yy = ClampIndex(row, top, bottom - 1);
            const int64_t xx = ClampIndex(int64_t(col) + i, left, right - 1);
            const float* s = base + (yy - top) * rowStep + (xx - left);
            for (int32_t p = 0; p < planes; ++p) out[p * dstPlaneStep] = s[p * planeStep];
        }
        ++i;
    }
    return kPrimOk;
}
