// Integer passes of the border convolution, every build: source rows times
// tap-pair rows into 32-bit sums. Integer sums do not depend on the order of
// their additions, so one 128-bit scheme serves all builds and every build
// writes the same bytes: two source streams one tap apart are interleaved into
// 16-bit pairs and one paired multiply-add against a tap block gives four
// sums. Wrap-around is modulo 2^32 throughout (vector lanes wrap; the tails sum
// in 64 bits and keep the low half).
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

namespace PRIM_NS {
namespace {

inline int32_t ciTap(const int16_t* blocks, int32_t t) { return blocks[8 * (t >> 1) + (t & 1)]; }

inline __m128i ciLoad8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i ciLoad16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i ciBlock(const int16_t* blocks, int32_t p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(blocks + 8 * p));
}

// Products of 16 byte samples a (tap 2p) and b (tap 2p + 1) with block w.
inline void ciMadd16u8(__m128i a, __m128i b, __m128i w, __m128i (&acc)[4]) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
    acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, z), w));
    acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, z), w));
    acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, z), w));
    acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, z), w));
}
// The same for 8 samples (the low halves of a and b).
inline void ciMadd8u8(__m128i a, __m128i b, __m128i w, __m128i (&acc)[4]) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(a, b);
    acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, z), w));
    acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, z), w));
}
// Eight 16-bit samples a and b.
inline void ciMadd8s16(__m128i a, __m128i b, __m128i w, __m128i (&acc)[4]) {
    acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
    acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
}

template <int N>
inline void ciFlush(int32_t* sums, const __m128i (&acc)[4], bool add) {
    for (int k = 0; k < N; ++k) {
        __m128i* p = reinterpret_cast<__m128i*>(sums + 4 * k);
        _mm_store_si128(p, add ? _mm_add_epi32(_mm_load_si128(p), acc[k]) : acc[k]);
    }
}

inline void ciPut(int32_t* s, int64_t v, bool add) {
    const uint32_t old = add ? uint32_t(*s) : 0u;
    *s = int32_t(old + uint32_t(uint64_t(v)));
}

// sums[e] (=|+=) sum over t < n of tap t * src[e + stride * t] for e < total:
// the row passes (stride C) and the single column pass (stride the row step).
// The tap pair's second stream is zero past the last tap, so every load ends
// at the last sample the formula reads.
void ciSweep8u(const uint8_t* src, ptrdiff_t stride, int32_t* sums, ptrdiff_t total, const int16_t* taps, int32_t n,
               bool add) {
    const int32_t pairs = (n + 1) >> 1;
    const __m128i z = _mm_setzero_si128();
    ptrdiff_t e = 0;
    for (; e + 16 <= total; e += 16) {
        __m128i s[4] = {z, z, z, z};
        for (int32_t p = 0; p < pairs; ++p) {
            const uint8_t* a = src + e + stride * 2 * p;
            ciMadd16u8(ciLoad16(a), 2 * p + 1 < n ? ciLoad16(a + stride) : z, ciBlock(taps, p), s);
        }
        ciFlush<4>(sums + e, s, add);
    }
    for (; e + 8 <= total; e += 8) {
        __m128i s[4] = {z, z, z, z};
        for (int32_t p = 0; p < pairs; ++p) {
            const uint8_t* a = src + e + stride * 2 * p;
            ciMadd8u8(ciLoad8(a), 2 * p + 1 < n ? ciLoad8(a + stride) : z, ciBlock(taps, p), s);
        }
        ciFlush<2>(sums + e, s, add);
    }
    for (; e < total; ++e) {
        int64_t v = 0;
        for (int32_t t = 0; t < n; ++t) v += int64_t(ciTap(taps, t)) * src[e + stride * t];
        ciPut(sums + e, v, add);
    }
}

template <int C>
void ciRow8u(const uint8_t* src, int32_t* sums, int32_t count, const int16_t* taps, int32_t kw, int32_t acc) {
    ciSweep8u(src, C, sums, ptrdiff_t(count) * C, taps, kw, acc != 0);
}

