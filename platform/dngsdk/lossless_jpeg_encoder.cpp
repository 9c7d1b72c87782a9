#include "platform/dngsdk/lossless_jpeg_encoder.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "prims/core/block_pool.h"

namespace {

constexpr uint32 kSymbols = 17;  // difference categories 0 to 16

struct HuffmanTable {
    uint8 bits[17] = {};  // codes of each length 1 to 16
    uint8 values[kSymbols] = {};
    uint32 valueCount = 0;
    uint32 code[kSymbols] = {};
    uint32 length[kSymbols] = {};
};

// Code lengths by the JPEG procedure for optimal tables: merge the two least
// frequent nodes until one is left, with one reserved symbol of frequency 1
// so that no code is all ones, then cut lengths to 16 bits.
void BuildTable(const uint64 (&counts)[kSymbols], HuffmanTable& table) {
    constexpr int kAll = kSymbols + 1;  // the reserved symbol last
    uint64 freq[kAll];
    int codeSize[kAll] = {};
    int others[kAll];
    for (uint32 i = 0; i < kSymbols; ++i) freq[i] = counts[i];
    freq[kSymbols] = 1;
    std::fill(others, others + kAll, -1);
    for (;;) {
        int v1 = -1, v2 = -1;
        for (int i = 0; i < kAll; ++i)
            if (freq[i] && (v1 < 0 || freq[i] <= freq[v1])) v1 = i;
        for (int i = 0; i < kAll; ++i)
            if (freq[i] && i != v1 && (v2 < 0 || freq[i] <= freq[v2])) v2 = i;
        if (v2 < 0) break;
        freq[v1] += freq[v2];
        freq[v2] = 0;
        for (int i = v1;; i = others[i]) {
            ++codeSize[i];
            if (others[i] < 0) {
                others[i] = v2;
                break;
            }
        }
        for (int i = v2; i >= 0; i = others[i]) ++codeSize[i];
    }
    int bits[40] = {};
    for (int i = 0; i < kAll; ++i)
        if (codeSize[i]) ++bits[codeSize[i]];
    for (int i = 39; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    int last = 16;
    while (bits[last] == 0) --last;
    bits[last] -= 1;  // the reserved symbol takes the longest code
    for (int i = 1; i <= 16; ++i) table.bits[i] = uint8(bits[i]);

    // Symbols by code length; the reserved one (longest, last) drops out.
    table.valueCount = 0;
    for (int len = 1; len < 40; ++len)
        for (uint32 s = 0; s < kSymbols; ++s)
            if (codeSize[s] == len && table.valueCount < kSymbols) table.values[table.valueCount++] = uint8(s);
    uint32 k = 0;
    uint32 code = 0;
    std::memset(table.length, 0, sizeof table.length);
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < bits[len]; ++i) {
            const uint32 s = table.values[k++];
            table.code[s] = code++;
            table.length[s] = uint32(len);
        }
        code <<= 1;
    }
    table.valueCount = k;
}

// A buffer that lives as long as its thread and only grows, left
// uninitialised: every tile writes each element before it reads it. From the
// block pool: the tile threads of each image are new, and the pool hands the
// last ones' buffers on with their pages.
template <typename U>
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&&) = delete;
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() { Release(); }

    U* Reserve(size_t n) {
        if (n > fCapacity) {
            Release();
            fData = static_cast<U*>(prim_pool::Acquire(n * sizeof(U)));
            if (!fData) throw std::bad_alloc();
            fCapacity = n;
        }
        return fData;
    }

    void Release() {
        prim_pool::Release(fData);
        fData = nullptr;
        fCapacity = 0;
    }

private:
    U* fData = nullptr;
    size_t fCapacity = 0;
};

// The category of a difference (the bit width of |d|, 16 for -32768) and its
// extra bits: d, or d - 1 when negative, cut to `category` bits; none in
// category 16. 2|d| + 1 is never zero, so no branch guards the scan.
inline void CodeDifference(int32 d, uint8& category, uint16& extra) {
    const uint32 a = uint32(d < 0 ? -d : d);
    const uint32 k = 31u - uint32(__builtin_clz(2 * a + 1));
    category = uint8(k);
    extra = k == 16 ? 0 : uint16(uint32(d < 0 ? d - 1 : d) & ((1u << k) - 1));
}

