// Constant shifts of integer vectors: left (8u, 16u, 32s), logical right (8u,
// 16u) and arithmetic right (16s, 32s), in place and source to destination.
// The fourteen kernels exist in the SSSE3, SSE4 and AVX builds with the same
// 16-byte steps; the AVX2 and AVX-512 builds shift in the public function.
//
// A count is read as unsigned: at or above the element width a left or
// logical shift gives 0 and an arithmetic shift the sign fill, in the vector
// lanes and in the single elements alike.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "prims/core/prim_build.h"
#include "prims/vector/unaligned_impl.h"
#include "prims/vector/memory_calls_impl.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

enum ShKind : int { kShLeft, kShRight, kShRightArith };

template <class T, ShKind kK>
inline T ShOne(T x, uint32_t c) {
    constexpr uint32_t kW = sizeof(T) * 8;
    if constexpr (kK == kShRightArith) {
        const int32_t v = static_cast<int32_t>(x);
        return static_cast<T>(c >= kW ? (v < 0 ? -1 : 0) : (v >> c));
    } else {
        if (c >= kW) return 0;
        using U = uint32_t;
        const U v = static_cast<U>(static_cast<typename std::make_unsigned<T>::type>(x));
        return static_cast<T>(kK == kShLeft ? (v << c) : (v >> c));
    }
}

// Count register and, for bytes, the mask that clears what crossed between
// neighbouring bytes of a 16-bit lane.
struct ShParams {
    uint32_t count;
    __m128i cnt, byteMask;
};

template <class T, ShKind kK>
inline ShParams ShMake(int32_t count) {
    ShParams p{};
    p.count = static_cast<uint32_t>(count);
    p.cnt = _mm_cvtsi32_si128(count);  // upper bits zero: the count as unsigned
    if constexpr (sizeof(T) == 1) {
        const uint32_t m = p.count >= 8 ? 0 : (kK == kShLeft ? (0xFFu << p.count) & 0xFF : 0xFFu >> p.count);
        p.byteMask = _mm_set1_epi8(static_cast<char>(m));
    }
    return p;
}

template <class T, ShKind kK>
inline __m128i ShVec(__m128i v, const ShParams& p) {
    if constexpr (sizeof(T) == 1) {
        const __m128i s = kK == kShLeft ? _mm_sll_epi16(v, p.cnt) : _mm_srl_epi16(v, p.cnt);
        return _mm_and_si128(s, p.byteMask);
    } else if constexpr (sizeof(T) == 2) {
        if constexpr (kK == kShLeft)
            return _mm_sll_epi16(v, p.cnt);
        else if constexpr (kK == kShRight)
            return _mm_srl_epi16(v, p.cnt);
        else
            return _mm_sra_epi16(v, p.cnt);
    } else {
        if constexpr (kK == kShLeft)
            return _mm_sll_epi32(v, p.cnt);
        else
            return _mm_sra_epi32(v, p.cnt);
    }
}

inline __m128i ShLoad8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void ShStore8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline __m128i ShLoad4(const void* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
}
inline void ShStore4(void* p, __m128i v) {
    const int32_t w = _mm_cvtsi128_si32(v);
    __builtin_memcpy(p, &w, 4);
}

// From a source, a step loads all of its vectors before it stores any; src may
// equal dst.
template <class T, ShKind kK, bool kAlignedLoad>
inline void ShMain(const T*& s, T*& d, int64_t& bytes, const ShParams& p) {
    for (; bytes >= 64; bytes -= 64) {
        const char* sc = reinterpret_cast<const char*>(s);
        __m128i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = kAlignedLoad ? _mm_load_si128(reinterpret_cast<const __m128i*>(sc + 16 * k))
                                : _mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + 16 * k));
        for (int k = 0; k < 4; ++k)
            _mm_store_si128(reinterpret_cast<__m128i*>(reinterpret_cast<char*>(d) + 16 * k), ShVec<T, kK>(v[k], p));
        s += 64 / sizeof(T);
        d += 64 / sizeof(T);
    }
}

