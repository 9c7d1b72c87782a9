// The table kernels: every element of an image replaced by its entry in the
// table of its channel, for 8u, 16s and 16u data in one-, three-, four- and
// alpha-four-channel layouts, from a source to a destination or in place.
//
// One row frame serves them all. Each table read is a single-element load
// (no gather); the results are packed into 64-bit words, element 0 lowest,
// and written with the widest store the block allows. The 16-bit source-to-
// destination one-, three- and four-channel kernels stream their blocks and
// fence once after the last row; every other member stores normally. All
// vectors are 16 bytes wide in every build.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "prims/core/prim_build.h"
#include "prims/lut/prim_lut.h"

namespace PRIM_NS {
namespace lut {

enum class Layout { kC1, kC3, kC4, kAC4 };

template <Layout L>
constexpr size_t kPixelElems = L == Layout::kC1   ? 1
                               : L == Layout::kC3 ? 3
                                                  : 4;

// Rows may start at any byte, so elements move through memcpy.
template <class T>
static inline T LoadElem(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
static inline void StoreElem(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// The tables of one call: channel c's table follows channel 0's at c times
// the table length; 16s data read theirs from the centre.
template <class T>
struct Tables {
    static constexpr size_t kEntries = sizeof(T) == 1 ? 256 : 65536;
    const T* t;

    static size_t Index(T v) {
        if constexpr (std::is_signed_v<T>) return size_t(int32_t(v) + 32768);
        return size_t(v);
    }
    // The entry for the element at p, of channel c, as raw bits.
    uint64_t Entry(size_t c, const uint8_t* p) const {
        using U = std::make_unsigned_t<T>;
        return U(t[c * kEntries + Index(LoadElem<T>(p))]);
    }
    void MapOne(size_t c, const uint8_t* s, uint8_t* d) const {
        StoreElem<T>(d, T(t[c * kEntries + Index(LoadElem<T>(s))]));
    }
    // Elements kFirst .. kFirst + 8 / sizeof(T) - 1 of a block whose element
    // 0 is at s, element e looked up in table e mod kChannels, packed lowest
    // first.
    template <size_t kChannels, size_t kFirst, size_t... k>
    uint64_t WordOf(const uint8_t* s, std::index_sequence<k...>) const {
        return ((Entry((kFirst + k) % kChannels, s + (kFirst + k) * sizeof(T)) << (8 * sizeof(T) * k)) | ...);
    }
    template <size_t kChannels, size_t kFirst>
    uint64_t Word(const uint8_t* s) const {
        return WordOf<kChannels, kFirst>(s, std::make_index_sequence<8 / sizeof(T)>());
    }
};

template <bool kStream>
static inline void Store64(uint8_t* p, uint64_t w) {
    if constexpr (kStream)
        _mm_stream_si64(reinterpret_cast<long long*>(p), (long long)w);
    else
        std::memcpy(p, &w, 8);
}

// A 16-byte block to a 16-byte-aligned d.
template <bool kStream>
static inline void Store128(uint8_t* d, __m128i v) {
    if constexpr (kStream)
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), v);
    else
        _mm_store_si128(reinterpret_cast<__m128i*>(d), v);
}

// Eight 16-bit elements, element k in table k mod kChannels, into one vector
// in two insert chains (elements 0-3 and 4-7) that run side by side.
template <size_t kChannels, class T>
static inline __m128i Block16(Tables<T> tb, const uint8_t* s) {
    auto e = [&](size_t k) { return int(tb.Entry(k % kChannels, s + 2 * k)); };
    __m128i a = _mm_cvtsi32_si128(e(0));
    __m128i b = _mm_cvtsi32_si128(e(4));
    a = _mm_insert_epi16(a, e(1), 1);
    b = _mm_insert_epi16(b, e(5), 1);
    a = _mm_insert_epi16(a, e(2), 2);
    b = _mm_insert_epi16(b, e(6), 2);
    a = _mm_insert_epi16(a, e(3), 3);
    b = _mm_insert_epi16(b, e(7), 3);
    return _mm_unpacklo_epi64(a, b);
}

// n pixels of kChannels elements one element at a time, channels 0 to
// kMapped - 1 of each.
template <size_t kChannels, size_t kMapped = kChannels, class T>
static inline void MapPixels(Tables<T> tb, const uint8_t* s, uint8_t* d, size_t n) {
    constexpr size_t kPixel = kChannels * sizeof(T);
    for (; n; --n, s += kPixel, d += kPixel)
        for (size_t c = 0; c < kMapped; ++c) tb.MapOne(c, s + c * sizeof(T), d + c * sizeof(T));
}

// 16-bit, one channel: single elements up to the destination's 16-byte
// boundary (all of them on an odd destination), then 8-element blocks.
template <bool kStream, class T>
static inline void Row16C1(Tables<T> tb, const uint8_t* s, uint8_t* d, size_t n) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(d);
    if (a & 1) return MapPixels<1>(tb, s, d, n);
    const size_t head = ((16 - (a & 15)) & 15) / 2;
    if (head && n >= head) {
        MapPixels<1>(tb, s, d, head);
        s += 2 * head, d += 2 * head, n -= head;
    }
    // All eight elements are read before the block is written. Fetching
    // ahead keeps the memory busy while the lookups run.
    for (; n >= 8; n -= 8, s += 16, d += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(s) + 2048, _MM_HINT_T0);
        Store128<kStream>(d, Block16<1>(tb, s));
    }
    MapPixels<1>(tb, s, d, n);
}

