// Channel split and merge of every build, with the channel, masked and
// alpha-keeping kernels of the SSE and AVX builds.
//
//   split  SSSE3: three channel extractions per row (streamed from 8 MiB of
//          traffic and the cache size). SSE4 to AVX-512: one shuffle kernel
//          that treats a contiguous image as one row and streams it when it
//          exceeds 524288 pixels and the cache.
//   merge  SSSE3, SSE4, AVX: the public function decides streaming, the plane
//          merge writes groups of four pixels. AVX2, AVX-512: a kernel that
//          aligns the destination with single pixels and streams by itself.
//
// Elements move as raw bits: float shuffles carry NaN payloads unchanged.
#pragma once

#include <bit>

#include "prims/core/prim_image.h"
#include "prims/vector/mem_moves_impl.h"

namespace PRIM_NS {
namespace {

// ---- Merging three 32-bit planes ------------------------------------------

// Four pixels from three planes: a0 b0 c0 a1 | b1 c1 a2 b2 | c2 a3 b3 c3.
inline void Merge4(__m128 a, __m128 b, __m128 c, __m128* o0, __m128* o1, __m128* o2) {
    // A two-operand float shuffle fills its low two lanes from the first operand and its high two
    // from the second, so neighbours from different sources need an intermediate. For o0, x holds
    // c0 c0 a1 a1; taking lanes 0 and 1 of t0, then lanes 0 and 2 of x, gives a0 b0 c0 a1.
    const __m128 t0 = _mm_unpacklo_ps(a, b);                          // a0 b0 a1 b1
    const __m128 t1 = _mm_unpackhi_ps(a, b);                          // a2 b2 a3 b3
    const __m128 x = _mm_shuffle_ps(c, t0, _MM_SHUFFLE(2, 2, 0, 0));  // c0 c0 a1 a1
    *o0 = _mm_shuffle_ps(t0, x, _MM_SHUFFLE(2, 0, 1, 0));
    const __m128 y = _mm_shuffle_ps(t0, c, _MM_SHUFFLE(1, 1, 3, 3));  // b1 b1 c1 c1
    *o1 = _mm_shuffle_ps(y, t1, _MM_SHUFFLE(1, 0, 2, 0));
    // One shuffle gathers all four values of the last block but in the wrong order, c2 c3 a3 b3,
    // so the second shuffle of z with itself only has to reorder lanes to 0, 2, 3, 1.
    const __m128 z = _mm_shuffle_ps(c, t1, _MM_SHUFFLE(3, 2, 3, 2));  // c2 c3 a3 b3
    *o2 = _mm_shuffle_ps(z, z, _MM_SHUFFLE(1, 3, 2, 0));
}

// Unaligned load, because the head loops align the destination only; the planes may then sit at
// any offset.
inline __m128 LoadPs(const u8* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }

// kStore: 0 unaligned, 1 aligned, 2 non-temporal.
template <int kStore>
inline void StorePs(u8* d, __m128 v) {
    // kStore is a compile-time constant, so each instantiation keeps a single store. Variants 1
    // and 2 fault on an address that is not 16-byte aligned, so callers must align d first.
    float* f = reinterpret_cast<float*>(d);
    if (kStore == 0) _mm_storeu_ps(f, v);
    if (kStore == 1) _mm_store_ps(f, v);
    if (kStore == 2) _mm_stream_ps(f, v);
}

// Reads 16 bytes from each plane and writes 48 bytes at d. Since 48 is a multiple of 16, a
// destination that starts aligned stays aligned from group to group, which is what lets loops use
// kStore 1 and 2.
template <int kStore>
inline void MergeGroup4(const u8* p0, const u8* p1, const u8* p2, u8* d) {
    __m128 o0, o1, o2;
    Merge4(LoadPs(p0), LoadPs(p1), LoadPs(p2), &o0, &o1, &o2);
    StorePs<kStore>(d, o0);
    StorePs<kStore>(d + 16, o1);
    StorePs<kStore>(d + 32, o2);
}

// Goes through memcpy so that no pointer needs alignment, and reads all three values before
// writing the first. It serves the heads, the tails and the rows that cannot be aligned.
inline void MergePixel(const u8* p0, const u8* p1, const u8* p2, u8* d) {
    uint32_t a, b, c;
    __builtin_memcpy(&a, p0, 4);
    __builtin_memcpy(&b, p1, 4);
    __builtin_memcpy(&c, p2, 4);
    __builtin_memcpy(d, &a, 4);
    __builtin_memcpy(d + 4, &b, 4);
    __builtin_memcpy(d + 8, &c, 4);
}

// count pixels (0 to 15 in the tail routine's use) by the bits 8, 4, 2, 1.
inline void MergeTail(const u8* p0, const u8* p1, const u8* p2, u8* d, size_t count) {
    // i never passes count, so the unsigned difference count - i cannot wrap. With count 15, three
    // groups cover pixels 0 to 11 and the second loop writes 12, 13 and 14.
    size_t i = 0;
    for (; count - i >= 4; i += 4) MergeGroup4<0>(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, d + 12 * i);
    for (; i < count; ++i) MergePixel(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, d + 12 * i);
}

#if PRIM_TARGET <= PRIM_TARGET_AVX

// The plane merge of the SSE and AVX builds: pixels one at a time until the
// destination is 16-byte aligned (a destination off the 4-byte grid therefore
// goes pixel by pixel), then groups of four pixels.
inline void MergePlanesSse(const u8* const planes[3], int64_t srcStep, u8* dst, int64_t dstStep, uint64_t width,
                           uint64_t height, bool nonTemporal) {
    for (uint64_t r = 0; r < height; ++r) {
        // The row index is made signed before the multiplication, so a negative step walks upwards
        // through memory instead of wrapping.
        const u8* p0 = planes[0] + int64_t(r) * srcStep;
        const u8* p1 = planes[1] + int64_t(r) * srcStep;
        const u8* p2 = planes[2] + int64_t(r) * srcStep;
        u8* d = dst + int64_t(r) * dstStep;
        uint64_t i = 0;
        // Each pixel moves the destination by 12 bytes, so an address on the 4-byte grid reaches a
        // 16-byte boundary within three pixels: from offset 8 it goes to 20, then 32. Off that
        // grid the loop runs to width and the group loops below find nothing left.
        for (; i < width && (Addr(d + 12 * i) & 15); ++i) MergePixel(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, d + 12 * i);
        if (nonTemporal) {
            for (; width - i >= 4; i += 4) MergeGroup4<2>(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, d + 12 * i);
        } else {
            for (; width - i >= 4; i += 4) MergeGroup4<1>(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, d + 12 * i);
        }
        for (; i < width; ++i) MergePixel(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, d + 12 * i);
    }
    // Non-temporal stores are weakly ordered, so one fence after the last row makes them visible
    // ahead of any later store, such as a flag telling another thread that the image is ready.
    if (nonTemporal) _mm_sfence();
}

// Four 32-bit planes into 16-byte pixels.
inline void MergePlanes4Sse(const u8* const planes[4], int64_t srcStep, u8* dst, int64_t dstStep, uint64_t width,
                            uint64_t height, bool nonTemporal) {
    for (uint64_t r = 0; r < height; ++r) {
        const u8* p[4];
        for (int c = 0; c < 4; ++c) p[c] = planes[c] + int64_t(r) * srcStep;
        u8* d = dst + int64_t(r) * dstStep;
        uint64_t i = 0;
        // A pixel is 16 bytes wide, so stepping over pixels never changes the alignment, and a
        // head loop would be pointless. The row either starts aligned and takes the vector loop or
        // goes through the scalar loop entirely; the test is repeated for each row because dstStep
        // can change the answer.
        if ((Addr(d) & 15) == 0) {
            for (; width - i >= 4; i += 4) {
                const __m128 a = LoadPs(p[0] + 4 * i), b = LoadPs(p[1] + 4 * i), c = LoadPs(p[2] + 4 * i),
                             e = LoadPs(p[3] + 4 * i);
                // The transpose works in place on four rows of one plane each and leaves four
                // whole pixels, o0 being a0 b0 c0 e0.
                __m128 o0 = a, o1 = b, o2 = c, o3 = e;
                _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
                if (nonTemporal) {
                    StorePs<2>(d + 16 * i, o0);
                    StorePs<2>(d + 16 * i + 16, o1);
                    StorePs<2>(d + 16 * i + 32, o2);
                    StorePs<2>(d + 16 * i + 48, o3);
                } else {
                    StorePs<1>(d + 16 * i, o0);
                    StorePs<1>(d + 16 * i + 16, o1);
                    StorePs<1>(d + 16 * i + 32, o2);
                    StorePs<1>(d + 16 * i + 48, o3);
                }
            }
        }
        for (; i < width; ++i)
            for (int c = 0; c < 4; ++c) __builtin_memcpy(d + 16 * i + 4 * c, p[c] + 4 * i, 4);
    }
    if (nonTemporal) _mm_sfence();
}

// Three byte planes into 3-byte pixels: single pixels to a 4-byte boundary,
// then four pixels as three 4-byte stores.
inline void MergePlanes8uSse(const u8* const planes[3], int64_t srcStep, u8* dst, int64_t dstStep, uint64_t width,
                             uint64_t height, bool nonTemporal) {
    for (uint64_t r = 0; r < height; ++r) {
        const u8* p0 = planes[0] + int64_t(r) * srcStep;
        const u8* p1 = planes[1] + int64_t(r) * srcStep;
        const u8* p2 = planes[2] + int64_t(r) * srcStep;
        u8* d = dst + int64_t(r) * dstStep;
        uint64_t i = 0;
        // Three-byte pixels reach a 4-byte boundary within three steps from any address: offset 1
        // needs one pixel, offset 2 needs two and offset 3 needs three. Four pixels are then 12
        // bytes, so the boundary is kept.
        for (; i < width && (Addr(d + 3 * i) & 3); ++i) {
            d[3 * i] = p0[i];
            d[3 * i + 1] = p1[i];
            d[3 * i + 2] = p2[i];
        }
        for (; width - i >= 4; i += 4) {
            // The four pixels are assembled in a local buffer because the non-temporal store
            // writes whole 4-byte words, and a word here spans two pixels: w[0] holds the first
            // pixel and the first byte of the second.
            uint32_t w[3];
            u8* b = reinterpret_cast<u8*>(w);
            for (int k = 0; k < 4; ++k) {
                b[3 * k] = p0[i + k];
                b[3 * k + 1] = p1[i + k];
                b[3 * k + 2] = p2[i + k];
            }
            for (int k = 0; k < 3; ++k) {
                if (nonTemporal)
                    _mm_stream_si32(reinterpret_cast<int*>(d + 3 * i + 4 * k), int(w[k]));
                else
                    __builtin_memcpy(d + 3 * i + 4 * k, &w[k], 4);
            }
        }
        for (; i < width; ++i) {
            d[3 * i] = p0[i];
            d[3 * i + 1] = p1[i];
            d[3 * i + 2] = p2[i];
        }
    }
    if (nonTemporal) _mm_sfence();
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX2

// One merged row of n pixels: single pixels through the tail routine up to the
// head boundary, then groups (streamed groups of 16, or ordinary groups of 16
// and 8), then the tail.
inline void MergeRowAvx2(const u8* p0, const u8* p1, const u8* p2, u8* d, uint64_t n, bool stream) {
    // Streaming aligns to 64 bytes so that each group of 16 pixels, 192 bytes, covers exactly
    // three whole cache lines. The ordinary AVX2 path needs 32, where a group of 8 pixels is 96
    // bytes.
    const uint64_t boundary = (stream || PRIM_TARGET == PRIM_TARGET_AVX512) ? 64 : 32;
    // Counts the head pixels. On the 4-byte grid, which MergeKernelAvx2 ensures, steps of 12 bytes
    // visit every 4-byte offset modulo 64 within 16 positions, so k of at most 15 always reaches
    // the boundary. For example, an address 4 past a boundary needs k = 5, as 4 + 60 = 64.
    uint64_t k = 0;
    while (k < 15 && ((Addr(d) + 12 * k) & (boundary - 1))) ++k;
    // A row shorter than its head is written wholly by the tail routine. Without the clamp the
    // head would run past the row and the unsigned n - i below would wrap to a huge count.
    if (k > n) k = n;
    MergeTail(p0, p1, p2, d, size_t(k));
    uint64_t i = k;
    if (stream) {
        for (; n - i >= 16; i += 16)
            for (int g = 0; g < 16; g += 4)
                MergeGroup4<2>(p0 + 4 * (i + g), p1 + 4 * (i + g), p2 + 4 * (i + g), d + 12 * (i + g));
        // At most 15 pixels remain, written with ordinary unaligned stores. The fence for the
        // streamed groups is left to MergeKernelAvx2, which issues it once after all rows.
        MergeTail(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, d + 12 * i, size_t(n - i));
        return;
    }
    const uint64_t group = PRIM_TARGET == PRIM_TARGET_AVX512 ? 16 : 8;
    for (; n - i >= group; i += group)
        for (uint64_t g = 0; g < group; g += 4)
            MergeGroup4<1>(p0 + 4 * (i + g), p1 + 4 * (i + g), p2 + 4 * (i + g), d + 12 * (i + g));
    // Picks up one more aligned group when the 16-pixel loop of the AVX-512 build leaves 8 to 15
    // pixels. With groups of 8 the loop above already leaves fewer than 8.
    if (n - i >= 8) {
        for (uint64_t g = 0; g < 8; g += 4)
            MergeGroup4<1>(p0 + 4 * (i + g), p1 + 4 * (i + g), p2 + 4 * (i + g), d + 12 * (i + g));
        i += 8;
    }
    MergeTail(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, d + 12 * i, size_t(n - i));
}

// Chooses among three routes: single pixels when anything is off the 4-byte grid, streaming row by
// row for very large AVX2 images, and otherwise a possibly collapsed image whose size against the
// cache decides streaming. The last two share the row loop at the end.
inline void MergeKernelAvx2(const u8* const src[3], int64_t srcStep, u8* dst, int64_t dstStep, PrimSize size) {
    int64_t width = size.width, rows = size.height;
    // OR-ing every address and step lets one test find a stray low bit in any of them. The steps
    // count because they could move later rows off the grid, and casting a negative step to
    // unsigned keeps its low two bits. MergeRowAvx2 relies on this, as its aligned stores would
    // fault otherwise.
    if ((Addr(dst) | Addr(src[0]) | Addr(src[1]) | Addr(src[2]) | uint64_t(srcStep) | uint64_t(dstStep)) & 3) {
        primMemNotePath(kPrimMemPathPixel);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t i = 0; i < width; ++i)
                MergePixel(src[0] + r * srcStep + 4 * i, src[1] + r * srcStep + 4 * i, src[2] + r * srcStep + 4 * i,
                           dst + r * dstStep + 12 * i);
        return;
    }
    bool stream = false;
    // The sum of the bit lengths estimates the size of the pixel count without multiplying: 1024
    // by 1024 gives 11 + 11 = 22 for 2^20 pixels. This branch skips both the cache query and the
    // collapse into one row, and such a call notes two paths, row by row here and streaming below.
    if (PRIM_TARGET == PRIM_TARGET_AVX2 &&
        int(std::bit_width(uint64_t(width)) + std::bit_width(uint64_t(rows))) >= gPrimMemLimits.bitLengthLimit) {
        primMemNotePath(kPrimMemPathRowByRow);
        stream = true;
    } else {
        const int64_t n = width * rows;
        // With no padding in planes or destination, the rows follow each other in memory and can
        // be treated as one. That leaves a single head and tail for the whole image instead of one
        // per row.
        if (dstStep == 3 * srcStep && srcStep == 4 * width) {
            width = n;
            rows = 1;
        }
        int32_t cache = 0;
        // A pixel costs 24 bytes of traffic, 12 read and 12 written, so cache / 24 is the pixel
        // count whose traffic fills the cache; 24 MiB gives 1048576 pixels. The cache is queried
        // only above 262144 pixels, and a failed query means ordinary stores.
        stream = n > 0x40000 && primMemMaxCacheSize(&cache) == kPrimOk && n >= int64_t(cache / 24);
    }
    if (stream) primMemNotePath(kPrimMemPathStream);
    for (int64_t r = 0; r < rows; ++r)
        MergeRowAvx2(src[0] + r * srcStep, src[1] + r * srcStep, src[2] + r * srcStep, dst + r * dstStep,
                     uint64_t(width), stream);
    if (stream) _mm_sfence();
}

#endif

// ---- Splitting 16-bit three-channel pixels --------------------------------

// Shuffle masks that gather plane c of eight pixels from three 16-byte blocks.
inline void SplitMasks(__m128i m[3][3]) {
    // For plane c, source element e = 3i + c goes to output element i.
    for (int c = 0; c < 3; ++c) {
        // A mask byte with its top bit set makes the byte shuffle write zero. Starting from all
        // 0x80 means each mask fills just the elements its own block supplies, so the three
        // shuffled blocks can be combined with plain ORs.
        alignas(16) int8_t bytes[3][16];
        for (int blk = 0; blk < 3; ++blk)
            for (int k = 0; k < 16; ++k) bytes[blk][k] = int8_t(0x80);
        for (int i = 0; i < 8; ++i) {
            // For c = 1 and i = 3, e is 10, which is element 2 of block 1, so bytes 6 and 7 of
            // that mask become 4 and 5.
            const int e = 3 * i + c, blk = e / 8, pos = e % 8;
            bytes[blk][2 * i] = int8_t(2 * pos);
            bytes[blk][2 * i + 1] = int8_t(2 * pos + 1);
        }
        for (int blk = 0; blk < 3; ++blk) m[c][blk] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[blk]));
    }
}