template <class T, ShKind kK>
inline void ShKernel(const T* s, T* d, int32_t len, int32_t count) {
    const ShParams p = ShMake<T, kK>(count);
    int64_t n = len;
    const uintptr_t da = reinterpret_cast<uintptr_t>(d);
    if (da & (sizeof(T) - 1)) {
        // No alignment can be reached: 8-byte steps, then 4 bytes, then one.
        int64_t bytes = n * static_cast<int64_t>(sizeof(T));
        for (; bytes >= 8; bytes -= 8, s += 8 / sizeof(T), d += 8 / sizeof(T)) ShStore8(d, ShVec<T, kK>(ShLoad8(s), p));
        if (bytes >= 4) {
            ShStore4(d, ShVec<T, kK>(ShLoad4(s), p));
            s += 4 / sizeof(T);
            d += 4 / sizeof(T);
            bytes -= 4;
        }
        if (bytes > 0) St(d, ShOne<T, kK>(Ld(s), p.count));
        return;
    }
    const int64_t k = static_cast<int64_t>((16 - (da & 15)) & 15) / static_cast<int64_t>(sizeof(T));
    if (k > 0 && n >= k) {
        for (int64_t i = 0; i < k; ++i) St(d + i, ShOne<T, kK>(Ld(s + i), p.count));
        s += k;
        d += k;
        n -= k;
    }
    int64_t bytes = n * static_cast<int64_t>(sizeof(T));
    if ((reinterpret_cast<uintptr_t>(d) & 15) == 0) {
        if ((reinterpret_cast<uintptr_t>(s) & 15) == 0)
            ShMain<T, kK, true>(s, d, bytes, p);
        else
            ShMain<T, kK, false>(s, d, bytes, p);
        if (bytes >= 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s) + 1);
            _mm_store_si128(reinterpret_cast<__m128i*>(d), ShVec<T, kK>(a, p));
            _mm_store_si128(reinterpret_cast<__m128i*>(d) + 1, ShVec<T, kK>(b, p));
            s += 32 / sizeof(T);
            d += 32 / sizeof(T);
            bytes -= 32;
        }
        if (bytes >= 16) {
            _mm_store_si128(reinterpret_cast<__m128i*>(d),
                            ShVec<T, kK>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), p));
            s += 16 / sizeof(T);
            d += 16 / sizeof(T);
            bytes -= 16;
        }
    }
    if (bytes >= 8) {
        ShStore8(d, ShVec<T, kK>(ShLoad8(s), p));
        s += 8 / sizeof(T);
        d += 8 / sizeof(T);
        bytes -= 8;
    }
    if (bytes >= 4) {
        ShStore4(d, ShVec<T, kK>(ShLoad4(s), p));
        s += 4 / sizeof(T);
        d += 4 / sizeof(T);
        bytes -= 4;
    }
    for (int64_t i = 0; i < bytes / static_cast<int64_t>(sizeof(T)); ++i) St(d + i, ShOne<T, kK>(Ld(s + i), p.count));
}

#if PRIM_TARGET >= PRIM_TARGET_AVX2

// The public left shift of the AVX2 and AVX-512 builds: 16 elements a step
// as one 32-byte vector, peeled to a 32-byte boundary only for long vectors;
// groups of 4 and single elements for the rest.
inline void ShLeft16uAvx2(uint16_t* d, int64_t n, int32_t count) {
    const __m128i cnt = _mm_cvtsi32_si128(count);
    const uint32_t c = static_cast<uint32_t>(count);
    if ((reinterpret_cast<uintptr_t>(d) & 1) == 0 && n >= 0x216) {
        while (reinterpret_cast<uintptr_t>(d) & 31) {
            *d = ShOne<uint16_t, kShLeft>(*d, c);
            ++d;
            --n;
        }
    }
    if ((reinterpret_cast<uintptr_t>(d) & 1) == 0) {
        for (; n >= 16; n -= 16, d += 16) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_sll_epi16(v, cnt));
        }
    }
    for (; n >= 4; n -= 4, d += 4) ShStore8(d, _mm_sll_epi16(ShLoad8(d), cnt));
    for (; n > 0; --n, ++d) St(d, ShOne<uint16_t, kShLeft>(Ld(d), c));
}

#endif

}  // namespace
}  // namespace PRIM_NS

#if PRIM_TARGET <= PRIM_TARGET_AVX

#define PRIM_SH_KERNELS(T, sfx, kind, leftOrRight)                                                            \
    extern "C" void PRIM_FN(primVecShift##leftOrRight##ConstInPlaceKernel##sfx)(int32_t count, T * srcDst,    \
                                                                                int32_t len) {                \
        PRIM_NS::ShKernel<T, PRIM_NS::kind>(srcDst, srcDst, len, count);                                      \
    }                                                                                                         \
    extern "C" void PRIM_FN(primVecShift##leftOrRight##ConstKernel##sfx)(const T* src, int32_t count, T* dst, \
                                                                         int32_t len) {                       \
        PRIM_NS::ShKernel<T, PRIM_NS::kind>(src, dst, len, count);                                            \
    }

PRIM_SH_KERNELS(uint8_t, 8u, kShLeft, Left)
PRIM_SH_KERNELS(uint16_t, 16u, kShLeft, Left)
PRIM_SH_KERNELS(int32_t, 32s, kShLeft, Left)
PRIM_SH_KERNELS(uint8_t, 8u, kShRight, Right)
PRIM_SH_KERNELS(uint16_t, 16u, kShRight, Right)
PRIM_SH_KERNELS(int16_t, 16s, kShRightArith, Right)
PRIM_SH_KERNELS(int32_t, 32s, kShRightArith, Right)

#undef PRIM_SH_KERNELS

#endif

// Shifts above 15 clear the vector (the zero fill's own checks); a negative
// shift is refused after the pointer and length checks.
extern "C" PrimStatus PRIM_FN(primVecShiftLeftConstInPlace16u)(int32_t shift, uint16_t* srcDst, int32_t len) {
    if (shift > 15) return PRIM_NS::OpsZero16u(srcDst, len);
    if (!srcDst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (shift < 0) return kPrimErrShift;
    if (shift == 0) return kPrimOk;
#if PRIM_TARGET <= PRIM_TARGET_AVX
    PRIM_FN(primVecShiftLeftConstInPlaceKernel16u)(shift, srcDst, len);
#else
    PRIM_NS::ShLeft16uAvx2(srcDst, len, shift);
#endif
    return kPrimOk;
}
