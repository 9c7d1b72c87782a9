// Float vector arithmetic: add, subtract and multiply by a constant, in place
// or into a destination. Every element is one IEEE single operation under the
// caller's rounding control, whatever the path, so all builds agree.
//
// SSE builds: nine kernels of one shape. Up to 10 elements one by one; a
// destination off a 4-byte boundary runs unaligned 8-element steps from the
// start; otherwise a head of up to 3 elements aligns it to 16 bytes, then
// 8-element steps with aligned stores, then single elements. Large two-source
// and multiply results stream past the caches and are fenced before return;
// large in-place passes prefetch instead.
// AVX builds: the loops live in the public functions, with no streaming.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/vector/unaligned_impl.h"
#include "prims/vector/memory_calls_impl.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

// x op y; x is the first operand as the operation is written.
struct ArAdd {
    static float s(float x, float y) { return x + y; }
    static __m128 v(__m128 x, __m128 y) { return _mm_add_ps(x, y); }
#if PRIM_TARGET >= PRIM_TARGET_AVX
    static __m256 v(__m256 x, __m256 y) { return _mm256_add_ps(x, y); }
#endif
};
struct ArSub {
    static float s(float x, float y) { return x - y; }
    static __m128 v(__m128 x, __m128 y) { return _mm_sub_ps(x, y); }
#if PRIM_TARGET >= PRIM_TARGET_AVX
    static __m256 v(__m256 x, __m256 y) { return _mm256_sub_ps(x, y); }
#endif
};
struct ArMul {
    static float s(float x, float y) { return x * y; }
    static __m128 v(__m128 x, __m128 y) { return _mm_mul_ps(x, y); }
#if PRIM_TARGET >= PRIM_TARGET_AVX
    static __m256 v(__m256 x, __m256 y) { return _mm256_mul_ps(x, y); }
#endif
};

// Operands as streams: x[i] op y[i], or x[i] op c when kConstY.
template <class Op, bool kConstY>
inline void ArScalar(const float* x, const float* y, float c, float* d, int64_t n) {
    for (int64_t i = 0; i < n; ++i) St(d + i, Op::s(Ld(x + i), kConstY ? c : Ld(y + i)));
}

template <bool kAligned>
inline __m128 ArLoad(const float* p) {
    if constexpr (kAligned)
        return _mm_load_ps(p);
    else
        return _mm_loadu_ps(p);
}

#if PRIM_TARGET <= PRIM_TARGET_SSE4

// What a kernel does beyond the common shape.
enum ArPrefetch : int {
    kArNoPrefetch = 0,
    kArPrefetchY64 = 1,        // the source 64 bytes ahead, every step
    kArPrefetchDataNta32 = 2,  // the data 32 bytes ahead, non-temporal, above kArPrefetchFrom
    kArPrefetchDataNta64 = 3,  // the same, 64 bytes ahead
};
constexpr int64_t kArPrefetchFrom = 0x40000;  // elements in whole steps

template <class Op, bool kConstY, bool kAX, bool kAY, bool kAlignedStore, bool kStream, int kPf>
inline void ArSteps(const float* x, const float* y, __m128 cy, float* d, int64_t steps) {
    for (int64_t s = 0; s < steps; ++s) {
        if constexpr (kPf == kArPrefetchY64) _mm_prefetch(reinterpret_cast<const char*>(y + 16), _MM_HINT_T0);
        if constexpr (kPf == kArPrefetchDataNta32) _mm_prefetch(reinterpret_cast<const char*>(d + 8), _MM_HINT_NTA);
        if constexpr (kPf == kArPrefetchDataNta64) _mm_prefetch(reinterpret_cast<const char*>(d + 16), _MM_HINT_NTA);
        const __m128 x0 = ArLoad<kAX>(x), x1 = ArLoad<kAX>(x + 4);
        __m128 y0 = cy, y1 = cy;
        if constexpr (!kConstY) {
            y0 = ArLoad<kAY>(y);
            y1 = ArLoad<kAY>(y + 4);
            y += 8;
        }
        const __m128 r0 = Op::v(x0, y0), r1 = Op::v(x1, y1);
        if constexpr (kStream) {
            _mm_stream_ps(d, r0);
            _mm_stream_ps(d + 4, r1);
        } else if constexpr (kAlignedStore) {
            _mm_store_ps(d, r0);
            _mm_store_ps(d + 4, r1);
        } else {
            _mm_storeu_ps(d, r0);
            _mm_storeu_ps(d + 4, r1);
        }
        x += 8;
        d += 8;
    }
}