#if PRIM_TARGET >= PRIM_TARGET_SSE4

inline void SplitKernel(const u8* src, int64_t srcStep, u8* const dst[3], int64_t dstStep, PrimSize size) {
    int64_t width = size.width, rows = size.height;
    bool stream = false;
    // Images narrower than one vector step stay as separate rows and go through the scalar loop.
    // Streaming is considered only for a collapsed image, so an image with padded rows uses
    // ordinary stores whatever its size.
    if (width >= 8) {
        if (srcStep == 3 * dstStep && dstStep == 2 * width) {
            width *= rows;
            rows = 1;
            int32_t cache = 0;
            // Twelve bytes per pixel count 6 read and 6 written. With a cache of 8 MiB, 699051
            // pixels are the fewest that pass, since 12 times 699050 is still below 8388608.
            stream = width > 0x80000 && primMemMaxCacheSize(&cache) == kPrimOk && 12 * width > cache;
        }
    }
    // Streaming needs 16-byte aligned destinations, and the loop has no head to create that
    // alignment, so it has to hold from the start. Each step then advances every plane by 16 bytes
    // and keeps it. When the test fails, the same loop runs with ordinary stores.
    const bool aligned16 =
        ((Addr(src) | uint64_t(srcStep) | Addr(dst[0]) | Addr(dst[1]) | Addr(dst[2]) | uint64_t(dstStep)) & 15) == 0;
    stream = stream && aligned16;
    if (stream) primMemNotePath(kPrimMemPathStream);
    __m128i m[3][3];
    SplitMasks(m);
    const __m128i m00 = m[0][0], m01 = m[0][1], m02 = m[0][2], m10 = m[1][0], m11 = m[1][1], m12 = m[1][2],
                  m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
    for (int64_t r = 0; r < rows; ++r) {
        const u8* s = src + r * srcStep;
        u8* d0 = dst[0] + r * dstStep;
        u8* d1 = dst[1] + r * dstStep;
        u8* d2 = dst[2] + r * dstStep;
        int64_t i = 0;
        if (width >= 8) {
            for (; width - i >= 8; i += 8) {
                // Eight pixels of 6 bytes fill exactly these three blocks, so the loads stay
                // inside the pixels being split.
                const __m128i a = Load16(s + 6 * i), b = Load16(s + 6 * i + 16), c = Load16(s + 6 * i + 32);
                const __m128i o0 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01)),
                                                _mm_shuffle_epi8(c, m02));
                const __m128i o1 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)),
                                                _mm_shuffle_epi8(c, m12));
                const __m128i o2 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m20), _mm_shuffle_epi8(b, m21)),
                                                _mm_shuffle_epi8(c, m22));
                if (stream) {
                    Stream16(d0 + 2 * i, o0);
                    Stream16(d1 + 2 * i, o1);
                    Stream16(d2 + 2 * i, o2);
                } else {
                    Store16(d0 + 2 * i, o0);
                    Store16(d1 + 2 * i, o1);
                    Store16(d2 + 2 * i, o2);
                }
            }
        }
        // Handles up to seven leftover pixels, or the entire row when width is below 8.
        for (; i < width; ++i) {
            __builtin_memcpy(d0 + 2 * i, s + 6 * i, 2);
            __builtin_memcpy(d1 + 2 * i, s + 6 * i + 2, 2);
            __builtin_memcpy(d2 + 2 * i, s + 6 * i + 4, 2);
        }
    }
    if (stream) _mm_sfence();
}

