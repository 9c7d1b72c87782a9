// Image flips of the SSSE3 build and the row routines of the one- and
// three-channel members. Row addresses are formed at pointer width and the
// streaming figures in 64 bits; a row of 2^31 bytes or more, which the 32-bit
// row counts cannot carry, is refused after every other test.
#pragma once

#include "prims/core/prim_build.h"

#if PRIM_TARGET == PRIM_TARGET_SSSE3

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/border/border_flip_kernels_impl.h"
#include "prims/border/prim_border_flip.h"
#include "prims/core/prim_core.h"
#include "prims/core/prim_image.h"
#include "prims/vector/memory_seams.h"

namespace PRIM_NS {
namespace flip {

// Flips images top to bottom, left to right or both ways, and transposes one-channel images along
// either diagonal. The exported entry points, stamped out by macros near the end, pass byte
// pointers and the pixel size P to templates that test the arguments and then work row by row. A
// copy given one pointer and one step for both images is handed to the in-place form. One- and
// three-channel images use the row routines here, while four-channel images pass each row to a
// kernel. Reversals walk one pointer up from a row start and another down from a row end.
static inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
static inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128((const __m128i*)p); }
static inline void StoreU(uint8_t* p, __m128i v) { _mm_storeu_si128((__m128i*)p, v); }

// Reverses the order of the P-byte pixels inside a vector (P = 1, 2, 4).
template <int P>
static inline __m128i Reverse(__m128i v) {
    // Each control byte names the source byte that fills its place. For P = 2 they run 14, 15, 12,
    // 13 and so on, so pixels change places while the two bytes of a pixel keep their order. The
    // 0x1B of the last branch picks the 4-byte lanes 3, 2, 1, 0. Any other P would also land in
    // that branch, so callers must test P first.
    if constexpr (P == 1)
        return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    else if constexpr (P == 2)
        return _mm_shuffle_epi8(v, _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1));
    else
        return _mm_shuffle_epi32(v, 0x1B);
}

// Both pixels are read into local arrays before either is written, so no alignment is needed, and
// a call with a equal to b leaves the pixel as it was.
template <int P>
static inline void SwapPixel(uint8_t* a, uint8_t* b) {
    uint8_t x[P], y[P];
    std::memcpy(x, a, P);
    std::memcpy(y, b, P);
    std::memcpy(a, y, P);
    std::memcpy(b, x, P);
}

// A block of 48 bytes (8 six-byte or 4 twelve-byte pixels) in reverse pixel
// order, as three vectors.
template <int P>
static inline void Reverse48(const uint8_t* s, __m128i out[3]) {
    // The aligned loads at the end need t on a 16-byte boundary.
    alignas(16) uint8_t t[48];
    // Pixel i lands (i + 1) * P bytes below the end of t: with P = 6, pixel 0 goes to byte 42 and
    // pixel 7 to byte 0. As 48 is a multiple of 6, 12 and 16, a block holds whole pixels and whole
    // vectors.
    for (int i = 0; i < 48 / P; ++i) std::memcpy(t + 48 - (i + 1) * P, s + i * P, P);
    for (int j = 0; j < 3; ++j) out[j] = _mm_load_si128((const __m128i*)(t + 16 * j));
}

// Pixel k of [f, ...) and the pixel ending k pixels before e change places,
// for k < n; the two ranges do not overlap.
template <int P>
static inline void ExchangeReversed(uint8_t* f, uint8_t* e, int64_t n) {
    if constexpr (P == 1 || P == 2 || P == 4) {
        constexpr int64_t kPer = 16 / P;
        // Both ends are loaded before the four stores, because each store overwrites bytes the
        // other end still needs. With P = 1 and n = 50, one round here takes 32 pairs, the next
        // loop takes 16 and the last loop 2.
        for (; n >= 2 * kPer; n -= 2 * kPer, f += 32, e -= 32) {
            const __m128i a = LoadU(f), b = LoadU(f + 16), c = LoadU(e - 16), d = LoadU(e - 32);
            StoreU(f, Reverse<P>(c));
            StoreU(f + 16, Reverse<P>(d));
            StoreU(e - 16, Reverse<P>(a));
            StoreU(e - 32, Reverse<P>(b));
        }
        for (; n >= kPer; n -= kPer, f += 16, e -= 16) {
            const __m128i a = LoadU(f), c = LoadU(e - 16);
            StoreU(f, Reverse<P>(c));
            StoreU(e - 16, Reverse<P>(a));
        }
    }
    // Finishes the pairs that do not fill a vector, and does all the work for pixels of 3, 6 and
    // 12 bytes, which have no vector path here.
    for (; n > 0; --n, f += P, e -= P) SwapPixel<P>(f, e - P);
}

