// Set and zero kernels of each build.
//
//   SSSE3, SSE4  pattern fills of 2-, 4-, 8- and 16-byte elements and the zero
//                engine; they stream above 1 MiB (fills) or 0x80000 bytes
//                (zero) when the inline leaf-2 lookup finds a cache the range
//                does not fit in. A destination misaligned by half an element
//                is aligned by rotating the pattern.
//   AVX, AVX2,   one set kernel for 1-, 2- and 4-byte elements, one zero
//   AVX-512      kernel and the string-store zero; the streaming large fill of
//                the public set lives here too.
//
// Every kernel returns at once for a count of 0 or less (no caller passes
// one; several of the original shapes would write an element first).
#pragma once

#include "prims/vector/mem_moves_impl.h"
#include "prims/vector/prim_vector_memory.h"

namespace PRIM_NS {
namespace {

// b < 16 bytes of a register that is in phase at d; b is a multiple of the
// element size, and every store is a multiple of it away from d.
inline void StoreSmall(u8* d, size_t b, __m128i v) {
    alignas(16) u8 bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), v);
    if (b > 8) {
        __builtin_memcpy(d, bytes, 8);
        __builtin_memcpy(d + b - 8, bytes, 8);
    } else if (b == 8) {
        __builtin_memcpy(d, bytes, 8);
    } else if (b > 4) {
        __builtin_memcpy(d, bytes, 4);
        __builtin_memcpy(d + b - 4, bytes, 4);
    } else if (b == 4) {
        __builtin_memcpy(d, bytes, 4);
    } else {
        for (size_t i = 0; i < b; ++i) d[i] = bytes[i];
    }
}

// Fills b bytes from d with a register in phase at d, d aligned to the element
// size: one unaligned head store, aligned 64-byte blocks, then the rest.
inline void FillOrdinary16(u8* d, size_t b, __m128i v) {
    if (b < 16) {
        StoreSmall(d, b, v);
        return;
    }
    Store16(d, v);
    const size_t adv = 16 - (Addr(d) & 15);
    d += adv;
    b -= adv;
    for (; b >= 64; b -= 64, d += 64) {
        Store16A(d, v);
        Store16A(d + 16, v);
        Store16A(d + 32, v);
        Store16A(d + 48, v);
    }
    for (; b >= 16; b -= 16, d += 16) Store16A(d, v);
    StoreSmall(d, b, v);
}

// Element size does not divide the address: unaligned stores throughout,
// whose offsets from d stay multiples of 16.
inline void FillUnaligned16(u8* d, size_t b, __m128i v) {
    for (; b >= 16; b -= 16, d += 16) Store16(d, v);
    StoreSmall(d, b, v);
}

// The pattern fill of the SSSE3 and SSE4 builds for E = 2, 4, 8, 16.
template <int E>
inline void PatternSet(const void* value, u8* d, size_t n) {
    __m128i v;
    if constexpr (E == 2) {
        uint16_t x;
        __builtin_memcpy(&x, value, 2);
        v = _mm_set1_epi16(int16_t(x));
    } else if constexpr (E == 4) {
        uint32_t x;
        __builtin_memcpy(&x, value, 4);
        v = _mm_set1_epi32(int32_t(x));
    } else if constexpr (E == 8) {
        uint64_t x;
        __builtin_memcpy(&x, value, 8);
        v = _mm_set1_epi64x(int64_t(x));
    } else {
        v = _mm_loadu_si128(static_cast<const __m128i*>(value));
    }
    // A destination off by half an element: the first and last elements are
    // written whole, the pattern is rotated and the rest starts aligned.
    constexpr uintptr_t kMustAlign = E == 2 ? 1 : E == 4 ? 1 : E == 8 ? 3 : 7;
    if (Addr(d) & kMustAlign) {
        FillUnaligned16(d, n * E, v);
        return;
    }
    if constexpr (E > 2) {
        if (Addr(d) & (E / 2)) {
            if constexpr (E == 16) {
                __builtin_memcpy(d, &v, 8);
                v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
                __builtin_memcpy(d + 16 * n - 8, &v, 8);
            } else {
                __builtin_memcpy(d, &v, E);
                __builtin_memcpy(d + E * n - E, &v, E);
                if constexpr (E == 4)
                    v = _mm_or_si128(_mm_srli_epi32(v, 16), _mm_slli_epi32(v, 16));
                else
                    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
            }
            d += E / 2;
            if (--n == 0) return;
        }
    }
    constexpr size_t kLarge = 0x100000 / E;
    if (n > kLarge && (E != 16 || n >= 4)) {
        while (Addr(d) & 15) {
            __builtin_memcpy(d, &v, E);
            d += E;
            --n;
        }
        const int32_t cache = primCacheSizeLeaf2();
        if (cache > 0 && n > size_t(cache) / E) {
            primMemNotePath(kPrimMemPathStream);
            size_t b = n * E;
            for (; b >= 64; b -= 64, d += 64) {
                Stream16(d, v);
                Stream16(d + 16, v);
                Stream16(d + 32, v);
                Stream16(d + 48, v);
            }
            for (; b >= 16; b -= 16, d += 16) Stream16(d, v);
            _mm_sfence();
            StoreSmall(d, b, v);
            return;
        }
    }
    FillOrdinary16(d, n * E, v);
}