#endif

#if PRIM_TARGET == PRIM_TARGET_SSSE3

// dst[i] = src[3i] for 16-bit values: eight a step from loads that never reach
// past element 3(n-1).
template <bool kStream>
inline void Extract16uC3(const u8* src, u8* dst, size_t n) {
    // The third block starts at element 14, not 16, so that it ends with element 21, the last one
    // needed for eight values. A block from 16 would also read elements 22 and 23, which lie past
    // the image when src points at channel 2 of the final pixels.
    __m128i m[3];
    {
        alignas(16) int8_t bytes[3][16];
        for (int blk = 0; blk < 3; ++blk)
            for (int k = 0; k < 16; ++k) bytes[blk][k] = int8_t(0x80);
        // Blocks of elements 0..7, 8..15 and 14..21.
        for (int i = 0; i < 8; ++i) {
            // For i = 6, e is 18, which lies in the block starting at 14, so pos is 4. The mask
            // selects bytes 8 and 9 of the load at offset 28, which are bytes 36 and 37 of the
            // source, the place of element 18.
            const int e = 3 * i;
            const int blk = e < 8 ? 0 : e < 16 ? 1 : 2;
            const int pos = blk == 2 ? e - 14 : e - 8 * blk;
            bytes[blk][2 * i] = int8_t(2 * pos);
            bytes[blk][2 * i + 1] = int8_t(2 * pos + 1);
        }
        for (int blk = 0; blk < 3; ++blk) m[blk] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[blk]));
    }
    size_t i = 0;
    const uintptr_t headMask = kStream ? 7 : 3;
    // An even destination needs at most three single values to reach 8 bytes, or one to reach 4.
    // An odd address never meets the mask, so the whole row is then copied value by value.
    for (; i < n && (Addr(dst + 2 * i) & headMask); ++i) __builtin_memcpy(dst + 2 * i, src + 6 * i, 2);
    for (; n - i >= 8; i += 8) {
        const u8* s = src + 6 * i;
        const __m128i v =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(Load16(s), m[0]), _mm_shuffle_epi8(Load16(s + 16), m[1])),
                         _mm_shuffle_epi8(Load16(s + 28), m[2]));
        if (kStream) {
            // Two 8-byte integer stores are used because the head aligns to 8 bytes only, while a
            // 16-byte non-temporal store would fault there. The unpack moves the upper half of v
            // down so that it can be extracted too.
            _mm_stream_si64(reinterpret_cast<long long*>(dst + 2 * i), _mm_cvtsi128_si64(v));
            _mm_stream_si64(reinterpret_cast<long long*>(dst + 2 * i + 8), _mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
        } else {
            Store16(dst + 2 * i, v);
        }
    }
    for (; i < n; ++i) __builtin_memcpy(dst + 2 * i, src + 6 * i, 2);
    if (kStream) _mm_sfence();
}