// n pixels from s, in reverse order, into the range ending at e. Streaming
// stores need e on a 16-byte boundary; the pixels left after the blocks are
// stored plainly.
template <int P, bool NT>
static inline void ReverseCopy(const uint8_t* s, uint8_t* e, int64_t n) {
    // The kind of store is fixed at compile time. A streaming store faults on an address that is
    // not a multiple of 16. The block loops lower e by 16, 32 or 48 bytes, so an e that starts
    // aligned stays aligned until they end.
    auto put = [](uint8_t* p, __m128i v) {
        if constexpr (NT)
            _mm_stream_si128((__m128i*)p, v);
        else
            StoreU(p, v);
    };
    if constexpr (P == 1 || P == 2 || P == 4) {
        constexpr int64_t kPer = 16 / P;
        // Source vectors are taken upward and stored downward, so the first 16 bytes at s end up,
        // reversed, in the last 16 bytes before e.
        for (; n >= 2 * kPer; n -= 2 * kPer, s += 32, e -= 32) {
            const __m128i a = LoadU(s), b = LoadU(s + 16);
            put(e - 16, Reverse<P>(a));
            put(e - 32, Reverse<P>(b));
        }
        for (; n >= kPer; n -= kPer, s += 16, e -= 16) put(e - 16, Reverse<P>(LoadU(s)));
    } else if constexpr (P == 6 || P == 12) {
        // Reverse48 returns its vectors in rising address order, so v[0] belongs at the bottom of
        // the block, e - 48. A round takes 8 pixels for P = 6 and 4 for P = 12.
        for (; n >= 48 / P; n -= 48 / P, s += 48, e -= 48) {
            __m128i v[3];
            Reverse48<P>(s, v);
            put(e - 48, v[0]);
            put(e - 32, v[1]);
            put(e - 16, v[2]);
        }
    }
    // Pixels of 3 bytes take this loop alone.
    for (; n > 0; --n, s += P, e -= P) std::memcpy(e - P, s, P);
}

// Without bothAxes each row is reversed on itself. With it, row r and row h - 1 - r exchange their
// pixels in reverse order, which turns the image by 180 degrees. Bytes between the end of a row
// and the next step are not touched.
template <int P>
static inline void ReverseRowsInPlace(uint8_t* image, int32_t step, int32_t w, int32_t h, bool bothAxes) {
    const int64_t rowBytes = int64_t(w) * P;
    auto row = [&](int64_t r) { return image + r * step; };
    if (!bothAxes) {
        // Half the width is enough, as each exchange places two pixels. When w is odd the middle
        // pixel stays: w = 5 makes 2 pairs and leaves pixel 2.
        for (int32_t r = 0; r < h; ++r) ExchangeReversed<P>(row(r), row(r) + rowBytes, w / 2);
        return;
    }
    for (int32_t r = 0; r < h / 2; ++r) ExchangeReversed<P>(row(r), row(int64_t(h) - 1 - r) + rowBytes, w);
    // An odd height leaves a middle row that is its own partner, such as row 2 of 5. It takes w /
    // 2 pairs, not w, because ExchangeReversed needs two ranges that do not overlap.
    if (h & 1) ExchangeReversed<P>(row(h / 2), row(h / 2) + rowBytes, w / 2);
}

