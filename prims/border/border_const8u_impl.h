// The 8-bit constant-border kernels: one 16-byte vector code for every build.
// Frame runs use overlapping 8- and 4-byte stores at their ends; margin stores
// may reach into the span, which the row's copy then overwrites, so source and
// destination must not overlap.
#pragma once

#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/border/prim_border_const.h"
#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace border8u {

// These helpers go through memcpy, so p needs no alignment. On little-endian x86 the lowest byte
// of v lands at p[0], which is why the pattern words below keep the first channel in the low bits.
static inline void St8(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
static inline void St4(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
static inline void St2(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
static inline uint64_t Ld8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
static inline uint32_t Ld4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
static inline bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// ---- span copy ----

static inline void CopyShort(const uint8_t* s, uint8_t* d, int32_t n) {
    for (; n >= 8; s += 8, d += 8, n -= 8) St8(d, Ld8(s));
    // Lengths 5 to 7 take two overlapping 4-byte copies: for n = 7 they cover bytes 0 to 3 and 3
    // to 6. Exactly 4 needs just the second, and 0 to 3 go byte by byte.
    if (n >= 4) {
        if (n > 4) St4(d, Ld4(s));
        St4(d + n - 4, Ld4(s + n - 4));
    } else {
        for (int32_t i = n - 1; i >= 0; --i) d[i] = s[i];
    }
}

// Aligned stores from loads assembled at the source's natural alignment.
static inline void CopyAssembled(const uint8_t* s, uint8_t* d, int32_t n) {
    // The block stores below need d on a 16-byte boundary, which CopySpan sees to. A source at 4
    // modulo 8 is read in 4-byte pieces so that each load is aligned; other sources are read in
    // 8-byte pieces, which may be unaligned.
    if ((reinterpret_cast<uintptr_t>(s) & 7) == 4) {
        for (; n >= 64; s += 64, d += 64, n -= 64) {
            for (int k = 0; k < 64; k += 16) {
                const __m128i lo =
                    _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(Ld4(s + k))), _mm_cvtsi32_si128(int(Ld4(s + k + 4))));
                const __m128i hi =
                    _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(Ld4(s + k + 8))), _mm_cvtsi32_si128(int(Ld4(s + k + 12))));
                _mm_store_si128((__m128i*)(d + k), _mm_unpacklo_epi64(lo, hi));
            }
        }
    } else {
        for (; n >= 64; s += 64, d += 64, n -= 64) {
            for (int k = 0; k < 64; k += 16) {
                const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(s + k)),
                                                     _mm_loadl_epi64((const __m128i*)(s + k + 8)));
                _mm_store_si128((__m128i*)(d + k), v);
            }
        }
    }
    CopyShort(s, d, n);
}

// Picks the copy by length and alignment: short spans skip the alignment work, two aligned
// pointers get aligned loads, and otherwise the destination is brought to a boundary first if
// needed. Less than 64 bytes is left to CopyShort in each case.
static inline void CopySpan(const uint8_t* s, uint8_t* d, int32_t n) {
    if (n < 64) {
        CopyShort(s, d, n);
        return;
    }
    if (Aligned16(d)) {
        if (Aligned16(s)) {
            for (; n >= 64; s += 64, d += 64, n -= 64) {
                const __m128i a = _mm_load_si128((const __m128i*)s);
                const __m128i b = _mm_load_si128((const __m128i*)(s + 16));
                const __m128i c = _mm_load_si128((const __m128i*)(s + 32));
                const __m128i e = _mm_load_si128((const __m128i*)(s + 48));
                _mm_store_si128((__m128i*)d, a);
                _mm_store_si128((__m128i*)(d + 16), b);
                _mm_store_si128((__m128i*)(d + 32), c);
                _mm_store_si128((__m128i*)(d + 48), e);
            }
            CopyShort(s, d, n);
            return;
        }
    } else {
        // One unaligned store covers the step to the next boundary, which is 1 to 15 bytes. With d
        // at 5 modulo 16, adv is 11, and bytes 11 to 15 are written again later with the same
        // values.
        _mm_storeu_si128((__m128i*)d, _mm_loadu_si128((const __m128i*)s));
        const int32_t adv = 16 - int32_t(reinterpret_cast<uintptr_t>(d) & 15);
        s += adv;
        d += adv;
        n -= adv;
        if (n < 64) {
            CopyShort(s, d, n);
            return;
        }
    }
    CopyAssembled(s, d, n);
}

// ---- one channel, and four channels whose rows start on a pixel ----