// Decides streaming once for the whole image, then makes three passes over each row, one for each
// plane. Padded rows stream as well, since the extraction finds its own alignment on every call;
// it also fences on every call, so no fence is needed here.
inline void SplitSsse3(const u8* src, int64_t srcStep, u8* const dst[3], int64_t dstStep, PrimSize size) {
    // Widened before multiplying so that large images do not overflow 32 bits. The factor 12 is 6
    // bytes read and 6 written per pixel.
    const int64_t bytes = 12 * int64_t(size.width) * size.height;
    int32_t cache = 0;
    const bool stream = bytes > 0x800000 && primMemMaxCacheSize(&cache) == kPrimOk && bytes >= cache;
    if (stream) primMemNotePath(kPrimMemPathStream);
    for (int64_t r = 0; r < size.height; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Starting 2 * c bytes into the row turns channel c into element 0 of each pixel, so a
            // single extraction pattern serves all three channels.
            const u8* s = src + r * srcStep + 2 * c;
            u8* d = dst[c] + r * dstStep;
            if (stream)
                Extract16uC3<true>(s, d, size_t(size.width));
            else
                Extract16uC3<false>(s, d, size_t(size.width));
        }
    }
}

#endif

// ---- Channel, masked and alpha-keeping kernels ------------------------------