// One loop per combination of source alignment and store kind, chosen once.
template <class Op, bool kConstY, int kPf>
inline void ArAlignedSteps(const float* x, const float* y, __m128 cy, float* d, int64_t steps, bool ax, bool ay,
                           bool stream, bool pf) {
    if (stream) {
        if (ax && ay)
            ArSteps<Op, kConstY, true, true, true, true, kArNoPrefetch>(x, y, cy, d, steps);
        else if (ax)
            ArSteps<Op, kConstY, true, false, true, true, kArNoPrefetch>(x, y, cy, d, steps);
        else if (ay)
            ArSteps<Op, kConstY, false, true, true, true, kArNoPrefetch>(x, y, cy, d, steps);
        else
            ArSteps<Op, kConstY, false, false, true, true, kArNoPrefetch>(x, y, cy, d, steps);
        _mm_sfence();
    } else if (pf) {
        if (ax && ay)
            ArSteps<Op, kConstY, true, true, true, false, kPf>(x, y, cy, d, steps);
        else if (ax)
            ArSteps<Op, kConstY, true, false, true, false, kPf>(x, y, cy, d, steps);
        else if (ay)
            ArSteps<Op, kConstY, false, true, true, false, kPf>(x, y, cy, d, steps);
        else
            ArSteps<Op, kConstY, false, false, true, false, kPf>(x, y, cy, d, steps);
    } else {
        if (ax && ay)
            ArSteps<Op, kConstY, true, true, true, false, kArNoPrefetch>(x, y, cy, d, steps);
        else if (ax)
            ArSteps<Op, kConstY, true, false, true, false, kArNoPrefetch>(x, y, cy, d, steps);
        else if (ay)
            ArSteps<Op, kConstY, false, true, true, false, kArNoPrefetch>(x, y, cy, d, steps);
        else
            ArSteps<Op, kConstY, false, false, true, false, kArNoPrefetch>(x, y, cy, d, steps);
    }
}

inline bool ArAligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// kStreamAbove: streaming stores when more 8-element steps than this remain
// after the head (0: never); kStreamNeedsAlignedX: only from an aligned source.
template <class Op, bool kConstY, int64_t kStreamAbove, bool kStreamNeedsAlignedX, int kPf>
inline void ArSseKernel(const float* x, const float* y, float c, float* d, int32_t len) {
    int64_t n = len;
    if (n <= 10) {
        ArScalar<Op, kConstY>(x, y, c, d, n);
        return;
    }
    const __m128 cy = _mm_set1_ps(c);
    const uintptr_t da = reinterpret_cast<uintptr_t>(d);
    if (da & 3) {
        const int64_t steps = n >> 3;
        const bool pf = kPf == kArPrefetchY64 || (kPf != kArNoPrefetch && steps * 8 > kArPrefetchFrom);
        if (pf)
            ArSteps<Op, kConstY, false, false, false, false, kPf>(x, y, cy, d, steps);
        else
            ArSteps<Op, kConstY, false, false, false, false, kArNoPrefetch>(x, y, cy, d, steps);
        const int64_t done = steps * 8;
        ArScalar<Op, kConstY>(x + done, kConstY ? y : y + done, c, d + done, n - done);
        return;
    }
    const int64_t head = static_cast<int64_t>((16 - (da & 15)) & 15) >> 2;
    ArScalar<Op, kConstY>(x, y, c, d, head);
    x += head;
    if (!kConstY) y += head;
    d += head;
    n -= head;
    const int64_t steps = n >> 3;
    const bool ax = ArAligned16(x);
    const bool ay = kConstY || ArAligned16(y);
    const bool stream = kStreamAbove > 0 && steps > kStreamAbove && (!kStreamNeedsAlignedX || ax);
    const bool pf = kPf == kArPrefetchY64 || (kPf != kArNoPrefetch && steps * 8 > kArPrefetchFrom);
    ArAlignedSteps<Op, kConstY, kPf>(x, y, cy, d, steps, ax, ay, stream, pf);
    const int64_t done = steps * 8;
    ArScalar<Op, kConstY>(x + done, kConstY ? y : y + done, c, d + done, n - done);
}

