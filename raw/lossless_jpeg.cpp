#include "raw/lossless_jpeg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/test_seams.h"
#include "raw/lossless_jpeg_testing.h"

namespace {

TestSeamSlot<LosslessJpegSeam> gSeam;

// ---- Byte input ------------------------------------------------------------

// Input past what can be read so far is fetched in steps of this size.
constexpr uint64_t kInputStep = uint64_t(64) << 10;

// Makes the stream readable up to end, as far as it goes: whether it reaches
// end. A fetch that fails (a file cut meanwhile) ends the input there.
bool Reach(LosslessJpegState& s, uint64_t end) {
    if (end <= s.mInputSize) return true;
    if (!s.mStream || s.mInputSize >= s.mStream->Size()) return false;
    const uint64_t want = std::min(s.mStream->Size(), std::max(end, s.mInputSize + kInputStep));
    if (!s.mStream->Fetch(s.mInputSize, want - s.mInputSize)) {
        s.mStream = nullptr;
        return false;
    }
    s.mInputSize = want;
    return end <= want;
}

// The next byte, or -1 at the end of the stream.
inline int ReadByte(LosslessJpegState& s) {
    if (s.mInputPos >= s.mInputSize && !Reach(s, s.mInputPos + 1)) return -1;
    return s.mInput[s.mInputPos++];
}

// The next byte of what can be read so far, or -1 where that ends: the bit
// input's refill, for which the decode makes each row's bytes readable
// before the row.
inline int ReadReadyByte(LosslessJpegState& s) {
    if (s.mInputPos >= s.mInputSize) return -1;
    return s.mInput[s.mInputPos++];
}

// The byte at, or -1 past the end of the stream.
int ByteAt(LosslessJpegState& s, uint64_t at) { return at < s.mInputSize || Reach(s, at + 1) ? s.mInput[at] : -1; }

int Read16(LosslessJpegState& s) {
    const int hi = ReadByte(s);
    const int lo = ReadByte(s);
    return hi < 0 || lo < 0 ? -1 : hi << 8 | lo;
}

bool SkipBytes(LosslessJpegState& s, int count) {
    while (count-- > 0)
        if (ReadByte(s) < 0) return false;
    return true;
}

// The rest of the segment whose length field was just read: a view of its
// own, and the input moves past it. A segment the stream cannot hold gives a
// failed view and leaves the input at its end.
ByteView TakeSegment(LosslessJpegState& s, int length) {
    const uint64_t rest = length > 2 ? uint64_t(length - 2) : 0;
    Reach(s, s.mInputPos + rest);
    const ByteView stream(s.mInput, s.mInputSize, kBigEndianMark);
    const ByteView segment = stream.Sub(s.mInputPos, rest);
    s.mInputPos = segment.Ok() ? s.mInputPos + rest : s.mInputSize;
    return segment;
}

// Huffman table definitions: tables while at least a table header is left
// and the symbols fit the segment; anything left over fails the segment.
bool ReadTables(LosslessJpegState& s) {
    const int length = Read16(s);
    if (length < 2) return false;
    const ByteView segment = TakeSegment(s, length);
    if (!segment.Ok()) return false;
    uint64_t at = 0;
    while (segment.Size() - at >= 17) {
        const uint8_t* header = segment.Bytes(at, 17);
        const int t = header[0];
        uint8_t counts[17] = {};
        int total = 0;
        for (int l = 1; l <= 16; ++l) {
            counts[l] = header[l];
            total += header[l];
        }
        if (total > 256 || 17 + uint64_t(total) > segment.Size() - at) return false;
        uint8_t symbols[256] = {};
        segment.Read(at + 17, symbols, size_t(total));
        // Class 1 (AC) tables have no place in a lossless stream.
        if (t >= 4) return false;
        CBuffer<LosslessJpegHuffmanTable>& table = s.mHuffmanTables[t];
        if (!table) {
            table.reset(static_cast<LosslessJpegHuffmanTable*>(std::calloc(1, sizeof(LosslessJpegHuffmanTable))));
            if (!table) return false;
        }
        std::memcpy(table->mCodeCounts, counts, sizeof counts);
        std::memcpy(table->mSymbols, symbols, sizeof symbols);
        at += 17 + uint64_t(total);
    }
    return at == segment.Size();
}

bool IsSof(int m) { return m == 0xC0 || m == 0xC1 || m == 0xC3; }

// ---- Bits and differences --------------------------------------------------

// The difference that the `category` extra bits v stand for: v when its top
// bit is set, else v - (2^category - 1), a negative value.
inline int32_t ExtendDifference(int32_t v, int category) {
    return v >= 1 << (category - 1) ? v : v - (1 << category) + 1;
}

// The bit input of one decode, kept in locals so that the hot loop holds it
// in registers; Store() hands it back to the state.
struct BitInput {
    explicit BitInput(LosslessJpegState& state)
        : s(state), buffer(state.mBitBuffer), count(state.mBitCount), pad(state.mPadBits), padByte(state.mPadByte) {}