// The aligned variant (source, steps and the first destination row end all on
// 16-byte boundaries) streams when the rows read and written pass 1 MiB.
template <int P>
static inline void ReverseRows(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t w, int32_t h,
                               bool bothAxes) {
    const int64_t rowBytes = int64_t(w) * P;
    // Gives the address just past the destination row for source row r, since ReverseCopy fills a
    // row from its end. With bothAxes and h = 4, source row 0 is written to destination row 3.
    auto target = [&](int64_t r) { return dst + (bothAxes ? int64_t(h) - 1 - r : r) * dstStep + rowBytes; };
    bool stream = false;
    // Three-byte pixels are left out because ReverseCopy has no block loop for them, so nothing
    // would be streamed.
    if constexpr (P != 3) {
        // OR gathers the low bits of all four values, so one mask tests them together. With
        // dstStep a multiple of 16, an aligned end of the first row makes the later row ends
        // aligned as well.
        const bool aligned = ((Addr(src) | uintptr_t(srcStep) | Addr(target(0)) | uintptr_t(dstStep)) & 15) == 0;
        // Steps are counted rather than pixel widths, so row padding adds to the figure. With both
        // steps at 1024, 512 rows give exactly 0x100000 and are stored plainly, while 513 rows
        // stream.
        stream = aligned && (int64_t(srcStep) + dstStep) * h > 0x100000;
    }
    if (stream) {
        primMemNotePath(kPrimMemPathStream);
        for (int32_t r = 0; r < h; ++r) ReverseCopy<P, true>(src + int64_t(r) * srcStep, target(r), w);
        // Streaming stores are weakly ordered, and the fence puts them before any store that
        // follows. ReverseCopy has no fence of its own, so this one covers all the rows.
        _mm_sfence();
        return;
    }
    for (int32_t r = 0; r < h; ++r) ReverseCopy<P, false>(src + int64_t(r) * srcStep, target(r), w);
}

// Exchanges row r with row h - 1 - r, leaving the middle row of an odd height alone. Pixel order
// within a row does not change, so only the byte count matters and one routine serves different
// pixel sizes.
static inline void SwapRowPairs(uint8_t* image, int32_t step, int32_t rowBytes, int32_t h) {
    for (int32_t r = 0; r < h / 2; ++r) {
        uint8_t* a = image + int64_t(r) * step;
        uint8_t* b = image + (int64_t(h) - 1 - r) * step;
        int64_t n = rowBytes;
        for (; n >= 64; n -= 64, a += 64, b += 64) {
            __m128i x[4], y[4];
            for (int j = 0; j < 4; ++j) x[j] = LoadU(a + 16 * j), y[j] = LoadU(b + 16 * j);
            for (int j = 0; j < 4; ++j) StoreU(a + 16 * j, y[j]), StoreU(b + 16 * j, x[j]);
        }
        // Fewer than 64 bytes remain, and the bits of n name the pieces left, so n need not be
        // reduced. A row of 107 bytes takes one round of 64, then pieces of 32, 8, 2 and 1.
        for (int piece = 32; piece >= 16; piece /= 2)
            if (n & piece) {
                for (int j = 0; j < piece; j += 16) {
                    const __m128i x = LoadU(a + j), y = LoadU(b + j);
                    StoreU(a + j, y), StoreU(b + j, x);
                }
                a += piece, b += piece;
            }
        if (n & 8) SwapPixel<8>(a, b), a += 8, b += 8;
        if (n & 4) SwapPixel<4>(a, b), a += 4, b += 4;
        if (n & 2) SwapPixel<2>(a, b), a += 2, b += 2;
        if (n & 1) SwapPixel<1>(a, b);
    }
}

// Source row i becomes destination column i, so w and h describe the destination, and the source
// is h elements wide and w rows high. Both steps count elements of T, not bytes. The images must
// not overlap, or a write could replace a source element before it is read.
template <class T>
static inline void Transpose(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t w, int32_t h, bool anti) {
    for (int32_t i = 0; i < w; ++i) {
        const T* s = src + int64_t(i) * srcStep;
        for (int32_t j = 0; j < h; ++j) {
            // The anti form counts both indexes from the far end. With w = 3 and h = 2, the first
            // source element goes to row 1, column 2, where the plain form puts it at row 0,
            // column 0.
            const int64_t at = anti ? (int64_t(h) - 1 - j) * dstStep + (int64_t(w) - 1 - i) : int64_t(j) * dstStep + i;
            dst[at] = s[j];
        }
    }
}

