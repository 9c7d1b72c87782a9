// Image arithmetic on 32f planes in every build: addition in place, addition
// of a constant, multiplication by a constant (in place and not), square,
// subtraction (dst = src2 - src1) and alpha composition with constant alphas.
//
// The SSE builds run the vector layer's kernels of their build once per row for
// the addition in place, the multiplication into a destination, the
// subtraction and the square; the AVX builds square rows through
// primSquareRows32f and their square kernel. Every other loop is here.
//
// Element results are one IEEE operation each in single precision, except the
// composition's double-precision terms (the alpha table); the AVX2 and AVX-512
// builds fuse one product of the composition's sums (see Composite below).
#pragma once

#include "prims/core/prim_image.h"
#include "prims/vector/mem_moves_impl.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

constexpr bool kFused = PRIM_TARGET >= PRIM_TARGET_AVX2;

inline float* RowMut(float* base, int64_t step, int64_t r) {
    return reinterpret_cast<float*>(reinterpret_cast<u8*>(base) + r * step);
}
inline const float* RowIn(const float* base, int64_t step, int64_t r) {
    return reinterpret_cast<const float*>(reinterpret_cast<const u8*>(base) + r * step);
}

// ---- Element-wise loops ------------------------------------------------------

// dst[i] = op(x[i], y[i] or the constant) over a row, in the build's vector
// width after single elements that align dst; every load of an element comes
// before its store, so dst may be the same row as a source.
template <class Op>
inline void RowBinary(const float* x, const float* y, float c, float* d, int64_t n) {
    int64_t i = 0;
#if PRIM_TARGET >= PRIM_TARGET_AVX
    for (; i < n && (Addr(d + i) & 31); ++i) d[i] = Op::One(x[i], y ? y[i] : c);
    const __m256 cv = _mm256_set1_ps(c);
    for (; n - i >= 8; i += 8) {
        const __m256 a = _mm256_loadu_ps(x + i), b = y ? _mm256_loadu_ps(y + i) : cv;
        _mm256_storeu_ps(d + i, Op::Vec8(a, b));
    }
#else
    for (; i < n && (Addr(d + i) & 15); ++i) d[i] = Op::One(x[i], y ? y[i] : c);
#endif
    const __m128 c4 = _mm_set1_ps(c);
    for (; n - i >= 4; i += 4) {
        const __m128 a = _mm_loadu_ps(x + i), b = y ? _mm_loadu_ps(y + i) : c4;
        _mm_storeu_ps(d + i, Op::Vec4(a, b));
    }
    for (; i < n; ++i) d[i] = Op::One(x[i], y ? y[i] : c);
}