    void Store() {
        s.mBitBuffer = buffer;
        s.mBitCount = count;
        s.mPadBits = pad;
        s.mPadByte = padByte;
    }

    // Tops the buffer up to 57..64 bits. Past a marker the decoder sees zero
    // bits, past the end of the stream one bits; both count as padding.
    void Fill() {
        while (count <= 56) {
            int byte;
            if (padByte >= 0) {
                byte = padByte;
                pad += 8;
            } else if (s.mInputPos + 1 < s.mInputSize && s.mInput[s.mInputPos] != 0xFF) {
                byte = s.mInput[s.mInputPos++];
            } else {
                byte = ReadReadyByte(s);
                if (byte == 0xFF) {
                    const int next = ReadReadyByte(s);
                    if (next > 0) {
                        // A marker: step back before it so that the restart
                        // search and every later read meet it again.
                        s.mInputPos -= 2;
                        padByte = 0;
                        byte = 0;
                        pad += 8;
                    } else if (next < 0) {
                        padByte = 0xFF;
                        pad += 8;
                    }
                } else if (byte < 0) {
                    padByte = 0xFF;
                    byte = 0xFF;
                    pad += 8;
                }
            }
            buffer = buffer << 8 | uint64_t(byte);
            count += 8;
        }
    }

    uint32_t Bits(int n) {
        count -= n;
        return uint32_t(buffer >> count) & ((1u << n) - 1);
    }

    // One difference; false for a code longer than 16 bits or a category
    // above 16.
    bool Difference(const LosslessJpegHuffmanTable& t, int* difference) {
        if (count < 32) Fill();
        const int32_t fast = t.mFastDifference[uint32_t(buffer >> (count - kLosslessJpegFastBits)) &
                                               ((1u << kLosslessJpegFastBits) - 1)];
        if (fast != 0) {
            count -= fast & 31;
            *difference = fast >> 5;
            return true;
        }
        const uint32_t prefix = uint32_t(buffer >> (count - 8)) & 0xFF;
        int category;
        if (const int length = t.mLookaheadLength[prefix]) {
            count -= length;
            category = t.mLookaheadSymbol[prefix];
        } else {
            count -= 8;
            int32_t code = int32_t(prefix);
            int l = 8;
            while (code > t.mMaxCode[l]) {
                code = code << 1 | int32_t(Bits(1));
                ++l;
            }
            if (l > 16) return false;
            const int index = t.mValueOffset[l] + code - t.mMinCode[l];
            if (index < 0 || index > 255) return false;
            category = t.mSymbols[index];
        }
        if (category == 0) {
            *difference = 0;
        } else if (category == 16) {
            *difference = 32768;
        } else if (category > 16) {
            return false;
        } else {
            *difference = ExtendDifference(int32_t(Bits(category)), category);
        }
        return true;
    }

