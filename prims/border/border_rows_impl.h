// Row runs shared by the border operations of 2- to 16-byte pixels: a run of
// one repeated pixel and a copy of a row's bytes. Written once per build with
// that build's vector width; the bytes written never depend on the build.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace border_rows {

#if PRIM_TARGET >= PRIM_TARGET_AVX2
typedef __m256i Vec;
constexpr int64_t kVec = 32;
static inline Vec LoadU(const uint8_t* p) { return _mm256_loadu_si256((const __m256i*)p); }
static inline void StoreU(uint8_t* p, Vec v) { _mm256_storeu_si256((__m256i*)p, v); }
static inline void StoreA(uint8_t* p, Vec v) { _mm256_store_si256((__m256i*)p, v); }
#else
typedef __m128i Vec;
constexpr int64_t kVec = 16;
static inline Vec LoadU(const uint8_t* p) { return _mm_loadu_si128((const __m128i*)p); }
static inline void StoreU(uint8_t* p, Vec v) { _mm_storeu_si128((__m128i*)p, v); }
static inline void StoreA(uint8_t* p, Vec v) { _mm_store_si128((__m128i*)p, v); }
#endif

// Every pixel size from 1 to 16 bytes divides three vectors, so a run's
// pattern repeats every kPeriod bytes whatever its pixel.
constexpr int64_t kPeriod = 3 * kVec;

struct Pattern {
    // Two periods, so a vector can be loaded at any phase.
    alignas(64) uint8_t bytes[2 * kPeriod];
};

static inline void MakePattern(Pattern& pat, const void* pixel, int pixelBytes) {
    std::memcpy(pat.bytes, pixel, size_t(pixelBytes));
    for (int64_t have = pixelBytes; have < 2 * kPeriod;) {
        const int64_t n = have < 2 * kPeriod - have ? have : 2 * kPeriod - have;
        std::memcpy(pat.bytes + have, pat.bytes, size_t(n));
        have += n;
    }
}

// Fewer than kVec bytes, loads before stores; the pieces may overlap.
static inline void CopyShort(const uint8_t* s, uint8_t* d, size_t n) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    if (n >= 16) {
        const __m128i a = _mm_loadu_si128((const __m128i*)s);
        const __m128i b = _mm_loadu_si128((const __m128i*)(s + n - 16));
        _mm_storeu_si128((__m128i*)d, a);
        _mm_storeu_si128((__m128i*)(d + n - 16), b);
        return;
    }
#endif
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else if (n >= 2) {
        uint16_t a, b;
        std::memcpy(&a, s, 2);
        std::memcpy(&b, s + n - 2, 2);
        std::memcpy(d, &a, 2);
        std::memcpy(d + n - 2, &b, 2);
    } else if (n == 1) {
        d[0] = s[0];
    }
}

// n bytes of the pattern from its phase 0: a run that starts on a pixel.
static inline void Fill(uint8_t* d, int64_t n, const Pattern& pat) {
    if (n < kVec) {
#if PRIM_TARGET >= PRIM_TARGET_AVX512
        if (n > 0) _mm256_mask_storeu_epi8(d, __mmask32((1ull << n) - 1), LoadU(pat.bytes));
#else
        if (n > 0) CopyShort(pat.bytes, d, size_t(n));
#endif
        return;
    }
    const int64_t total = n;
    StoreU(d, LoadU(pat.bytes));
    const int64_t head = kVec - int64_t(reinterpret_cast<uintptr_t>(d) & (kVec - 1));
    d += head;
    n -= head;
    const Vec w0 = LoadU(pat.bytes + head);
    const Vec w1 = LoadU(pat.bytes + (head + kVec) % kPeriod);
    const Vec w2 = LoadU(pat.bytes + (head + 2 * kVec) % kPeriod);
    for (; n >= 3 * kVec; d += 3 * kVec, n -= 3 * kVec) {
        StoreA(d, w0);
        StoreA(d + kVec, w1);
        StoreA(d + 2 * kVec, w2);
    }
    if (n >= kVec) {
        StoreA(d, w0);
        d += kVec;
        n -= kVec;
        if (n >= kVec) {
            StoreA(d, w1);
            d += kVec;
            n -= kVec;
        }
    }
    if (n > 0) StoreU(d + n - kVec, LoadU(pat.bytes + (total - kVec) % kPeriod));
}

// n bytes between ranges that do not overlap.
static inline void CopyDisjoint(const uint8_t* s, uint8_t* d, int64_t n) {
    if (n < kVec) {
        if (n > 0) CopyShort(s, d, size_t(n));
        return;
    }
    StoreU(d, LoadU(s));
    const int64_t head = kVec - int64_t(reinterpret_cast<uintptr_t>(d) & (kVec - 1));
    s += head;
    d += head;
    n -= head;
    for (; n >= 4 * kVec; s += 4 * kVec, d += 4 * kVec, n -= 4 * kVec) {
        const Vec a = LoadU(s), b = LoadU(s + kVec), c = LoadU(s + 2 * kVec), e = LoadU(s + 3 * kVec);
        StoreA(d, a);
        StoreA(d + kVec, b);
        StoreA(d + 2 * kVec, c);
        StoreA(d + 3 * kVec, e);
    }
    for (; n >= kVec; s += kVec, d += kVec, n -= kVec) StoreA(d, LoadU(s));
    if (n > 0) StoreU(d + n - kVec, LoadU(s + n - kVec));
}

// A row's pixels in increasing order. Ranges that overlap go pixel by pixel,
// so a source already lying where it is to be copied comes through unchanged.
template <int P>
static inline void CopyPixels(const uint8_t* s, uint8_t* d, int64_t n) {
    if (s < d + n && d < s + n) {
        for (int64_t i = 0; i < n; i += P) std::memmove(d + i, s + i, P);
        return;
    }
    CopyDisjoint(s, d, n);
}

}  // namespace border_rows
}  // namespace PRIM_NS