template <int C>
void ciRow16s(const int16_t* src, int32_t* sums, int32_t count, const int16_t* taps, int32_t kw, int32_t acc) {
    const ptrdiff_t total = ptrdiff_t(count) * C;
    const int32_t pairs = (kw + 1) >> 1;
    const bool add = acc != 0;
    const __m128i z = _mm_setzero_si128();
    ptrdiff_t e = 0;
    for (; e + 8 <= total; e += 8) {
        __m128i s[4] = {z, z, z, z};
        for (int32_t p = 0; p < pairs; ++p) {
            const int16_t* a = src + e + ptrdiff_t(C) * 2 * p;
            const __m128i b = 2 * p + 1 < kw ? ciLoad16(a + C) : z;
            ciMadd8s16(ciLoad16(a), b, ciBlock(taps, p), s);
        }
        ciFlush<2>(sums + e, s, add);
    }
    for (; e < total; ++e) {
        int64_t v = 0;
        for (int32_t t = 0; t < kw; ++t) v += int64_t(ciTap(taps, t)) * src[e + ptrdiff_t(C) * t];
        ciPut(sums + e, v, add);
    }
}

// The sweeps of a kernel side: 3 and 5 alone; otherwise fours, closed by a
// sweep of 2, 3 or 5 where that many remain. The length of the next sweep
// with r taps left.
inline int32_t ciSweep(int32_t r) { return r == 3 || r == 5 || r < 4 ? r : 4; }

inline const uint8_t* ciRowAt(const uint8_t* src, int32_t step, ptrdiff_t r) { return src + r * ptrdiff_t(step); }

// Loads of L bytes at element e of a row (L = 16, 8 or 4). Rows of the lowest
// one's kind take the 4 bytes ending at the last element and shift them down.
template <int L>
inline __m128i ciLoadN(const uint8_t* p) {
    if constexpr (L == 16) return ciLoad16(p);
    if constexpr (L == 8) return ciLoad8(p);
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// The pair pass over elements [e, e + L): upper and lower sums from the dual
// layout, sweep by sweep. `last` > 0 marks the final partial group: each row
// is read as the 4 bytes ending at element count - 1, shifted into place.
template <int L>
inline void ciPairStep(const uint8_t* src, int32_t step, ptrdiff_t e, const int16_t* tbl, int32_t kh,
                       int32_t shiftBytes, __m128i (&up)[4], __m128i (&lo)[4]) {
    const __m128i z = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) up[k] = lo[k] = z;
    ptrdiff_t rowBase = 0;
    int32_t blockBase = 0;
    for (int32_t left = kh; left > 0;) {
        const int32_t m = ciSweep(left);
        left -= m;
        for (int32_t k = 0; 2 * k <= m; ++k) {
            auto load = [&](ptrdiff_t r) {
                __m128i v = ciLoadN<L>(ciRowAt(src, step, rowBase + r) + e);
                if (L == 4 && shiftBytes) v = _mm_srl_epi32(v, _mm_cvtsi32_si128(8 * shiftBytes));
                return v;
            };
            const __m128i a = load(2 * k);
            const __m128i b = 2 * k + 1 <= m ? load(2 * k + 1) : z;
            if constexpr (L == 16) {
                if (2 * k + 1 <= m) ciMadd16u8(a, b, ciBlock(tbl, blockBase + 2 * k + 1), up);
                ciMadd16u8(a, b, ciBlock(tbl, blockBase + 2 * k), lo);
            } else {
                if (2 * k + 1 <= m) ciMadd8u8(a, b, ciBlock(tbl, blockBase + 2 * k + 1), up);
                ciMadd8u8(a, b, ciBlock(tbl, blockBase + 2 * k), lo);
            }
        }
        rowBase += 4;
        blockBase += 5;
    }
}

}  // namespace
}  // namespace PRIM_NS

#define PRIM_CONV_INT_ROW_DEF(name, T, impl)                                                                     \
    extern "C" void PRIM_FN(name)(const T* src, int32_t* sums, int32_t count, const PrimKernelTapPairs16s* taps, \
                                  int32_t kw, int32_t accumulate) {                                              \
        if (count <= 0 || kw <= 0) return;                                                                       \
        PRIM_NS::impl(src, sums, count, taps, kw, accumulate);                                                   \
    }