    LosslessJpegState& s;
    uint64_t buffer;
    int32_t count;
    int32_t pad;
    int32_t padByte;
};

struct RowContext {
    int width;
    int ns;
    const LosslessJpegHuffmanTable* tables[4];
};

// Every row decoder ors each sample it writes into `seen`, so that a sample
// the precision cannot hold shows after the last row.

// First row of the image or of a restart interval: column 0 from the initial
// value, every later column from the one to its left.
bool DecodeFirstRow(BitInput& in, const RowContext& rc, uint16_t* out, int initial, uint32_t& seen) {
    int d;
    uint32_t any = 0;
    for (int i = 0; i < rc.ns; ++i) {
        if (!in.Difference(*rc.tables[i], &d)) return false;
        out[i] = uint16_t(initial + d);
        any |= out[i];
    }
    for (int c = 1; c < rc.width; ++c)
        for (int i = 0; i < rc.ns; ++i) {
            if (!in.Difference(*rc.tables[i], &d)) return false;
            out[c * rc.ns + i] = uint16_t(out[(c - 1) * rc.ns + i] + d);
            any |= out[c * rc.ns + i];
        }
    seen |= any;
    return true;
}

int Predict(int predictor, int ra, int rb, int rc) {
    switch (predictor) {
        case 1: return ra;
        case 2: return rb;
        case 3: return rc;
        case 4: return ra + rb - rc;
        case 5: return ra + ((rb - rc) >> 1);
        case 6: return rb + ((ra - rc) >> 1);
        case 7: return (ra + rb) >> 1;
        default: return 0;
    }
}

bool DecodeRowGeneral(BitInput& in, const RowContext& rc, int predictor, const uint16_t* prev, uint16_t* out,
                      uint32_t& seen) {
    const int ns = rc.ns;
    int d;
    uint32_t any = 0;
    for (int i = 0; i < ns; ++i) {
        if (!in.Difference(*rc.tables[i], &d)) return false;
        out[i] = uint16_t(prev[i] + d);
        any |= out[i];
    }
    for (int c = 1; c < rc.width; ++c)
        for (int i = 0; i < ns; ++i) {
            if (!in.Difference(*rc.tables[i], &d)) return false;
            const int k = c * ns + i;
            out[k] = uint16_t(Predict(predictor, out[k - ns], prev[k], prev[k - ns]) + d);
            any |= out[k];
        }
    seen |= any;
    return true;
}

// Two components and predictor 1, as CR2 raw data mostly comes: the two
// samples of each column in turn, each from its left neighbour.
bool DecodeRowTwoLeft(BitInput& in, const RowContext& rc, const uint16_t* prev, uint16_t* out, uint32_t& seen) {
    const LosslessJpegHuffmanTable& t0 = *rc.tables[0];
    const LosslessJpegHuffmanTable& t1 = *rc.tables[1];
    int d0, d1;
    if (!in.Difference(t0, &d0) || !in.Difference(t1, &d1)) return false;
    uint16_t a = uint16_t(prev[0] + d0);
    uint16_t b = uint16_t(prev[1] + d1);
    out[0] = a;
    out[1] = b;
    uint32_t any = uint32_t(a | b);
    for (int c = 1; c < rc.width; ++c) {
        if (!in.Difference(t0, &d0) || !in.Difference(t1, &d1)) return false;
        a = uint16_t(a + d0);
        b = uint16_t(b + d1);
        out[2 * c] = a;
        out[2 * c + 1] = b;
        any |= uint32_t(a | b);
    }
    seen |= any;
    return true;
}

// Whole bytes of entropy-coded data that may follow the last sample before
// EOI: an encoder pads the last byte with one bits and may add a few bytes;
// a decode that ends further from EOI read the data with the wrong codes.
constexpr int kMaxTrailingBytes = 4;
// Fill bytes before a marker: more than any encoder writes, and no tail of
// 0xFF bytes is read to its end.
constexpr uint64_t kMaxFillBytes = 4096;

// After the last row: whether the scan's data ends there, give or take
// kMaxTrailingBytes whole bytes, and the marker after it is EOI.
bool EndsAtEoi(const BitInput& in, LosslessJpegState& s) {
    if (in.padByte == 0xFF) return false;  // the stream ended with no marker
    int spare = (in.count - in.pad) / 8;   // held by the bit input, not used
    uint64_t at = s.mInputPos;             // at the marker once the input met one
    while (spare <= kMaxTrailingBytes) {
        const int byte = ByteAt(s, at);
        if (byte < 0) return false;
        if (byte != 0xFF) {
            ++spare;
            ++at;
            continue;
        }
        uint64_t next = at + 1;
        int marker = ByteAt(s, next);
        while (marker == 0xFF && next - at <= kMaxFillBytes) marker = ByteAt(s, ++next);  // fill bytes
        if (marker < 0 || marker == 0xFF) return false;
        if (marker != 0x00) return marker == 0xD9;
        ++spare;  // a stuffed 0xFF is data
        at = next + 1;
    }
    return false;
}

// Looks for RSTn, skipping what the encoder left before it.
bool ReadRestartMarker(LosslessJpegState& s) {
    for (;;) {
        int c = ReadByte(s);
        if (c < 0) return false;
        if (c != 0xFF) continue;
        do c = ReadByte(s);
        while (c == 0xFF);
        if (c < 0) return false;
        if (c == 0) continue;
        return c == 0xD0 + s.mNextRestartIndex;
    }
}

// Every pattern of the fast width decoded as Difference() decodes it, so the
// table agrees with the bit-by-bit path by construction; a pattern that fails
// or needs more bits keeps 0 and takes that path.
void BuildFastDifferences(LosslessJpegHuffmanTable& t) {
    constexpr int k = kLosslessJpegFastBits;
    for (uint32_t p = 0; p < 1u << k; ++p) {
        int32_t& entry = t.mFastDifference[p];
        entry = 0;
        const auto take = [p](int from, int n) { return int32_t(p >> (k - from - n)) & ((1 << n) - 1); };
        const int32_t prefix = take(0, 8);
        int used;
        int category;
        if (const int length = t.mLookaheadLength[prefix]) {
            used = length;
            category = t.mLookaheadSymbol[prefix];
        } else {
            used = 8;
            int32_t code = prefix;
            int l = 8;
            while (code > t.mMaxCode[l] && used < k) {
                code = code << 1 | take(used, 1);
                ++used;
                ++l;
            }
            if (code > t.mMaxCode[l]) continue;
            const int index = t.mValueOffset[l] + code - t.mMinCode[l];
            if (index < 0 || index > 255) continue;
            category = t.mSymbols[index];
        }
        if (category > 16) continue;
        const int extra = category == 16 ? 0 : category;
        if (used + extra > k) continue;
        int32_t difference = 0;
        if (category == 16) {
            difference = 32768;
        } else if (category > 0) {
            difference = ExtendDifference(take(used, extra), category);
        }
        entry = difference * 32 + used + extra;
    }
}

}  // namespace