// dst[i] = src[stride * i] for elements of `size` bytes, one at a time.
inline void Gather(const u8* src, u8* dst, size_t n, int size, int stride) {
    // stride counts elements, not bytes: size 2 and stride 4 step through the source 8 bytes at a
    // time. The channel is picked by the caller through the offset of src.
    for (size_t i = 0; i < n; ++i) __builtin_memcpy(dst + size * i, src + size_t(stride) * size * i, size_t(size));
}

#if PRIM_TARGET <= PRIM_TARGET_AVX

// The 32-bit extractions: single values to a 16-byte boundary of dst, then
// eight values a step as two aligned 16-byte stores (non-temporal in the
// stream members, which fence at the end of every call).
template <int kStride, bool kStream>
inline void Extract32(const u8* src, u8* dst, size_t n) {
    size_t i = 0;
    // At most three values are needed from a destination on the 4-byte grid. Off that grid no step
    // reaches the boundary, so this loop finishes the whole row and the aligned stores are not
    // reached.
    for (; i < n && (Addr(dst + 4 * i) & 15); ++i) __builtin_memcpy(dst + 4 * i, src + 4 * kStride * i, 4);
    for (; n - i >= 8 && i < n; i += 8) {
        // The values lie 12 or 16 bytes apart, so they are collected one by one in an aligned
        // buffer and only the stores are vectorised.
        alignas(16) uint32_t v[8];
        for (int k = 0; k < 8; ++k) __builtin_memcpy(&v[k], src + 4 * kStride * (i + k), 4);
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(v + 4));
        if (kStream) {
            Stream16(dst + 4 * i, a);
            Stream16(dst + 4 * i + 16, b);
        } else {
            Store16A(dst + 4 * i, a);
            Store16A(dst + 4 * i + 16, b);
        }
    }
    for (; i < n; ++i) __builtin_memcpy(dst + 4 * i, src + 4 * kStride * i, 4);
    if (kStream) _mm_sfence();
}

// Masked fill or copy of bytes: 16-byte blocks skip an all-clear mask, store
// an all-set one whole and merge the rest.
template <bool kCopy>
inline void MaskedBytes(const u8* srcOrValue, u8* dst, size_t n, const u8* mask) {
    // This byte is read in both modes and before any length check, so srcOrValue must be readable
    // even when n is 0.
    const u8 fill = srcOrValue[0];
    size_t i = 0;
    for (; i < n && (Addr(dst + i) & 15); ++i)
        if (mask[i]) dst[i] = kCopy ? srcOrValue[i] : fill;
    const __m128i zero = _mm_setzero_si128();
    // In fill mode the value must be 16 readable bytes, all equal: the blocks store all sixteen
    // while the head and tail loops use the first, and differing bytes would make the result
    // depend on the alignment of dst.
    const __m128i value = kCopy ? zero : Load16(srcOrValue);
    for (; n - i >= 16; i += 16) {
        // The comparison gives 0xFF where the mask byte is zero, so bits has a 1 for each byte to
        // keep. Any non-zero mask value counts as set.
        const __m128i clear = _mm_cmpeq_epi8(Load16(mask + i), zero);
        const int bits = _mm_movemask_epi8(clear);
        if (bits == 0xFFFF) continue;
        const __m128i v = kCopy ? Load16(srcOrValue + i) : value;
        if (bits == 0) {
            Store16A(dst + i, v);
        } else {
            // A mixed block is read, merged and written back whole, so bytes with a clear mask are
            // rewritten with the value just read. Another thread must therefore not change them
            // during the call.
            const __m128i old = _mm_load_si128(reinterpret_cast<const __m128i*>(dst + i));
            Store16A(dst + i, _mm_or_si128(_mm_and_si128(clear, old), _mm_andnot_si128(clear, v)));
        }
    }
    for (; i < n; ++i)
        if (mask[i]) dst[i] = kCopy ? srcOrValue[i] : fill;
}