#else  // AVX builds

// The destination peeled to kPeel bytes, then kPeel / 2 elements a step as two
// vectors of kPeel bytes, groups of 4, single elements. A destination off a
// 4-byte boundary, or a vector too short for one step after the head, skips
// the step loop.
template <class Op, bool kConstY, int kPeel>
inline void ArAvxLoop(const float* x, const float* y, float c, float* d, int32_t len) {
    int64_t n = len;
    const uintptr_t da = reinterpret_cast<uintptr_t>(d);
    constexpr int64_t kStep = kPeel / 2;
    const int64_t head = static_cast<int64_t>((kPeel - (da & (kPeel - 1))) & (kPeel - 1)) >> 2;
    if ((da & 3) == 0 && n >= head + kStep) {
        ArScalar<Op, kConstY>(x, y, c, d, head);
        x += head;
        if (!kConstY) y += head;
        d += head;
        n -= head;
        const int64_t steps = n / kStep;
        if constexpr (kPeel == 16) {
            const __m128 cy = _mm_set1_ps(c);
            for (int64_t s = 0; s < steps; ++s) {
                __m128 y0 = cy, y1 = cy;
                if constexpr (!kConstY) {
                    y0 = _mm_loadu_ps(y);
                    y1 = _mm_loadu_ps(y + 4);
                    y += 8;
                }
                const __m128 r0 = Op::v(_mm_loadu_ps(x), y0), r1 = Op::v(_mm_loadu_ps(x + 4), y1);
                _mm_store_ps(d, r0);
                _mm_store_ps(d + 4, r1);
                x += 8;
                d += 8;
            }
        } else {
            const __m256 cy = _mm256_set1_ps(c);
            for (int64_t s = 0; s < steps; ++s) {
                __m256 y0 = cy, y1 = cy;
                if constexpr (!kConstY) {
                    y0 = _mm256_loadu_ps(y);
                    y1 = _mm256_loadu_ps(y + 8);
                    y += 16;
                }
                const __m256 r0 = Op::v(_mm256_loadu_ps(x), y0), r1 = Op::v(_mm256_loadu_ps(x + 8), y1);
                _mm256_store_ps(d, r0);
                _mm256_store_ps(d + 8, r1);
                x += 16;
                d += 16;
            }
        }
        n -= steps * kStep;
    }
    const __m128 cy = _mm_set1_ps(c);
    while (n >= 4) {
        const __m128 yv = kConstY ? cy : _mm_loadu_ps(y);
        _mm_storeu_ps(d, Op::v(_mm_loadu_ps(x), yv));
        x += 4;
        if (!kConstY) y += 4;
        d += 4;
        n -= 4;
    }
    ArScalar<Op, kConstY>(x, y, c, d, n);
}

// Two-source addition and subtraction of the AVX build step 8 elements from a
// 16-byte boundary; everything else 16 from a 32-byte boundary.
constexpr int kArTwoSourcePeel = PRIM_TARGET == PRIM_TARGET_AVX ? 16 : 32;

#endif

}  // namespace
}  // namespace PRIM_NS

// ---- Kernels of the SSE builds -------------------------------------------------

#if PRIM_TARGET <= PRIM_TARGET_SSE4

extern "C" void PRIM_FN(primVecAddKernel32f)(const float* src1, const float* src2, float* dst, int32_t len) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArAdd, false, 0x2AAA, false, PRIM_NS::kArNoPrefetch>(src1, src2, 0.0f, dst, len);
}

extern "C" void PRIM_FN(primVecAddInPlaceKernel32f)(const float* src, float* srcDst, int32_t len) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArAdd, false, 0, false, PRIM_NS::kArPrefetchY64>(srcDst, src, 0.0f, srcDst, len);
}