// t < 16 bytes at c from the vector's low bytes.
static inline void FillTail(uint8_t* c, int32_t t, __m128i v) {
    // The last store ends exactly at c + t and may overlap the first: t = 11 writes at 0 and at 3.
    // For four-channel pixels t must be a multiple of 4, or that store would begin inside a pixel
    // and shift the channels.
    if (t >= 8) {
        const uint64_t w = uint64_t(_mm_cvtsi128_si64(v));
        if (t > 8) St8(c, w);
        St8(c + t - 8, w);
    } else if (t >= 4) {
        const uint32_t w = uint32_t(_mm_cvtsi128_si32(v));
        if (t > 4) St4(c, w);
        St4(c + t - 4, w);
    } else {
        const uint8_t b = uint8_t(_mm_cvtsi128_si32(v));
        for (int32_t i = 0; i < t; ++i) c[i] = b;
    }
}

static inline void FillRow(uint8_t* p, int32_t n, __m128i v) {
    if (n < 16) {
        FillTail(p, n, v);
        return;
    }
    const uint64_t w = uint64_t(_mm_cvtsi128_si64(v));
    St8(p, w);
    St8(p + 8, w);
    // q is the first 16-byte boundary after p, 1 to 16 bytes on, so the two stores above have
    // covered the gap. With p at 3 modulo 16 and n = 40, q is p + 13 and t is 27: one aligned
    // store, then FillTail gets 11.
    uint8_t* q = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) & ~uintptr_t(15)) + 16);
    int32_t t = n - int32_t(q - p);
    for (; t >= 64; q += 64, t -= 64) {
        _mm_store_si128((__m128i*)q, v);
        _mm_store_si128((__m128i*)(q + 16), v);
        _mm_store_si128((__m128i*)(q + 32), v);
        _mm_store_si128((__m128i*)(q + 48), v);
    }
    for (; t >= 16; q += 16, t -= 16) _mm_store_si128((__m128i*)q, v);
    FillTail(q, t, v);
}

// Paints both frame ends of a body row and may spill the value into the span, so it has to run
// before CopySpan. Its stores stay within the dstWidth bytes of the row.
static inline void Margins1(uint8_t* row, int32_t dstWidth, int32_t L, int32_t S, int32_t R, __m128i v) {
    const uint64_t w = uint64_t(_mm_cvtsi128_si64(v));
    // Too narrow for an 8-byte store, so the whole row is painted; a width of 7 takes a 4-, a 2-
    // and a 1-byte store.
    if (dstWidth < 8) {
        int32_t off = 0, rem = dstWidth;
        if (rem >= 4) St4(row, uint32_t(w)), off += 4, rem -= 4;
        if (rem >= 2) St2(row + off, uint16_t(w)), off += 2, rem -= 2;
        if (rem >= 1) row[off] = uint8_t(w);
    } else if (L <= 8 && R <= 8) {
        St8(row, w);
        St8(row + dstWidth - 8, w);
    } else {
        // The left frame is painted from its inner edge outwards: L = 20 stores at 12, 4 and then
        // 0. The right frame runs from the row's end back towards the span.
        int32_t e = L;
        for (; e > 8; e -= 8) St8(row + e - 8, w);
        St8(row, w);
        uint8_t* m = row + L + S;
        for (e = R; e > 8; e -= 8) St8(m + e - 8, w);
        // A store that would begin before the row: its bytes lie in the
        // first eight, which the store at the row start has covered.
        if (L + S + e - 8 >= 0) St8(m + e - 8, w);
    }
}

// left and right count pixels, while D, L, S and R count bytes. The byte counts are multiples of
// 4, so each 8-byte store begins on a pixel and w keeps its channel order.
static inline void Margins4(uint8_t* row, int32_t D, int32_t left, int32_t right, int32_t L, int32_t S, int32_t R,
                            __m128i v) {
    const uint64_t w = uint64_t(_mm_cvtsi128_si64(v));
    if (D < 24) {
        int32_t off = 0;
        for (; D - off >= 8; off += 8) St8(row + off, w);
        if (D - off == 4) St4(row + off, uint32_t(w));
    } else if (left <= 6 && right <= 6) {
        // Six pixels are 24 bytes, so three stores from each end cover both frames; in rows under
        // 48 bytes they overlap, which does no harm.
        St8(row, w);
        St8(row + 8, w);
        St8(row + 16, w);
        St8(row + D - 24, w);
        St8(row + D - 16, w);
        St8(row + D - 8, w);
    } else {
        // The loop leaves e at 0 or 4, and the store at the row start covers that last pixel.
        int32_t e = L;
        for (; e >= 8; e -= 8) St8(row + e - 8, w);
        St8(row, w);
        uint8_t* m = row + L + S;
        for (e = R; e > 8; e -= 8) St8(m + e - 8, w);
        St8(m + e - 8, w);  // begins inside the row: S is at least one pixel
    }
}