// Copies bytes 0..2 of every 4-byte pixel (kElement 1) or values 0..2 of every
// 8-byte pixel (kElement 2); the fourth element of dst is kept. n counts
// elements.
template <int kElement>
inline void CopyKeepAlpha(const u8* src, u8* dst, size_t n) {
    // Elements beyond the last whole pixel are ignored: n = 10 copies two pixels.
    const size_t pixels = n / 4, pixelBytes = 4 * kElement;
    size_t i = 0;
    // The head loop advances by whole pixels, so it can reach a 16-byte boundary only if dst
    // starts on a multiple of the pixel size. Otherwise every pixel goes through the final scalar
    // loop.
    const bool vector = kElement == 1 ? (Addr(dst) & 3) == 0 : (Addr(dst) & 7) == 0;
    if (vector) {
        for (; i < pixels && (Addr(dst + pixelBytes * i) & 15); ++i)
            __builtin_memcpy(dst + pixelBytes * i, src + pixelBytes * i, 3 * kElement);
        // The 16-bit variant also needs the source aligned at the point where the head loop
        // stopped, otherwise the rest is copied pixel by pixel. The byte variant accepts any
        // source offset.
        const bool go = kElement == 1 || (Addr(src + pixelBytes * i) & 15) == 0;
        if (go) {
            // In little-endian order the top byte of each 32-bit lane, or the top 16 bits of each
            // 64-bit lane, is the fourth element. Those bits are taken from dst and the others
            // from src.
            const __m128i keep =
                kElement == 1 ? _mm_set1_epi32(int32_t(0xFF000000u)) : _mm_set1_epi64x(int64_t(0xFFFF000000000000ull));
            // Each step covers 32 bytes, which is 8 pixels of bytes or 4 pixels of 16-bit values.
            // The fourth elements are loaded and stored back, while the scalar loops leave them
            // untouched.
            for (; (pixels - i) * pixelBytes >= 32; i += 32 / pixelBytes) {
                for (int h = 0; h < 32; h += 16) {
                    u8* d = dst + pixelBytes * i + h;
                    const __m128i s = Load16(src + pixelBytes * i + h);
                    const __m128i o = _mm_load_si128(reinterpret_cast<const __m128i*>(d));
                    Store16A(d, _mm_or_si128(_mm_and_si128(keep, o), _mm_andnot_si128(keep, s)));
                }
            }
        }
    }
    for (; i < pixels; ++i) __builtin_memcpy(dst + pixelBytes * i, src + pixelBytes * i, 3 * kElement);
}

#endif

#if PRIM_TARGET == PRIM_TARGET_SSSE3

// Masked 3-byte pixels: single pixels until dst is 16-byte aligned, then groups
// of 16 pixels against 16 mask bytes.
template <bool kCopy>
inline void Masked8uC3(const u8* srcOrPattern, u8* dst, size_t n, const u8* mask) {
    // In copy mode the source advances with the pixel index; in fill mode the same first three
    // bytes of the pattern are used each time.
    auto pixel = [&](size_t i) {
        if (mask[i]) __builtin_memcpy(dst + 3 * i, kCopy ? srcOrPattern + 3 * i : srcOrPattern, 3);
    };
    size_t i = 0;
    // As 3 and 16 share no factor, any address reaches a 16-byte boundary within 15 pixels: offset
    // 1 takes five, since 1 + 15 = 16. A group of 16 pixels is 48 bytes and keeps the alignment.
    for (; i < n && (Addr(dst + 3 * i) & 15); ++i) pixel(i);
    const __m128i zero = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
        const int clear = _mm_movemask_epi8(_mm_cmpeq_epi8(Load16(mask + i), zero));
        if (clear == 0xFFFF) continue;
        if (clear == 0) {
            // Fill mode stores 48 bytes straight from the pattern, so the caller must supply the
            // 3-byte value repeated 16 times. Groups start on a pixel boundary, so the pattern
            // always starts in phase.
            const u8* s = kCopy ? srcOrPattern + 3 * i : srcOrPattern;
            for (int k = 0; k < 48; k += 16) Store16A(dst + 3 * i + k, Load16(s + k));
        } else {
            // A mixed group writes just the selected pixels, because widening each mask byte to
            // three bytes is avoided here.
            for (size_t k = 0; k < 16; ++k) pixel(i + k);
        }
    }
    for (; i < n; ++i) pixel(i);
}

