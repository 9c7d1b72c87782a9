#include "platform/dngsdk/lossless_jpeg_encoder.h"

#include <algorithm>
#include <cstring>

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

class BitWriter {
public:
    explicit BitWriter(uint8* p) : fOut(p) {}

    // Up to 32 bits.
    void Put(uint32 value, uint32 count) {
        fAcc = (fAcc << count) | value;
        fCount += count;
        if (fCount >= 32) {
            fCount -= 32;
            Word(uint32(fAcc >> fCount));
        }
    }

    // Pads with ones to a byte boundary and writes what is left.
    uint8* Finish() {
        const uint32 pad = (8 - fCount % 8) % 8;
        if (pad) Put((1u << pad) - 1, pad);
        while (fCount >= 8) {
            fCount -= 8;
            Byte(uint8(fAcc >> fCount));
        }
        return fOut;
    }

private:
    void Byte(uint8 b) {
        *fOut++ = b;
        if (b == 0xFF) *fOut++ = 0;  // stuffing
    }
    void Word(uint32 w) {
        // A word without any 0xFF byte (no zero byte in ~w) goes out in one store.
        if (((~w - 0x01010101u) & w & 0x80808080u) == 0) {
            const uint32 be = __builtin_bswap32(w);
            std::memcpy(fOut, &be, 4);
            fOut += 4;
            return;
        }
        Byte(uint8(w >> 24));
        Byte(uint8(w >> 16));
        Byte(uint8(w >> 8));
        Byte(uint8(w));
    }

    uint8* fOut;
    uint64 fAcc = 0;
    uint32 fCount = 0;
};

// The bit width of |d|; 2|d| + 1 is never zero, so no branch guards the scan.
inline uint32 Category(int32 d) {
    const uint32 a = uint32(d < 0 ? -d : d);
    return 31u - uint32(__builtin_clz(2 * a + 1));
}

// Runs f(component, difference) over every sample in scan order, with every
// sample clamped to the precision first. C is the component count, fixed at
// compile time so that the inner loops unroll; the clamp is left out where
// no sample can exceed the precision.
template <uint32 C, bool kClamp, typename T, typename F>
void ScanDifferences(const T* samples, uint32 width, uint32 height, int64 rowStep, uint32 bits, F&& f) {
    const uint32 maxValue = (1u << bits) - 1;
    auto value = [maxValue](T x) { return kClamp ? std::min<uint32>(x, maxValue) : uint32(x); };
    const uint32 n = width * C;
    uint32 left[C];
    for (uint32 y = 0; y < height; ++y) {
        const T* src = samples + int64(y) * rowStep;
        const T* above = src - rowStep;
        for (uint32 c = 0; c < C; ++c) {
            const uint32 x = value(src[c]);
            const uint32 pred = y == 0 ? (1u << (bits - 1)) : value(above[c]);
            f(c, int32(int16(uint16(x - pred))));
            left[c] = x;
        }
        for (uint32 i = C; i < n; i += C)
            for (uint32 c = 0; c < C; ++c) {
                const uint32 x = value(src[i + c]);
                f(c, int32(int16(uint16(x - left[c]))));
                left[c] = x;
            }
    }
}

template <uint32 C, typename T, typename F>
void ForEachDifference(const T* samples, uint32 width, uint32 height, int64 rowStep, uint32 bits, F&& f) {
    if ((1u << bits) - 1 < (1u << (8 * sizeof(T))) - 1)
        ScanDifferences<C, true>(samples, width, height, rowStep, bits, f);
    else
        ScanDifferences<C, false>(samples, width, height, rowStep, bits, f);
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

// The code of every category of a table together with its length.
struct CodeTable {
    uint32 code[kSymbols];
    uint32 length[kSymbols];
};

template <uint32 C, typename T>
uint8* EncodeScan(const T* samples, uint32 width, uint32 height, int64 rowStep, uint32 bits, HuffmanTable (&tables)[4],
                  uint8* p) {
    uint64 counts[C][kSymbols] = {};
    ForEachDifference<C>(samples, width, height, rowStep, bits,
                         [&](uint32 c, int32 d) { ++counts[c][d == -32768 ? 16 : Category(d)]; });
    CodeTable codes[C];
    for (uint32 c = 0; c < C; ++c) {
        BuildTable(counts[c], tables[c]);
        for (uint32 k = 0; k < kSymbols; ++k) {
            codes[c].code[k] = tables[c].code[k];
            codes[c].length[k] = tables[c].length[k];
        }
    }
    p = WriteHeaders(p, width, height, C, bits, tables);
    BitWriter w(p);
    ForEachDifference<C>(samples, width, height, rowStep, bits, [&](uint32 c, int32 d) {
        const CodeTable& t = codes[c];
        if (d == -32768) {
            w.Put(t.code[16], t.length[16]);
            return;
        }
        const uint32 cat = Category(d);
        const uint32 extra = uint32(d < 0 ? d - 1 : d) & ((1u << cat) - 1);
        w.Put((t.code[cat] << cat) | extra, t.length[cat] + cat);
    });
    return w.Finish();
}

template <typename T>
void Encode(const T* samples, uint32 width, uint32 height, uint32 components, int64 rowStep, uint32 bits,
            std::vector<uint8>& out) {
    if (components < 1 || components > 4 || bits < 2 || bits > 16 || width == 0 || height == 0 || width > 65535 ||
        height > 65535)
        ThrowDngError(kDngErrorGeneral, "Bad lossless JPEG tile");
    // Every sample takes at most 31 bits, and stuffing at most doubles the bytes.
    const uint64 samplesTotal = uint64(width) * height * components;
    out.resize(size_t(512 + samplesTotal * 8));
    HuffmanTable tables[4];
    uint8* p = out.data();
    switch (components) {
        case 1: p = EncodeScan<1>(samples, width, height, rowStep, bits, tables, p); break;
        case 2: p = EncodeScan<2>(samples, width, height, rowStep, bits, tables, p); break;
        case 3: p = EncodeScan<3>(samples, width, height, rowStep, bits, tables, p); break;
        default: p = EncodeScan<4>(samples, width, height, rowStep, bits, tables, p); break;
    }
    Put16(p, 0xFFD9);
    out.resize(size_t(p - out.data()));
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
