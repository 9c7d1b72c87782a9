// Reversal of vectors of 1-, 2- and 4-byte elements, out of place and in place.
// The SSSE3, SSE4 and AVX builds carry the whole family with 16-byte aligned
// stores; the AVX2 and AVX-512 builds only the 4-byte kernel, with 8-lane
// permutes. The public reversal and its in-place loop are in every build.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_scalar.h"

namespace PRIM_NS {
namespace {

// Vectors are reversed by moving two cursors in opposite directions: the out-of-place kernels read
// from one end while writing at the other, and the in-place code swaps mirrored blocks from both
// ends towards the middle. Addresses decide the path, since wide aligned blocks run only where the
// cursors can meet the required boundary, and smaller pieces finish the rest. The small helpers
// reverse the elements within one piece, so a piece only has to be stored at its mirrored place.
// Kernels check no arguments; the two public functions at the end test pointers and length, and
// the in-place one has its own loop instead of calling a kernel.
inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// memcpy makes the access legal at any address and for any element type; the kernels rely on that
// for pieces that are not 8-byte aligned.
inline uint64_t Load64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Store64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t Load32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Element order reversed inside an 8-byte piece.
inline uint64_t Swap32x2(uint64_t v) { return (v >> 32) | (v << 32); }
// Two steps: lanes a b c d (a lowest) become c d a b by the half swap, then d c b a as the
// neighbours in each half change places.
inline uint64_t Swap16x4(uint64_t v) {
    v = Swap32x2(v);
    return ((v >> 16) & 0x0000FFFF0000FFFFull) | ((v & 0x0000FFFF0000FFFFull) << 16);
}

inline __m128i Reverse32x4(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)); }
// Each half is reversed on its own, 0..7 becoming 3 2 1 0 7 6 5 4, and the final shuffle exchanges
// the halves to give 7 6 5 4 3 2 1 0.
inline __m128i Reverse16x8(__m128i v) {
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}
inline __m128i Reverse8x16(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// A full cross-lane permute is needed here: the in-lane 256-bit shuffles cannot move an element
// from one 128-bit half to the other.
inline __m256i Reverse32x8(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}
#endif

}  // namespace
}  // namespace PRIM_NS

#if PRIM_TARGET <= PRIM_TARGET_AVX

// Reads backward from the end of src and writes dst forward. Overlapping vectors would have source
// elements overwritten before they are read.
extern "C" void PRIM_FN(primVecReverseKernel32s)(const int32_t* src, int32_t* dst, uint32_t count) {
    using namespace PRIM_NS;
    const int32_t* end = src + count;
    uint32_t n = count;
    if (n >= 16 && (Addr(dst) & 15) == 0) {
        // Tested once only, because every step moves end by 64 bytes and so keeps its alignment.
        const bool aligned = (Addr(end) & 15) == 0;
        for (; n >= 16; n -= 16, end -= 16, dst += 16) {
            __m128i v[4];
            for (int k = 0; k < 4; ++k) {
                const __m128i* p = reinterpret_cast<const __m128i*>(end - 4 * (k + 1));
                v[k] = aligned ? _mm_load_si128(p) : _mm_loadu_si128(p);
            }
            for (int k = 0; k < 4; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(dst + 4 * k), Reverse32x4(v[k]));
        }
        if (n == 0) return;
    }
    // One element brings a 4-byte aligned dst to an 8-byte boundary for the stores below. It is
    // copied without testing n, which is why count must be at least 1.
    if (Addr(dst) & 4) {
        *dst++ = *--end;
        --n;
    }
    for (; n >= 8; n -= 8, end -= 8, dst += 8)
        for (int k = 0; k < 4; ++k) Store64(dst + 2 * k, Swap32x2(Load64(end - 2 * (k + 1))));
    for (; n >= 2; n -= 2, end -= 2, dst += 2) Store64(dst, Swap32x2(Load64(end - 2)));
    if (n) *dst = end[-1];
}

