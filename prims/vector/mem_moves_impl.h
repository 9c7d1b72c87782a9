// Small moves and stores shared by the memory engines of one build.
//
// Every helper lives in the build's namespace (static inline), so each build
// compiles its own copy with its own instruction set.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_core.h"
#include "prims/vector/memory_seams.h"

namespace PRIM_NS {
namespace {

typedef uint8_t u8;

inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

template <int N>
inline void Mov(u8* d, const u8* s) {
    if constexpr (N == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    }
#if PRIM_TARGET >= PRIM_TARGET_AVX
    else if constexpr (N == 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
    }
#endif
    else {
        __builtin_memcpy(d, s, N);
    }
}

inline __m128i Load16(const u8* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
inline void Store16(u8* d, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
inline void Store16A(u8* d, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(d), v); }
inline void Stream16(u8* d, __m128i v) { _mm_stream_si128(reinterpret_cast<__m128i*>(d), v); }

#if PRIM_TARGET >= PRIM_TARGET_AVX
inline __m256i Load32(const u8* s) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)); }
inline void Store32(u8* d, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); }
inline void Store32A(u8* d, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(d), v); }
inline void Stream32(u8* d, __m256i v) { _mm256_stream_si256(reinterpret_cast<__m256i*>(d), v); }
#endif

// Copies n < 16 bytes: 8 and 4 by the bits of n, then the last 0 to 3 bytes
// one at a time from the end backwards.
inline void CopyTail15(u8* d, const u8* s, size_t n) {
    if (n & 8) {
        Mov<8>(d, s);
        d += 8;
        s += 8;
    }
    if (n & 4) {
        Mov<4>(d, s);
        d += 4;
        s += 4;
    }
    for (size_t i = n & 3; i > 0; --i) d[i - 1] = s[i - 1];
}

// Copies n < 64 bytes from the front by the bits of n.
inline void CopyBits63(u8* d, const u8* s, size_t n) {
    if (n & 32) {
        Mov<16>(d, s);
        Mov<16>(d + 16, s + 16);
        d += 32;
        s += 32;
    }
    if (n & 16) {
        Mov<16>(d, s);
        d += 16;
        s += 16;
    }
    CopyTail15(d, s, n & 15);
}

// Any n: 64-byte blocks of unaligned loads and stores, then the bits.
inline void CopyForwardAny(u8* d, const u8* s, size_t n) {
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        const __m128i a = Load16(s), b = Load16(s + 16), c = Load16(s + 32), e = Load16(s + 48);
        Store16(d, a);
        Store16(d + 16, b);
        Store16(d + 32, c);
        Store16(d + 48, e);
    }
    CopyBits63(d, s, n);
}

// d 16-byte aligned: 64-byte blocks with aligned stores, the rest by bits.
inline void CopyForward16(u8* d, const u8* s, size_t n) {
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        const __m128i a = Load16(s), b = Load16(s + 16), c = Load16(s + 32), e = Load16(s + 48);
        Store16A(d, a);
        Store16A(d + 16, b);
        Store16A(d + 32, c);
        Store16A(d + 48, e);
    }
    CopyBits63(d, s, n);
}

// d 16-byte aligned: whole 16-byte blocks with non-temporal stores; returns
// the bytes left (below 16). The caller fences.
inline size_t Stream16Blocks(u8* d, const u8* s, size_t n) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m128i a = Load16(s + i), b = Load16(s + i + 16), c = Load16(s + i + 32), e = Load16(s + i + 48);
        Stream16(d + i, a);
        Stream16(d + i + 16, b);
        Stream16(d + i + 32, c);
        Stream16(d + i + 48, e);
    }
    for (; i + 16 <= n; i += 16) Stream16(d + i, Load16(s + i));
    return n - i;
}