extern "C" void PRIM_FN(primVecAddConstKernel32f)(const float* src, float* dst, int32_t len, float value) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArAdd, true, 0, false, PRIM_NS::kArNoPrefetch>(src, nullptr, value, dst, len);
}

extern "C" void PRIM_FN(primVecAddConstInPlaceKernel32f)(float* srcDst, int32_t len, float value) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArAdd, true, 0, false, PRIM_NS::kArPrefetchDataNta32>(srcDst, nullptr, value, srcDst,
                                                                                        len);
}

// dst = src2 - src1. Streams like the addition.
extern "C" void PRIM_FN(primVecSubKernel32f)(const float* src1, const float* src2, float* dst, int32_t len) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArSub, false, 0x2AAA, false, PRIM_NS::kArNoPrefetch>(src2, src1, 0.0f, dst, len);
}

extern "C" void PRIM_FN(primVecSubConstKernel32f)(const float* src, float* dst, int32_t len, float value) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArSub, true, 0, false, PRIM_NS::kArNoPrefetch>(src, nullptr, value, dst, len);
}

extern "C" void PRIM_FN(primVecSubConstInPlaceKernel32f)(float* srcDst, int32_t len, float value) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArSub, true, 0, false, PRIM_NS::kArPrefetchDataNta32>(srcDst, nullptr, value, srcDst,
                                                                                        len);
}

// Streams only from a source sharing the destination's 16-byte alignment.
extern "C" void PRIM_FN(primVecMulConstKernel32f)(const float* src, float* dst, int32_t len, float value) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArMul, true, 0x4000, true, PRIM_NS::kArNoPrefetch>(src, nullptr, value, dst, len);
}

extern "C" void PRIM_FN(primVecMulConstInPlaceKernel32f)(float* srcDst, int32_t len, float value) {
    PRIM_NS::ArSseKernel<PRIM_NS::ArMul, true, 0, false, PRIM_NS::kArPrefetchDataNta64>(srcDst, nullptr, value, srcDst,
                                                                                        len);
}

#define PRIM_AR_ADD(s1, s2, d, n) PRIM_FN(primVecAddKernel32f)(s1, s2, d, n)
#define PRIM_AR_ADD_IN_PLACE(s, sd, n) PRIM_FN(primVecAddInPlaceKernel32f)(s, sd, n)
#define PRIM_AR_SUB(s1, s2, d, n) PRIM_FN(primVecSubKernel32f)(s1, s2, d, n)
#define PRIM_AR_ADD_CONST(s, d, n, v) PRIM_FN(primVecAddConstKernel32f)(s, d, n, v)
#define PRIM_AR_SUB_CONST(s, d, n, v) PRIM_FN(primVecSubConstKernel32f)(s, d, n, v)
#define PRIM_AR_MUL_CONST(s, d, n, v) PRIM_FN(primVecMulConstKernel32f)(s, d, n, v)
#define PRIM_AR_ADD_CONST_IN_PLACE(sd, n, v) PRIM_FN(primVecAddConstInPlaceKernel32f)(sd, n, v)
#define PRIM_AR_SUB_CONST_IN_PLACE(sd, n, v) PRIM_FN(primVecSubConstInPlaceKernel32f)(sd, n, v)
#define PRIM_AR_MUL_CONST_IN_PLACE(sd, n, v) PRIM_FN(primVecMulConstInPlaceKernel32f)(sd, n, v)

#else

#define PRIM_AR_ADD(s1, s2, d, n) \
    PRIM_NS::ArAvxLoop<PRIM_NS::ArAdd, false, PRIM_NS::kArTwoSourcePeel>(s1, s2, 0.0f, d, n)
#define PRIM_AR_ADD_IN_PLACE(s, sd, n) PRIM_NS::ArAvxLoop<PRIM_NS::ArAdd, false, 32>(sd, s, 0.0f, sd, n)
#define PRIM_AR_SUB(s1, s2, d, n) \
    PRIM_NS::ArAvxLoop<PRIM_NS::ArSub, false, PRIM_NS::kArTwoSourcePeel>(s2, s1, 0.0f, d, n)