// Types not listed give 0, with which primRegionsOverlap_ssse3 sees each row as a single address.
static inline int32_t ElementBytes(PrimDataType type) {
    return type == kPrimType8u ? 1 : type == kPrimType16u || type == kPrimType16s ? 2 : type == kPrimType32s ? 4 : 0;
}

// The product is taken in 64 bits so it cannot wrap before the comparison. With P = 12, a width of
// 178956970 gives 2147483640 bytes and passes, and one pixel more is refused.
static inline PrimStatus RowLimit(int32_t w, int32_t P) {
    return int64_t(w) * P > INT32_MAX ? kPrimErrSizeOverflow : kPrimOk;
}

// ---- the one- and three-channel members ----

template <int P>
static inline PrimStatus InPlace13(uint8_t* image, int32_t step, PrimSize size, int32_t axis,
                                   void (*rows)(uint8_t*, int32_t, int32_t, int32_t, int32_t)) {
    const int32_t w = size.width, h = size.height;
    // The order of the tests decides which code is returned when several arguments are bad.
    if (!image) return kPrimErrNullPointer;
    if (w <= 0 || h <= 0) return kPrimErrSize;
    if (axis < 0 || axis > 2) return kPrimErrAxis;
    // After this test w * P fits in an int32_t, which the call of primSwapRowPairs_ssse3 relies
    // on.
    if (RowLimit(w, P) != kPrimOk) return kPrimErrSizeOverflow;
    auto column = [&] {
        for (int32_t r = 0; r < h / 2; ++r)
            SwapPixel<P>(image + int64_t(r) * step, image + (int64_t(h) - 1 - r) * step);
    };
    auto oneRow = [&] { ExchangeReversed<P>(image, image + int64_t(w) * P, w / 2); };
    // Axis 0 exchanges rows top to bottom, axis 1 reverses the pixels of each row and axis 2 does
    // both. A single row is already its own result on axis 0, as is a single column on axis 1.
    if (axis == 0) {
        if (h == 1) return kPrimOk;
        if (w >= 2)
            primSwapRowPairs_ssse3(image, step, w * P, h);
        else
            column();
    } else if (axis == 1) {
        if (w == 1) return kPrimOk;
        if (h == 1)
            oneRow();
        else
            rows(image, step, w, h, 0);
    } else {
        // With one row or one column, turning both axes comes down to reversing that row or that
        // column.
        if (h == 1)
            oneRow();
        else if (w == 1)
            column();
        else
            rows(image, step, w, h, 1);
    }
    return kPrimOk;
}

template <int P>
static inline PrimStatus Copy13(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize size,
                                int32_t axis, PrimStatus (*inPlace)(uint8_t*, int32_t, PrimSize, int32_t),
                                void (*rows)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, int32_t)) {
    const int32_t w = size.width, h = size.height;
    // This can precede the other tests because the in-place form makes them itself: two null
    // pointers with equal steps still return kPrimErrNullPointer. Without the switch, an axis 0
    // copy onto itself would overwrite rows it has yet to read.
    if (src == dst && srcStep == dstStep) return inPlace(dst, dstStep, size, axis);
    if (!src || !dst) return kPrimErrNullPointer;
    if (w <= 0 || h <= 0) return kPrimErrSize;
    if (axis < 0 || axis > 2) return kPrimErrAxis;
    if (RowLimit(w, P) != kPrimOk) return kPrimErrSizeOverflow;
    if (axis == 0) {
        // The figure counts the pixel bytes of one image, without padding. 1024 by 1024 pixels of
        // 2 bytes make exactly 0x200000 and do not stream; one more row does.
        const uint32_t stream = P != 3 && int64_t(w) * h * P > 0x200000 ? 1 : 0;
        if (stream) primMemNotePath(kPrimMemPathStream);
        for (int32_t r = 0; r < h; ++r)
            primMemCopyStream_ssse3(src + int64_t(r) * srcStep, dst + (int64_t(h) - 1 - r) * dstStep, uint32_t(w * P),
                                    stream);
    } else {
        rows(src, srcStep, dst, dstStep, w, h, axis == 2 ? 1 : 0);
    }
    return kPrimOk;
}