// Eight samples in 16-bit lanes.
inline __m128i Load8(const uint16* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const uint8* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// CodeDifference for eight differences wrapped to 16 bits.
inline void CodeDifferences8(__m128i d, uint8* category, uint16* extra) {
    const __m128i sign = _mm_srai_epi16(d, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(d, sign), sign);  // 0x8000 for -32768
    __m128i mask = _mm_or_si128(a, _mm_srli_epi16(a, 1));
    mask = _mm_or_si128(mask, _mm_srli_epi16(mask, 2));
    mask = _mm_or_si128(mask, _mm_srli_epi16(mask, 4));
    mask = _mm_or_si128(mask, _mm_srli_epi16(mask, 8));
    mask = _mm_andnot_si128(_mm_srai_epi16(a, 15), mask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(extra), _mm_and_si128(_mm_add_epi16(d, sign), mask));
    // The bit width is the exponent of |d| as a float; a zero stays zero.
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(_mm_unpacklo_epi16(a, zero))), 23);
    const __m128i hi = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(_mm_unpackhi_epi16(a, zero))), 23);
    const __m128i k = _mm_subs_epu16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(126));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(category), _mm_packus_epi16(k, k));
}

// One row of `n` samples to categories and extra bits, every sample clamped
// to the precision first. Predictor 1: the sample to the left, the one above
// at the row's start, half the range at the start of the first row (`above`
// null). The clamp is left out where no sample can exceed the precision.
template <uint32 C, bool kClamp, typename T>
void CodeRow(const T* src, const T* above, uint32 n, uint32 bits, uint8* category, uint16* extra) {
    const uint32 maxValue = (1u << bits) - 1;
    auto value = [maxValue](T x) { return kClamp ? std::min<uint32>(x, maxValue) : uint32(x); };
    auto difference = [](uint32 x, uint32 pred) { return int32(int16(uint16(x - pred))); };
    for (uint32 c = 0; c < C; ++c) {
        const uint32 pred = above ? value(above[c]) : 1u << (bits - 1);
        CodeDifference(difference(value(src[c]), pred), category[c], extra[c]);
    }
    const __m128i maxLanes = _mm_set1_epi16(int16(uint16(maxValue)));
    auto clamp = [&](__m128i x) { return kClamp ? _mm_sub_epi16(x, _mm_subs_epu16(x, maxLanes)) : x; };
    uint32 i = C;
    for (; i + 8 <= n; i += 8)
        CodeDifferences8(_mm_sub_epi16(clamp(Load8(src + i)), clamp(Load8(src + i - C))), category + i, extra + i);
    for (; i < n; ++i) CodeDifference(difference(value(src[i]), value(src[i - C])), category[i], extra[i]);
}

// A category's Huffman code shifted left by its extra bit count, and the
// length of both.
struct SymbolCode {
    uint32 code = 0;
    uint32 length = 0;
};

// Packs the symbols MSB first, without stuffing, then pads with ones to a
// byte boundary. After each put the whole bytes go out in one 8-byte store
// and fewer than 8 bits stay behind; two symbols go in one put when they fit
// the 57 bits left. The stores reach up to 8 bytes past the packed end.
template <uint32 C>
uint8* PackSymbols(const uint8* category, const uint16* extra, size_t pixels, const SymbolCode (&codes)[C][kSymbols],
                   uint8* p) {
    uint64 acc = 0;
    uint32 count = 0;
    auto put = [&](uint64 code, uint32 length) {
        acc = (acc << length) | code;
        count += length;  // every symbol that occurs has a code of 1 bit or more
        const uint64 word = __builtin_bswap64(acc << (64 - count));
        std::memcpy(p, &word, 8);
        p += count >> 3;
        count &= 7;
    };
    auto symbol = [&](size_t i, uint32 c) {
        const SymbolCode s = codes[c][category[i]];
        return SymbolCode{s.code | extra[i], s.length};
    };
    // Two pixels, C pairs of symbols, at a time.
    const size_t symbols = pixels * C;
    size_t i = 0;
    for (; i + 2 * C <= symbols; i += 2 * C) {
#pragma GCC unroll 4
        for (uint32 k = 0; k < 2 * C; k += 2) {
            const SymbolCode a = symbol(i + k, k % C), b = symbol(i + k + 1, (k + 1) % C);
            if (a.length + b.length <= 57) {
                put((uint64(a.code) << b.length) | b.code, a.length + b.length);
            } else {
                put(a.code, a.length);
                put(b.code, b.length);
            }
        }
    }
    for (uint32 c = 0; i < symbols; ++i, ++c) {
        const SymbolCode s = symbol(i, c);
        put(s.code, s.length);
    }
    if (count) {
        const uint32 pad = 8 - count;
        *p++ = uint8((acc << pad) | ((1u << pad) - 1));
    }
    return p;
}