int NextLosslessJpegMarker(LosslessJpegState& s) {
    for (;;) {
        int c;
        do {
            c = ReadByte(s);
            if (c < 0) return -1;
        } while (c != 0xFF);
        do {
            c = ReadByte(s);
            if (c < 0) return -1;
        } while (c == 0xFF);
        if (c == 0x00 || c == 0x01 || (c >= 0xD0 && c <= 0xD7) || c == 0xDB) continue;
        if ((c >= 0xC0 && c <= 0xC3) || (c >= 0xC5 && c <= 0xCB) || (c >= 0xCD && c <= 0xCF) || c == 0xD8 ||
            c == 0xD9 || c == 0xDA)
            return c;
        if (c == 0xC4) {
            if (!ReadTables(s)) s.mError = -1;
            continue;
        }
        const int length = Read16(s);
        if (length < 0) return -1;
        if (c == 0xDD) {
            if (length != 4) {
                s.mError = -1;
                continue;
            }
            const int interval = Read16(s);
            if (interval < 0) return -1;
            s.mRestartInterval = interval;
            continue;
        }
        if (length > 2 && !SkipBytes(s, length - 2)) return -1;
    }
}

void ReadLosslessJpegFrameHeader(LosslessJpegState& s) {
    if (ReadByte(s) != 0xFF || ReadByte(s) != 0xD8) {
        s.mError = -1;
        return;
    }
    s.mRestartInterval = 0;
    const int m = NextLosslessJpegMarker(s);
    if (!IsSof(m)) {
        s.mError = -1;
        return;
    }
    const int length = Read16(s);
    const int precision = ReadByte(s);
    const int height = Read16(s);
    const int width = Read16(s);
    const int components = ReadByte(s);
    if (length < 0 || precision < 0 || height <= 0 || width <= 0 || components <= 0 || precision < 2 ||
        precision > 16 || length != 3 * components + 8) {
        s.mError = -1;
        return;
    }
    s.mPrecision = precision;
    s.mFrameHeight = height;
    s.mFrameWidth = width;
    s.mComponentCount = 0;
    s.mComponents = AllocateZeroed<LosslessJpegComponent>(size_t(components));
    if (!s.mComponents) {
        s.mError = -1;
        return;
    }
    s.mComponentCount = int16_t(components);
    for (int i = 0; i < components; ++i) {
        const int id = ReadByte(s);
        const int sampling = ReadByte(s);
        if (id < 0 || sampling < 0 || ReadByte(s) < 0) {
            s.mError = -1;
            return;
        }
        LosslessJpegComponent& c = s.mComponents[i];
        c.mId = int16_t(id);
        c.mIndex = int16_t(i);
        c.mHSampling = int16_t(sampling >> 4);
        c.mVSampling = int16_t(sampling & 15);
    }
}