struct AddOp {
    static float One(float a, float b) { return a + b; }
    static __m128 Vec4(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX
    static __m256 Vec8(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
#endif
};
// b - a: the subtraction takes its first source from the second.
struct SubFromOp {
    static float One(float a, float b) { return b - a; }
    static __m128 Vec4(__m128 a, __m128 b) { return _mm_sub_ps(b, a); }
#if PRIM_TARGET >= PRIM_TARGET_AVX
    static __m256 Vec8(__m256 a, __m256 b) { return _mm256_sub_ps(b, a); }
#endif
};
struct MulOp {
    static float One(float a, float b) { return a * b; }
    static __m128 Vec4(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX
    static __m256 Vec8(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
#endif
};

// ---- Alpha composition -------------------------------------------------------

inline bool ReadsSecond(int op) { return !(op == 1 || op == 2 || op == 7 || op == 8); }

// Alphas of one call: (1 - a) formed in double from the float alphas, and the
// single-precision product a1 x a2 of operations 1 and 3.
struct Alphas {
    float a1, a2, a12;
    double oma1, oma2;
};

// One pixel. d(x) is exact; a double result is rounded once to float. The
// fused builds fuse the second source's term onto the first: op 5 in single
// precision; ops 0, 3, 6, 9: d(x2) x (1 - a1) onto d(x1); ops 4, 10: onto
// d(x1) x (1 - a2), which is rounded first.
template <int kOp>
inline float Composite(float s1, float s2, const Alphas& al) {
    if constexpr (kOp == 1) return s1 * al.a12;
    if constexpr (kOp == 7) return s1 * al.a2;
    if constexpr (kOp == 11) return s1 + s2;
    if constexpr (kOp == 5) {
        const float x1 = s1 * al.a1;
        if constexpr (kFused) return __builtin_fmaf(s2, al.a2, x1);
        return x1 + s2 * al.a2;
    }
    if constexpr (kOp == 2) return float(double(s1 * al.a1) * al.oma2);
    if constexpr (kOp == 8) return float(double(s1) * al.oma2);
    // Two terms in double.
    const float x1 = kOp == 0 || kOp == 4 ? s1 * al.a1 : kOp == 3 ? s1 * al.a12 : kOp == 9 ? s1 * al.a2 : s1;
    const float x2 = kOp == 0 || kOp == 3 || kOp == 4 ? s2 * al.a2 : s2;
    const double d1 = x1, d2 = x2;
    if constexpr (kOp == 4 || kOp == 10) {
        const double first = d1 * al.oma2;
        if constexpr (kFused) return float(__builtin_fma(d2, al.oma1, first));
        return float(first + d2 * al.oma1);
    }
    if constexpr (kFused) return float(__builtin_fma(d2, al.oma1, d1));
    return float(d1 + d2 * al.oma1);
}

#if PRIM_TARGET >= PRIM_TARGET_AVX
typedef __m256 VF;
typedef __m256d VD;
constexpr int kLanes = 8;
inline VF LoadF(const float* p) { return _mm256_loadu_ps(p); }
inline void StoreF(float* p, VF v) { _mm256_storeu_ps(p, v); }
inline VF SetF(float x) { return _mm256_set1_ps(x); }
inline VF MulF(VF a, VF b) { return _mm256_mul_ps(a, b); }
inline VF AddF(VF a, VF b) { return _mm256_add_ps(a, b); }
inline VD SetD(double x) { return _mm256_set1_pd(x); }
inline VD MulD(VD a, VD b) { return _mm256_mul_pd(a, b); }
inline VD AddD(VD a, VD b) { return _mm256_add_pd(a, b); }
inline VD LowD(VF v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
inline VD HighD(VF v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
inline VF JoinF(VD lo, VD hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}
#if PRIM_TARGET >= PRIM_TARGET_AVX2
inline VF FmaF(VF a, VF b, VF c) { return _mm256_fmadd_ps(a, b, c); }
inline VD FmaD(VD a, VD b, VD c) { return _mm256_fmadd_pd(a, b, c); }
#endif
#else
typedef __m128 VF;
typedef __m128d VD;
constexpr int kLanes = 4;
inline VF LoadF(const float* p) { return _mm_loadu_ps(p); }
inline void StoreF(float* p, VF v) { _mm_storeu_ps(p, v); }
inline VF SetF(float x) { return _mm_set1_ps(x); }
inline VF MulF(VF a, VF b) { return _mm_mul_ps(a, b); }
inline VF AddF(VF a, VF b) { return _mm_add_ps(a, b); }
inline VD SetD(double x) { return _mm_set1_pd(x); }
inline VD MulD(VD a, VD b) { return _mm_mul_pd(a, b); }
inline VD AddD(VD a, VD b) { return _mm_add_pd(a, b); }
inline VD LowD(VF v) { return _mm_cvtps_pd(v); }
inline VD HighD(VF v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
inline VF JoinF(VD lo, VD hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }
#endif

// The same as Composite on a vector of pixels.
template <int kOp>
inline VF CompositeVec(VF s1, VF s2, const Alphas& al) {
    if constexpr (kOp == 1) return MulF(s1, SetF(al.a12));
    if constexpr (kOp == 7) return MulF(s1, SetF(al.a2));
    if constexpr (kOp == 11) return AddF(s1, s2);
    if constexpr (kOp == 5) {
        const VF x1 = MulF(s1, SetF(al.a1));
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return FmaF(s2, SetF(al.a2), x1);
#else
        return AddF(x1, MulF(s2, SetF(al.a2)));
#endif
    }
    const VD oma1 = SetD(al.oma1), oma2 = SetD(al.oma2);
    if constexpr (kOp == 2 || kOp == 8) {
        const VF x1 = kOp == 2 ? MulF(s1, SetF(al.a1)) : s1;
        return JoinF(MulD(LowD(x1), oma2), MulD(HighD(x1), oma2));
    }
    const VF x1 = kOp == 0 || kOp == 4 ? MulF(s1, SetF(al.a1))
                  : kOp == 3           ? MulF(s1, SetF(al.a12))
                  : kOp == 9           ? MulF(s1, SetF(al.a2))
                                       : s1;
    const VF x2 = kOp == 0 || kOp == 3 || kOp == 4 ? MulF(s2, SetF(al.a2)) : s2;
    VD r[2];
    for (int h = 0; h < 2; ++h) {
        const VD d1 = h ? HighD(x1) : LowD(x1), d2 = h ? HighD(x2) : LowD(x2);
        if constexpr (kOp == 4 || kOp == 10) {
            const VD first = MulD(d1, oma2);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
            r[h] = FmaD(d2, oma1, first);
#else
            r[h] = AddD(first, MulD(d2, oma1));
#endif
        } else {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
            r[h] = FmaD(d2, oma1, d1);
#else
            r[h] = AddD(d1, MulD(d2, oma1));
#endif
        }
    }
    return JoinF(r[0], r[1]);
}

// Whether [a, a + n floats) and [b, b + n floats) share a byte.
inline bool Overlap(const float* a, const float* b, int64_t n) {
    return Addr(a) < Addr(b + n) && Addr(b) < Addr(a + n);
}

template <int kOp>
inline void CompositeImage(const float* src1, int64_t s1Step, const float* src2, int64_t s2Step, float* dst,
                           int64_t dStep, PrimSize roi, const Alphas& al) {
    const int64_t n = roi.width;
    for (int64_t r = 0; r < roi.height; ++r) {
        const float* a = RowIn(src1, s1Step, r);
        const float* b = RowIn(src2, s2Step, r);
        float* d = RowMut(dst, dStep, r);
        // A destination row that overlaps a row it reads is computed pixel by
        // pixel from the left, each pixel's sources read just before it is
        // written.
        if (Overlap(d, a, n) || (ReadsSecond(kOp) && Overlap(d, b, n))) {
            for (int64_t i = 0; i < n; ++i) d[i] = Composite<kOp>(a[i], b[i], al);
            continue;
        }
        int64_t i = 0;
        for (; i < n && (Addr(d + i) & (4 * kLanes - 1)); ++i) d[i] = Composite<kOp>(a[i], b[i], al);
        for (; n - i >= kLanes; i += kLanes) StoreF(d + i, CompositeVec<kOp>(LoadF(a + i), LoadF(b + i), al));
        for (; i < n; ++i) d[i] = Composite<kOp>(a[i], b[i], al);
    }
}

inline PrimStatus AlphaComposite(const float* src1, int32_t s1Step, const float* src2, int32_t s2Step, float* dst,
                                 int32_t dStep, PrimSize roi, int32_t op, float alpha1, float alpha2) {
    if (!src1 || !src2 || !dst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (uint32_t(op) > 11) return kPrimErrAlphaOp;
    const Alphas al{alpha1, alpha2, alpha1 * alpha2, 1.0 - double(alpha1), 1.0 - double(alpha2)};
    switch (op) {
#define PRIM_ALPHA_CASE(k) \
    case k: CompositeImage<k>(src1, s1Step, src2, s2Step, dst, dStep, roi, al); break;
        PRIM_ALPHA_CASE(0)
        PRIM_ALPHA_CASE(1)
        PRIM_ALPHA_CASE(2)
        PRIM_ALPHA_CASE(3)
        PRIM_ALPHA_CASE(4)
        PRIM_ALPHA_CASE(5)
        PRIM_ALPHA_CASE(6)
        PRIM_ALPHA_CASE(7)
        PRIM_ALPHA_CASE(8)
        PRIM_ALPHA_CASE(9)
        PRIM_ALPHA_CASE(10)
        PRIM_ALPHA_CASE(11)
#undef PRIM_ALPHA_CASE
    }
    return kPrimOk;
}

// ---- Square -----------------------------------------------------------------

#if PRIM_TARGET >= PRIM_TARGET_AVX

// The row driver of the AVX builds: a contiguous image is one row; hints by
// the bytes read and written (B = 8 x width x height, in 64 bits).
inline void SquareRows(const float* src, int64_t srcStep, float* dst, int64_t dstStep, int64_t width, int64_t height) {
    const int64_t bytes = 8 * width * height;
    bool oneRow = height == 1;
    if (srcStep == 4 * width && dstStep == 4 * width && width * height <= 0x7FFFFFFF) {
        width *= height;
        height = 1;
        oneRow = true;
    }
    int32_t nonTemporal = 0, prefetch = 0;
    if (bytes > 0x600000) {
        nonTemporal = 1;
        prefetch = int32_t(srcStep);
    } else if (bytes > 0x8000) {
        prefetch = oneRow ? 256 : int32_t(srcStep);
    }
    for (int64_t r = 0; r < height; ++r) {
        PRIM_FN(primVecSquareKernel32f)
        (RowIn(src, srcStep, r), RowMut(dst, dstStep, r), int32_t(width), nonTemporal, prefetch);
    }
}

#endif

// Rows whose kernels may stream in the SSE builds end with a store fence here,
// so that the public function returns with every store ordered.
inline void FenceLongRows(int64_t width) {
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    if (width > 0x10000) _mm_sfence();
#else
    (void)width;
#endif
}

}  // namespace
}  // namespace PRIM_NS

extern "C" {

PrimStatus PRIM_FN(primAddInPlace32fC1)(const float* src, int32_t srcStep, float* srcDst, int32_t srcDstStep,
                                        PrimSize roi) {
    using namespace PRIM_NS;
    if (!src || !srcDst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    for (int64_t r = 0; r < roi.height; ++r) {
        const float* s = RowIn(src, srcStep, r);
        float* d = RowMut(srcDst, srcDstStep, r);
#if PRIM_TARGET <= PRIM_TARGET_SSE4
        PRIM_FN(primVecAddInPlaceKernel32f)(s, d, roi.width);
#else
        RowBinary<AddOp>(d, s, 0.0f, d, roi.width);
#endif
    }
    return kPrimOk;
}

PrimStatus PRIM_FN(primAddConstInPlace32fC1)(float* srcDst, int32_t srcDstStep, PrimSize roi, float value) {
    using namespace PRIM_NS;
    if (!srcDst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    for (int64_t r = 0; r < roi.height; ++r) {
        float* d = RowMut(srcDst, srcDstStep, r);
        RowBinary<AddOp>(d, nullptr, value, d, roi.width);
    }
    return kPrimOk;
}

PrimStatus PRIM_FN(primMulConstInPlace32fC1)(float* srcDst, int32_t srcDstStep, PrimSize roi, float value) {
    using namespace PRIM_NS;
    if (!srcDst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    for (int64_t r = 0; r < roi.height; ++r) {
        float* d = RowMut(srcDst, srcDstStep, r);
        RowBinary<MulOp>(d, nullptr, value, d, roi.width);
    }
    return kPrimOk;
}

PrimStatus PRIM_FN(primMulConst32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                                      float value) {
    using namespace PRIM_NS;
    if (!src || !dst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    for (int64_t r = 0; r < roi.height; ++r) {
#if PRIM_TARGET <= PRIM_TARGET_SSE4
        PRIM_FN(primVecMulConstKernel32f)(RowIn(src, srcStep, r), RowMut(dst, dstStep, r), roi.width, value);
#else
        RowBinary<MulOp>(RowIn(src, srcStep, r), nullptr, value, RowMut(dst, dstStep, r), roi.width);
#endif
    }
    FenceLongRows(roi.width);
    return kPrimOk;
}

PrimStatus PRIM_FN(primSquare32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi) {
    using namespace PRIM_NS;
    if (!src || !dst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (srcStep < 1 || dstStep < 1) return kPrimErrStep;
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    // The SSE builds walk steps rounded down to whole floats.
    const int64_t ss = srcStep & ~3, ds = dstStep & ~3;
    for (int64_t r = 0; r < roi.height; ++r)
        (void)PRIM_FN(primVecSquare32f)(RowIn(src, ss, r), RowMut(dst, ds, r), roi.width);
#else
    SquareRows(src, srcStep, dst, dstStep, roi.width, roi.height);
#endif
    return kPrimOk;
}

PrimStatus PRIM_FN(primSub32fC1)(const float* src1, int32_t src1Step, const float* src2, int32_t src2Step, float* dst,
                                 int32_t dstStep, PrimSize roi) {
    using namespace PRIM_NS;
    if (!src1 || !src2 || !dst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    for (int64_t r = 0; r < roi.height; ++r) {
        const float* a = RowIn(src1, src1Step, r);
        const float* b = RowIn(src2, src2Step, r);
        float* d = RowMut(dst, dstStep, r);
#if PRIM_TARGET <= PRIM_TARGET_SSE4
        PRIM_FN(primVecSubKernel32f)(a, b, d, roi.width);
#else
        RowBinary<SubFromOp>(a, b, 0.0f, d, roi.width);
#endif
    }
    FenceLongRows(roi.width);
    return kPrimOk;
}

PrimStatus PRIM_FN(primAlphaCompositeConst32fC1)(const float* src1, int32_t src1Step, const float* src2,
                                                 int32_t src2Step, float* dst, int32_t dstStep, PrimSize roi,
                                                 int32_t op, float alpha1, float alpha2) {
    return PRIM_NS::AlphaComposite(src1, src1Step, src2, src2Step, dst, dstStep, roi, op, alpha1, alpha2);
}

PrimStatus PRIM_FN(primAlphaCompositeConstInPlace32fC1)(const float* src, int32_t srcStep, float* srcDst,
                                                        int32_t srcDstStep, PrimSize roi, int32_t op, float alpha1,
                                                        float alpha2) {
    return PRIM_FN(primAlphaCompositeConst32fC1)(src, srcStep, srcDst, srcDstStep, srcDst, srcDstStep, roi, op, alpha1,
                                                 alpha2);
}

#if PRIM_TARGET >= PRIM_TARGET_AVX
void PRIM_FN(primSquareRows32f)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                int32_t height) {
    if (width > 0 && height > 0) PRIM_NS::SquareRows(src, srcStep, dst, dstStep, width, height);
}
#endif

}  // extern "C"