static inline void FillRow4(uint8_t* p, int32_t D, __m128i v) {
    // A row off a 4-byte boundary never meets a 16-byte boundary at a pixel start, so FillRow's
    // aligned stores would rotate the channels. Such rows are written pixel by pixel.
    if (reinterpret_cast<uintptr_t>(p) & 3) {
        const uint32_t px = uint32_t(_mm_cvtsi128_si32(v));
        for (int32_t off = 0; off < D; off += 4) St4(p + off, px);
        return;
    }
    FillRow(p, D, v);
}

// ---- three channels ----

// The pattern c0 c1 c2 c0 ... as 8-byte words starting on channel 0 (A),
// channel 2 (B) and channel 1 (C).
struct Words3 {
    // Laid end to end, A, B and C make 24 bytes, or eight pixels, after which the pattern starts
    // again on channel 0.
    uint64_t A, B, C;
    // c01 and c2 write a single pixel where an 8-byte store would run past the end.
    uint16_t c01;
    uint8_t c2;
};

static inline Words3 MakeWords3(const uint8_t* value) {
    const uint8_t c0 = value[0], c1 = value[1], c2 = value[2];
    const uint64_t v24 = uint64_t(c0) | uint64_t(c1) << 8 | uint64_t(c2) << 16;
    // The shift by 48 pushes the third copy's c2 out of the word, leaving c0 c1 in the top two
    // bytes.
    const uint64_t a = v24 | v24 << 24 | v24 << 48;  // c0 c1 c2 c0 c1 c2 c0 c1
    Words3 w;
    w.A = a;
    w.B = (a >> 16) | (a >> 16) << 48;    // c2 c0 c1 c2 c0 c1 c2 c0
    w.C = (a >> 8) | uint64_t(c2) << 56;  // c1 c2 c0 c1 c2 c0 c1 c2
    w.c01 = uint16_t(c0 | c1 << 8);
    w.c2 = c2;
    return w;
}

// A run of n bytes (a multiple of 3) from a pixel boundary.
static inline void ShortFill3(uint8_t* p, int32_t n, const Words3& w) {
    // Each store writes 8 bytes but advances two whole pixels, so the next one starts on channel 0
    // again. A run of 15 goes 15, 9, 3 and ends with the single pixel; a run of 0 writes nothing.
    for (; n >= 8; p += 6, n -= 6) St8(p, w.A);
    if (n == 6) {
        St4(p, uint32_t(w.A));
        p += 3;
        n = 3;
    }
    if (n == 3) {
        St2(p, w.c01);
        p[2] = w.c2;
    }
}

// Advance after the 24-byte head, by the row start mod 8: the smallest
// positive multiple of 3 that reaches a multiple of 8.
static const uint8_t kAdvance3[8] = {24, 15, 6, 21, 12, 3, 18, 9};

static inline void FillRow3(uint8_t* p, int32_t D, const Words3& w) {
    if (D < 24) {
        ShortFill3(p, D, w);
        return;
    }
    St8(p, w.A);
    St8(p + 8, w.B);
    St8(p + 16, w.C);
    // The advance never exceeds the 24 bytes just written, and as a multiple of 3 it keeps p on
    // channel 0. With p at 5 modulo 8 and D = 60, a is 3 and n is 57: two aligned rounds, then
    // ShortFill3 gets 9.
    const int32_t a = kAdvance3[reinterpret_cast<uintptr_t>(p) & 7];
    p += a;
    int32_t n = D - a;
    for (; n >= 24; p += 24, n -= 24) {
        St8(p, w.A);
        St8(p + 8, w.B);
        St8(p + 16, w.C);
    }
    ShortFill3(p, n, w);
}