int ReadLosslessJpegScanHeader(LosslessJpegState& s) {
    const int m = NextLosslessJpegMarker(s);
    if (m == 0xD9) return 0;
    if (m != 0xDA) return 0;
    const int length = Read16(s);
    const int ns = ReadByte(s);
    if (ns < 1 || ns > 4 || length != 2 * ns + 6) {
        s.mError = -1;
        return 1;
    }
    s.mScanComponentCount = int16_t(ns);
    for (int i = 0; i < ns; ++i) {
        const int id = ReadByte(s);
        const int tables = ReadByte(s);
        LosslessJpegComponent* found = nullptr;
        for (int k = 0; k < s.mComponentCount && !found; ++k)
            if (s.mComponents[k].mId == id) found = &s.mComponents[k];
        if (id < 0 || tables < 0 || !found) {
            s.mError = -1;
            return 1;
        }
        // Every frame component exactly once: the capacity and the row size
        // both rest on it.
        for (int k = 0; k < i; ++k)
            if (s.mScanComponents[k] == found) {
                s.mError = -1;
                return 1;
            }
        s.mScanComponents[i] = found;
        found->mTableSelector = int16_t(tables >> 4);
    }
    const int predictor = ReadByte(s);
    const int endOfSelection = ReadByte(s);
    const int transform = ReadByte(s);
    if (predictor < 0 || endOfSelection < 0 || transform < 0 || ns != s.mComponentCount) {
        s.mError = -1;
        return 1;
    }
    s.mPredictor = predictor;
    s.mPointTransform = transform & 15;
    // Predictors 1 to 7 are all a lossless scan has.
    if (predictor < 1 || predictor > 7 || s.mPointTransform >= s.mPrecision) s.mError = -1;
    return 1;
}

void SetupLosslessJpegDecoder(LosslessJpegState& s) {
    for (int i = 0; i < s.mComponentCount; ++i)
        if (s.mComponents[i].mHSampling != 1 || s.mComponents[i].mVSampling != 1) s.mError = -1;
}

bool BuildLosslessJpegHuffmanTable(LosslessJpegHuffmanTable& t) {
    // Codes that do not fit their lengths would index past the look-ahead.
    uint32_t kraft = 0;
    for (int l = 1; l <= 16; ++l) kraft += uint32_t(t.mCodeCounts[l]) << (16 - l);
    if (kraft > 65536) return false;
    t.mCodeCounts[0] = 0;
    int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = t.mCodeCounts[l];
        if (n) {
            t.mValueOffset[l] = int16_t(k);
            t.mMinCode[l] = uint16_t(code);
            code += n;
            t.mMaxCode[l] = code - 1;
            k += n;
        } else {
            t.mValueOffset[l] = 0;
            t.mMinCode[l] = 0;
            t.mMaxCode[l] = -1;
        }
        code <<= 1;
    }
    t.mMaxCode[0] = -1;
    t.mMaxCode[17] = 0xFFFFF;
    std::memset(t.mLookaheadLength, 0, sizeof t.mLookaheadLength);
    std::memset(t.mLookaheadSymbol, 0, sizeof t.mLookaheadSymbol);
    for (int l = 1; l <= 8; ++l)
        for (int j = 0; j < t.mCodeCounts[l]; ++j) {
            const int c = t.mMinCode[l] + j;
            const int first = c << (8 - l);
            for (int x = 0; x < 1 << (8 - l); ++x) {
                t.mLookaheadLength[first + x] = l;
                t.mLookaheadSymbol[first + x] = t.mSymbols[t.mValueOffset[l] + j];
            }
        }
    BuildFastDifferences(t);
    return true;
}