#define PRIM_AR_ADD_CONST(s, d, n, v) PRIM_NS::ArAvxLoop<PRIM_NS::ArAdd, true, 32>(s, nullptr, v, d, n)
#define PRIM_AR_SUB_CONST(s, d, n, v) PRIM_NS::ArAvxLoop<PRIM_NS::ArSub, true, 32>(s, nullptr, v, d, n)
#define PRIM_AR_MUL_CONST(s, d, n, v) PRIM_NS::ArAvxLoop<PRIM_NS::ArMul, true, 32>(s, nullptr, v, d, n)
#define PRIM_AR_ADD_CONST_IN_PLACE(sd, n, v) PRIM_NS::ArAvxLoop<PRIM_NS::ArAdd, true, 32>(sd, nullptr, v, sd, n)
#define PRIM_AR_SUB_CONST_IN_PLACE(sd, n, v) PRIM_NS::ArAvxLoop<PRIM_NS::ArSub, true, 32>(sd, nullptr, v, sd, n)
#define PRIM_AR_MUL_CONST_IN_PLACE(sd, n, v) PRIM_NS::ArAvxLoop<PRIM_NS::ArMul, true, 32>(sd, nullptr, v, sd, n)

#endif

// ---- Public functions, every build -------------------------------------------------
// Pointers in argument order, then the length; the constant's special values
// (ordered comparisons, so -0 counts as 0 and a NaN is never special) after.

extern "C" PrimStatus PRIM_FN(primVecAdd32f)(const float* src1, const float* src2, float* dst, int32_t len) {
    if (!src1 || !src2 || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    PRIM_AR_ADD(src1, src2, dst, len);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecAddInPlace32f)(const float* src, float* srcDst, int32_t len) {
    if (!src || !srcDst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    PRIM_AR_ADD_IN_PLACE(src, srcDst, len);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecSub32f)(const float* src1, const float* src2, float* dst, int32_t len) {
    if (!src1 || !src2 || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    PRIM_AR_SUB(src1, src2, dst, len);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecAddConst32f)(const float* src, float* dst, int32_t len, float value) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (value == 0.0f) return PRIM_NS::OpsCopy32s(src, dst, len);
    PRIM_AR_ADD_CONST(src, dst, len, value);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecSubConst32f)(const float* src, float* dst, int32_t len, float value) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (value == 0.0f) return PRIM_NS::OpsCopy32f(src, dst, len);
    PRIM_AR_SUB_CONST(src, dst, len, value);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecMulConst32f)(const float* src, float* dst, int32_t len, float value) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (value == 1.0f) return PRIM_NS::OpsCopy32f(src, dst, len);
    if (value == 0.0f) return PRIM_NS::OpsZero32f(dst, len);
    PRIM_AR_MUL_CONST(src, dst, len, value);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecAddConstInPlace32f)(float* srcDst, int32_t len, float value) {
    if (!srcDst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (value == 0.0f) return kPrimOk;
    PRIM_AR_ADD_CONST_IN_PLACE(srcDst, len, value);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecSubConstInPlace32f)(float* srcDst, int32_t len, float value) {
    if (!srcDst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (value == 0.0f) return kPrimOk;
    PRIM_AR_SUB_CONST_IN_PLACE(srcDst, len, value);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecMulConstInPlace32f)(float* srcDst, int32_t len, float value) {
    if (!srcDst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (value == 1.0f) return kPrimOk;
    if (value == 0.0f) return PRIM_NS::OpsZero32f(srcDst, len);
    PRIM_AR_MUL_CONST_IN_PLACE(srcDst, len, value);
    return kPrimOk;
}

#undef PRIM_AR_ADD
#undef PRIM_AR_ADD_IN_PLACE
#undef PRIM_AR_SUB
#undef PRIM_AR_ADD_CONST
#undef PRIM_AR_SUB_CONST
#undef PRIM_AR_MUL_CONST
#undef PRIM_AR_ADD_CONST_IN_PLACE
#undef PRIM_AR_SUB_CONST_IN_PLACE
#undef PRIM_AR_MUL_CONST_IN_PLACE