// 16-bit, three channels: 4-pixel blocks as three 8-byte words at any
// alignment, then single pixels.
template <bool kStream, class T>
static inline void Row16C3(Tables<T> tb, const uint8_t* s, uint8_t* d, size_t n) {
    for (; n >= 4; n -= 4, s += 24, d += 24) {
        Store64<kStream>(d, tb.template Word<3, 0>(s));
        Store64<kStream>(d + 8, tb.template Word<3, 4>(s));
        Store64<kStream>(d + 16, tb.template Word<3, 8>(s));
    }
    MapPixels<3>(tb, s, d, n);
}

// 16-bit, four channels. A destination off an 8-byte boundary takes the row
// pixel by pixel from its end; otherwise one pixel reaches the 16-byte
// boundary when needed, then 2-pixel blocks and a last pixel.
template <bool kStream, class T>
static inline void Row16C4(Tables<T> tb, const uint8_t* s, uint8_t* d, size_t n) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(d);
    if (a & 7) {
        for (size_t i = n; i-- > 0;) MapPixels<4>(tb, s + 8 * i, d + 8 * i, 1);
        return;
    }
    if (a & 15) {
        MapPixels<4>(tb, s, d, 1);
        s += 8, d += 8, --n;
    }
    for (; n >= 2; n -= 2, s += 16, d += 16) Store128<kStream>(d, Block16<4>(tb, s));
    MapPixels<4>(tb, s, d, n);
}

// 16-bit alpha-four: channels 0 and 1 as one 32-bit store and channel 2 as
// one 16-bit store per pixel of a 2-pixel block; a last pixel element by
// element. The fourth element is neither read nor written.
template <class T>
static inline void Row16AC4(Tables<T> tb, const uint8_t* s, uint8_t* d, size_t n) {
    auto pixel = [&](const uint8_t* sp, uint8_t* dp) {
        StoreElem<uint32_t>(dp, uint32_t(tb.Entry(0, sp) | tb.Entry(1, sp + 2) << 16));
        tb.MapOne(2, sp + 4, dp + 4);
    };
    for (; n >= 2; n -= 2, s += 16, d += 16) {
        pixel(s, d);
        pixel(s + 8, d + 8);
    }
    MapPixels<4, 3>(tb, s, d, n);
}

// 8u, one channel: 8-byte blocks, one 4-byte block, single bytes.
static inline void Row8C1(Tables<uint8_t> tb, const uint8_t* s, uint8_t* d, size_t n) {
    for (; n >= 8; n -= 8, s += 8, d += 8) Store64<false>(d, tb.Word<1, 0>(s));
    if (n >= 4) {
        StoreElem<uint32_t>(d, uint32_t(tb.Entry(0, s) | tb.Entry(0, s + 1) << 8 | tb.Entry(0, s + 2) << 16 |
                                        tb.Entry(0, s + 3) << 24));
        s += 4, d += 4, n -= 4;
    }
    MapPixels<1>(tb, s, d, n);
}

// 8u, three channels: 8-pixel blocks as three 8-byte words, single pixels.
static inline void Row8C3(Tables<uint8_t> tb, const uint8_t* s, uint8_t* d, size_t n) {
    for (; n >= 8; n -= 8, s += 24, d += 24) {
        Store64<false>(d, tb.Word<3, 0>(s));
        Store64<false>(d + 8, tb.Word<3, 8>(s));
        Store64<false>(d + 16, tb.Word<3, 16>(s));
    }
    MapPixels<3>(tb, s, d, n);
}

// 8u, four channels and alpha-four: 2-pixel blocks from the row's end to its
// start, the first pixel last when the width is odd. Alpha-four writes
// channels 0 and 1 as one 2-byte store and channel 2 as one byte.
template <bool kAlpha>
static inline void Row8C4(Tables<uint8_t> tb, const uint8_t* s, uint8_t* d, size_t n) {
    auto pixel = [&](size_t off) {
        if constexpr (kAlpha) {
            StoreElem<uint16_t>(d + off, uint16_t(tb.Entry(0, s + off) | tb.Entry(1, s + off + 1) << 8));
            tb.MapOne(2, s + off + 2, d + off + 2);
        } else {
            StoreElem<uint32_t>(d + off, uint32_t(tb.Entry(0, s + off) | tb.Entry(1, s + off + 1) << 8 |
                                                  tb.Entry(2, s + off + 2) << 16 | tb.Entry(3, s + off + 3) << 24));
        }
    };
    for (size_t off = 4 * n; off >= 8;) {
        off -= 8;
        if constexpr (kAlpha) {
            pixel(off);
            pixel(off + 4);
        } else {
            Store64<false>(d + off, tb.Word<4, 0>(s + off));
        }
    }
    if (n & 1) pixel(0);
}