// Codes 3 and 4 of the one-channel copies: every test comes before the
// equal-pointer switch, and a transpose is never done over its own source.
template <class T>
static inline PrimStatus Transposed(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize size, int32_t axis,
                                    PrimDataType type) {
    const int32_t w = size.width, h = size.height;
    constexpr int32_t E = sizeof(T);
    if (!src || !dst) return kPrimErrNullPointer;
    // A step must be a whole number of elements, because it is divided by E for Transpose. For
    // int32_t a step of 10 bytes is refused, since 10 / 4 would drop the remainder.
    if (srcStep <= 0 || dstStep <= 0 || (srcStep % E) != 0 || (dstStep % E) != 0) return kPrimErrStep;
    if (h <= 0 || w <= 0) return kPrimErrSize;
    // The overlap test looks for corners of its second region within the rows of its first, so it
    // is made both ways round: a region that encloses the other has no corner inside it. The
    // source is h wide and w high, hence the two swapped sizes.
    if (primRegionsOverlap_ssse3(type, src, srcStep, {h, w}, dst, dstStep, {w, h}) ||
        primRegionsOverlap_ssse3(type, dst, dstStep, {w, h}, src, srcStep, {h, w}))
        return kPrimErrModeUnsupported;
    Transpose<T>(src, srcStep / E, dst, dstStep / E, w, h, axis == 4);
    return kPrimOk;
}

// ---- the four-channel members ----

template <int P>
static inline PrimStatus InPlace4(uint8_t* image, int32_t step, PrimSize size, int32_t axis,
                                  void (*reverse)(void*, void*, uint32_t)) {
    const int32_t w = size.width, h = size.height;
    if (!image) return kPrimErrNullPointer;
    if (w <= 0 || h <= 0) return kPrimErrSize;
    if (axis < 0 || axis > 2) return kPrimErrAxis;
    if (RowLimit(w, P) != kPrimOk) return kPrimErrSizeOverflow;
    const int64_t rowBytes = int64_t(w) * P;
    auto row = [&](int64_t r) { return image + r * step; };
    if (axis == 0) {
        for (int32_t r = 0; r < h / 2; ++r) primSwapBytes_ssse3(row(r), row(int64_t(h) - 1 - r), uint32_t(rowBytes));
    } else if (axis == 1) {
        // The callback takes the start of the front range, the end of the back range and the
        // number of pairs to exchange.
        for (int32_t r = 0; r < h; ++r) reverse(row(r), row(r) + rowBytes, uint32_t(w / 2));
    } else {
        // With w = 5 and h = 3, rows 0 and 2 exchange 5 pairs, then row 1 exchanges 2 pairs within
        // itself and keeps its middle pixel.
        for (int32_t r = 0; r < h / 2; ++r) reverse(row(r), row(int64_t(h) - 1 - r) + rowBytes, uint32_t(w));
        if (h & 1) reverse(row(h / 2), row(h / 2) + rowBytes, uint32_t(w / 2));
    }
    return kPrimOk;
}

template <int P>
static inline PrimStatus Copy4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize size,
                               int32_t axis, void (*reverse)(void*, void*, uint32_t),
                               void (*reverseCopy)(const void*, void*, uint32_t, uint32_t)) {
    const int32_t w = size.width, h = size.height;
    if (src == dst && srcStep == dstStep) return InPlace4<P>(dst, dstStep, size, axis, reverse);
    if (!src || !dst) return kPrimErrNullPointer;
    if (w <= 0 || h <= 0) return kPrimErrSize;
    if (axis < 0 || axis > 2) return kPrimErrAxis;
    if (RowLimit(w, P) != kPrimOk) return kPrimErrSizeOverflow;
    // Streams when the bytes read and written pass 512 KiB and reach the
    // largest cache; any status but success is no answer.
    const int64_t traffic = 2 * int64_t(P) * w * h;
    uint32_t stream = 0;
    // The cache size is asked for only past this bound. 512 by 128 pixels of 4 bytes give exactly
    // 0x80000 and do not stream, whatever the cache.
    if (traffic > 0x80000) {
        int32_t cache = 0;
        if (primMemMaxCacheSize(&cache) == kPrimOk && traffic >= cache) stream = 1;
    }
    if (stream) primMemNotePath(kPrimMemPathStream);
    const int64_t rowBytes = int64_t(w) * P;
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* s = src + int64_t(r) * srcStep;
        // Axis 1 keeps each row in its place, while axes 0 and 2 send source row r to row h - 1 -
        // r.
        const int64_t to = axis == 1 ? r : int64_t(h) - 1 - r;
        uint8_t* d = dst + to * dstStep;
        if (axis == 0)
            primRowCopyStream_ssse3(s, d, uint32_t(rowBytes), stream);
        else
            reverseCopy(s, d + rowBytes, uint32_t(w), stream);
    }
    return kPrimOk;
}

}  // namespace flip
}  // namespace PRIM_NS

