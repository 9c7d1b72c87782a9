// The 8-bit one-channel replicate kernel: one 16-byte vector code for every
// build. Each destination row is built from one source row (the first for the
// top rows, the last for the bottom rows): its edge bytes stored one by one
// around a span copy that reads exactly the row's bytes.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/border/prim_border_replicate.h"
#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace replicate8u {

static inline void Move8(uint8_t* d, const uint8_t* s) {
    uint64_t v;
    std::memcpy(&v, s, 8);
    std::memcpy(d, &v, 8);
}
static inline void Move4(uint8_t* d, const uint8_t* s) {
    uint32_t v;
    std::memcpy(&v, s, 4);
    std::memcpy(d, &v, 4);
}
static inline void Move2(uint8_t* d, const uint8_t* s) {
    uint16_t v;
    std::memcpy(&v, s, 2);
    std::memcpy(d, &v, 2);
}
static inline __m128i LoadA(const uint8_t* p) { return _mm_load_si128((const __m128i*)p); }
static inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128((const __m128i*)p); }
static inline void StoreA(uint8_t* p, __m128i v) { _mm_store_si128((__m128i*)p, v); }

// Below 64 bytes: pieces by the bits of n, largest first, in 8-byte moves,
// then the last bytes front to back.
static inline void CopyShort(const uint8_t* s, uint8_t* d, int32_t n) {
    if (n & 32) {
        Move8(d, s), Move8(d + 8, s + 8), Move8(d + 16, s + 16), Move8(d + 24, s + 24);
        s += 32, d += 32;
    }
    if (n & 16) {
        Move8(d, s), Move8(d + 8, s + 8);
        s += 16, d += 16;
    }
    if (n & 8) Move8(d, s), s += 8, d += 8;
    if (n & 4) Move4(d, s), s += 4, d += 4;
    for (int32_t i = 0; i < (n & 3); ++i) d[i] = s[i];
}

// The rest of a long copy (below 64 bytes) to an aligned destination. The two
// load kinds live in separate instances: a choice between them inside one
// expression may be merged by the compiler into the aligned load.
template <bool SourceAligned>
static inline __m128i LoadTail(const uint8_t* p) {
    return SourceAligned ? LoadA(p) : LoadU(p);
}

template <bool SourceAligned>
static inline void CopyTail(const uint8_t* s, uint8_t* d, int32_t n) {
    if (n & 32) {
        const __m128i a = LoadTail<SourceAligned>(s), b = LoadTail<SourceAligned>(s + 16);
        StoreA(d, a);
        StoreA(d + 16, b);
        s += 32, d += 32;
    }
    if (n & 16) {
        StoreA(d, LoadTail<SourceAligned>(s));
        s += 16, d += 16;
    }
    if (n & 8) Move8(d, s), s += 8, d += 8;
    if (n & 4) Move4(d, s), s += 4, d += 4;
    if (n & 2) Move2(d, s), s += 2, d += 2;
    if (n & 1) *d = *s;
}

static inline void BlocksUnaligned(const uint8_t*& s, uint8_t*& d, int32_t& n) {
    const __m128i a = LoadU(s), b = LoadU(s + 16), c = LoadU(s + 32), e = LoadU(s + 48);
    StoreA(d, a);
    StoreA(d + 16, b);
    StoreA(d + 32, c);
    StoreA(d + 48, e);
    s += 64, d += 64, n -= 64;
}

// Blocks from aligned loads joined by a byte-align shift of K. Sixteen bytes
// are held back (n >= 80), so the fifth load stays inside the row.
template <int K>
static inline void BlocksShifted(const uint8_t*& s, uint8_t*& d, int32_t& n) {
    for (; n >= 80; s += 64, d += 64, n -= 64) {
        const uint8_t* a = s - K;
        const __m128i x0 = LoadA(a), x1 = LoadA(a + 16), x2 = LoadA(a + 32), x3 = LoadA(a + 48), x4 = LoadA(a + 64);
        StoreA(d, _mm_alignr_epi8(x1, x0, K));
        StoreA(d + 16, _mm_alignr_epi8(x2, x1, K));
        StoreA(d + 32, _mm_alignr_epi8(x3, x2, K));
        StoreA(d + 48, _mm_alignr_epi8(x4, x3, K));
    }
}

static inline void CopySpan(const uint8_t* s, uint8_t* d, int32_t n) {
    if (n < 64) {
        CopyShort(s, d, n);
        return;
    }
    if (reinterpret_cast<uintptr_t>(d) & 15) {
        _mm_storeu_si128((__m128i*)d, LoadU(s));
        const int32_t advance = 16 - int32_t(reinterpret_cast<uintptr_t>(d) & 15);
        s += advance, d += advance, n -= advance;
    }
    const int k = int(reinterpret_cast<uintptr_t>(s) & 15);
    if (n >= 64) {
        if (k == 0) {
            for (; n >= 64; s += 64, d += 64, n -= 64) {
                const __m128i a = LoadA(s), b = LoadA(s + 16), c = LoadA(s + 32), e = LoadA(s + 48);
                StoreA(d, a);
                StoreA(d + 16, b);
                StoreA(d + 32, c);
                StoreA(d + 48, e);
            }
        } else if (k == 4 || k == 8 || k == 12) {
            StoreA(d, LoadU(s));
            s += 16, d += 16, n -= 16;
            if (k == 4) BlocksShifted<4>(s, d, n);
            if (k == 8) BlocksShifted<8>(s, d, n);
            if (k == 12) BlocksShifted<12>(s, d, n);
            if (n >= 64) BlocksUnaligned(s, d, n);
        } else {
            while (n >= 64) BlocksUnaligned(s, d, n);
        }
    }
    if (k == 0)
        CopyTail<true>(s, d, n);
    else
        CopyTail<false>(s, d, n);
}

static inline void BuildRow(const uint8_t* s, uint8_t* p, int32_t width, int32_t left, int32_t right) {
    const uint8_t first = s[0];
    for (int32_t i = 0; i < left; ++i) p[i] = first;
    CopySpan(s, p + left, width);
    const uint8_t last = s[width - 1];
    uint8_t* r = p + int64_t(left) + width;
    for (int32_t i = 0; i < right; ++i) r[i] = last;
}

}  // namespace replicate8u
}  // namespace PRIM_NS

extern "C" {

void PRIM_FN(primBorderReplicateKernel8uC1)(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight,
                                            uint8_t* dst, int32_t dstStep, int32_t dstWidth, int32_t dstHeight,
                                            int32_t top, int32_t left) {
    using PRIM_NS::replicate8u::BuildRow;
    const int32_t right = dstWidth - left - srcWidth;
    const int32_t bottom = dstHeight - top - srcHeight;
    uint8_t* row = dst;
    for (int32_t y = 0; y < top; ++y, row += dstStep) BuildRow(src, row, srcWidth, left, right);
    const uint8_t* s = src;
    for (int32_t y = 0; y < srcHeight; ++y, row += dstStep, s += srcStep) BuildRow(s, row, srcWidth, left, right);
    s -= srcStep;
    for (int32_t y = 0; y < bottom; ++y, row += dstStep) BuildRow(s, row, srcWidth, left, right);
#if PRIM_TARGET >= PRIM_TARGET_AVX
    _mm256_zeroupper();
#endif
}

}  // extern "C"