extern "C" void PRIM_FN(primVecReverseKernel16u)(const uint16_t* src, uint16_t* dst, uint32_t count) {
    using namespace PRIM_NS;
    const uint16_t* end = src + count;
    uint32_t n = count;
    // The vector path starts only at 136 elements, but once entered it runs down to blocks of 32;
    // the remaining 0 to 31 elements go through the 8-byte path.
    if (n >= 136 && (Addr(dst) & 15) == 0) {
        const bool aligned = (Addr(end) & 15) == 0;
        for (; n >= 32; n -= 32, end -= 32, dst += 32) {
            __m128i v[4];
            for (int k = 0; k < 4; ++k) {
                const __m128i* p = reinterpret_cast<const __m128i*>(end - 8 * (k + 1));
                v[k] = aligned ? _mm_load_si128(p) : _mm_loadu_si128(p);
            }
            for (int k = 0; k < 4; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(dst + 8 * k), Reverse16x8(v[k]));
        }
        if (n == 0) return;
    }
    // The alignment step below loads four whole elements, so shorter remainders must leave here.
    if (n < 4) {
        for (; n; --n) *dst++ = *--end;
        return;
    }
    // Writes four elements at the unaligned dst but advances only the k that reach the next 8-byte
    // boundary. With dst 2 bytes past one, k = 3, and the fourth element is stored again later
    // with the same value. An odd address is skipped, as whole elements could never align it.
    if ((Addr(dst) & 1) == 0 && (Addr(dst) & 7) != 0) {
        Store64(dst, Swap16x4(Load64(end - 4)));
        const uint32_t k = uint32_t(8 - (Addr(dst) & 7)) / 2;
        dst += k;
        end -= k;
        n -= k;
    }
    for (; n >= 16; n -= 16, end -= 16, dst += 16)
        for (int k = 0; k < 4; ++k) Store64(dst + 4 * k, Swap16x4(Load64(end - 4 * (k + 1))));
    for (; n >= 4; n -= 4, end -= 4, dst += 4) Store64(dst, Swap16x4(Load64(end - 4)));
    for (; n; --n) *dst++ = *--end;
}

extern "C" void PRIM_FN(primVecReverseKernel8u)(const uint8_t* src, uint8_t* dst, uint32_t count) {
    using namespace PRIM_NS;
    const uint8_t* end = src + count;
    uint32_t n = count;
    // The vector path is taken only when dst is 16-byte aligned and the source end is off a 4-byte
    // boundary; otherwise the word loops below do all the work.
    if (n >= 32 && (Addr(dst) & 15) == 0 && (Addr(end) & 3) != 0) {
        for (; n >= 32; n -= 32, end -= 32, dst += 32) {
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 32));
            _mm_store_si128(reinterpret_cast<__m128i*>(dst), Reverse8x16(hi));
            _mm_store_si128(reinterpret_cast<__m128i*>(dst + 16), Reverse8x16(lo));
        }
        if (n == 0) return;
    }
    if (n < 4) {
        for (; n; --n) *dst++ = *--end;
        return;
    }
    // The same overlapping start as in the 16-bit kernel: four bytes are stored, and dst moves on
    // by the 1 to 3 that align it. At least four bytes remain at this point, so n stays at 1 or
    // more.
    if (Addr(dst) & 3) {
        Store32(dst, __builtin_bswap32(Load32(end - 4)));
        const uint32_t k = uint32_t(4 - (Addr(dst) & 3));
        dst += k;
        end -= k;
        n -= k;
    }
    for (; n >= 16; n -= 16, end -= 16, dst += 16)
        for (int k = 0; k < 4; ++k) Store32(dst + 4 * k, __builtin_bswap32(Load32(end - 4 * (k + 1))));
    for (; n >= 8; n -= 8, end -= 8, dst += 8) {
        Store32(dst, __builtin_bswap32(Load32(end - 4)));
        Store32(dst + 4, __builtin_bswap32(Load32(end - 8)));
    }
    // Four to seven bytes are finished with two overlapping words. For n = 6 the first store fills
    // dst[0..3] and the second dst[2..5], writing equal values to the shared bytes; for n = 4 the
    // second store alone covers everything.
    if (n >= 4) {
        if (n > 4) Store32(dst, __builtin_bswap32(Load32(end - 4)));
        Store32(dst + n - 4, __builtin_bswap32(Load32(end - n)));
        return;
    }
    for (; n; --n) *dst++ = *--end;
}

