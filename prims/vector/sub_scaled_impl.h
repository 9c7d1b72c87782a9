// 16u subtraction of a constant with saturation at 0, scaled by 2^-scale with
// rounding to nearest (ties to even) and saturation at 65535. Every scale stays
// in 16-bit lanes: a positive scale splits the difference into its high part
// and the bits shifted out, which decide the rounding; a negative one shifts
// left and saturates where bits would be lost.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/vector/unaligned_impl.h"
#include "prims/vector/memory_calls_impl.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

// The way a scale is handled, fixed as a template argument so that the loops hold no test of it.
// kSsNeg covers -1 to -15; at -16 and below (kSsNegAll) any nonzero difference saturates.
enum SsClass : int { kSsZero, kSsPos, kSsNeg, kSsNegAll };

// The unnamed second parameter only selects the vector width, since overloads cannot differ by
// return type alone.
inline __m128i SsLoad(const uint16_t* p, __m128i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void SsStore(uint16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i SsSubs(__m128i a, __m128i b) { return _mm_subs_epu16(a, b); }
// One count serves all lanes, and a count of 16 gives 0, so scale 16 needs no path of its own.
inline __m128i SsSrl(__m128i a, __m128i c) { return _mm_srl_epi16(a, c); }
inline __m128i SsSll(__m128i a, __m128i c) { return _mm_sll_epi16(a, c); }
inline __m128i SsAnd(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
inline __m128i SsOr(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
inline __m128i SsXor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
inline __m128i SsEq(__m128i a, __m128i b) { return _mm_cmpeq_epi16(a, b); }
// Compares as signed; for an unsigned comparison both sides must have their top bit flipped first,
// as SsVec does.
inline __m128i SsGt(__m128i a, __m128i b) { return _mm_cmpgt_epi16(a, b); }
inline __m128i SsSub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
inline __m128i SsSet(uint16_t v, __m128i) { return _mm_set1_epi16(static_cast<short>(v)); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
// The 256-bit overloads share the names above, so SsVec and SsRun are written once for both
// widths. Shift counts stay in a 128-bit register.
inline __m256i SsLoad(const uint16_t* p, __m256i) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void SsStore(uint16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i SsSubs(__m256i a, __m256i b) { return _mm256_subs_epu16(a, b); }
inline __m256i SsSrl(__m256i a, __m128i c) { return _mm256_srl_epi16(a, c); }
inline __m256i SsSll(__m256i a, __m128i c) { return _mm256_sll_epi16(a, c); }
inline __m256i SsAnd(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
inline __m256i SsOr(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
inline __m256i SsXor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m256i SsEq(__m256i a, __m256i b) { return _mm256_cmpeq_epi16(a, b); }
inline __m256i SsGt(__m256i a, __m256i b) { return _mm256_cmpgt_epi16(a, b); }
inline __m256i SsSub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
inline __m256i SsSet(uint16_t v, __m256i) { return _mm256_set1_epi16(static_cast<short>(v)); }
#endif

struct SsParams {
    uint16_t value;
    int scale;             // at most 16
    uint32_t mask, half;   // positive scales
    __m128i cnt, cntHigh;  // the shift, and 16 - n for a left shift by n
};

inline SsParams SsMake(uint16_t value, int scale) {
    SsParams p{};
    p.value = value;
    p.scale = scale;
    if (scale > 0) {
        // At the highest scale, 16, mask is 0xFFFF and half 0x8000, which still fit the 16-bit
        // lanes they are copied into. A larger scale must be dealt with before this point.
        p.mask = (1u << scale) - 1;
        p.half = 1u << (scale - 1);
        p.cnt = _mm_cvtsi32_si128(scale);
    } else if (scale < 0 && scale > -16) {
        p.cnt = _mm_cvtsi32_si128(-scale);
        // Shifting right by this count leaves the bits that a left shift would lose. For scale -3
        // the counts are 3 and 13.
        p.cntHigh = _mm_cvtsi32_si128(16 + scale);
    }
    return p;
}

inline SsClass SsClassOf(int scale) {
    if (scale == 0) return kSsZero;
    if (scale > 0) return kSsPos;
    return scale > -16 ? kSsNeg : kSsNegAll;
}

template <SsClass kC>
inline uint16_t SsOne(uint16_t x, const SsParams& p) {
    // Compared before subtracting, so that a value below the constant gives 0 instead of wrapping.
    const uint32_t d = x > p.value ? uint32_t{x} - p.value : 0;
    if constexpr (kC == kSsZero) return static_cast<uint16_t>(d);
    if constexpr (kC == kSsNegAll) return d ? 0xFFFF : 0;
    // At scale -4, 0x0FFF has nothing above bit 11 and becomes 0xFFF0, while 0x1000 would lose its
    // top bit and gives 0xFFFF.
    if constexpr (kC == kSsNeg) return (d >> (16 + p.scale)) ? 0xFFFF : static_cast<uint16_t>(d << -p.scale);
    const uint32_t hi = d >> p.scale, rem = d & p.mask;
    // Rounding up cannot overflow, since hi is at most 32767 once the scale is 1 or more. At scale
    // 16, 0x8000 is a tie and gives 0, and 0x8001 gives 1.
    return static_cast<uint16_t>(hi + ((rem > p.half || (rem == p.half && (hi & 1))) ? 1 : 0));
}

// Vectors of kBytes bytes.
template <int kBytes>
struct SsVecOf;
template <>
struct SsVecOf<16> {
    using T = __m128i;
};
#if PRIM_TARGET >= PRIM_TARGET_AVX2
template <>
struct SsVecOf<32> {
    using T = __m256i;
};
#endif

// Lanes of kBytes with the constants set up once per call.
template <int kBytes>
struct SsLanes {
    using V = typename SsVecOf<kBytes>::T;
    // mask and half are zero unless the scale is positive, and only the positive path of SsVec
    // reads them.
    V value, zero, ones, bias, mask, half, one;
    explicit SsLanes(const SsParams& p) {
        const V t{};
        value = SsSet(p.value, t);
        zero = SsSet(0, t);
        ones = SsSet(0xFFFF, t);
        bias = SsSet(0x8000, t);
        mask = SsSet(static_cast<uint16_t>(p.mask), t);
        half = SsSet(static_cast<uint16_t>(p.half), t);
        one = SsSet(1, t);
    }
};

template <SsClass kC, int kBytes, class V = typename SsVecOf<kBytes>::T>
inline V SsVec(V x, const SsParams& p, const SsLanes<kBytes>& c) {
    const V d = SsSubs(x, c.value);
    if constexpr (kC == kSsZero) return d;
    // The compare marks the zero lanes, and flipping it gives 0xFFFF for each nonzero difference.
    if constexpr (kC == kSsNegAll) return SsXor(SsEq(d, c.zero), c.ones);
    if constexpr (kC == kSsNeg) {
        // All ones where the left shift would push bits out of the lane; the OR below then forces
        // those lanes to 65535.
        const V lost = SsXor(SsEq(SsSrl(d, p.cntHigh), c.zero), c.ones);
        return SsOr(SsSll(d, p.cnt), lost);
    }
    const V hi = SsSrl(d, p.cnt);
    const V rem = SsAnd(d, c.mask);
    // The signed compare alone would not do, because at scale 16 rem can be as large as 0xFFFF,
    // which reads as -1.
    const V gt = SsGt(SsXor(rem, c.bias), SsXor(c.half, c.bias));  // unsigned rem > half
    const V tie = SsAnd(SsEq(rem, c.half), SsEq(SsAnd(hi, c.one), c.one));
    // gt and tie are masks of -1 and are never set in the same lane, so the subtraction adds
    // exactly 1 where the value rounds up.
    return SsSub(hi, SsOr(gt, tie));
}

// Odd destinations run unaligned from the start; even ones take single
// elements up to a 16-byte boundary first. Then two vectors a step, one
// vector, a 4-element group and single elements.
template <SsClass kC, int kBytes>
inline void SsRun(const uint16_t* s, uint16_t* d, int64_t n, const SsParams& p) {
    using V = typename SsVecOf<kBytes>::T;
    const SsLanes<kBytes> c(p);
    constexpr int64_t kLanes = kBytes / 2;
    if constexpr (kBytes == 16) {
        if ((reinterpret_cast<uintptr_t>(d) & 1) == 0 && n >= 2 * kLanes) {
            // This loop needs no test of n: it takes at most 7 elements, and at least 16 are
            // there.
            while (reinterpret_cast<uintptr_t>(d) & 15) {
                St(d++, SsOne<kC>(Ld(s++), p));
                --n;
            }
        }
    }
    const V t{};
    for (; n >= 2 * kLanes; n -= 2 * kLanes, s += 2 * kLanes, d += 2 * kLanes) {
        // Both vectors are loaded before the first store, so the in-place calls read unchanged
        // input.
        const V a = SsLoad(s, t), b = SsLoad(s + kLanes, t);
        SsStore(d, SsVec<kC, kBytes>(a, p, c));
        SsStore(d + kLanes, SsVec<kC, kBytes>(b, p, c));
    }
    if (n >= kLanes) {
        SsStore(d, SsVec<kC, kBytes>(SsLoad(s, t), p, c));
        s += kLanes;
        d += kLanes;
        n -= kLanes;
    }
    if constexpr (kBytes == 32) {
        // With 32-byte vectors 8 to 15 elements can still be left, and one 16-byte step takes 8 of
        // them.
        if (n >= 8) {
            const SsLanes<16> c4(p);
            SsStore(d, SsVec<kC, 16>(SsLoad(s, __m128i{}), p, c4));
            s += 8;
            d += 8;
            n -= 8;
        }
    }
    if (n >= 4) {
        const SsLanes<16> c4(p);
        // Reads just 8 bytes and clears the upper lanes; whatever those lanes compute is dropped
        // by the 8-byte store.
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), SsVec<kC, 16>(v, p, c4));
        s += 4;
        d += 4;
        n -= 4;
    }
    for (; n > 0; --n) St(d++, SsOne<kC>(Ld(s++), p));
}

template <int kBytes>
inline void SsKernel(const uint16_t* s, uint16_t* d, int32_t len, uint16_t value, int scale) {
    // The scale is classified once per call, and each case runs its own copy of the loop.
    const SsParams p = SsMake(value, scale);
    switch (SsClassOf(scale)) {
        case kSsZero: SsRun<kSsZero, kBytes>(s, d, len, p); break;
        case kSsPos: SsRun<kSsPos, kBytes>(s, d, len, p); break;
        case kSsNeg: SsRun<kSsNeg, kBytes>(s, d, len, p); break;
        case kSsNegAll: SsRun<kSsNegAll, kBytes>(s, d, len, p); break;
    }
}

constexpr int kSsBytes = PRIM_TARGET >= PRIM_TARGET_AVX2 ? 32 : 16;

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primVecSubConstScaledKernel16u)(const uint16_t* src, uint16_t value, uint16_t* dst, int32_t len,
                                                        int32_t scale) {
    // Neither the pointers nor the scale are tested here: the scale must be at most 16. A len of 0
    // or less writes nothing.
    PRIM_NS::SsKernel<PRIM_NS::kSsBytes>(src, dst, len, value, scale);
}

#if PRIM_TARGET <= PRIM_TARGET_AVX
extern "C" void PRIM_FN(primVecSubConstScaledInPlaceKernel16u)(uint16_t value, uint16_t* srcDst, int32_t len,
                                                               int32_t scale) {
    PRIM_NS::SsKernel<PRIM_NS::kSsBytes>(srcDst, srcDst, len, value, scale);
}
#endif

// A scale above 16 leaves nothing of any difference: the zero fill, with its
// own checks. Value 0 at scale 0 is a copy, or nothing at all in place.
extern "C" PrimStatus PRIM_FN(primVecSubConstScaled16u)(const uint16_t* src, uint16_t value, uint16_t* dst, int32_t len,
                                                        int32_t scale) {
    // This comes before the checks below, so the status of such a call is whatever OpsCopy16u
    // returns.
    if (scale == 0 && value == 0) return PRIM_NS::OpsCopy16u(src, dst, len);
    if (scale > 16) {
        // src is not read for the fill and is not passed on, so a null one has to be reported
        // here.
        if (!src) return kPrimErrNullPointer;
        // At scale 17 half a unit is 65536, more than the largest difference 65535. Scale 16 can
        // still round up to 1 and goes to the kernel.
        return PRIM_NS::OpsZero16u(dst, len);
    }
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    PRIM_FN(primVecSubConstScaledKernel16u)(src, value, dst, len, scale);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecSubConstScaledInPlace16u)(uint16_t value, uint16_t* srcDst, int32_t len,
                                                               int32_t scale) {
    if (scale > 16) return PRIM_NS::OpsZero16u(srcDst, len);
    if (!srcDst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    // Placed after the checks, so a null pointer or a bad length is reported even when there is
    // nothing to do.
    if (scale == 0 && value == 0) return kPrimOk;
#if PRIM_TARGET <= PRIM_TARGET_AVX
    PRIM_FN(primVecSubConstScaledInPlaceKernel16u)(value, srcDst, len, scale);
#else
    // Builds from AVX2 on use the ordinary kernel with one pointer in both places.
    PRIM_FN(primVecSubConstScaledKernel16u)(srcDst, value, srcDst, len, scale);
#endif
    return kPrimOk;
}
