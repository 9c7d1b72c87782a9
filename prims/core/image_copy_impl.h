// Image copies of every build and the block-copy kernels beneath them.
//
//   SSSE3, SSE4, AVX  one block copy (primCopy2DKernel) that streams when the
//                     inline leaf-2 lookup finds a cache below twice the block;
//                     AVX 8-bit copies use their own short and long row copies.
//   AVX2, AVX-512     one block copy that hands a contiguous block to the byte
//                     engine and otherwise picks one of six row-copy pieces.
//
// Source and destination must not overlap; steps are used as given (zero and
// negative steps work); a contiguous block is copied as one run.
#pragma once

#include "prims/core/prim_image.h"
#include "prims/vector/mem_moves_impl.h"
#include "prims/vector/prim_vector_memory.h"

namespace PRIM_NS {
namespace {

// Copies rectangles of rows between two strided buffers, choosing ordinary or non-temporal stores
// from row length, total size, alignment and cache size. The image entries check pointers and size
// in CopyImage, pack the arguments into a Block and pass it to the build's selector; the kernel
// entries only drop non-positive sizes. The selectors (Copy2DSse, CopyRowsLongAvx, Copy2DAvx2)
// establish the alignment and length that the row routines rely on without testing, so a new
// caller must do the same. StreamRunAvx, RowsStream and RowsAligned<true> leave the closing fence
// to their caller. A Block only borrows its two pointers, and its steps count bytes.
struct Block {
    const u8* s;
    int64_t ss;
    u8* d;
    int64_t ds;
    int64_t rowBytes;
    int64_t rows;
};

inline Block MakeBlock(const void* src, int64_t ss, void* dst, int64_t ds, int64_t rowBytes, int64_t rows) {
    return Block{static_cast<const u8*>(src), ss, static_cast<u8*>(dst), ds, rowBytes, rows};
}

// A contiguous block becomes one row.
inline void MergeContiguous(Block& b) {
    // All three lengths must agree. With 100-byte rows and both steps 100, 20 rows become one of
    // 2000 bytes; a step of 104 would leave gaps that must not be written.
    if (b.rowBytes == b.ss && b.rowBytes == b.ds) {
        b.rowBytes *= b.rows;
        b.rows = 1;
    }
}

// One row with ordinary stores: destination aligned to 16, then 64-byte steps.
inline void CopyRowCached16(u8* d, const u8* s, size_t n) {
    if (n < 16) {
        CopyTail15(d, s, n);
        return;
    }
    // Each set low address bit is cleared by a move of that size, smallest first, so every move is
    // naturally aligned. An address ending in 5 takes 1, 2 and 8 bytes to reach the next multiple
    // of 16. At most 15 bytes go this way, so n, at least 16 here, cannot wrap.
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
    CopyForward16(d, s, n);
}

#if PRIM_TARGET <= PRIM_TARGET_AVX

// The block copy of the SSSE3, SSE4 and AVX builds.
inline void Copy2DSse(Block b) {
    // Merging comes first so that the 64-byte row test below sees the merged length: contiguous
    // 16-byte rows can still stream.
    MergeContiguous(b);
    const int64_t total = b.rowBytes * b.rows;
    bool stream = false;
    if (b.rowBytes >= 64 && total > 0x20000) {
        const int32_t cache = primCacheSizeLeaf2();
        // A cache size of zero or less means ordinary stores. With a 1 MiB cache, streaming starts
        // just above 512 KiB.
        stream = cache > 0 && total > int64_t(cache / 2);
    }
    if (!stream) {
        for (int64_t r = 0; r < b.rows; ++r) CopyRowCached16(b.d + r * b.ds, b.s + r * b.ss, size_t(b.rowBytes));
        return;
    }
    primMemNotePath(kPrimMemPathStream);
    for (int64_t r = 0; r < b.rows; ++r) {
        u8* d = b.d + r * b.ds;
        const u8* s = b.s + r * b.ss;
        size_t n = size_t(b.rowBytes);
        // Distance to the next 64-byte boundary; the outer mask turns 64 into 0 when d is already
        // aligned. It is worked out for each row because ds need not be a multiple of 64.
        const size_t head = (64 - (Addr(d) & 63)) & 63;
        if (head >= n) {
            CopyBits63(d, s, n);
            continue;
        }
        CopyBits63(d, s, head);
        d += head;
        s += head;
        n -= head;
        for (; n >= 64; n -= 64, d += 64, s += 64) {
            const __m128i x0 = Load16(s), x1 = Load16(s + 16), x2 = Load16(s + 32), x3 = Load16(s + 48);
            Stream16(d, x0);
            Stream16(d + 16, x1);
            Stream16(d + 32, x2);
            Stream16(d + 48, x3);
        }
        CopyBits63(d, s, n);
    }
    // Non-temporal stores are weakly ordered; the fence puts them before any store the caller
    // makes afterwards, such as a ready flag. One fence covers all rows.
    _mm_sfence();
}

// The byte-stream copy the border functions of the SSE and AVX builds use.
inline void MemCopyStream(const u8* s, u8* d, size_t n, bool nonTemporal) {
    // One unaligned 16-byte move covers the head, but d advances only to the boundary. At an
    // offset of 4 it advances 12, and the last 4 bytes are written again with the same values.
    if (n >= 64 && (Addr(d) & 15)) {
        Mov<16>(d, s);
        const size_t adv = 16 - (Addr(d) & 15);
        d += adv;
        s += adv;
        n -= adv;
    }
    // Tested again because the head may have taken n below 64: 64 bytes at offset 4 leave 52,
    // which the loops below copy as six 8-byte moves and one of 4.
    if (n >= 64) {
        for (; n >= 64; n -= 64, d += 64, s += 64) {
            const __m128i x0 = Load16(s), x1 = Load16(s + 16), x2 = Load16(s + 32), x3 = Load16(s + 48);
            if (nonTemporal) {
                Stream16(d, x0);
                Stream16(d + 16, x1);
                Stream16(d + 32, x2);
                Stream16(d + 48, x3);
            } else {
                Store16A(d, x0);
                Store16A(d + 16, x1);
                Store16A(d + 32, x2);
                Store16A(d + 48, x3);
            }
        }
        if (nonTemporal) _mm_sfence();
    }
    for (; n >= 8; n -= 8, d += 8, s += 8) Mov<8>(d, s);
    // n is now below 8, so its three low bits name the remaining moves exactly and n itself need
    // not be updated.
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

#if PRIM_TARGET == PRIM_TARGET_AVX

// Rows with ordinary stores only.
inline void CopyRowsShortAvx(Block b) {
    MergeContiguous(b);
    for (int64_t r = 0; r < b.rows; ++r) {
        u8* d = b.d + r * b.ds;
        const u8* s = b.s + r * b.ss;
        size_t n = size_t(b.rowBytes);
        if (n < 128) {
            CopyBits255(d, s, n);
            continue;
        }
        // At least 128 bytes are present and the head takes at most 15, so 113 or more remain and
        // the 64-byte loop runs at least once.
        if (Addr(d) & 15) {
            Mov<16>(d, s);
            const size_t adv = 16 - (Addr(d) & 15);
            d += adv;
            s += adv;
            n -= adv;
        }
        for (; n >= 64; n -= 64, d += 64, s += 64) {
            const __m128i x0 = Load16(s), x1 = Load16(s + 16), x2 = Load16(s + 32), x3 = Load16(s + 48);
            Store16A(d, x0);
            Store16A(d + 16, x1);
            Store16A(d + 32, x2);
            Store16A(d + 48, x3);
        }
        if (n >= 32) {
            Mov<32>(d, s);
            d += 32;
            s += 32;
            n -= 32;
        }
        // The last 1 to 31 bytes go out in a 32-byte move that ends at the row's end and reaches
        // back over bytes already copied. With 17 left it rewrites 15. This needs the earlier
        // steps to have covered at least 32 bytes, which the 128-byte limit ensures.
        if (n) Mov<32>(d + n - 32, s + n - 32);
    }
}

// One streamed run of n >= 64 bytes: an overlapping head move aligns the
// destination to 64, the body goes out in non-temporal stores.
inline void StreamRunAvx(u8* d, const u8* s, size_t n) {
    const size_t a = (64 - (Addr(d) & 63)) & 63;
    if (a) {
        // The 64-byte head move is why n must be at least 64. At offset 40, a is 24: the body
        // starts 24 bytes on and writes the other 40 bytes a second time.
        const __m256i x0 = Load32(s), x1 = Load32(s + 32);
        Store32(d, x0);
        Store32(d + 32, x1);
        d += a;
        s += a;
        n -= a;
    }
    size_t blocks = n >> 6;
    for (; blocks >= 2; blocks -= 2, d += 128, s += 128, n -= 128) {
        const __m256i x0 = Load32(s), x1 = Load32(s + 32), x2 = Load32(s + 64), x3 = Load32(s + 96);
        Stream32(d, x0);
        Stream32(d + 32, x1);
        Stream32(d + 64, x2);
        Stream32(d + 96, x3);
    }
    if (blocks) {
        const __m256i x0 = Load32(s), x1 = Load32(s + 32);
        Stream32(d, x0);
        Stream32(d + 32, x1);
        d += 64;
        s += 64;
        n -= 64;
    }
    // d is still 64-byte aligned here, so the 32-byte and then the 16-byte streaming store meet
    // their alignment needs; testing bits of n replaces further subtraction.
    if (n & 32) {
        Stream32(d, Load32(s));
        d += 32;
        s += 32;
    }
    if (n & 16) {
        Stream16(d, Load16(s));
        d += 16;
        s += 16;
    }
    CopyTail15(d, s, n & 15);
}

// Decides between one streamed run, streamed rows and CopyRowsShortAvx, so callers may pass any
// positive row length.
inline void CopyRowsLongAvx(Block b) {
    const int64_t total = b.rowBytes * b.rows;
    int32_t cache = 0;
    // The size test comes first, so blocks up to 2 MiB never query the cache. A failed query also
    // means ordinary stores. A 3 MiB block counts as 6 MiB: it streams against a 4 MiB cache but
    // not an 8 MiB one. The 128-byte minimum keeps StreamRunAvx within its precondition.
    if (!(2 * total > 0x400000) || primMemMaxCacheSize(&cache) != kPrimOk || !(2 * total > cache) || b.rowBytes < 128) {
        CopyRowsShortAvx(b);
        return;
    }
    primMemNotePath(kPrimMemPathStream);
    if (b.ss == b.rowBytes && b.ds == b.rowBytes) {
        StreamRunAvx(b.d, b.s, size_t(total));
    } else {
        for (int64_t r = 0; r < b.rows; ++r) StreamRunAvx(b.d + r * b.ds, b.s + r * b.ss, size_t(b.rowBytes));
    }
    // StreamRunAvx does not fence, so this one orders the stores of every run before whatever
    // follows.
    _mm_sfence();
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX2

// The row-copy pieces of the AVX2 and AVX-512 block copy.

inline void Copy64(u8* d, const u8* s) {
    const __m256i x0 = Load32(s), x1 = Load32(s + 32);
    Store32(d, x0);
    Store32(d + 32, x1);
}

// Rows of 1 to 511 bytes, one code path per length class.
inline void RowsNarrow(const Block& b) {
    const size_t n = size_t(b.rowBytes);
    for (int64_t r = 0; r < b.rows; ++r) {
        u8* d = b.d + r * b.ds;
        const u8* s = b.s + r * b.ss;
        if (n >= 64) {
            // Whole 64-byte steps, then one move ending at the row's end. For n = 100 the loop
            // copies bytes 0 to 63 and the last move bytes 36 to 99.
            const size_t whole = n & ~size_t(63);
            for (size_t i = 0; i < whole; i += 64) Copy64(d + i, s + i);
            if (n != whole) Copy64(d + n - 64, s + n - 64);
        } else if (n >= 32) {
            // Two moves of the class size, one from each end, cover every length up to twice that
            // size: n = 40 copies bytes 0 to 31 and 8 to 39. The 16-, 8- and 4-byte classes work
            // the same way, so there is no loop and no access outside the row.
            const __m256i a = Load32(s), c = Load32(s + n - 32);
            Store32(d, a);
            Store32(d + n - 32, c);
        } else if (n >= 16) {
            const __m128i a = Load16(s), c = Load16(s + n - 16);
            Store16(d, a);
            Store16(d + n - 16, c);
        } else if (n >= 8) {
            uint64_t a, c;
            __builtin_memcpy(&a, s, 8);
            __builtin_memcpy(&c, s + n - 8, 8);
            __builtin_memcpy(d, &a, 8);
            __builtin_memcpy(d + n - 8, &c, 8);
        } else if (n >= 4) {
            uint32_t a, c;
            __builtin_memcpy(&a, s, 4);
            __builtin_memcpy(&c, s + n - 4, 4);
            __builtin_memcpy(d, &a, 4);
            __builtin_memcpy(d + n - 4, &c, 4);
        } else if (n == 3) {
            uint16_t a;
            __builtin_memcpy(&a, s, 2);
            const u8 c = s[2];
            __builtin_memcpy(d, &a, 2);
            d[2] = c;
        } else if (n == 2) {
            Mov<2>(d, s);
        } else {
            *d = *s;
        }
    }
}

// dst, dstStep and rowBytes multiples of 32, rowBytes at least 64.
template <bool kStream>
inline void RowsAligned(const Block& b) {
    const size_t n = size_t(b.rowBytes);
    const size_t whole = n & ~size_t(63);
    for (int64_t r = 0; r < b.rows; ++r) {
        u8* d = b.d + r * b.ds;
        const u8* s = b.s + r * b.ss;
        for (size_t i = 0; i < whole; i += 64) {
            const __m256i x0 = Load32(s + i), x1 = Load32(s + i + 32);
            if (kStream) {
                Stream32(d + i, x0);
                Stream32(d + i + 32, x1);
            } else {
                Store32A(d + i, x0);
                Store32A(d + i + 32, x1);
            }
        }
        // A row of 96 bytes is one 64-byte step and this one. Nothing finer follows, so a rowBytes
        // that is not a multiple of 32 would lose its tail. This store is an ordinary one even
        // when kStream is set.
        if (n & 32) Store32A(d + whole, Load32(s + whole));
    }
}

// Any alignment, rowBytes at least 128.
inline void RowsForward(const Block& b) {
    for (int64_t r = 0; r < b.rows; ++r) {
        u8* d = b.d + r * b.ds;
        const u8* s = b.s + r * b.ss;
        size_t n = size_t(b.rowBytes);
        // Both ends are saved before the head moves s, d and n, because the tail move is placed
        // from them.
        const u8* end = s + n;
        u8* dend = d + n;
        if (Addr(d) & 63) {
            Copy64(d, s);
            const size_t adv = 64 - (Addr(d) & 63);
            d += adv;
            s += adv;
            n -= adv;
        }
        for (; n >= 64; n -= 64, d += 64, s += 64) {
            const __m256i x0 = Load32(s), x1 = Load32(s + 32);
            Store32A(d, x0);
            Store32A(d + 32, x1);
        }
        // With 130 bytes at offset 60, the head advances 4 and one step brings it to 68; this move
        // then copies bytes 66 to 129. The 128-byte minimum keeps it inside the row.
        if (n) Copy64(dend - 64, end - 64);
    }
}

// As RowsAligned, last row first and each row from its end.
inline void RowsBackward(const Block& b) {
    const size_t n = size_t(b.rowBytes);
    for (int64_t r = b.rows - 1; r >= 0; --r) {
        u8* d = b.d + r * b.ds;
        const u8* s = b.s + r * b.ss;
        size_t end = n;
        // end counts the bytes still to copy at the front of the row. For 96 bytes the step copies
        // bytes 32 to 95, leaving end at 32 for the single move below.
        for (; end >= 64; end -= 64) {
            const __m256i x0 = Load32(s + end - 32), x1 = Load32(s + end - 64);
            Store32A(d + end - 32, x0);
            Store32A(d + end - 64, x1);
        }
        if (end) Store32A(d, Load32(s));
    }
}

// Any alignment; rowBytes at least 64 more than the head that aligns dst.
inline void RowsStream(const Block& b) {
    for (int64_t r = 0; r < b.rows; ++r) {
        u8* d = b.d + r * b.ds;
        const u8* s = b.s + r * b.ss;
        size_t n = size_t(b.rowBytes);
        // For 200 bytes at offset 10 the head is 54, then two 64-byte steps and a tail of 18. A
        // row shorter than its head would make n wrap.
        const size_t head = (64 - (Addr(d) & 63)) & 63;
        CopyBits63(d, s, head);
        d += head;
        s += head;
        n -= head;
        for (; n >= 64; n -= 64, d += 64, s += 64) {
            const __m256i x0 = Load32(s), x1 = Load32(s + 32);
            Stream32(d, x0);
            Stream32(d + 32, x1);
        }
        CopyBits63(d, s, n);
    }
}

// With base and step on the 64-byte grid, every row starts on a boundary and needs no head.
// RowsAligned itself needs only 32, but 64 makes each pair of streaming stores fill a whole cache
// line. The caller fences.
inline void StreamBlock(const Block& b) {
    if ((Addr(b.d) & 63) == 0 && (b.ds & 63) == 0 && (b.rowBytes & 31) == 0)
        RowsAligned<true>(b);
    else
        RowsStream(b);
}

// The block copy of the AVX2 and AVX-512 builds.
inline void Copy2DAvx2(Block b) {
    const int64_t total = b.rowBytes * b.rows;
    // This test precedes the contiguous case because the byte engine takes its count as int32_t.
    // blockTotalLimit must therefore not exceed 0x7FFFFFFF, or the cast below would cut the total.
    if (total > gPrimMemLimits.blockTotalLimit) {
        primMemNotePath(kPrimMemPathStream);
        const bool aligned = (Addr(b.d) & 63) == 0 && (b.ds & 63) == 0 && (b.rowBytes & 31) == 0 && b.rowBytes >= 64;
        // 63 is the longest possible head, so 127 bytes suffice for RowsStream at any alignment.
        if (aligned || b.rowBytes >= 64 + 63) {
            StreamBlock(b);
        } else {
            // Rows too short for the streaming pieces go narrow, one at a time
            // where the head decides.
            for (int64_t r = 0; r < b.rows; ++r) {
                Block row = b;
                row.s = b.s + r * b.ss;
                row.d = b.d + r * b.ds;
                row.rows = 1;
                // The choice can differ from row to row as the step shifts the alignment: a
                // 100-byte row streams with a head of 36 or less and goes narrow with a longer
                // one.
                const int64_t head = int64_t((64 - (Addr(row.d) & 63)) & 63);
                if (row.rowBytes >= 64 + head) {
                    RowsStream(row);
                } else {
                    primMemNotePath(kPrimMemPathNarrow);
                    RowsNarrow(row);
                }
            }
        }
        _mm_sfence();
        return;
    }
    if (b.rowBytes == b.ss && b.rowBytes == b.ds) {
        primMemNotePath(kPrimMemPathEngine);
        PRIM_FN(primVecCopyBytes)(b.s, b.d, int32_t(total));
        return;
    }
    // Rows below 512 bytes skip the cache test, so they stream only above blockTotalLimit. From
    // here on, rows satisfy the length needs of RowsForward and RowsStream.
    if (b.rowBytes < 512) {
        primMemNotePath(kPrimMemPathNarrow);
        RowsNarrow(b);
        return;
    }
    if (total > 0x300000) {
        int32_t cache = 0;
        // With an 8 MiB cache, streaming starts at 4 MiB. If the query fails, the ordinary pieces
        // below do the copy.
        if (primMemMaxCacheSize(&cache) == kPrimOk && total >= int64_t(cache >> 1)) {
            primMemNotePath(kPrimMemPathStream);
            StreamBlock(b);
            _mm_sfence();
            return;
        }
    }
    primMemNotePath(kPrimMemPathRowPieces);
    if ((Addr(b.d) & 31) == 0 && (b.ds & 31) == 0 && (b.rowBytes & 31) == 0) {
        // Loads can stall behind a recent store whose low 12 address bits match. With dst at page
        // offset 96 and src at 32, a forward copy stores at 96 and next loads from 96; going
        // backward, the loads move away from the stores. Equal steps keep this distance the same
        // in every row.
        const int64_t above = int64_t(Addr(b.d) & 4095) - int64_t(Addr(b.s) & 4095);
        if (b.ss == b.ds && above >= 0 && above < 160) {
            primMemNotePath(kPrimMemPathBackward);
            RowsBackward(b);
        } else {
            RowsAligned<false>(b);
        }
    } else {
        RowsForward(b);
    }
}

#endif

// The block copy of the build: (src, srcStep, dst, dstStep, rowBytes, rows).
inline void Copy2D(const void* src, int64_t ss, void* dst, int64_t ds, int64_t rowBytes, int64_t rows) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    Copy2DAvx2(MakeBlock(src, ss, dst, ds, rowBytes, rows));
#else
    Copy2DSse(MakeBlock(src, ss, dst, ds, rowBytes, rows));
#endif
}

// The common checks and row length of the four fixed-size copies.
inline PrimStatus CheckImageCopy(const void* src, const void* dst, PrimSize roi, int pixelBytes, int64_t* rowBytes) {
    // The null check wins over the size check when both fail, and rowBytes is written only after
    // both pass.
    if (!src || !dst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    *rowBytes = int64_t(roi.width) * pixelBytes;
    // The kernels take the row length as an int.
    if (*rowBytes > 0x7FFFFFFF) return kPrimErrSizeOverflow;
    return kPrimOk;
}

// The bytes flag matters only in the AVX build, where it sends 8-bit images to the row copies
// chosen by length instead of Copy2D.
inline PrimStatus CopyImage(const void* src, int ss, void* dst, int ds, PrimSize roi, int pixelBytes, bool bytes) {
    int64_t rowBytes = 0;
    const PrimStatus st = CheckImageCopy(src, dst, roi, pixelBytes, &rowBytes);
    if (st != kPrimOk) return st;
#if PRIM_TARGET == PRIM_TARGET_AVX
    if (bytes) {
        // The limit counts bytes, not pixels: a three-channel row of 400 pixels is 1200 bytes and
        // takes the long path.
        if (rowBytes < 1024) {
            primMemNotePath(kPrimMemPathRowsShort);
            CopyRowsShortAvx(MakeBlock(src, ss, dst, ds, rowBytes, roi.height));
        } else {
            primMemNotePath(kPrimMemPathRowsLong);
            CopyRowsLongAvx(MakeBlock(src, ss, dst, ds, rowBytes, roi.height));
        }
        return kPrimOk;
    }
#else
    (void)bytes;
#endif
    Copy2D(src, ss, dst, ds, rowBytes, roi.height);
    return kPrimOk;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" {

PrimStatus PRIM_FN(primCopy8uC1)(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize roi) {
    return PRIM_NS::CopyImage(src, srcStep, dst, dstStep, roi, 1, true);
}

PrimStatus PRIM_FN(primCopy8uC3)(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize roi) {
    return PRIM_NS::CopyImage(src, srcStep, dst, dstStep, roi, 3, true);
}

PrimStatus PRIM_FN(primCopy32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi) {
    return PRIM_NS::CopyImage(src, srcStep, dst, dstStep, roi, 4, false);
}

// A pixel is three floats, 12 bytes, so widths above 178956970 return kPrimErrSizeOverflow.
PrimStatus PRIM_FN(primCopy32fC3)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi) {
    return PRIM_NS::CopyImage(src, srcStep, dst, dstStep, roi, 12, false);
}

PrimStatus PRIM_FN(primCopyLarge8uC1)(const uint8_t* src, int64_t srcStep, uint8_t* dst, int64_t dstStep, int64_t width,
                                      int64_t height) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (width < 1 || height < 1) return kPrimErrSize;
    // The piece must lie between 1 and 0x7FFFFFFF: zero would never advance done, and a larger one
    // would not survive the int32_t cast.
    const int64_t piece = gPrimMemLimits.largeRowPiece;
    for (int64_t r = 0; r < height; ++r) {
        const uint8_t* s = src + r * srcStep;
        uint8_t* d = dst + r * dstStep;
        for (int64_t done = 0; done < width;) {
            // A width of 10 with a piece of 4 is copied as 4, 4 and 2. When a piece fails, those
            // before it stay written.
            const int64_t n = width - done < piece ? width - done : piece;
            if (width > piece) primMemNotePath(kPrimMemPathPiece);
            // A failed piece ends the copy: a later success must not hide it.
            const PrimStatus st = PRIM_FN(primVecCopy8u)(s + done, d + done, int32_t(n));
            if (st < 0) return st;
            done += n;
        }
    }
    return kPrimOk;
}

void PRIM_FN(primCopy2DKernel)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes,
                               int32_t rows) {
    // The kernel has no status to return, so empty or negative sizes do nothing; a negative length
    // would otherwise become a huge size_t.
    if (rowBytes > 0 && rows > 0) PRIM_NS::Copy2D(src, srcStep, dst, dstStep, rowBytes, rows);
}

#if PRIM_TARGET <= PRIM_TARGET_AVX
void PRIM_FN(primMemCopyStream)(const void* src, void* dst, uint32_t n, uint32_t nonTemporal) {
    PRIM_NS::MemCopyStream(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), n, nonTemporal != 0);
}
#endif

#if PRIM_TARGET == PRIM_TARGET_AVX
void primCopyRowsShort8u_avx(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes,
                             int32_t rows) {
    if (rowBytes > 0 && rows > 0)
        PRIM_NS::CopyRowsShortAvx(PRIM_NS::MakeBlock(src, srcStep, dst, dstStep, rowBytes, rows));
}

// Rows under 128 bytes are accepted here too, since CopyRowsLongAvx hands them to the short copy.
void primCopyRowsLong8u_avx(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes,
                            int32_t rows) {
    if (rowBytes > 0 && rows > 0)
        PRIM_NS::CopyRowsLongAvx(PRIM_NS::MakeBlock(src, srcStep, dst, dstStep, rowBytes, rows));
}
#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// The wrappers check only for positive sizes. Alignment and minimum length remain the caller's
// duty, as does the fence after the two streaming pieces.
#define PRIM_ROW_PIECE(name, body)                                                                                     \
    void PRIM_FN(name)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes, int32_t rows) { \
        if (rowBytes > 0 && rows > 0) body(PRIM_NS::MakeBlock(src, srcStep, dst, dstStep, rowBytes, rows));            \
    }
PRIM_ROW_PIECE(primCopyRowsNarrow, PRIM_NS::RowsNarrow)
PRIM_ROW_PIECE(primCopyRowsAligned, PRIM_NS::RowsAligned<false>)
PRIM_ROW_PIECE(primCopyRowsForward, PRIM_NS::RowsForward)
PRIM_ROW_PIECE(primCopyRowsBackward, PRIM_NS::RowsBackward)
PRIM_ROW_PIECE(primCopyRowsStreamAligned, PRIM_NS::RowsAligned<true>)
PRIM_ROW_PIECE(primCopyRowsStream, PRIM_NS::RowsStream)
#undef PRIM_ROW_PIECE
#endif

}  // extern "C"