// Swaps mirrored elements while lo and hi close in. For an odd count the middle element belongs to
// no pair and stays where it is.
extern "C" void PRIM_FN(primVecReverseInPlaceKernel32s)(int32_t* data, uint32_t count) {
    using namespace PRIM_NS;
    int32_t* lo = data;
    int32_t* hi = data + count;  // one past the back element
    uint32_t pairs = count / 2;
    // An even count keeps hi - lo equal to 2 * pairs, which the closing step on the two middle
    // elements depends on. At least 8 pairs also guarantees that the alignment steps, which use up
    // to 3, cannot run out.
    if ((count & 1) == 0 && (Addr(data) & 3) == 0 && pairs >= 8) {
        // f is the distance in bytes from lo up to its next 16-byte boundary, g the distance from
        // hi down to its previous one. When they are equal, the same number of swaps aligns both
        // ends, as aligned loads and stores on both sides require.
        const uintptr_t f = (16 - (Addr(lo) & 15)) & 15;
        const uintptr_t g = Addr(hi) & 15;
        if (f == g) {
            // f is 0, 4, 8 or 12 here, so one two-pair swap and one single swap cover every case:
            // 12 bytes take both, 3 pairs in all.
            if (f >= 8) {
                const uint64_t a = Load64(lo), b = Load64(hi - 2);
                Store64(lo, Swap32x2(b));
                Store64(hi - 2, Swap32x2(a));
                lo += 2, hi -= 2, pairs -= 2;
            }
            if (f & 4) {
                const int32_t a = *lo;
                *lo++ = *--hi;
                *hi = a;
                --pairs;
            }
            for (; pairs >= 8; pairs -= 8, lo += 8, hi -= 8) {
                __m128i* fp = reinterpret_cast<__m128i*>(lo);
                __m128i* bp = reinterpret_cast<__m128i*>(hi - 8);
                // All four vectors are loaded before the first store, since each store overwrites
                // elements that belong at the opposite end.
                const __m128i f0 = _mm_load_si128(fp), f1 = _mm_load_si128(fp + 1);
                const __m128i b0 = _mm_load_si128(bp), b1 = _mm_load_si128(bp + 1);
                _mm_store_si128(fp, Reverse32x4(b1));
                _mm_store_si128(fp + 1, Reverse32x4(b0));
                _mm_store_si128(bp, Reverse32x4(f1));
                _mm_store_si128(bp + 1, Reverse32x4(f0));
            }
        } else if (Addr(lo) & 4) {
            const int32_t a = *lo;
            *lo++ = *--hi;
            *hi = a;
            --pairs;
        }
        // Four remaining pairs span at least eight elements, so the front and back pieces of a
        // step do not overlap.
        for (; pairs >= 4; pairs -= 4, lo += 4, hi -= 4) {
            const uint64_t a0 = Load64(lo), a1 = Load64(lo + 2);
            const uint64_t b0 = Load64(hi - 4), b1 = Load64(hi - 2);
            Store64(lo, Swap32x2(b1));
            Store64(lo + 2, Swap32x2(b0));
            Store64(hi - 4, Swap32x2(a1));
            Store64(hi - 2, Swap32x2(a0));
        }
        if (pairs >= 2) {
            const uint64_t a = Load64(lo), b = Load64(hi - 2);
            Store64(lo, Swap32x2(b));
            Store64(hi - 2, Swap32x2(a));
            lo += 2, hi -= 2, pairs -= 2;
        }
        // The last pair is the two middle elements, side by side.
        if (pairs) Store64(lo, Swap32x2(Load64(lo)));
        return;
    }
    for (; pairs; --pairs) {
        const int32_t a = *lo;
        *lo++ = *--hi;
        *hi = a;
    }
}

extern "C" void PRIM_FN(primVecReverseInPlaceKernel16u)(uint16_t* data, uint32_t count) {
    using namespace PRIM_NS;
    uint16_t* lo = data;
    uint16_t* hi = data + count;
    uint32_t pairs = count / 2;
    // The last test asks that both ends reach an 8-byte boundary after the same number of swaps.
    // With lo 2 bytes past one and 17 pairs, hi lies 68 bytes on, 6 past a boundary, and three
    // swaps align both. When any test fails, the plain loop below does the whole vector.
    if ((count & 1) == 0 && (Addr(data) & 1) == 0 && pairs >= 16 && ((8 - (Addr(lo) & 7)) & 7) == (Addr(hi) & 7)) {
        for (; Addr(lo) & 7; --pairs) {
            const uint16_t a = *lo;
            *lo++ = *--hi;
            *hi = a;
        }
        for (; pairs >= 8; pairs -= 8, lo += 8, hi -= 8) {
            const uint64_t a0 = Load64(lo), a1 = Load64(lo + 4);
            const uint64_t b0 = Load64(hi - 8), b1 = Load64(hi - 4);
            Store64(lo, Swap16x4(b1));
            Store64(lo + 4, Swap16x4(b0));
            Store64(hi - 8, Swap16x4(a1));
            Store64(hi - 4, Swap16x4(a0));
        }
    }
    for (; pairs; --pairs) {
        const uint16_t a = *lo;
        *lo++ = *--hi;
        *hi = a;
    }
}