// The zero engine of the SSSE3 and SSE4 builds.
inline void ZeroBytesSse(u8* d, size_t n) {
    const __m128i z = _mm_setzero_si128();
    if (n < 16) {
        StoreSmall(d, n, z);
        return;
    }
    if (Addr(d) & 15) {
        const size_t a = 16 - (Addr(d) & 15);
        if (a & 1) {
            *d = 0;
            d += 1;
        }
        if (a & 2) {
            __builtin_memset(d, 0, 2);
            d += 2;
        }
        if (a & 4) {
            __builtin_memset(d, 0, 4);
            d += 4;
        }
        if (a & 8) {
            __builtin_memset(d, 0, 8);
            d += 8;
        }
        n -= a;
        if (n == 0) return;
    }
    if (n >= 64 && n > 0x80000) {
        const int32_t cache = primCacheSizeLeaf2();
        if (cache > 0 && n >= size_t(cache)) {
            primMemNotePath(kPrimMemPathStream);
            for (; n >= 64; n -= 64, d += 64) {
                Stream16(d, z);
                Stream16(d + 16, z);
                Stream16(d + 32, z);
                Stream16(d + 48, z);
            }
            for (; n >= 16; n -= 16, d += 16) Stream16(d, z);
            _mm_sfence();
            StoreSmall(d, n, z);
            return;
        }
    }
    for (; n >= 64; n -= 64, d += 64) {
        Store16A(d, z);
        Store16A(d + 16, z);
        Store16A(d + 32, z);
        Store16A(d + 48, z);
    }
    for (; n >= 16; n -= 16, d += 16) Store16A(d, z);
    StoreSmall(d, n, z);
}

#if PRIM_TARGET >= PRIM_TARGET_AVX

// n < 256 bytes by its bits, highest first, from a register in phase at d.
inline void FillBits255(u8* d, size_t n, __m256i v) {
    if (n & 128) {
        Store32(d, v);
        Store32(d + 32, v);
        Store32(d + 64, v);
        Store32(d + 96, v);
        d += 128;
    }
    if (n & 64) {
        Store32(d, v);
        Store32(d + 32, v);
        d += 64;
    }
    if (n & 32) {
        Store32(d, v);
        d += 32;
    }
    const __m128i lo = _mm256_castsi256_si128(v);
    if (n & 16) {
        Store16(d, lo);
        d += 16;
    }
    const uint64_t w = uint64_t(_mm_cvtsi128_si64(lo));
    if (n & 8) {
        __builtin_memcpy(d, &w, 8);
        d += 8;
    }
    if (n & 4) {
        __builtin_memcpy(d, &w, 4);
        d += 4;
    }
    if (n & 2) {
        __builtin_memcpy(d, &w, 2);
        d += 2;
    }
    if (n & 1) *d = u8(w);
}

inline __m256i Broadcast(uint64_t bits, int e) {
    if (e == 1) return _mm256_set1_epi8(char(bits));
    if (e == 2) return _mm256_set1_epi16(int16_t(bits));
    return _mm256_set1_epi32(int32_t(bits));
}

