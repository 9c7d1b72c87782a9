/*
 * Prepares sample data for Deflate and compresses it with zlib. ApplyPredictor rewrites the block
 * in place, replacing samples by differences from their neighbors and putting them in the wanted
 * byte order, and EncodeDeflate then compresses a finished block. A caller using both has to apply
 * the predictor first, since the compressor takes the bytes as they are.
 */
#include "platform/dngsdk/deflate_encoder.h"

#include <cstring>
#include <vector>

#include <zlib.h>

#include "platform/dngsdk/dng_ifd.h"

namespace {

// Runs from right to left so that each left neighbor still has its original value. With a stride
// of 3, the bytes 10 20 30 12 19 33 become 10 20 30 2 255 3: differences wrap within T, and the
// first pixel stays as it is.
template <typename T>
void Difference(T* row, uint32 n, uint32 stride) {
    for (uint32 i = n; i-- > stride;) row[i] = T(row[i] - row[i - stride]);
}

// Takes any number of samples, and ApplyPredictor passes the whole block at once. Single bytes
// need no swap and pass through unchanged.
void SwapRow(uint8* data, uint64 count, uint32 sampleBytes) {
    if (sampleBytes == 2) {
        auto* p = reinterpret_cast<uint16*>(data);
        for (uint64 i = 0; i < count; ++i) p[i] = __builtin_bswap16(p[i]);
    } else if (sampleBytes == 4) {
        auto* p = reinterpret_cast<uint32*>(data);
        for (uint64 i = 0; i < count; ++i) p[i] = __builtin_bswap32(p[i]);
    } else if (sampleBytes == 8) {
        auto* p = reinterpret_cast<uint64*>(data);
        for (uint64 i = 0; i < count; ++i) p[i] = __builtin_bswap64(p[i]);
    }
}

}  // namespace

// rowSamples counts the samples of all channels in a row, not its pixels; samplesPerPixel is the
// distance back to the same channel of the previous pixel.
void ApplyPredictor(uint8* data, uint32 rows, uint32 rowSamples, uint32 samplesPerPixel, uint32 sampleBytes,
                    uint32 predictor, bool bigEndian) {
    const uint64 rowBytes = uint64(rowSamples) * sampleBytes;
    switch (predictor) {
        case cpNullPredictor: break;
        case cpHorizontalDifference:
            for (uint32 r = 0; r < rows; ++r) {
                uint8* row = data + r * rowBytes;
                switch (sampleBytes) {
                    case 1: Difference(row, rowSamples, samplesPerPixel); break;
                    case 2: Difference(reinterpret_cast<uint16*>(row), rowSamples, samplesPerPixel); break;
                    case 4: Difference(reinterpret_cast<uint32*>(row), rowSamples, samplesPerPixel); break;
                    default: ThrowDngError(kDngErrorGeneral, "Bad sample size for the predictor");
                }
            }
            break;
        case cpFloatingPoint: {
            if (sampleBytes != 4) ThrowDngError(kDngErrorGeneral, "Bad sample size for the predictor");
            std::vector<uint8> planes(rowBytes);
            for (uint32 r = 0; r < rows; ++r) {
                uint8* row = data + r * rowBytes;
                for (uint32 i = 0; i < rowSamples; ++i) {
                    uint32 v;
                    std::memcpy(&v, row + 4ull * i, 4);
                    // Splits the floats into four byte planes, highest byte first. With one
                    // channel, 1.0 and 2.0 (3F800000, 40000000) give 3F 40 80 00 and four zeros,
                    // which differencing turns into 3F 01 40 80 and four zeros; it runs on across
                    // the plane borders.
                    for (uint32 k = 0; k < 4; ++k) planes[uint64(k) * rowSamples + i] = uint8(v >> (24 - 8 * k));
                }
                Difference(planes.data(), uint32(rowBytes), samplesPerPixel);
                std::memcpy(row, planes.data(), rowBytes);
            }
            return;  // already in its own byte order
        }
        default: ThrowDngError(kDngErrorGeneral, "Unsupported predictor");
    }
    // Swapping has to follow the differencing, which needs the samples in the machine's own byte
    // order.
    if (bigEndian) SwapRow(data, uint64(rows) * rowSamples, sampleBytes);
}

void EncodeDeflate(const uint8* data, uint32 count, std::vector<uint8>& out) {
    // compressBound gives the worst case, so the output buffer is large enough for any input.
    // compress2 replaces `size` with the length actually written, and the second resize trims the
    // vector to it.
    uLongf size = compressBound(count);
    out.resize(size);
    const int rc = compress2(out.data(), &size, data, count, 6);
    if (rc == Z_MEM_ERROR) ThrowDngError(kDngErrorMemory);
    if (rc != Z_OK) ThrowDngError(kDngErrorGeneral, "Deflate failed");
    out.resize(size);
}