extern "C" void PRIM_FN(primVecReverseInPlaceKernel8u)(uint8_t* data, uint32_t count) {
    using namespace PRIM_NS;
    uint8_t* lo = data;
    uint8_t* hi = data + count;
    uint32_t pairs = count / 2;
    const uintptr_t f = (16 - (Addr(lo) & 15)) & 15;
    const uintptr_t g = Addr(hi) & 15;
    // Equal low two bits of f and g mean that both ends reach a 4-byte boundary together; a full
    // match, tested further down, is needed for 16-byte alignment. The two alignment loops use at
    // most 3 + 12 = 15 of the 24 or more pairs.
    if ((count & 1) == 0 && pairs >= 24 && ((f ^ g) & 3) == 0) {
        for (; Addr(lo) & 3; --pairs) {
            const uint8_t a = *lo;
            *lo++ = *--hi;
            *hi = a;
        }
        // f and g were taken before the single-byte swaps, yet the comparison still holds, because
        // both ends have moved inward by the same amount.
        if (f == g) {
            for (; Addr(lo) & 15; pairs -= 4, lo += 4, hi -= 4) {
                const uint32_t a = Load32(lo), b = Load32(hi - 4);
                Store32(lo, __builtin_bswap32(b));
                Store32(hi - 4, __builtin_bswap32(a));
            }
            for (; pairs >= 16; pairs -= 16, lo += 16, hi -= 16) {
                __m128i* fp = reinterpret_cast<__m128i*>(lo);
                __m128i* bp = reinterpret_cast<__m128i*>(hi - 16);
                const __m128i a = _mm_load_si128(fp), b = _mm_load_si128(bp);
                _mm_store_si128(fp, Reverse8x16(b));
                _mm_store_si128(bp, Reverse8x16(a));
            }
        }
    }
    // Also the starting point for odd counts, short vectors and mismatched ends; the memcpy-based
    // words need no alignment.
    for (; pairs >= 8; pairs -= 8, lo += 8, hi -= 8) {
        const uint32_t a0 = Load32(lo), a1 = Load32(lo + 4);
        const uint32_t b0 = Load32(hi - 8), b1 = Load32(hi - 4);
        Store32(lo, __builtin_bswap32(b1));
        Store32(lo + 4, __builtin_bswap32(b0));
        Store32(hi - 8, __builtin_bswap32(a1));
        Store32(hi - 4, __builtin_bswap32(a0));
    }
    if (pairs >= 4) {
        const uint32_t a = Load32(lo), b = Load32(hi - 4);
        Store32(lo, __builtin_bswap32(b));
        Store32(hi - 4, __builtin_bswap32(a));
        lo += 4, hi -= 4, pairs -= 4;
    }
    for (; pairs; --pairs) {
        const uint8_t a = *lo;
        *lo++ = *--hi;
        *hi = a;
    }
}

#else  // AVX2 and AVX-512

// Runs the other way round from the SSE kernel: src is read forward and dst filled from its end,
// so it is the loads that get aligned.
extern "C" void PRIM_FN(primVecReverseKernel32s)(const int32_t* src, int32_t* dst, uint32_t count) {
    using namespace PRIM_NS;
    int32_t* out = dst + count;  // written backward from here
    uint32_t n = count;
    // Elements up to the next 32-byte boundary of src: at 20 bytes past one, (-20 & 31) >> 2 = 3.
    // The loads are unaligned ones, so a src that whole elements cannot align still gives correct
    // results.
    uint32_t head = uint32_t((0u - Addr(src)) & 31) >> 2;
    if (head > n) head = n;
    for (n -= head; head; --head) *--out = *src++;
    for (; n >= 16; n -= 16, src += 16, out -= 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out - 8), Reverse32x8(a));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out - 16), Reverse32x8(b));
    }
    if (n >= 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out - 8),
                            Reverse32x8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src))));
        n -= 8, src += 8, out -= 8;
    }
    for (; n >= 2; n -= 2, src += 2, out -= 2) Store64(out - 2, Swap32x2(Load64(src)));
    if (n) out[-1] = *src;
}