// Plane splits of 8-bit images: planes[c][row][x] = src[row][channels * x + c].
inline void SplitPlanes8u(const u8* src, int64_t srcStep, u8* const planes[], int channels, int64_t dstStep,
                          uint64_t width, uint64_t height) {
    for (uint64_t r = 0; r < height; ++r) {
        const u8* s = src + int64_t(r) * srcStep;
        for (uint64_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                planes[c][int64_t(r) * dstStep + int64_t(x)] = s[channels * x + uint64_t(c)];
    }
}

#endif

// The array pointer is tested before its entries, and pointers before the size, so a null pointer
// together with an empty size reports the null pointer. Steps are not examined.
inline PrimStatus CheckSplit(const void* src, void* const* dst, PrimSize roi) {
    if (!src || !dst || !dst[0] || !dst[1] || !dst[2]) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    return kPrimOk;
}

// Same order of tests as CheckSplit, with the three planes on the source side.
inline PrimStatus CheckMerge(const void* const* src, const void* dst, PrimSize roi) {
    if (!src || !dst || !src[0] || !src[1] || !src[2]) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    return kPrimOk;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" {

// Steps are in bytes, not elements. All failures come from the argument check; the kernels return
// nothing, so once they start the result is kPrimOk.
PrimStatus PRIM_FN(primSplitChannels16uC3)(const uint16_t* src, int32_t srcStep, uint16_t* const dst[3],
                                           int32_t dstStep, PrimSize roi) {
    using namespace PRIM_NS;
    const PrimStatus st = CheckSplit(src, reinterpret_cast<void* const*>(dst), roi);
    if (st != kPrimOk) return st;
    u8* const planes[3] = {reinterpret_cast<u8*>(dst[0]), reinterpret_cast<u8*>(dst[1]), reinterpret_cast<u8*>(dst[2])};
#if PRIM_TARGET == PRIM_TARGET_SSSE3
    SplitSsse3(reinterpret_cast<const u8*>(src), srcStep, planes, dstStep, roi);
#else
    SplitKernel(reinterpret_cast<const u8*>(src), srcStep, planes, dstStep, roi);
#endif
    return kPrimOk;
}

PrimStatus PRIM_FN(primMergeChannels32fC3)(const float* const src[3], int32_t srcStep, float* dst, int32_t dstStep,
                                           PrimSize roi) {
    using namespace PRIM_NS;
    const PrimStatus st = CheckMerge(reinterpret_cast<const void* const*>(src), dst, roi);
    if (st != kPrimOk) return st;
    const u8* const planes[3] = {reinterpret_cast<const u8*>(src[0]), reinterpret_cast<const u8*>(src[1]),
                                 reinterpret_cast<const u8*>(src[2])};
#if PRIM_TARGET <= PRIM_TARGET_AVX
    uint64_t width = uint64_t(roi.width), height = uint64_t(roi.height);
    // A 12-byte pixel against 4-byte plane values makes the destination step three times the plane
    // step when neither has padding. The image is then merged as one long row with a single head
    // and tail.
    if (int64_t(dstStep) == 3 * int64_t(srcStep) && int64_t(srcStep) == 4 * int64_t(roi.width)) {
        width *= height;
        height = 1;
    }
    // Counts 12 bytes read and 12 written per pixel; the product is the same whether or not the
    // rows were collapsed. The floor of 524288 bytes is passed from 21846 pixels on, and only then
    // is the cache size queried and compared.
    const int64_t bytes = 24 * int64_t(width * height);
    int32_t cache = 0;
    const bool nonTemporal = bytes > 0x80000 && primMemMaxCacheSize(&cache) == kPrimOk && bytes >= cache;
    if (nonTemporal) primMemNotePath(kPrimMemPathStream);
    MergePlanesSse(planes, srcStep, reinterpret_cast<u8*>(dst), dstStep, width, height, nonTemporal);
#else
    MergeKernelAvx2(planes, srcStep, reinterpret_cast<u8*>(dst), dstStep, roi);
#endif
    return kPrimOk;
}

#if PRIM_TARGET >= PRIM_TARGET_SSE4
// Enters the kernel without the null and size checks of the public function, so the caller must
// have made them.
void PRIM_FN(primSplitChannelsKernel16uC3)(const uint16_t* src, int32_t srcStep, uint16_t* const dst[3],
                                           int32_t dstStep, PrimSize size) {
    uint8_t* const planes[3] = {reinterpret_cast<uint8_t*>(dst[0]), reinterpret_cast<uint8_t*>(dst[1]),
                                reinterpret_cast<uint8_t*>(dst[2])};
    PRIM_NS::SplitKernel(reinterpret_cast<const uint8_t*>(src), srcStep, planes, dstStep, size);
}
#endif

#if PRIM_TARGET <= PRIM_TARGET_AVX

// The caller decides on streaming, any non-zero flag enabling it, and must itself collapse
// contiguous rows, as the plane merge takes width and height as they are given.
void PRIM_FN(primMergeChannelsKernel32fC3)(const float* const planes[3], int32_t srcStep, float* dst, int32_t dstStep,
                                           uint32_t width, uint32_t height, uint32_t nonTemporal) {
    const uint8_t* const p[3] = {reinterpret_cast<const uint8_t*>(planes[0]),
                                 reinterpret_cast<const uint8_t*>(planes[1]),
                                 reinterpret_cast<const uint8_t*>(planes[2])};
    PRIM_NS::MergePlanesSse(p, srcStep, reinterpret_cast<uint8_t*>(dst), dstStep, width, height, nonTemporal != 0);
}

// The flag affects only rows whose start is 16-byte aligned; other rows are written with ordinary
// copies.
void PRIM_FN(primMergeChannelsKernel32fC4)(const float* const planes[4], int32_t srcStep, float* dst, int32_t dstStep,
                                           uint32_t width, uint32_t height, uint32_t nonTemporal) {
    const uint8_t* const p[4] = {
        reinterpret_cast<const uint8_t*>(planes[0]), reinterpret_cast<const uint8_t*>(planes[1]),
        reinterpret_cast<const uint8_t*>(planes[2]), reinterpret_cast<const uint8_t*>(planes[3])};
    PRIM_NS::MergePlanes4Sse(p, srcStep, reinterpret_cast<uint8_t*>(dst), dstStep, width, height, nonTemporal != 0);
}

void PRIM_FN(primMergeChannelsKernel8uC3)(const uint8_t* const planes[3], int32_t srcStep, uint8_t* dst,
                                          int32_t dstStep, uint32_t width, uint32_t height, uint32_t nonTemporal) {
    PRIM_NS::MergePlanes8uSse(planes, srcStep, dst, dstStep, width, height, nonTemporal != 0);
}

void PRIM_FN(primInsertChannelKernel8uC4)(const uint8_t* src, uint8_t* dst, uint32_t n) {
    // Writes byte 0 of each 4-byte pixel and leaves the other three alone, so another channel is
    // reached by offsetting dst. The index is widened because 4 * i in 32 bits would wrap to 0 at
    // i = 2^30.
    for (uint32_t i = 0; i < n; ++i) dst[4 * size_t(i)] = src[i];
}
void PRIM_FN(primExtractChannelKernel8uC4)(const uint8_t* src, uint8_t* dst, uint32_t n) {
    PRIM_NS::Gather(src, dst, n, 1, 4);
}
// value must point to 16 equal bytes, not to a single one, because whole blocks are loaded from
// it.
void PRIM_FN(primSetMaskedKernel8u)(const uint8_t* value, uint8_t* dst, uint32_t n, const uint8_t* mask) {
    PRIM_NS::MaskedBytes<false>(value, dst, n, mask);
}
void PRIM_FN(primCopyMaskedKernel8u)(const uint8_t* src, uint8_t* dst, uint32_t n, const uint8_t* mask) {
    PRIM_NS::MaskedBytes<true>(src, dst, n, mask);
}
// n counts bytes rather than pixels, so 8 pixels are passed as 32.
void PRIM_FN(primCopyKernel8uAC4)(const uint8_t* src, uint8_t* dst, uint32_t n) {
    PRIM_NS::CopyKeepAlpha<1>(src, dst, n);
}
void PRIM_FN(primCopyKernel16uAC4)(const uint16_t* src, uint16_t* dst, uint32_t n) {
    PRIM_NS::CopyKeepAlpha<2>(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n);
}
void PRIM_FN(primExtractChannelKernel32fC3)(const float* src, float* dst, uint32_t n) {
    PRIM_NS::Extract32<3, false>(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n);
}
// Fences on every call, so a caller working row by row pays for one fence per row.
void PRIM_FN(primExtractChannelStreamKernel32fC3)(const float* src, float* dst, uint32_t n) {
    PRIM_NS::Extract32<3, true>(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n);
}
void PRIM_FN(primExtractChannelKernel32fC4)(const float* src, float* dst, uint32_t n) {
    PRIM_NS::Extract32<4, false>(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n);
}
void PRIM_FN(primExtractChannelStreamKernel32fC4)(const float* src, float* dst, uint32_t n) {
    PRIM_NS::Extract32<4, true>(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n);
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// Unlike the kernel of the same name in the SSE and AVX builds, this one takes a PrimSize and no
// streaming flag, since it chooses the route itself.
void PRIM_FN(primMergeChannelsKernel32fC3)(const float* const src[3], int32_t srcStep, float* dst, int32_t dstStep,
                                           PrimSize size) {
    const uint8_t* const p[3] = {reinterpret_cast<const uint8_t*>(src[0]), reinterpret_cast<const uint8_t*>(src[1]),
                                 reinterpret_cast<const uint8_t*>(src[2])};
    PRIM_NS::MergeKernelAvx2(p, srcStep, reinterpret_cast<uint8_t*>(dst), dstStep, size);
}

void PRIM_FN(primMergeChannelsTail32fC3)(const uint32_t* p0, const uint32_t* p1, const uint32_t* p2, uint32_t* dst,
                                         int32_t count) {
    // count is signed; a negative value converted to size_t would become a huge length, so zero
    // and negative counts do nothing.
    if (count > 0)
        PRIM_NS::MergeTail(reinterpret_cast<const uint8_t*>(p0), reinterpret_cast<const uint8_t*>(p1),
                           reinterpret_cast<const uint8_t*>(p2), reinterpret_cast<uint8_t*>(dst), size_t(count));
}
#endif

#if PRIM_TARGET == PRIM_TARGET_SSSE3

void primExtractChannelKernel16uC3_ssse3(const uint16_t* src, uint16_t* dst, uint32_t n) {
    PRIM_NS::Extract16uC3<false>(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n);
}
void primExtractChannelStreamKernel16uC3_ssse3(const uint16_t* src, uint16_t* dst, uint32_t n) {
    PRIM_NS::Extract16uC3<true>(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n);
}
void primExtractChannelKernel16uC4_ssse3(const uint16_t* src, uint16_t* dst, uint32_t n) {
    PRIM_NS::Gather(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n, 2, 4);
}
// Same scheme as the three-channel streaming extraction, but over 8-byte pixels: single values up
// to an 8-byte boundary of dst, then eight values as two 8-byte non-temporal stores, then the rest
// and a fence.
void primExtractChannelStreamKernel16uC4_ssse3(const uint16_t* src, uint16_t* dst, uint32_t n) {
    using namespace PRIM_NS;
    const u8* s = reinterpret_cast<const u8*>(src);
    u8* d = reinterpret_cast<u8*>(dst);
    size_t i = 0;
    for (; i < n && (Addr(d + 2 * i) & 7); ++i) __builtin_memcpy(d + 2 * i, s + 8 * i, 2);
    for (; n - i >= 8 && i < n; i += 8) {
        alignas(16) uint16_t v[8];
        for (int k = 0; k < 8; ++k) __builtin_memcpy(&v[k], s + 8 * (i + size_t(k)), 2);
        long long a, b;
        // memcpy moves the four 16-bit values of each half into an integer without breaking the
        // aliasing rules.
        __builtin_memcpy(&a, v, 8);
        __builtin_memcpy(&b, v + 4, 8);
        _mm_stream_si64(reinterpret_cast<long long*>(d + 2 * i), a);
        _mm_stream_si64(reinterpret_cast<long long*>(d + 2 * i + 8), b);
    }
    for (; i < n; ++i) __builtin_memcpy(d + 2 * i, s + 8 * i, 2);
    _mm_sfence();
}
void primExtractChannelKernel8uC3_ssse3(const uint8_t* src, uint8_t* dst, uint32_t n) {
    PRIM_NS::Gather(src, dst, n, 1, 3);
}
void primSplitChannelsKernel8uC3_ssse3(const uint8_t* src, int32_t srcStep, uint8_t* const planes[3], int32_t dstStep,
                                       uint32_t width, uint32_t height) {
    PRIM_NS::SplitPlanes8u(src, srcStep, planes, 3, dstStep, width, height);
}
void primSplitChannelsKernel8uC4_ssse3(const uint8_t* src, int32_t srcStep, uint8_t* const planes[4], int32_t dstStep,
                                       uint32_t width, uint32_t height) {
    PRIM_NS::SplitPlanes8u(src, srcStep, planes, 4, dstStep, width, height);
}
// pattern must hold 48 bytes, the pixel repeated 16 times, because fully selected groups are
// stored directly from it.
void primSetMaskedKernel8uC3_ssse3(const uint8_t* pattern, uint8_t* dst, uint32_t n, const uint8_t* mask) {
    PRIM_NS::Masked8uC3<false>(pattern, dst, n, mask);
}
void primCopyMaskedKernel8uC3_ssse3(const uint8_t* src, uint8_t* dst, uint32_t n, const uint8_t* mask) {
    PRIM_NS::Masked8uC3<true>(src, dst, n, mask);
}

#endif

}  // extern "C"
