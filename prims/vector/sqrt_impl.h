// Single-precision square roots of every build.
//
// Blocks of positive normal floats take the reciprocal-square-root estimate
// and one refinement (a Newton step in SSSE3, SSE4 and AVX, a fused
// polynomial in AVX2 and AVX-512); a block holding any zero, negative,
// subnormal, infinite or NaN element is computed wholly with the exact root,
// which gives every special its IEEE result (0xFFC00000 for negatives).
// SSSE3, SSE4 and AVX take the head before the destination's 16- or 32-byte
// boundary and the tail exactly; AVX2 and AVX-512 treat each as one short
// block. The report counts elements that compare below zero (-0 and NaN do
// not); the tests are integer ones, so they raise no flag.
//
// All exceptions are masked for the work; the caller gets back its control
// bits and its invalid and divide-by-zero flags.
#pragma once

// GCC 12's 512-bit intrinsics start from an undefined vector and then warn
// about it as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/vector/mxcsr_impl.h"
#include "prims/vector/prim_vector_sqrt.h"
#include "prims/vector/unaligned_impl.h"

namespace PRIM_NS {
namespace {

// Lanes that are not positive normal floats: b + 0x7F800000 wraps the
// positive normals onto INT32_MIN..-16777217.
inline __m128i SqSpecial4(__m128 x) {
    const __m128i t = _mm_add_epi32(_mm_castps_si128(x), _mm_set1_epi32(0x7F800000));
    return _mm_cmpgt_epi32(t, _mm_set1_epi32(-16777217));
}
// Lanes below zero: sign set, not -0, not NaN.
inline __m128i SqNegative4(__m128 x) {
    const __m128i b = _mm_castps_si128(x);
    return _mm_and_si128(_mm_cmpgt_epi32(b, _mm_set1_epi32(INT32_MIN)), _mm_cmplt_epi32(b, _mm_set1_epi32(-8388607)));
}

inline int SqExactOne(const float* s, float* d) {
    const __m128 x = Ld1Ps(s);
    St1Ps(d, _mm_sqrt_ss(x));
    return _mm_cvtsi128_si32(SqNegative4(x)) & 1;
}

// Exact roots of n elements (any n), 4 a step.
inline int SqExactRun(const float* s, float* d, int64_t n) {
    __m128i neg = _mm_setzero_si128();
    for (; n >= 4; n -= 4, s += 4, d += 4) {
        const __m128 x = _mm_loadu_ps(s);
        _mm_storeu_ps(d, _mm_sqrt_ps(x));
        neg = _mm_or_si128(neg, SqNegative4(x));
    }
    int report = _mm_movemask_epi8(neg);
    for (; n > 0; --n) report |= SqExactOne(s++, d++);
    return report;
}

#if PRIM_TARGET <= PRIM_TARGET_AVX

inline __m128 SqNewton4(__m128 x) {
    const __m128 y = _mm_rsqrt_ps(x);
    const __m128 s = _mm_mul_ps(x, y);
    const __m128 u = _mm_mul_ps(y, s);
    return _mm_mul_ps(_mm_sub_ps(u, _mm_set1_ps(3.0f)), _mm_mul_ps(s, _mm_set1_ps(-0.5f)));
}

// One block of kBlock elements: the Newton values, or exact roots when the
// block holds a special element.
template <int kBlock>
inline int SqBlock(const float* s, float* d) {
    __m128 x[kBlock / 4];
    __m128i special = _mm_setzero_si128();
    for (int k = 0; k < kBlock / 4; ++k) {
        x[k] = _mm_loadu_ps(s + 4 * k);
        special = _mm_or_si128(special, SqSpecial4(x[k]));
    }
    if (_mm_movemask_epi8(special) == 0) {
        for (int k = 0; k < kBlock / 4; ++k) _mm_storeu_ps(d + 4 * k, SqNewton4(x[k]));
        return 0;
    }
    return SqExactRun(s, d, kBlock);
}

// Head until the destination's address bits 2..(log2 kAlign - 1) are clear,
// blocks, exact tail.
template <int kBlock, uintptr_t kAlign>
inline int SqBody(const float* s, float* d, int64_t n) {
    int report = 0;
    while (n > 0 && (reinterpret_cast<uintptr_t>(d) & (kAlign - 4))) {
        report |= SqExactOne(s++, d++);
        --n;
    }
    for (; n >= kBlock; n -= kBlock, s += kBlock, d += kBlock) report |= SqBlock<kBlock>(s, d);
    report |= SqExactRun(s, d, n);
    return report;
}

#else  // AVX2, AVX-512

// Lanes of eight that are not positive normal floats / are below zero.
inline __m256i SqSpecial8(__m256 x) {
    const __m256i t = _mm256_add_epi32(_mm256_castps_si256(x), _mm256_set1_epi32(0x7F800000));
    return _mm256_cmpgt_epi32(t, _mm256_set1_epi32(-16777217));
}
inline __m256i SqNegative8(__m256 x) {
    const __m256i b = _mm256_castps_si256(x);
    return _mm256_and_si256(_mm256_cmpgt_epi32(b, _mm256_set1_epi32(INT32_MIN)),
                            _mm256_cmpgt_epi32(_mm256_set1_epi32(-8388607), b));
}

// y' = y + (0.5 + 0.375 e) y e with e = 1 - x y^2, then x y'.
inline __m256 SqRefine8(__m256 x, __m256 y) {
    const __m256 p = _mm256_mul_ps(x, y);
    const __m256 e = _mm256_fnmadd_ps(y, p, _mm256_set1_ps(1.0f));
    const __m256 t = _mm256_mul_ps(y, e);
    const __m256 c = _mm256_fmadd_ps(_mm256_set1_ps(0.375f), e, _mm256_set1_ps(0.5f));
    return _mm256_mul_ps(x, _mm256_fmadd_ps(c, t, y));
}
inline __m256 SqEstimate8(__m256 x) {
#if PRIM_TARGET == PRIM_TARGET_AVX512
    return _mm256_rsqrt14_ps(x);
#else
    return _mm256_rsqrt_ps(x);
#endif
}

// A block of 8 x kVecs elements.
template <int kVecs>
inline int SqBlock8(const float* s, float* d) {
    __m256 x[kVecs];
    __m256i special = _mm256_setzero_si256();
    for (int k = 0; k < kVecs; ++k) {
        x[k] = _mm256_loadu_ps(s + 8 * k);
        special = _mm256_or_si256(special, SqSpecial8(x[k]));
    }
    if (_mm256_testz_si256(special, special)) {
        for (int k = 0; k < kVecs; ++k) _mm256_storeu_ps(d + 8 * k, SqRefine8(x[k], SqEstimate8(x[k])));
        return 0;
    }
    __m256i neg = _mm256_setzero_si256();
    for (int k = 0; k < kVecs; ++k) {
        _mm256_storeu_ps(d + 8 * k, _mm256_sqrt_ps(x[k]));
        neg = _mm256_or_si256(neg, SqNegative8(x[k]));
    }
    return !_mm256_testz_si256(neg, neg);
}

#if PRIM_TARGET == PRIM_TARGET_AVX512
// A block of 16 x kVecs elements on the 14-bit estimate.
template <int kVecs>
inline int SqBlock16(const float* s, float* d) {
    __m512 x[kVecs];
    __mmask16 special = 0;
    for (int k = 0; k < kVecs; ++k) {
        x[k] = _mm512_loadu_ps(s + 16 * k);
        const __m512i t = _mm512_add_epi32(_mm512_castps_si512(x[k]), _mm512_set1_epi32(0x7F800000));
        special |= _mm512_cmpgt_epi32_mask(t, _mm512_set1_epi32(-16777217));
    }
    if (special == 0) {
        for (int k = 0; k < kVecs; ++k) {
            const __m512 y = _mm512_rsqrt14_ps(x[k]);
            const __m512 p = _mm512_mul_ps(x[k], y);
            const __m512 e = _mm512_fnmadd_ps(y, p, _mm512_set1_ps(1.0f));
            const __m512 t = _mm512_mul_ps(y, e);
            const __m512 c = _mm512_fmadd_ps(_mm512_set1_ps(0.375f), e, _mm512_set1_ps(0.5f));
            _mm512_storeu_ps(d + 16 * k, _mm512_mul_ps(x[k], _mm512_fmadd_ps(c, t, y)));
        }
        return 0;
    }
    __mmask16 neg = 0;
    for (int k = 0; k < kVecs; ++k) {
        _mm512_storeu_ps(d + 16 * k, _mm512_sqrt_ps(x[k]));
        const __m512i b = _mm512_castps_si512(x[k]);
        neg |= _mm512_cmpgt_epi32_mask(b, _mm512_set1_epi32(INT32_MIN)) &
               _mm512_cmplt_epi32_mask(b, _mm512_set1_epi32(-8388607));
    }
    return neg != 0;
}
#endif

#endif

}  // namespace
}  // namespace PRIM_NS

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// Up to 15 elements as one block of two 8-lane vectors, spare lanes 1.0.
extern "C" int PRIM_FN(primVecSqrtShort32f)(const float* src, float* dst, int32_t len) {
    if (len <= 0) return 0;
    alignas(32) float buf[16];
    for (int k = 0; k < 16; ++k) buf[k] = 1.0f;
    const uint64_t bytes = static_cast<uint64_t>(len > 16 ? 16 : len) * 4;
    __builtin_memcpy(buf, src, bytes);
    const int report = PRIM_NS::SqBlock8<2>(buf, buf);
    __builtin_memcpy(dst, buf, bytes);
    return report;
}
#endif

