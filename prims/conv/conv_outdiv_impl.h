// Divisor output stage of the 8u integer path, one source for every build.
// The AVX2 and AVX-512 builds work on eight lanes, the others on four.
//
// Division goes through a single-precision reciprocal and one exact integer
// check on the remainder R = x - d * q. The remainder always fits 32 bits for
// a whole divisor (the estimate is within d + 768 of x), so it is formed in
// wrapping 32-bit arithmetic and compared exactly; a remainder of +-d after
// the rounding table moves the quotient to the exact one. Shift biases and the
// offset are applied so that nothing wraps to the other sign.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

namespace PRIM_NS {
namespace {

#if PRIM_TARGET >= PRIM_TARGET_AVX2
constexpr int kDvLanes = 8;
typedef __m256i DvI;
typedef __m256 DvF;
inline DvI dvLoad(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline DvI dvSplat(int32_t v) { return _mm256_set1_epi32(v); }
inline DvI dvAdd(DvI a, DvI b) { return _mm256_add_epi32(a, b); }
inline DvI dvSub(DvI a, DvI b) { return _mm256_sub_epi32(a, b); }
inline DvI dvAnd(DvI a, DvI b) { return _mm256_and_si256(a, b); }
inline DvI dvXor(DvI a, DvI b) { return _mm256_xor_si256(a, b); }
inline DvI dvSra(DvI a, __m128i s) { return _mm256_sra_epi32(a, s); }
inline DvI dvSrl(DvI a, __m128i s) { return _mm256_srl_epi32(a, s); }
inline DvI dvEq(DvI a, DvI b) { return _mm256_cmpeq_epi32(a, b); }
inline DvI dvGt(DvI a, DvI b) { return _mm256_cmpgt_epi32(a, b); }
inline DvI dvMul(DvI a, DvI b) { return _mm256_mullo_epi32(a, b); }
inline DvI dvMin(DvI a, DvI b) { return _mm256_min_epi32(a, b); }
inline DvI dvMax(DvI a, DvI b) { return _mm256_max_epi32(a, b); }
inline DvF dvToF(DvI a) { return _mm256_cvtepi32_ps(a); }
inline DvF dvFSplat(float v) { return _mm256_set1_ps(v); }
inline DvF dvFMul(DvF a, DvF b) { return _mm256_mul_ps(a, b); }
inline DvF dvFAdd(DvF a, DvF b) { return _mm256_add_ps(a, b); }
inline DvI dvBig(DvF a) { return _mm256_castps_si256(_mm256_cmp_ps(a, _mm256_set1_ps(2147483648.f), _CMP_GE_OQ)); }
inline DvI dvTrunc(DvF a) { return _mm256_cvttps_epi32(a); }
inline DvI dvRound(DvF a) { return _mm256_cvtps_epi32(a); }
// Eight values already in -1..255 (or anything: packing saturates) to bytes.
inline void dvStore8u(uint8_t* p, DvI v) {
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
}
#else
constexpr int kDvLanes = 4;
typedef __m128i DvI;
typedef __m128 DvF;
inline DvI dvLoad(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline DvI dvSplat(int32_t v) { return _mm_set1_epi32(v); }
inline DvI dvAdd(DvI a, DvI b) { return _mm_add_epi32(a, b); }
inline DvI dvSub(DvI a, DvI b) { return _mm_sub_epi32(a, b); }
inline DvI dvAnd(DvI a, DvI b) { return _mm_and_si128(a, b); }
inline DvI dvXor(DvI a, DvI b) { return _mm_xor_si128(a, b); }
inline DvI dvSra(DvI a, __m128i s) { return _mm_sra_epi32(a, s); }
inline DvI dvSrl(DvI a, __m128i s) { return _mm_srl_epi32(a, s); }
inline DvI dvEq(DvI a, DvI b) { return _mm_cmpeq_epi32(a, b); }
inline DvI dvGt(DvI a, DvI b) { return _mm_cmpgt_epi32(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_SSE4
inline DvI dvMul(DvI a, DvI b) { return _mm_mullo_epi32(a, b); }
inline DvI dvMin(DvI a, DvI b) { return _mm_min_epi32(a, b); }
inline DvI dvMax(DvI a, DvI b) { return _mm_max_epi32(a, b); }
#else
// Low 32 bits of the products from the two even-lane 64-bit products.
inline DvI dvMul(DvI a, DvI b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
}
inline DvI dvSelect(DvI m, DvI a, DvI b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
inline DvI dvMin(DvI a, DvI b) { return dvSelect(_mm_cmpgt_epi32(a, b), b, a); }
inline DvI dvMax(DvI a, DvI b) { return dvSelect(_mm_cmpgt_epi32(a, b), a, b); }
#endif
inline DvF dvToF(DvI a) { return _mm_cvtepi32_ps(a); }
inline DvF dvFSplat(float v) { return _mm_set1_ps(v); }
inline DvF dvFMul(DvF a, DvF b) { return _mm_mul_ps(a, b); }
inline DvF dvFAdd(DvF a, DvF b) { return _mm_add_ps(a, b); }
inline DvI dvBig(DvF a) { return _mm_castps_si128(_mm_cmpge_ps(a, _mm_set1_ps(2147483648.f))); }
inline DvI dvTrunc(DvF a) { return _mm_cvttps_epi32(a); }
inline DvI dvRound(DvF a) { return _mm_cvtps_epi32(a); }
inline void dvStore8u(uint8_t* p, DvI v) {
    const __m128i w = _mm_packs_epi32(v, v);
    const int32_t b = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
    std::memcpy(p, &b, 4);
}
#endif

// Float to int32, values at or above 2^31 saturated to INT32_MAX (the
// conversion itself gives INT32_MIN for them, which the xor turns over).
inline DvI dvTruncSat(DvF a) { return dvXor(dvTrunc(a), dvBig(a)); }
inline DvI dvRoundSat(DvF a) { return dvXor(dvRound(a), dvBig(a)); }

inline int32_t dvClamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

// q + offset clamped to 0..255 without overflow: q is first clamped to the
// quotients that land inside 0..255 (bounds saturated to 32 bits).
struct DvOut {
    DvI lo, hi, off;
    explicit DvOut(int32_t offset)
        : lo(dvSplat(dvClamp32(-int64_t(offset)))),
          hi(dvSplat(dvClamp32(255 - int64_t(offset)))),
          off(dvSplat(offset)) {}
    DvI operator()(DvI q) const { return dvAdd(dvMin(dvMax(q, lo), hi), off); }
};

template <class Scale>
inline void dvWalk(const int32_t* sums, int32_t count, uint8_t* dst, const DvOut& out, const Scale& scale) {
    int32_t i = 0;
    for (; i + 2 * kDvLanes <= count; i += 2 * kDvLanes) {
        const DvI a = scale(dvLoad(sums + i));
        const DvI b = scale(dvLoad(sums + i + kDvLanes));
        dvStore8u(dst + i, out(a));
        dvStore8u(dst + i + kDvLanes, out(b));
    }
    for (; i + kDvLanes <= count; i += kDvLanes) dvStore8u(dst + i, out(scale(dvLoad(sums + i))));
    if (i < count) {
        // The last few through one padded vector: exactly the row is read
        // and written.
        const size_t rest = size_t(count - i);
        alignas(32) int32_t in[kDvLanes] = {};
        uint8_t bytes[kDvLanes];
        std::memcpy(in, sums + i, rest * sizeof(int32_t));
        dvStore8u(bytes, out(scale(dvLoad(in))));
        std::memcpy(dst + i, bytes, rest);
    }
}

// The shift kinds: floor(x / 2^s) plus the carry of (x mod 2^s) + c, formed
// unsigned so that the bias cannot overflow.
struct DvShift {
    __m128i s;
    DvI mask, bias;
    bool even;
    DvI operator()(DvI x) const {
        const DvI fl = dvSra(x, s);
        DvI c = bias;
        if (even) c = dvAdd(c, dvAnd(dvSrl(x, s), dvSplat(1)));
        return dvAdd(fl, dvSrl(dvAdd(dvAnd(x, mask), c), s));
    }
};

// The divide kinds. Mode: 0 truncating, 1 current mode (odd divisor),
// 2 half to even by the remainder (even divisor), 3 p + 0.5 truncated (odd
// divisor), 4 half up by the remainder (even divisor).
template <int Mode>
struct DvDivide {
    DvI d, negD, limit;
    DvF r;
    DvI operator()(DvI x) const {
        const DvF xf = dvToF(x);
        DvI q;
        if constexpr (Mode == 1) {
            q = dvRoundSat(dvFMul(xf, r));
        } else if constexpr (Mode == 3) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
            q = dvTruncSat(_mm256_fmadd_ps(xf, r, dvFSplat(0.5f)));
#else
            q = dvTruncSat(dvFAdd(dvFMul(xf, r), dvFSplat(0.5f)));
#endif
        } else {
            q = dvTruncSat(dvFMul(xf, r));
        }
        DvI rem = dvSub(x, dvMul(d, q));
        if constexpr (Mode == 2 || Mode == 4) {
            DvI c = limit;
            if constexpr (Mode == 2) c = dvSub(c, dvAnd(q, dvSplat(1)));
            const DvI up = dvGt(rem, c);
            q = dvSub(q, up);
            rem = dvSub(rem, dvAnd(up, d));
        }
        // An exact multiple whose estimate landed one off gets its quotient.
        return dvAdd(dvSub(q, dvEq(rem, d)), dvEq(rem, negD));
    }
};

struct DvKeep {
    DvI operator()(DvI x) const { return x; }
};

// A zero divisor: quotients saturated by the sign of the sum.
struct DvSignSat {
    DvI operator()(DvI x) const {
        const DvI neg = dvGt(dvSplat(0), x);
        const DvI pos = dvGt(x, dvSplat(0));
        return dvAdd(dvAnd(neg, dvSplat(INT32_MIN)), dvAnd(pos, dvSplat(INT32_MAX)));
    }
};

template <int Mode>
inline void dvDivide(const int32_t* sums, int32_t count, uint8_t* dst, const DvOut& out, int32_t d, float r) {
    DvDivide<Mode> f;
    f.d = dvSplat(d);
    f.negD = dvSplat(int32_t(0u - uint32_t(d)));
    f.limit = dvSplat(int32_t(uint32_t(d) >> 1) - (Mode == 4 ? 1 : 0));
    f.r = dvFSplat(r);
    dvWalk(sums, count, dst, out, f);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primFilterOutDiv32sTo8u)(const int32_t* sums, int32_t count, uint8_t* dst, const float* divisor,
                                                 int32_t shift, int32_t rounding, int32_t offset, int32_t scaleKind) {
    using namespace PRIM_NS;
    if (count <= 0 || scaleKind < 0 || scaleKind > 2) return;
    const DvOut out(offset);
    if (scaleKind == 0) return dvWalk(sums, count, dst, out, DvKeep{});
    if (scaleKind == 1) {
        const int32_t s = shift < 0 ? 0 : shift > 31 ? 31 : shift;
        if (s == 0) return dvWalk(sums, count, dst, out, DvKeep{});
        DvShift f;
        f.s = _mm_cvtsi32_si128(s);
        f.mask = dvSplat(int32_t((1u << s) - 1u));
        f.even = rounding == 1;
        const uint32_t bias = rounding == 0 ? 0u : rounding == 1 ? (1u << (s - 1)) - 1u : 1u << (s - 1);
        f.bias = dvSplat(int32_t(bias));
        // Rounding 0 carries nothing: the bias and mask keep the sum below 2^s.
        if (rounding == 0) f.mask = dvSplat(0);
        return dvWalk(sums, count, dst, out, f);
    }
    // The truncated divisor, saturated by sign; NaN as the conversion gives it.
    const float div = *divisor;
    const int32_t d = div >= 2147483648.f ? INT32_MAX : _mm_cvtt_ss2si(_mm_set_ss(div));
    if (d == 0) return dvWalk(sums, count, dst, out, DvSignSat{});
    volatile float one = 1.f;
    const float r = one / div;
    const bool odd = (d & 1) != 0;
    if (rounding == 0) return dvDivide<0>(sums, count, dst, out, d, r);
    if (rounding == 1) return odd ? dvDivide<1>(sums, count, dst, out, d, r) : dvDivide<2>(sums, count, dst, out, d, r);
    return odd ? dvDivide<3>(sums, count, dst, out, d, r) : dvDivide<4>(sums, count, dst, out, d, r);
}

// The divisor stage under the common signature of the 8u stage entries.
extern "C" void PRIM_FN(primFilterOutDivEntry32sTo8u)(const int32_t* sums, int32_t count, uint8_t* dst, const float*,
                                                      const float* divisor, int32_t shift, int32_t mode, int32_t offset,
                                                      int32_t kind) {
    PRIM_FN(primFilterOutDiv32sTo8u)(sums, count, dst, divisor, shift, mode, offset, kind);
}