extern "C" {

// Returns 1 when a corner element of the second region starts within a row of the first, from its
// first element to its last. Padding between rows does not count. The answer can change when the
// regions are exchanged, so a caller who needs both directions must ask twice.
int32_t primRegionsOverlap_ssse3(PrimDataType type, const void* first, int32_t firstStep, PrimSize firstSize,
                                 const void* second, int32_t secondStep, PrimSize secondSize) {
    const int64_t c = PRIM_NS::flip::ElementBytes(type);
    const uintptr_t b = reinterpret_cast<uintptr_t>(second);
    const uintptr_t lastRow = b + uintptr_t(int64_t(secondSize.height - 1) * secondStep);
    const uintptr_t along = uintptr_t(int64_t(secondSize.width - 1) * c);
    const uintptr_t corners[4] = {b, b + along, lastRow, lastRow + along};
    for (int32_t r = 0; r < firstSize.height; ++r) {
        const uintptr_t lo = reinterpret_cast<uintptr_t>(first) + uintptr_t(int64_t(r) * firstStep);
        // This is the address of the row's last element, not one past it, which is why the
        // comparison below includes it.
        const uintptr_t hi = lo + uintptr_t(int64_t(firstSize.width - 1) * c);
        for (uintptr_t corner : corners)
            if (corner >= lo && corner <= hi) return 1;
    }
    return 0;
}

void primSwapRowPairs_ssse3(void* image, int32_t step, int32_t rowBytes, int32_t height) {
    PRIM_NS::flip::SwapRowPairs(static_cast<uint8_t*>(image), step, rowBytes, height);
}

// Stamps out both row routines and the in-place flip for one pixel type. The lambda is there
// because InPlace13 takes a callback on uint8_t*, and a function taking T* has another pointer
// type.
#define PRIM_FLIP_ROWS_(type, T, P)                                                                                    \
    void primReverseRowsInPlace##type##_ssse3(T* image, int32_t step, int32_t width, int32_t height,                   \
                                              int32_t bothAxes) {                                                      \
        PRIM_NS::flip::ReverseRowsInPlace<P>(reinterpret_cast<uint8_t*>(image), step, width, height, bothAxes != 0);   \
    }                                                                                                                  \
    void primReverseRows##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width,          \
                                       int32_t height, int32_t bothAxes) {                                             \
        PRIM_NS::flip::ReverseRows<P>(reinterpret_cast<const uint8_t*>(src), srcStep, reinterpret_cast<uint8_t*>(dst), \
                                      dstStep, width, height, bothAxes != 0);                                          \
    }                                                                                                                  \
    PrimStatus primFlipInPlace##type##_ssse3(T* srcDst, int32_t step, PrimSize size, int32_t axis) {                   \
        return PRIM_NS::flip::InPlace13<P>(reinterpret_cast<uint8_t*>(srcDst), step, size, axis,                       \
                                           [](uint8_t* i, int32_t s, int32_t w, int32_t h, int32_t both) {             \
                                               primReverseRowsInPlace##type##_ssse3(reinterpret_cast<T*>(i), s, w, h,  \
                                                                                    both);                             \
                                           });                                                                         \
    }