#endif

extern "C" PrimStatus PRIM_FN(primVecReverseInPlace32s)(int32_t* srcDst, int32_t length) {
    using namespace PRIM_NS;
    if (!srcDst) return kPrimErrNullPointer;
    if (length < 1) return kPrimErrSize;
    int32_t* p = srcDst;
    // 64-bit, because the count of handled elements is rounded up to whole steps and can reach
    // 2^31 for the longest vectors.
    const int64_t n = length;
    if (n == 4) {
        __m128i* v = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(v, Reverse32x4(_mm_loadu_si128(v)));
        return kPrimOk;
    }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    if (n == 8) {
        __m256i* v = reinterpret_cast<__m256i*>(p);
        _mm256_storeu_si256(v, Reverse32x8(_mm256_loadu_si256(v)));
        return kPrimOk;
    }
    // 16 elements from each end a step. A step whose two blocks overlap in the
    // middle still stores every position's reversed value, as it loads both
    // blocks before storing either.
    const int64_t block = 16;
    int64_t handled = 0;
    // m rounds n down to a multiple of 16, so whenever a step starts, at least 16 elements are
    // still unswapped in the middle and neither block touches finished ones. For n = 40 one step
    // handles 32 elements and leaves 4 pairs to the scalar loop.
    for (const int64_t m = n & ~int64_t(15); handled < m; handled += 2 * block) {
        __m256i* f = reinterpret_cast<__m256i*>(p + handled / 2);
        __m256i* b = reinterpret_cast<__m256i*>(p + n - handled / 2 - block);
        const __m256i f0 = _mm256_loadu_si256(f), f1 = _mm256_loadu_si256(f + 1);
        const __m256i b0 = _mm256_loadu_si256(b), b1 = _mm256_loadu_si256(b + 1);
        _mm256_storeu_si256(f, Reverse32x8(b1));
        _mm256_storeu_si256(f + 1, Reverse32x8(b0));
        _mm256_storeu_si256(b, Reverse32x8(f1));
        _mm256_storeu_si256(b + 1, Reverse32x8(f0));
    }
#else
    const int64_t block = 8;
    int64_t handled = 0;
    // The same scheme with blocks of 8, both loaded before any store. For n = 12 the blocks are
    // 0..7 and 4..11, and the shared positions 4..7 receive the same values from both.
    for (const int64_t m = n & ~int64_t(7); handled < m; handled += 2 * block) {
        __m128i* f = reinterpret_cast<__m128i*>(p + handled / 2);
        __m128i* b = reinterpret_cast<__m128i*>(p + n - handled / 2 - block);
        const __m128i f0 = _mm_loadu_si128(f), f1 = _mm_loadu_si128(f + 1);
        const __m128i b0 = _mm_loadu_si128(b), b1 = _mm_loadu_si128(b + 1);
        _mm_storeu_si128(f, Reverse32x4(b1));
        _mm_storeu_si128(f + 1, Reverse32x4(b0));
        _mm_storeu_si128(b, Reverse32x4(f1));
        _mm_storeu_si128(b + 1, Reverse32x4(f0));
    }
#endif
    // Overlapping blocks can carry i past half, as with n = 12 in blocks of 8, where i = 8 and
    // half = 6; both steps below are then skipped.
    int64_t i = handled / 2;
    const int64_t half = n / 2;
    for (; i + 2 <= half; i += 2) {
        const int32_t a0 = p[i], a1 = p[i + 1];
        p[i] = p[n - 1 - i];
        p[i + 1] = p[n - 2 - i];
        p[n - 1 - i] = a0;
        p[n - 2 - i] = a1;
    }
    // One pair is left when the remaining number was odd; the middle element of an odd length
    // needs no move.
    if (i < half) {
        const int32_t a = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = a;
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVecReverse32s)(const int32_t* src, int32_t* dst, int32_t length) {
    // Equal pointers must be caught first, because the kernel cannot work on overlapping vectors.
    // Two null pointers also go this way and get the null-pointer error from the in-place
    // function. Only exact equality is detected, so partly overlapping vectors are left to the
    // caller to avoid.
    if (src == dst) return PRIM_FN(primVecReverseInPlace32s)(dst, length);
    if (!src || !dst) return kPrimErrNullPointer;
    if (length < 1) return kPrimErrSize;
    PRIM_FN(primVecReverseKernel32s)(src, dst, uint32_t(length));
    return kPrimOk;
}