// The set kernel of the AVX builds (and, without its backward path, their zero
// kernel): n bytes of e-byte elements.
template <int E, bool kBackward>
inline void FillAvx(u8* d, size_t n, __m256i v) {
    if (E > 1 && (Addr(d) & (E - 1))) {
        // Off the element grid: unaligned stores whose offsets from d stay
        // multiples of the element size.
        for (; n >= 256; n -= 256, d += 256) {
            Store32(d, v);
            Store32(d + 32, v);
            Store32(d + 64, v);
            Store32(d + 96, v);
            Store32(d + 128, v);
            Store32(d + 160, v);
            Store32(d + 192, v);
            Store32(d + 224, v);
        }
        FillBits255(d, n, v);
        return;
    }
    if (n < 256) {
        FillBits255(d, n, v);
        return;
    }
    if (Addr(d) & 31) {
        Store32(d, v);
        const size_t adv = 32 - (Addr(d) & 31);
        d += adv;
        n -= adv;
    }
    if (kBackward && n >= 32768) {
        if (n & 63) {
            Store32(d + n - 64, v);
            Store32(d + n - 32, v);
            n &= ~size_t(63);
        }
        for (size_t end = n; end >= 64;) {
            end -= 64;
            Store32A(d + end + 32, v);
            Store32A(d + end, v);
        }
        return;
    }
    for (; n >= 256; n -= 256, d += 256) {
        Store32A(d + 224, v);
        Store32A(d + 192, v);
        Store32A(d + 160, v);
        Store32A(d + 128, v);
        Store32A(d + 96, v);
        Store32A(d + 64, v);
        Store32A(d + 32, v);
        Store32A(d, v);
    }
    FillBits255(d, n, v);
}

// The streaming large fill of the public float set.
inline void SetLarge32f(uint64_t bits, u8* d, size_t count) {
    const size_t bytes = count * 4;
    int32_t cache = 0;
    if (bytes <= 0x200000 || (Addr(d) & 3) || primMemMaxCacheSize(&cache) != kPrimOk || cache <= 0 ||
        bytes <= size_t(cache)) {
        FillAvx<4, true>(d, bytes, Broadcast(bits, 4));
        return;
    }
    primMemNotePath(kPrimMemPathStream);
    const __m256i v = Broadcast(bits, 4);
    Store32(d, v);
    Store32(d + 32, v);
    const size_t adv = (64 - (Addr(d) & 63)) & 63;
    d += adv;
    count -= adv / 4;
    for (; count >= 32; count -= 32, d += 128) {
        Stream32(d, v);
        Stream32(d + 32, v);
        Stream32(d + 64, v);
        Stream32(d + 96, v);
    }
    if (count >= 16) {
        Stream32(d, v);
        Stream32(d + 32, v);
        d += 64;
        count -= 16;
    }
    if (count & 8) {
        Stream32(d, v);
        d += 32;
    }
    if (count & 4) {
        Stream16(d, _mm256_castsi256_si128(v));
        d += 16;
    }
    const uint64_t w = uint64_t(_mm_cvtsi128_si64(_mm256_castsi256_si128(v)));
    if (count & 2) {
        __builtin_memcpy(d, &w, 8);
        d += 8;
    }
    if (count & 1) __builtin_memcpy(d, &w, 4);
    _mm_sfence();
}

#endif

}  // namespace
}  // namespace PRIM_NS