// The last argument is the pixel size in bytes, the size of T times the channels: 16uC3 gives 2 *
// 3 = 6. It must match T, since the templates see only bytes and take both their path and their
// row length from it.
PRIM_FLIP_ROWS_(8uC1, uint8_t, 1)
PRIM_FLIP_ROWS_(8uC3, uint8_t, 3)
PRIM_FLIP_ROWS_(16uC1, uint16_t, 2)
PRIM_FLIP_ROWS_(16uC3, uint16_t, 6)
PRIM_FLIP_ROWS_(32sC1, int32_t, 4)
PRIM_FLIP_ROWS_(32sC3, int32_t, 12)
#undef PRIM_FLIP_ROWS_

#define PRIM_FLIP_COPY13_(type, T, P)                                                                                  \
    PRIM_NS::flip::Copy13<P>(                                                                                          \
        reinterpret_cast<const uint8_t*>(src), srcStep, reinterpret_cast<uint8_t*>(dst), dstStep, size, axis,          \
        [](uint8_t* i, int32_t s, PrimSize z, int32_t a) {                                                             \
            return primFlipInPlace##type##_ssse3(reinterpret_cast<T*>(i), s, z, a);                                    \
        },                                                                                                             \
        [](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h, int32_t both) {                 \
            primReverseRows##type##_ssse3(reinterpret_cast<const T*>(s), ss, reinterpret_cast<T*>(d), ds, w, h, both); \
        })

#define PRIM_FLIP_C1_(type, T, P, code)                                                                                \
    void primTranspose##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width,            \
                                     int32_t height) {                                                                 \
        PRIM_NS::flip::Transpose<T>(src, srcStep, dst, dstStep, width, height, false);                                 \
    }                                                                                                                  \
    void primAntiTranspose##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width,        \
                                         int32_t height) {                                                             \
        PRIM_NS::flip::Transpose<T>(src, srcStep, dst, dstStep, width, height, true);                                  \
    }                                                                                                                  \
    PrimStatus primFlip##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize size,           \
                                      int32_t axis) {                                                                  \
        if (axis == 3 || axis == 4) return PRIM_NS::flip::Transposed<T>(src, srcStep, dst, dstStep, size, axis, code); \
        return PRIM_FLIP_COPY13_(type, T, P);                                                                          \
    }
PRIM_FLIP_C1_(8uC1, uint8_t, 1, kPrimType8u)
PRIM_FLIP_C1_(16uC1, uint16_t, 2, kPrimType16u)
PRIM_FLIP_C1_(32sC1, int32_t, 4, kPrimType32s)
#undef PRIM_FLIP_C1_

#define PRIM_FLIP_C3_(type, T, P)                                                                            \
    PrimStatus primFlip##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize size, \
                                      int32_t axis) {                                                        \
        return PRIM_FLIP_COPY13_(type, T, P);                                                                \
    }
PRIM_FLIP_C3_(8uC3, uint8_t, 3)
PRIM_FLIP_C3_(16uC3, uint16_t, 6)
PRIM_FLIP_C3_(32sC3, int32_t, 12)
#undef PRIM_FLIP_C3_
#undef PRIM_FLIP_COPY13_

#define PRIM_FLIP_C4_(type, T, P, bits)                                                                      \
    PrimStatus primFlipInPlace##type##_ssse3(T* srcDst, int32_t step, PrimSize size, int32_t axis) {         \
        return PRIM_NS::flip::InPlace4<P>(reinterpret_cast<uint8_t*>(srcDst), step, size, axis,              \
                                          primReverseInPlace##bits##_ssse3);                                 \
    }                                                                                                        \
    PrimStatus primFlip##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize size, \
                                      int32_t axis) {                                                        \
        return PRIM_NS::flip::Copy4<P>(reinterpret_cast<const uint8_t*>(src), srcStep,                       \
                                       reinterpret_cast<uint8_t*>(dst), dstStep, size, axis,                 \
                                       primReverseInPlace##bits##_ssse3, primReverseCopy##bits##_ssse3);     \
    }
PRIM_FLIP_C4_(8uC4, uint8_t, 4, 32)
PRIM_FLIP_C4_(16uC4, uint16_t, 8, 64)
PRIM_FLIP_C4_(32sC4, int32_t, 16, 128)
#undef PRIM_FLIP_C4_

}  // extern "C"

#endif
