// The byte-copy engine of each build: copies exactly count bytes between
// ranges that do not overlap (a destination equal to the source is allowed),
// at any alignment, and never reads or writes outside the two ranges.
//
//   SSSE3   one routine; streams above 0x20000 bytes when the inline leaf-2
//           lookup finds a cache and the rest exceeds half of it.
//   SSE4    one routine; aligned copies pick their direction by page offset;
//           streams from 1 MiB and half the leaf-2 cache, in pre-touched
//           256 KiB chunks.
//   AVX     short part below 0x8000 bytes, string move above; never streams.
//   AVX2,   short, long, streaming-block and backward-block parts; streams
//   AVX-512 above 4 MiB and from half of primGetMaxCacheSize; otherwise runs
//           backwards when the destination lies 0..159 bytes above the source
//           within its page. Both builds share this source.
#pragma once

#include "prims/vector/mem_moves_impl.h"
#include "prims/vector/prim_vector_memory.h"

namespace PRIM_NS {
namespace {

#if PRIM_TARGET == PRIM_TARGET_SSSE3

// The remaining count r below 128, destination 16-byte aligned.
inline void Ssse3Copy127(u8* d, const u8* s, size_t r) {
    for (int bit = 64; bit >= 16; bit >>= 1) {
        if (r & size_t(bit)) {
            for (int i = 0; i < bit; i += 16) Store16A(d + i, Load16(s + i));
            d += bit;
            s += bit;
        }
    }
    CopyTail15(d, s, r & 15);
}

inline void Ssse3Blocks128(u8* d, const u8* s, size_t r) {
    for (; r >= 128; r -= 128, d += 128, s += 128) {
        const __m128i v0 = Load16(s), v1 = Load16(s + 16), v2 = Load16(s + 32), v3 = Load16(s + 48);
        const __m128i v4 = Load16(s + 64), v5 = Load16(s + 80), v6 = Load16(s + 96), v7 = Load16(s + 112);
        Store16A(d, v0);
        Store16A(d + 16, v1);
        Store16A(d + 32, v2);
        Store16A(d + 48, v3);
        Store16A(d + 64, v4);
        Store16A(d + 80, v5);
        Store16A(d + 96, v6);
        Store16A(d + 112, v7);
    }
    Ssse3Copy127(d, s, r);
}

#elif PRIM_TARGET == PRIM_TARGET_SSE4

// Both pointers 16-byte aligned, n >= 64: the direction follows the page
// offsets of the two buffers.
inline void Sse4CopyAligned(u8* d, const u8* s, size_t n) {
    const int32_t delta = int32_t(Addr(s) & 4095) - int32_t(Addr(d) & 4095);
    if ((delta >= 1 && delta <= 160) || delta < -3936) {
        CopyForward16(d, s, n);
        return;
    }
    primMemNotePath(kPrimMemPathBackward);
    // The rest first, from the end, smallest piece first; then whole 64-byte
    // blocks from the end towards the start.
    size_t end = n;
    for (size_t piece = 1; piece <= 32; piece <<= 1) {
        if (n & piece) {
            end -= piece;
            if (piece >= 16) {
                for (size_t i = 0; i < piece; i += 16) Store16A(d + end + i, Load16(s + end + i));
            } else if (piece == 8) {
                Mov<8>(d + end, s + end);
            } else if (piece == 4) {
                Mov<4>(d + end, s + end);
            } else if (piece == 2) {
                Mov<2>(d + end, s + end);
            } else {
                d[end] = s[end];
            }
        }
    }
    while (end >= 64) {
        end -= 64;
        const __m128i a = Load16(s + end + 48), b = Load16(s + end + 32), c = Load16(s + end + 16), e = Load16(s + end);
        Store16A(d + end + 48, a);
        Store16A(d + end + 32, b);
        Store16A(d + end + 16, c);
        Store16A(d + end, e);
    }
}

// d 16-byte aligned, n >= 64: the copy by the alignment of s.
inline void Sse4CopyByAlignment(u8* d, const u8* s, size_t n) {
    if ((Addr(s) & 15) == 0)
        Sse4CopyAligned(d, s, n);
    else
        CopyForward16(d, s, n);
}

// d 16-byte aligned, n >= 1 MiB.
inline void Sse4CopyLarge(u8* d, const u8* s, size_t n) {
    const int32_t cache = primCacheSizeLeaf2();
    if (cache <= 0 || n < size_t(cache / 2)) {
        Sse4CopyByAlignment(d, s, n);
        return;
    }
    primMemNotePath(kPrimMemPathStream);
    constexpr size_t kChunk = 262144;
    volatile u8 sink;
    while (n >= kChunk) {
        // Touch every source line of the chunk before copying it.
        for (size_t off = 0; off < kChunk; off += 64) sink = s[off];
        Stream16Blocks(d, s, kChunk);
        d += kChunk;
        s += kChunk;
        n -= kChunk;
    }
    if (n == 0) {
        _mm_sfence();
        return;
    }
    for (int64_t off = int64_t(n) - 64; off >= 0; off -= 64) sink = s[off];
    (void)sink;
    const size_t left = Stream16Blocks(d, s, n);
    _mm_sfence();
    CopyBits63(d + (n - left), s + (n - left), left);
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX

// Short part, shared by the AVX, AVX2 and AVX-512 builds.
inline void CopyShort(u8* d, const u8* s, size_t n) {
    if (n < 256) {
        CopyBits255(d, s, n);
        return;
    }
    if (Addr(d) & 31) {
        Mov<32>(d, s);
        const size_t adv = 32 - (Addr(d) & 31);
        d += adv;
        s += adv;
        n -= adv;
    }
    if (n >= 0x4000) {
        if (n & 63) {
            const __m256i a = Load32(s + n - 64), b = Load32(s + n - 32);
            Store32(d + n - 64, a);
            Store32(d + n - 32, b);
            n &= ~size_t(63);
        }
        for (size_t end = n; end >= 64;) {
            end -= 64;
            const __m256i a = Load32(s + end + 32), b = Load32(s + end);
            Store32A(d + end + 32, a);
            Store32A(d + end, b);
        }
        return;
    }
    for (; n >= 256; n -= 256, d += 256, s += 256) {
        const __m256i v0 = Load32(s), v1 = Load32(s + 32), v2 = Load32(s + 64), v3 = Load32(s + 96);
        const __m256i v4 = Load32(s + 128), v5 = Load32(s + 160), v6 = Load32(s + 192), v7 = Load32(s + 224);
        Store32A(d + 224, v7);
        Store32A(d + 192, v6);
        Store32A(d + 160, v5);
        Store32A(d + 128, v4);
        Store32A(d + 96, v3);
        Store32A(d + 64, v2);
        Store32A(d + 32, v1);
        Store32A(d, v0);
    }
    CopyBits255(d, s, n);
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX2

// Whole 64-byte blocks, destination 64-byte aligned, non-temporal stores.
inline void CopyStreamBlocks(u8* d, const u8* s, size_t n) {
    for (size_t i = 0; i < n; i += 64) {
        const __m256i a = Load32(s + i), b = Load32(s + i + 32);
        Stream32(d + i, a);
        Stream32(d + i + 32, b);
    }
}

// Whole 64-byte blocks from the last to the first, d + n 32-byte aligned.
inline void CopyBackwardBlocks(u8* d, const u8* s, size_t n) {
    for (size_t end = n; end >= 64;) {
        end -= 64;
        const __m256i a = Load32(s + end + 32), b = Load32(s + end);
        Store32A(d + end + 32, a);
        Store32A(d + end, b);
    }
}

// The top level of the AVX2 and AVX-512 engines for any count of 1 or more
// (the block copies hand it up to 0x7FFFFFFF bytes).
inline void CopyBytesAvx2(u8* d, const u8* s, size_t n) {
    if (n < 0x8000) {
        CopyShort(d, s, n);
        return;
    }
    if (n > 0x400000) {
        int32_t cache = 0;
        if (primMemMaxCacheSize(&cache) == kPrimOk && int64_t(n) >= int64_t(cache >> 1)) {
            primMemNotePath(kPrimMemPathStream);
            const size_t h = (64 - (Addr(d) & 63)) & 63;
            // A zero-length head or tail is skipped: the short part would
            // still write a byte.
            if (h) CopyShort(d, s, h);
            d += h;
            s += h;
            n -= h;
            CopyStreamBlocks(d, s, n & ~size_t(63));
            if (n & 63) CopyShort(d + (n & ~size_t(63)), s + (n & ~size_t(63)), n & 63);
            _mm_sfence();
            return;
        }
    }
    const uint32_t above = uint32_t(Addr(d) & 4095) - uint32_t(Addr(s) & 4095);
    if (above >= 160) {
        primMemNotePath(kPrimMemPathStringMove);
        CopyStringMove(d, s, n);
        return;
    }
    primMemNotePath(kPrimMemPathBackward);
    const size_t t = (Addr(d) + n) & 63;
    if (t) {
        CopyShort(d + n - t, s + n - t, t);
        n -= t;
    }
    const size_t h = n & 63;
    CopyBackwardBlocks(d + h, s + h, n - h);
    if (h) CopyShort(d, s, h);
}

#endif

}  // namespace
}  // namespace PRIM_NS

extern "C" {

#if PRIM_TARGET == PRIM_TARGET_SSSE3

void* primVecCopyBytes_ssse3(const void* src, void* dst, uint32_t count) {
    using namespace PRIM_NS;
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    size_t n = count;
    if (n < 16) {
        CopyTail15(d, s, n);
        return dst;
    }
    for (size_t piece = 1; piece <= 8; piece <<= 1) {
        if (Addr(d) & piece) {
            if (piece == 1)
                *d = *s;
            else if (piece == 2)
                Mov<2>(d, s);
            else if (piece == 4)
                Mov<4>(d, s);
            else
                Mov<8>(d, s);
            d += piece;
            s += piece;
            n -= piece;
        }
    }
    if (n < 128) {
        Ssse3Copy127(d, s, n);
    } else if (n <= 0x20000) {
        Ssse3Blocks128(d, s, n);
    } else {
        const int32_t cache = primCacheSizeLeaf2();
        if (cache > 0 && n > size_t(cache / 2)) {
            primMemNotePath(kPrimMemPathStream);
            const size_t left = Stream16Blocks(d, s, n);
            _mm_sfence();
            CopyTail15(d + (n - left), s + (n - left), left);
        } else {
            Ssse3Blocks128(d, s, n);
        }
    }
    return dst;
}

#elif PRIM_TARGET == PRIM_TARGET_SSE4

void* primVecCopyBytes_sse4(const void* src, void* dst, int32_t count) {
    using namespace PRIM_NS;
    if (count <= 0) return dst;
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    size_t n = size_t(count);
    if (n < 64) {
        CopyBits63(d, s, n);
        return dst;
    }
    if (Addr(d) & 15) {
        Mov<16>(d, s);
        const size_t adv = 16 - (Addr(d) & 15);
        d += adv;
        s += adv;
        n -= adv;
        if (n < 64)
            CopyBits63(d, s, n);
        else if ((Addr(s) & 15) == 0)
            Sse4CopyAligned(d, s, n);
        else if (n >= 0x100000)
            Sse4CopyLarge(d, s, n);
        else
            CopyForward16(d, s, n);
        return dst;
    }
    if (n >= 0x100000)
        Sse4CopyLarge(d, s, n);
    else
        Sse4CopyByAlignment(d, s, n);
    return dst;
}

#else

void* PRIM_FN(primVecCopyBytesShort)(const void* src, void* dst, int32_t count) {
    if (count > 0) PRIM_NS::CopyShort(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), size_t(count));
    return dst;
}

void PRIM_FN(primVecCopyBytesLong)(const void* src, void* dst, int32_t count) {
    if (count <= 0) return;
    primMemNotePath(kPrimMemPathStringMove);
    PRIM_NS::CopyStringMove(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), size_t(count));
}

#if PRIM_TARGET == PRIM_TARGET_AVX

void* primVecCopyBytes_avx(const void* src, void* dst, int32_t count) {
    if (count < 0x8000)
        primVecCopyBytesShort_avx(src, dst, count);
    else
        primVecCopyBytesLong_avx(src, dst, count);
    return dst;
}

#else

void* PRIM_FN(primVecCopyBytes)(const void* src, void* dst, int32_t count) {
    if (count > 0) PRIM_NS::CopyBytesAvx2(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), size_t(count));
    return dst;
}

void PRIM_FN(primVecCopyBytesStream)(const void* src, void* dst, int32_t count) {
    if (count > 0)
        PRIM_NS::CopyStreamBlocks(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src),
                                  size_t(count) & ~size_t(63));
}

void PRIM_FN(primVecCopyBytesBackward)(const void* src, void* dst, int32_t count) {
    if (count > 0)
        PRIM_NS::CopyBackwardBlocks(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src),
                                    size_t(count) & ~size_t(63));
}

#endif
#endif

}  // extern "C"