extern "C" int PRIM_FN(primVecSqrtBody32f)(const float* src, float* dst, int32_t len) {
    if (len <= 0) return 0;
    const uint32_t saved = PRIM_NS::CsrMaskAll();
    int64_t n = len;
    int report;
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    report = PRIM_NS::SqBody<16, 16>(src, dst, n);
#elif PRIM_TARGET == PRIM_TARGET_AVX
    report = PRIM_NS::SqBody<32, 32>(src, dst, n);
    _mm256_zeroupper();
#else
    // The elements before the destination's 32-byte boundary, the blocks, the
    // last 1 to 15.
    int64_t head = static_cast<int64_t>((0u - (reinterpret_cast<uintptr_t>(dst) >> 2)) & 7u);
    if (head > n) head = n;
    report = PRIM_FN(primVecSqrtShort32f)(src, dst, static_cast<int32_t>(head));
    src += head;
    dst += head;
    n -= head;
#if PRIM_TARGET == PRIM_TARGET_AVX512
    for (; n >= 32; n -= 32, src += 32, dst += 32) report |= PRIM_NS::SqBlock16<2>(src, dst);
    if (n >= 16) {
        report |= PRIM_NS::SqBlock16<1>(src, dst);
        src += 16;
        dst += 16;
        n -= 16;
    }
#else
    for (; n >= 16; n -= 16, src += 16, dst += 16) report |= PRIM_NS::SqBlock8<2>(src, dst);
#endif
    report |= PRIM_FN(primVecSqrtShort32f)(src, dst, static_cast<int32_t>(n));
    _mm256_zeroupper();
#endif
    PRIM_NS::CsrRestoreMasked(saved);
    return report;
}

extern "C" int PRIM_FN(primVecSqrtKernel32f)(float* srcDst, int32_t len) {
    return PRIM_FN(primVecSqrtBody32f)(srcDst, srcDst, len);
}

extern "C" PrimStatus PRIM_FN(primVecSqrt32f)(const float* src, float* dst, int32_t len) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    return PRIM_FN(primVecSqrtBody32f)(src, dst, len) ? kPrimWarnSqrtNegative : kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecSqrtInPlace32f)(float* srcDst, int32_t len) {
    if (!srcDst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    return PRIM_FN(primVecSqrtKernel32f)(srcDst, len) ? kPrimWarnSqrtNegative : kPrimOk;
}