// The 0xFF bytes among `n`.
size_t CountFF(const uint8* src, size_t n) {
    const __m128i ff = _mm_set1_epi8(-1);
    const __m128i zero = _mm_setzero_si128();
    size_t total = 0;
    size_t i = 0;
    while (i + 16 <= n) {
        __m128i hits = zero;  // per byte lane, up to 255 blocks
        for (uint32 k = 0; k < 255 && i + 16 <= n; ++k, i += 16)
            hits = _mm_sub_epi8(hits, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), ff));
        const __m128i sums = _mm_sad_epu8(hits, zero);
        total += uint32(_mm_cvtsi128_si32(sums)) + uint32(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
    for (; i < n; ++i) total += src[i] == 0xFF;
    return total;
}

// Copies the packed bytes with a zero stuffed after every 0xFF.
uint8* Stuff(const uint8* src, size_t n, uint8* dst) {
    const __m128i ff = _mm_set1_epi8(-1);
    size_t i = 0;
    auto copy = [&](size_t end) {
        for (; i < end; ++i) {
            *dst++ = src[i];
            if (src[i] == 0xFF) *dst++ = 0;
        }
    };
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff)) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
            dst += 16;
            i += 16;
        } else {
            copy(i + 16);
        }
    }
    copy(n);
    return dst;
}

void Put16(uint8*& p, uint32 v) {
    *p++ = uint8(v >> 8);
    *p++ = uint8(v);
}

// SOI, the Huffman tables, the frame and the scan header.
uint8* WriteHeaders(uint8* p, uint32 width, uint32 height, uint32 components, uint32 bits,
                    const HuffmanTable (&tables)[4]) {
    Put16(p, 0xFFD8);
    Put16(p, 0xFFC4);
    uint32 dhtLength = 2;
    for (uint32 c = 0; c < components; ++c) dhtLength += 17 + tables[c].valueCount;
    Put16(p, dhtLength);
    for (uint32 c = 0; c < components; ++c) {
        *p++ = uint8(c);  // class 0, table c
        for (int i = 1; i <= 16; ++i) *p++ = tables[c].bits[i];
        for (uint32 i = 0; i < tables[c].valueCount; ++i) *p++ = tables[c].values[i];
    }
    Put16(p, 0xFFC3);
    Put16(p, 8 + 3 * components);
    *p++ = uint8(bits);
    Put16(p, height);
    Put16(p, width);
    *p++ = uint8(components);
    for (uint32 c = 0; c < components; ++c) {
        *p++ = uint8(c);
        *p++ = 0x11;
        *p++ = 0;
    }
    Put16(p, 0xFFDA);
    Put16(p, 6 + 2 * components);
    *p++ = uint8(components);
    for (uint32 c = 0; c < components; ++c) {
        *p++ = uint8(c);
        *p++ = uint8(c << 4);
    }
    *p++ = 1;  // predictor 1
    *p++ = 0;
    *p++ = 0;
    return p;
}