extern "C" {

#if PRIM_TARGET <= PRIM_TARGET_SSE4

#if PRIM_TARGET == PRIM_TARGET_SSSE3
#define PRIM_SET_SSE_NAME64 primVecSetKernel64s
#define PRIM_SET_SSE_NAME128 primVecSetKernel64sc
#define PRIM_ZERO_SSE_NAME primVecZeroKernel8u
typedef int64_t PrimSetValue64;
#else
#define PRIM_SET_SSE_NAME64 primVecSetKernel64f
#define PRIM_SET_SSE_NAME128 primVecSetKernel64fc
#define PRIM_ZERO_SSE_NAME primVecZeroBytes
typedef double PrimSetValue64;
#endif

void* PRIM_FN(primVecSetKernel16u)(const uint16_t* value, void* dst, uint32_t count) {
    if (int32_t(count) > 0) PRIM_NS::PatternSet<2>(value, static_cast<uint8_t*>(dst), count);
    return dst;
}

void* PRIM_FN(primVecSetKernel32f)(const float* value, void* dst, uint32_t count) {
    if (int32_t(count) > 0) PRIM_NS::PatternSet<4>(value, static_cast<uint8_t*>(dst), count);
    return dst;
}

void* PRIM_FN(PRIM_SET_SSE_NAME64)(const PrimSetValue64* value, void* dst, uint32_t count) {
    if (int32_t(count) > 0) PRIM_NS::PatternSet<8>(value, static_cast<uint8_t*>(dst), count);
    return dst;
}

void* PRIM_FN(PRIM_SET_SSE_NAME128)(const void* value, void* dst, uint32_t count) {
    if (int32_t(count) > 0) PRIM_NS::PatternSet<16>(value, static_cast<uint8_t*>(dst), count);
    return dst;
}

void* PRIM_FN(PRIM_ZERO_SSE_NAME)(void* dst, int32_t count) {
    if (count > 0) PRIM_NS::ZeroBytesSse(static_cast<uint8_t*>(dst), size_t(count));
    return dst;
}

void* PRIM_FN(primVecSetHelper32f)(float value, float* dst, int32_t length) {
    const float local = value;
    return PRIM_FN(primVecSetKernel32f)(&local, dst, uint32_t(length));
}

#undef PRIM_SET_SSE_NAME64
#undef PRIM_SET_SSE_NAME128
#undef PRIM_ZERO_SSE_NAME

#else

void* PRIM_FN(primVecSetKernel32f)(uint64_t valueBits, void* dst, int32_t count) {
    using namespace PRIM_NS;
    if (count > 0) FillAvx<4, true>(static_cast<u8*>(dst), size_t(count) * 4, Broadcast(valueBits, 4));
    return dst;
}

void* PRIM_FN(primVecSetKernel16u)(uint64_t valueBits, void* dst, int32_t count) {
    using namespace PRIM_NS;
    if (count > 0) FillAvx<2, true>(static_cast<u8*>(dst), size_t(count) * 2, Broadcast(valueBits, 2));
    return dst;
}

void* PRIM_FN(primVecSetKernel8u)(uint64_t valueBits, void* dst, int32_t count) {
    using namespace PRIM_NS;
    if (count > 0) FillAvx<1, true>(static_cast<u8*>(dst), size_t(count), Broadcast(valueBits, 1));
    return dst;
}

void* PRIM_FN(primVecZeroKernel8u)(void* dst, int32_t count) {
    using namespace PRIM_NS;
    if (count > 0) FillAvx<1, false>(static_cast<u8*>(dst), size_t(count), _mm256_setzero_si256());
    return dst;
}

void PRIM_FN(primVecZeroLong8u)(void* dst, int32_t count) {
    if (count <= 0) return;
    primMemNotePath(kPrimMemPathStringMove);
    PRIM_NS::ZeroStringStore(static_cast<uint8_t*>(dst), size_t(count));
}

void* PRIM_FN(primVecZeroLarge8u)(void* dst, int32_t count) {
    if (count <= 0x8000)
        PRIM_FN(primVecZeroKernel8u)(dst, count);
    else
        PRIM_FN(primVecZeroLong8u)(dst, count);
    return dst;
}

void* PRIM_FN(primVecSetLarge32f)(uint64_t valueBits, void* dst, int32_t count) {
    if (count > 0) PRIM_NS::SetLarge32f(valueBits, static_cast<uint8_t*>(dst), size_t(count));
    return dst;
}

#if PRIM_TARGET == PRIM_TARGET_AVX
// The names the zero engine of the AVX build also goes by.
void* primVecZeroBytesShort_avx(void* dst, int32_t count) __attribute__((alias("primVecZeroKernel8u_avx")));
void primVecZeroBytesLong_avx(void* dst, int32_t count) __attribute__((alias("primVecZeroLong8u_avx")));
#endif

#endif

}  // extern "C"