StatusCode DecodeLosslessJpegImage(LosslessJpegState& s) {
    RowContext rc{s.mFrameWidth, s.mScanComponentCount, {}};
    if (rc.ns < 1 || rc.ns > 4) return kStatusLjpegBadData;
    for (int i = 0; i < rc.ns; ++i) {
        const int selector = s.mScanComponents[i] ? s.mScanComponents[i]->mTableSelector : -1;
        if (selector < 0 || selector > 3 || !s.mHuffmanTables[selector]) return kStatusLjpegBadData;
        rc.tables[i] = s.mHuffmanTables[selector].get();
    }
    const uint64_t rowSamples = uint64_t(rc.width) * rc.ns;
    if (s.mFrameHeight <= 0 || s.mPointTransform >= s.mPrecision ||
        uint64_t(s.mOutputEnd - s.mOutput) < rowSamples * uint64_t(s.mFrameHeight))
        return kStatusLjpegBadData;
    const int initial = 1 << (s.mPrecision - s.mPointTransform - 1);
    const LosslessJpegSeam* seam = gSeam.Get();
    const bool forceGeneral = seam && seam->mForceGeneralPath;
    const bool twoLeft = rc.ns == 2 && s.mPredictor == 1 && !forceGeneral;

    // The most a row's data may take (a 16-bit code and 16 more bits a
    // sample, doubled by byte stuffing) and what the bit input reads ahead.
    const uint64_t rowBytes = 8 * rowSamples + 16;

    BitInput in(s);
    StatusCode result = 0;
    uint32_t seen = 0;  // every sample ored
    uint16_t* out = s.mOutput;
    for (int r = 0; r < s.mFrameHeight && result == 0; ++r, out += rowSamples) {
        if (s.mInputSize - s.mInputPos < rowBytes) Reach(s, s.mInputPos + rowBytes);
        bool firstRow = r == 0;
        if (!firstRow && s.mRestartRows != 0) {
            if (s.mRowsUntilRestart == 0) {
                // The bits held are dropped; the marker may already have
                // been met and put back by the bit input.
                in.count = 0;
                in.pad = 0;
                in.padByte = -1;
                if (!ReadRestartMarker(s)) {
                    result = kStatusLjpegBadData;
                    break;
                }
                s.mRowsUntilRestart = s.mRestartRows;
                s.mNextRestartIndex = int16_t((s.mNextRestartIndex + 1) % 8);
                firstRow = true;
            } else {
                --s.mRowsUntilRestart;
            }
        }
        bool ok;
        if (firstRow) {
            ok = DecodeFirstRow(in, rc, out, initial, seen);
            if (s.mRestartRows != 0) --s.mRowsUntilRestart;
        } else if (twoLeft) {
            ok = DecodeRowTwoLeft(in, rc, out - rowSamples, out, seen);
        } else {
            ok = DecodeRowGeneral(in, rc, s.mPredictor, out - rowSamples, out, seen);
        }
        // A row that used made-up bits ran past a marker or the file's end.
        if (!ok || in.count < in.pad) result = kStatusLjpegBadData;
    }
    // A sample the precision cannot hold, or data that goes on well past the
    // last sample (or stops with no EOI after it), was not decoded with the
    // codes and precision it was written with.
    if (result == 0 && ((seen >> s.mPrecision) != 0 || !EndsAtEoi(in, s))) result = kStatusLjpegBadData;
    in.Store();
    s.mOutput = out;
    return result;
}

void SetLosslessJpegSeamForTesting(const LosslessJpegSeam* seam) { gSeam.Set(seam); }

StatusCode DecodeLosslessJpegStream(const ByteView& stream, uint16_t* output, uint64_t capacity,
                                    const LosslessJpegFrameLimits& limits) {
    LosslessJpegState s{};
    s.mPadByte = -1;
    s.mInput = stream.Data();
    s.mStream = &stream;  // read from its start as the decode goes on

    StatusCode result = 0;
    ReadLosslessJpegFrameHeader(s);
    const uint64_t rowSamples = uint64_t(s.mFrameWidth) * uint64_t(s.mComponentCount);
    const bool rowsFit =
        limits.rowWidth == 0 || (limits.oneRow ? rowSamples == limits.rowWidth : rowSamples % limits.rowWidth == 0);
    if (s.mError || s.mPrecision > limits.maxPrecision || !rowsFit) {
        result = kStatusLjpegBadFrame;
    } else if (ReadLosslessJpegScanHeader(s) == 0 || s.mError) {
        result = kStatusLjpegBadScan;
    } else {
        SetupLosslessJpegDecoder(s);
        if (s.mError) result = kStatusLjpegNoTable;
        s.mBitCount = 0;
        for (int i = 0; i < s.mScanComponentCount && result == 0; ++i) {
            const int selector = s.mScanComponents[i]->mTableSelector;
            if (selector > 3 || !s.mHuffmanTables[selector] ||
                !BuildLosslessJpegHuffmanTable(*s.mHuffmanTables[selector]))
                result = kStatusLjpegNoTable;
        }
    }
    if (result == 0) {
        s.mRestartRows = s.mRestartInterval / s.mFrameWidth;
        s.mRowsUntilRestart = s.mRestartRows;
        s.mNextRestartIndex = 0;
        const uint64_t samples = uint64_t(s.mFrameWidth) * uint64_t(s.mFrameHeight) * uint64_t(s.mComponentCount);
        if (samples > capacity) {
            result = kStatusFileMissing;
        } else if (samples < capacity) {
            result = kStatusLjpegBadFrame;
        } else {
            s.mOutput = output;
            s.mOutputEnd = output + capacity;
            result = DecodeLosslessJpegImage(s);
        }
    }
    return result;
}