template <uint32 C, typename T>
void EncodeScan(const T* samples, uint32 width, uint32 height, int64 rowStep, uint32 bits, std::vector<uint8>& out) {
    // Categories and extra bits of the whole tile, counted and then packed.
    static thread_local Scratch<uint8> categories, packed;
    static thread_local Scratch<uint16> extras;
    const size_t n = size_t(width) * C;
    const size_t total = n * height;
    uint8* const category = categories.Reserve(total);
    uint16* const extra = extras.Reserve(total);
    const bool clamp = (1u << bits) - 1 < (1u << (8 * sizeof(T))) - 1;
    // Two tables, one for even and one for odd pixels, so that runs of one
    // category do not wait on their own increments. No component has 2^32
    // samples.
    uint32 counts[2][C][kSymbols] = {};
    for (uint32 y = 0; y < height; ++y) {
        const T* src = samples + int64(y) * rowStep;
        const T* above = y ? src - rowStep : nullptr;
        uint8* const rowCategory = category + y * n;
        uint16* const rowExtra = extra + y * n;
        if (clamp)
            CodeRow<C, true>(src, above, width * C, bits, rowCategory, rowExtra);
        else
            CodeRow<C, false>(src, above, width * C, bits, rowCategory, rowExtra);
        size_t i = 0;
        for (; i + 2 * C <= n; i += 2 * C)
#pragma GCC unroll 8
            for (uint32 k = 0; k < 2 * C; ++k) ++counts[k / C][k % C][rowCategory[i + k]];
        for (uint32 c = 0; i < n; ++i, ++c) ++counts[0][c][rowCategory[i]];
    }
    HuffmanTable tables[4];
    SymbolCode codes[C][kSymbols];
    for (uint32 c = 0; c < C; ++c) {
        uint64 sum[kSymbols];
        for (uint32 k = 0; k < kSymbols; ++k) sum[k] = uint64(counts[0][c][k]) + counts[1][c][k];
        BuildTable(sum, tables[c]);
        for (uint32 k = 0; k < kSymbols; ++k) {
            const uint32 extraBits = k == 16 ? 0 : k;
            codes[c][k] = {tables[c].code[k] << extraBits, tables[c].length[k] + extraBits};
        }
    }
    uint8 header[512];
    const size_t headerSize = size_t(WriteHeaders(header, width, height, C, bits, tables) - header);
    // At most 31 bits a sample, a padding byte, and the last 8-byte store.
    uint8* const begin = packed.Reserve(total * 4 + 16);
    const size_t packedSize = size_t(PackSymbols<C>(category, extra, total / C, codes, begin) - begin);
    out.resize(headerSize + packedSize + CountFF(begin, packedSize) + 2);
    std::memcpy(out.data(), header, headerSize);
    uint8* p = Stuff(begin, packedSize, out.data() + headerSize);
    Put16(p, 0xFFD9);
    // A frame far larger than a tile does not keep its buffers.
    if (total > (size_t(1) << 20)) {
        categories.Release();
        extras.Release();
        packed.Release();
    }
}

template <typename T>
void Encode(const T* samples, uint32 width, uint32 height, uint32 components, int64 rowStep, uint32 bits,
            std::vector<uint8>& out) {
    if (components < 1 || components > 4 || bits < 2 || bits > 16 || width == 0 || height == 0 || width > 65535 ||
        height > 65535)
        ThrowDngError(kDngErrorGeneral, "Bad lossless JPEG tile");
    switch (components) {
        case 1: EncodeScan<1>(samples, width, height, rowStep, bits, out); break;
        case 2: EncodeScan<2>(samples, width, height, rowStep, bits, out); break;
        case 3: EncodeScan<3>(samples, width, height, rowStep, bits, out); break;
        default: EncodeScan<4>(samples, width, height, rowStep, bits, out); break;
    }
}

}  // namespace

void EncodeLosslessJPEG(const uint16* samples, uint32 width, uint32 height, uint32 components, int64 rowStep,
                        uint32 bits, std::vector<uint8>& out) {
    Encode(samples, width, height, components, rowStep, bits, out);
}

void EncodeLosslessJPEG(const uint8* samples, uint32 width, uint32 height, uint32 components, int64 rowStep,
                        uint32 bits, std::vector<uint8>& out) {
    Encode(samples, width, height, components, rowStep, bits, out);
}