static inline void Margins3(uint8_t* row, int32_t D, int32_t left, int32_t right, int32_t L, int32_t S, int32_t R,
                            const Words3& w) {
    if (D < 16) {
        ShortFill3(row, D, w);
    } else if (left <= 5 && right <= 5) {
        // Five pixels are 15 bytes, within the 16 stored at each end. D is a multiple of 3, so
        // offset D - 16 falls on channel 2 and takes B, and D - 8 falls on channel 1 and takes C.
        St8(row, w.A);
        St8(row + 8, w.B);
        St8(row + D - 16, w.B);
        St8(row + D - 8, w.C);
    } else {
        int32_t e = L;
        // Stores ending on a pixel boundary begin on channel 1, hence C throughout. Stepping back
        // by 6 rather than 8 keeps that phase.
        for (; e >= 9; e -= 6) St8(row + e - 8, w.C);
        St8(row, w.A);
        uint8_t* m = row + L + S;
        for (e = R; e > 8; e -= 6) St8(m + e - 8, w.C);
        // The test keeps the store inside the row. With L = 0, S = 3 and e = 3 it would begin at
        // -2, but bytes 3 to 5 already came from the store of A at the row start.
        if (L + S + e - 8 >= 0) St8(m + e - 8, w.C);
    }
}

// ---- the kernels ----

template <int CH>
static inline void Kernel(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                          int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t top, int32_t left,
                          const uint8_t* value) {
    // The right and bottom frames are whatever the destination has left over. Nothing is checked
    // here: the public entries validate sizes and the row limit before calling, which the 32-bit
    // byte counts below rely on.
    const int32_t right = dstWidth - left - srcWidth;
    const int32_t bottom = dstHeight - top - srcHeight;
    const int32_t D = dstWidth * CH, L = left * CH, S = srcWidth * CH, R = D - L - S;
    __m128i v = _mm_setzero_si128();
    Words3 w3{};
    if constexpr (CH == 1) v = _mm_set1_epi8(char(value[0]));
    if constexpr (CH == 4) v = _mm_set1_epi32(int(Ld4(value)));
    if constexpr (CH == 3) w3 = MakeWords3(value);

    uint8_t* row = dst;
    for (int32_t y = 0; y < top; ++y, row += dstStep) {
        if constexpr (CH == 1) FillRow(row, D, v);
        if constexpr (CH == 3) FillRow3(row, D, w3);
        if constexpr (CH == 4) FillRow4(row, D, v);
    }
    const uint8_t* srow = src;
    for (int32_t y = 0; y < srcHeight; ++y, row += dstStep, srow += srcStep) {
        if constexpr (CH == 1) Margins1(row, dstWidth, L, S, R, v);
        if constexpr (CH == 3) Margins3(row, D, left, right, L, S, R, w3);
        if constexpr (CH == 4) Margins4(row, D, left, right, L, S, R, v);
        // The copy comes last because it restores the span bytes that the margin stores painted
        // over.
        CopySpan(srow, row + L, S);
    }
    for (int32_t y = 0; y < bottom; ++y, row += dstStep) {
        if constexpr (CH == 1) FillRow(row, D, v);
        if constexpr (CH == 3) FillRow3(row, D, w3);
        if constexpr (CH == 4) FillRow4(row, D, v);
    }
}

// Clears the upper register halves in AVX builds, so that later legacy SSE code does not pay a
// transition penalty.
static inline void LeaveVectorState() {
#if PRIM_TARGET >= PRIM_TARGET_AVX
    _mm256_zeroupper();
#endif
}

}  // namespace border8u
}  // namespace PRIM_NS

extern "C" {

// The value arrives by copy, and its address serves as the one-element array that Kernel reads.
void PRIM_FN(primBorderConstKernel8uC1)(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight,
                                        uint8_t* dst, int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t top,
                                        int32_t left, uint8_t value) {
    PRIM_NS::border8u::Kernel<1>(src, srcStep, srcWidth, srcHeight, dst, dstStep, dstWidth, dstHeight, top, left,
                                 &value);
    PRIM_NS::border8u::LeaveVectorState();
}

void PRIM_FN(primBorderConstKernel8uC3)(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight,
                                        uint8_t* dst, int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t top,
                                        int32_t left, const uint8_t* value) {
    PRIM_NS::border8u::Kernel<3>(src, srcStep, srcWidth, srcHeight, dst, dstStep, dstWidth, dstHeight, top, left,
                                 value);
    PRIM_NS::border8u::LeaveVectorState();
}

void PRIM_FN(primBorderConstKernel8uC4)(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight,
                                        uint8_t* dst, int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t top,
                                        int32_t left, const uint8_t* value) {
    PRIM_NS::border8u::Kernel<4>(src, srcStep, srcWidth, srcHeight, dst, dstStep, dstWidth, dstHeight, top, left,
                                 value);
    PRIM_NS::border8u::LeaveVectorState();
}

}  // extern "C"