#if PRIM_TARGET >= PRIM_TARGET_AVX
// n < 256 by the bits of n from the highest down, all moves unaligned.
inline void CopyBits255(u8* d, const u8* s, size_t n) {
    if (n & 128) {
        const __m256i a = Load32(s), b = Load32(s + 32), c = Load32(s + 64), e = Load32(s + 96);
        Store32(d, a);
        Store32(d + 32, b);
        Store32(d + 64, c);
        Store32(d + 96, e);
        d += 128;
        s += 128;
    }
    if (n & 64) {
        const __m256i a = Load32(s), b = Load32(s + 32);
        Store32(d, a);
        Store32(d + 32, b);
        d += 64;
        s += 64;
    }
    if (n & 32) {
        Mov<32>(d, s);
        d += 32;
        s += 32;
    }
    if (n & 16) {
        Mov<16>(d, s);
        d += 16;
        s += 16;
    }
    if (n & 8) {
        Mov<8>(d, s);
        d += 8;
        s += 8;
    }
    if (n & 4) {
        Mov<4>(d, s);
        d += 4;
        s += 4;
    }
    if (n & 2) {
        Mov<2>(d, s);
        d += 2;
        s += 2;
    }
    if (n & 1) *d = *s;
}
#endif

// The direction flag around string moves and stores: saved, cleared when set,
// restored afterwards.
inline bool ClearDirectionFlag() {
    uint64_t flags;
    __asm__ volatile("pushfq\n\tpopq %0" : "=r"(flags));
    const bool set = (flags & 0x400) != 0;
    if (set) __asm__ volatile("cld" ::: "cc");
    return set;
}
inline void RestoreDirectionFlag(bool set) {
    if (set) __asm__ volatile("std" ::: "cc");
}

inline void RepMovsb(u8* d, const u8* s, size_t n) {
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}
inline void RepMovsw(u8* d, const u8* s, size_t n) {
    __asm__ volatile("rep movsw" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}
inline void RepMovsl(u8* d, const u8* s, size_t n) {
    __asm__ volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}
inline void RepMovsq(u8* d, const u8* s, size_t n) {
    __asm__ volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}
inline void RepStosbZero(u8* d, size_t n) { __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(0) : "memory"); }

// One string move in the widest unit that the relative alignment allows; the
// direction flag is kept for the caller.
inline void CopyStringMove(u8* d, const u8* s, size_t n) {
    const bool df = ClearDirectionFlag();
    const uintptr_t x = Addr(d) ^ Addr(s);
    if ((x & 7) == 0) {
        if ((Addr(d) & 1) && n >= 1) {
            *d++ = *s++;
            --n;
        }
        if ((Addr(d) & 2) && n >= 2) {
            Mov<2>(d, s);
            d += 2;
            s += 2;
            n -= 2;
        }
        if ((Addr(d) & 4) && n >= 4) {
            Mov<4>(d, s);
            d += 4;
            s += 4;
            n -= 4;
        }
        if ((Addr(d) & 7) == 0) {
            RepMovsq(d, s, n >> 3);
            d += n & ~size_t(7);
            s += n & ~size_t(7);
            n &= 7;
        }
        if (n & 4) {
            Mov<4>(d, s);
            d += 4;
            s += 4;
        }
        if (n & 2) {
            Mov<2>(d, s);
            d += 2;
            s += 2;
        }
        if (n & 1) *d = *s;
    } else if ((x & 3) == 0) {
        if ((Addr(d) & 1) && n >= 1) {
            *d++ = *s++;
            --n;
        }
        if ((Addr(d) & 2) && n >= 2) {
            Mov<2>(d, s);
            d += 2;
            s += 2;
            n -= 2;
        }
        if ((Addr(d) & 3) == 0) {
            RepMovsl(d, s, n >> 2);
            d += n & ~size_t(3);
            s += n & ~size_t(3);
            n &= 3;
        }
        if (n & 2) {
            Mov<2>(d, s);
            d += 2;
            s += 2;
        }
        if (n & 1) *d = *s;
    } else if ((x & 1) == 0) {
        if ((Addr(d) & 1) && n >= 1) {
            *d++ = *s++;
            --n;
        }
        RepMovsw(d, s, n >> 1);
        d += n & ~size_t(1);
        s += n & ~size_t(1);
        if (n & 1) *d = *s;
    } else {
        RepMovsb(d, s, n);
    }
    RestoreDirectionFlag(df);
}

inline void ZeroStringStore(u8* d, size_t n) {
    const bool df = ClearDirectionFlag();
    RepStosbZero(d, n);
    RestoreDirectionFlag(df);
}

}  // namespace
}  // namespace PRIM_NS
