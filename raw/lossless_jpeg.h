// Decoder of lossless JPEG streams (Huffman coding, predictors 1 to 7) as CR2
// files carry their raw data. It writes the stream's rows of interleaved
// component samples, as they are, into the caller's buffer; it knows nothing
// of cameras, slices or colour layouts.
#pragma once

#include <cstdint>

#include "core/byte_view.h"
#include "core/c_buffer.h"
#include "core/status_codes.h"

struct LosslessJpegComponent {
    int16_t mId;
    int16_t mIndex;  // position in the frame header
    int16_t mHSampling;
    int16_t mVSampling;
    int16_t mTableSelector;
};

// Width of the one-look-up differences: 8 KiB per table.
constexpr int kLosslessJpegFastBits = 11;

struct LosslessJpegHuffmanTable {
    uint8_t mCodeCounts[17];  // [l]: codes of length l; [0] is 0
    uint8_t mSymbols[256];
    uint16_t mMinCode[17];
    int32_t mMaxCode[18];  // -1 for a length without codes; [17] stops every search
    int16_t mValueOffset[17];
    int32_t mLookaheadLength[256];  // 0: the code is longer than 8 bits
    int32_t mLookaheadSymbol[256];
    // For each next kLosslessJpegFastBits bits: the difference times 32 plus
    // the bits its code and extra bits take, when they all fit; 0 otherwise.
    int32_t mFastDifference[1 << kLosslessJpegFastBits];
};

// Owns its components and tables: one per decode, value-initialised
// (`LosslessJpegState s{}`) before use, never copied.
struct LosslessJpegState {
    int32_t mFrameWidth;
    int32_t mFrameHeight;
    int32_t mPrecision;
    CBuffer<LosslessJpegComponent[]> mComponents;
    int16_t mComponentCount;
    LosslessJpegComponent* mScanComponents[4];
    int16_t mScanComponentCount;
    CBuffer<LosslessJpegHuffmanTable> mHuffmanTables[4];  // null while undefined
    int32_t mPredictor;
    int32_t mPointTransform;
    int32_t mRestartInterval;  // in columns; 0 none
    int32_t mRestartRows;
    int32_t mRowsUntilRestart;
    int16_t mNextRestartIndex;
    const uint8_t* mInput;  // the stream's bytes, not owned
    uint64_t mInputSize;    // how many of them can be read so far
    // The stream's view when its bytes are fetched as the decode reaches
    // them (a file's copy), in steps; null: mInputSize is all there is.
    const ByteView* mStream;
    uint64_t mInputPos;
    uint64_t mBitBuffer;
    int32_t mBitCount;
    // Bits at the low end of mBitBuffer that were made up after a marker or
    // the end of the stream; a row that eats into them is damaged.
    int32_t mPadBits;
    // What the bit input appends once it met a marker (0) or the end of the
    // stream (0xFF); -1 while it reads real data.
    int32_t mPadByte;
    uint16_t* mOutput;  // rows are written here, one after the other
    uint16_t* mOutputEnd;
    int32_t mError;  // 0, or -1 once a step has failed
};

// Reads SOI, any tables before the frame, and the frame header.
void ReadLosslessJpegFrameHeader(LosslessJpegState& state);
// 0 when the stream holds no scan; 1 when a scan header was read, with
// mError telling whether it was accepted.
int ReadLosslessJpegScanHeader(LosslessJpegState& state);
// Checks the sampling (1 x 1 only).
void SetupLosslessJpegDecoder(LosslessJpegState& state);
// Codes, look-ahead tables; false for a table whose codes do not fit.
bool BuildLosslessJpegHuffmanTable(LosslessJpegHuffmanTable& table);
// The next marker a caller must see, handling tables and restart definitions
// on the way; -1 at the end of the stream.
int NextLosslessJpegMarker(LosslessJpegState& state);
// Decodes every row into mOutput..mOutputEnd: 0, or kStatusLjpegBadData for
// damaged entropy-coded data: a code or category the tables rule out, a
// wrong restart marker, a row that needs bits past a marker or the end, a
// sample of 2^P or more, or data that does not end at EOI within a few bytes
// after the last sample.
StatusCode DecodeLosslessJpegImage(LosslessJpegState& state);

// What the raw file says of the frame, beyond the samples it must fill.
struct LosslessJpegFrameLimits {
    int maxPrecision = 16;  // the body's bits per sample
    uint32_t rowWidth = 0;  // each frame row is whole rows of this many samples; 0 any
    bool oneRow = false;    // and exactly one such row
};

// The whole decode as the loader runs it on the stream's bytes (from SOI to
// the end of the view, fetched as the decode reaches them, so that a view to
// the end of a file's copy reads no further than the stream goes on):
// frame, scan, setup, tables, restarts, capacity
// (fw · fh · Nf against capacity samples), the limits and the image. Returns
// 0 or the loader's code for what failed; writes no message anywhere.
StatusCode DecodeLosslessJpegStream(const ByteView& stream, uint16_t* output, uint64_t capacity,
                                    const LosslessJpegFrameLimits& limits = {});