PRIM_CONV_INT_ROW_DEF(primFilterRowInt8uC1, uint8_t, ciRow8u<1>)
PRIM_CONV_INT_ROW_DEF(primFilterRowInt8uC3, uint8_t, ciRow8u<3>)
PRIM_CONV_INT_ROW_DEF(primFilterRowInt8uC4, uint8_t, ciRow8u<4>)
PRIM_CONV_INT_ROW_DEF(primFilterRowInt16sC1, int16_t, ciRow16s<1>)
PRIM_CONV_INT_ROW_DEF(primFilterRowInt16sC3, int16_t, ciRow16s<3>)
PRIM_CONV_INT_ROW_DEF(primFilterRowInt16sC4, int16_t, ciRow16s<4>)
#undef PRIM_CONV_INT_ROW_DEF

extern "C" void PRIM_FN(primFilterColumnInt8u)(const uint8_t* src, int32_t* sums, int32_t count,
                                               const PrimKernelTapPairs16s* taps, int32_t kh, int32_t rowIndex,
                                               int32_t srcStep) {
    using namespace PRIM_NS;
    (void)rowIndex;
    if (count <= 0 || kh <= 0) return;
    ciSweep8u(src, srcStep, sums, count, taps, kh, false);
}

extern "C" void PRIM_FN(primFilterColumnIntPair8u)(const uint8_t* src, int32_t* sums, int32_t count,
                                                   const PrimKernelTapPairsDual16s* taps, int32_t kh, int32_t rowIndex,
                                                   int32_t srcStep, int32_t sumsStride) {
    using namespace PRIM_NS;
    (void)rowIndex;
    if (count < 8 || kh < 3) return;
    int32_t* lower = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(sums) + sumsStride);
    __m128i up[4], lo[4];
    ptrdiff_t e = 0;
    for (; e + 16 <= count; e += 16) {
        ciPairStep<16>(src, srcStep, e, taps, kh, 0, up, lo);
        ciFlush<4>(sums + e, up, false);
        ciFlush<4>(lower + e, lo, false);
    }
    for (; e + 8 <= count; e += 8) {
        ciPairStep<8>(src, srcStep, e, taps, kh, 0, up, lo);
        ciFlush<2>(sums + e, up, false);
        ciFlush<2>(lower + e, lo, false);
    }
    if (e + 4 <= count) {
        ciPairStep<4>(src, srcStep, e, taps, kh, 0, up, lo);
        ciFlush<1>(sums + e, up, false);
        ciFlush<1>(lower + e, lo, false);
        e += 4;
    }
    if (e < count) {
        // Four bytes ending at the last element, so no row is read past it.
        const int32_t q = int32_t(count - e);
        ciPairStep<4>(src, srcStep, count - 4, taps, kh, 4 - q, up, lo);
        ciFlush<1>(sums + e, up, false);
        ciFlush<1>(lower + e, lo, false);
    }
}

extern "C" int32_t PRIM_FN(primFilterColumnIntPairTaps8u)(const int16_t* kernel, int32_t n,
                                                          PrimKernelTapPairsDual16s* table) {
    auto put = [&](int32_t entry, int16_t a, int16_t b) {
        for (int k = 0; k < 4; ++k) {
            table[8 * entry + 2 * k] = a;
            table[8 * entry + 2 * k + 1] = b;
        }
    };
    auto R = [&](int32_t i) { return kernel[n - 1 - i]; };
    const int32_t q = n / 4;
    for (int32_t b = 0; b < q; ++b) {
        put(5 * b, 0, R(4 * b));
        put(5 * b + 1, R(4 * b), R(4 * b + 1));
        put(5 * b + 2, R(4 * b + 1), R(4 * b + 2));
        put(5 * b + 3, R(4 * b + 2), R(4 * b + 3));
        put(5 * b + 4, R(4 * b + 3), 0);
    }
    switch (n & 3) {
        case 3:
            put(5 * q, 0, R(4 * q));
            put(5 * q + 1, R(4 * q), R(4 * q + 1));
            put(5 * q + 2, R(4 * q + 1), R(4 * q + 2));
            put(5 * q + 3, R(4 * q + 2), 0);
            break;
        case 2:
            put(5 * q, 0, R(4 * q));
            put(5 * q + 1, R(4 * q), R(4 * q + 1));
            put(5 * q + 2, R(4 * q + 1), 0);
            break;
        case 1:
            if (q > 0) put(5 * q - 1, R(4 * q - 1), R(4 * q));
            put(5 * q, R(4 * q), 0);
            break;
        default: break;
    }
    return 1;
}