// The frame: rows one after another, each walked by its layout from that
// row's own addresses; one fence after a streamed image.
template <class T, Layout L, bool kInPlace>
static inline void Kernel(const void* src, int32_t srcStep, void* dst, int32_t dstStep, uint32_t width, uint32_t height,
                          const T* tables) {
    constexpr bool kStream = sizeof(T) == 2 && L != Layout::kAC4 && !kInPlace;
    const Tables<T> tb{tables};
    const uint8_t* s0 = static_cast<const uint8_t*>(src);
    uint8_t* d0 = static_cast<uint8_t*>(dst);
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* s = s0 + ptrdiff_t(r) * srcStep;
        uint8_t* d = d0 + ptrdiff_t(r) * dstStep;
        const size_t n = width;
        if constexpr (sizeof(T) == 1) {
            if constexpr (L == Layout::kC1) Row8C1(tb, s, d, n);
            if constexpr (L == Layout::kC3) Row8C3(tb, s, d, n);
            if constexpr (L == Layout::kC4 || L == Layout::kAC4) Row8C4<L == Layout::kAC4>(tb, s, d, n);
        } else {
            if constexpr (L == Layout::kC1) Row16C1<kStream>(tb, s, d, n);
            if constexpr (L == Layout::kC3) Row16C3<kStream>(tb, s, d, n);
            if constexpr (L == Layout::kC4) Row16C4<kStream>(tb, s, d, n);
            if constexpr (L == Layout::kAC4) Row16AC4(tb, s, d, n);
        }
    }
    if constexpr (kStream) _mm_sfence();
#if PRIM_TARGET >= PRIM_TARGET_AVX
    _mm256_zeroupper();
#endif
}

}  // namespace lut
}  // namespace PRIM_NS

#define PRIM_LUT_KERNEL_(name, T, layout)                                                                       \
    extern "C" void PRIM_FN(name)(const T* src, int32_t srcStep, T* dst, int32_t dstStep, uint32_t width,       \
                                  uint32_t height, const T* tables) {                                           \
        PRIM_NS::lut::Kernel<T, PRIM_NS::lut::Layout::layout, false>(src, srcStep, dst, dstStep, width, height, \
                                                                     tables);                                   \
    }
#define PRIM_LUT_KERNEL_IN_PLACE_(name, T, layout)                                                              \
    extern "C" void PRIM_FN(name)(T * srcDst, int32_t step, uint32_t width, uint32_t height, const T* tables) { \
        PRIM_NS::lut::Kernel<T, PRIM_NS::lut::Layout::layout, true>(srcDst, step, srcDst, step, width, height,  \
                                                                    tables);                                    \
    }

PRIM_LUT_KERNEL_(primLutKernel8uC1, uint8_t, kC1)
PRIM_LUT_KERNEL_(primLutKernel8uC3, uint8_t, kC3)
PRIM_LUT_KERNEL_(primLutKernel8uC4, uint8_t, kC4)
PRIM_LUT_KERNEL_(primLutKernel8uAC4, uint8_t, kAC4)
PRIM_LUT_KERNEL_(primLutKernel16sC1, int16_t, kC1)
PRIM_LUT_KERNEL_(primLutKernel16sC3, int16_t, kC3)
PRIM_LUT_KERNEL_(primLutKernel16sC4, int16_t, kC4)
PRIM_LUT_KERNEL_(primLutKernel16sAC4, int16_t, kAC4)
PRIM_LUT_KERNEL_(primLutKernel16uC1, uint16_t, kC1)
PRIM_LUT_KERNEL_(primLutKernel16uC3, uint16_t, kC3)
PRIM_LUT_KERNEL_(primLutKernel16uC4, uint16_t, kC4)
PRIM_LUT_KERNEL_(primLutKernel16uAC4, uint16_t, kAC4)
PRIM_LUT_KERNEL_IN_PLACE_(primLutKernel16sC1InPlace, int16_t, kC1)
PRIM_LUT_KERNEL_IN_PLACE_(primLutKernel16sC3InPlace, int16_t, kC3)
PRIM_LUT_KERNEL_IN_PLACE_(primLutKernel16sC4InPlace, int16_t, kC4)
PRIM_LUT_KERNEL_IN_PLACE_(primLutKernel16uC1InPlace, uint16_t, kC1)
PRIM_LUT_KERNEL_IN_PLACE_(primLutKernel16uC3InPlace, uint16_t, kC3)
PRIM_LUT_KERNEL_IN_PLACE_(primLutKernel16uC4InPlace, uint16_t, kC4)

#undef PRIM_LUT_KERNEL_
#undef PRIM_LUT_KERNEL_IN_PLACE_
