#include "platform/dngsdk/dng_ifd.h"

#include <algorithm>
#include <cmath>

uint32 dng_ifd::TilePixelBudget(uint32 compression, uint32 bits, uint32 planes, uint32 sampleBytes) {
    const uint32 b = std::max<uint32>(planes * sampleBytes, 1);
    switch (compression) {
        case ccLossyJPEG: return planes * 262144u / b;
        case ccDeflate: return 524288u / b;
        case ccJPEG: return planes * (bits == 8 ? 65536u : 131072u) / b;
        default: return 524288u / b;
    }
}

void dng_ifd::FindTileSize(uint32 pixels) {
    const uint32 W = fImageWidth;
    const uint32 H = fImageLength;
    const uint32 side = uint32(std::sqrt(real64(pixels)) + 0.5);
    uint32 tw = std::min(W, side);
    if (tw == 0) ThrowDngError(kDngErrorGeneral, "Bad number of tiles across in dng_ifd::FindTileSize");
    const uint32 across = uint32((uint64(W) - 1 + tw) / tw);
    if (across == 0) ThrowDngError(kDngErrorGeneral, "Bad number of tiles across in dng_ifd::FindTileSize");
    tw = uint32(((uint64(W) - 1 + across) / across + 15) & ~uint64(15));
    uint32 tl = 16;  // an image without rows has no tiles down
    if (H > 0) {
        tl = std::max<uint32>(std::min<uint32>(H, pixels / tw), 1);
        const uint64 down = (uint64(H) - 1 + tl) / tl;
        tl = uint32(((uint64(H) - 1 + down) / down + 15) & ~uint64(15));
    }
    fTileWidth = tw;
    fTileLength = tl;
    fUsesTiles = true;
    fUsesStrips = false;
}

void dng_ifd::SetSingleStrip() {
    fTileWidth = fImageWidth;
    fTileLength = fImageLength;
    fUsesStrips = true;
    fUsesTiles = false;
}

uint32 dng_ifd::TilesAcross() const {
    return fTileWidth ? uint32((uint64(fImageWidth) + fTileWidth - 1) / fTileWidth) : 0;
}

uint32 dng_ifd::TilesDown() const {
    return fTileLength ? uint32((uint64(fImageLength) + fTileLength - 1) / fTileLength) : 0;
}

dng_rect dng_ifd::TileArea(uint32 rowIndex, uint32 colIndex) const {
    const int64 t = int64(rowIndex) * fTileLength;
    const int64 l = int64(colIndex) * fTileWidth;
    if (t + fTileLength > 0x7FFFFFFF || l + fTileWidth > 0x7FFFFFFF)
        ThrowDngError(kDngErrorGeneral, "Overflow in dng_rect constructor");
    return dng_rect(int32(t), int32(l), int32(t + fTileLength), int32(l + fTileWidth));
}

dng_basic_tag_set::dng_basic_tag_set(dng_tiff_directory& directory, const dng_ifd& info)
    : fNewSubFileType(254, info.fNewSubFileType),
      fImageWidth(256, info.fImageWidth),
      fImageLength(257, info.fImageLength),
      fBitsPerSampleTag(258, fBitsPerSample, info.fSamplesPerPixel),
      fCompression(259, uint16(info.fCompression)),
      fPhotometric(262, uint16(info.fPhotometricInterpretation)),
      fSamplesPerPixel(277, uint16(info.fSamplesPerPixel)),
      fPlanarConfiguration(284, uint16(info.fPlanarConfiguration)),
      fFillOrder(266, 1),
      fPredictor(317, uint16(info.fPredictor)),
      fSampleFormatTag(339, fSampleFormat, info.fSamplesPerPixel),
      fTileWidth(322, info.fTileWidth),
      fTileLength(323, info.fTileLength),
      fRowsPerStrip(278, info.fTileLength),
      fOffsetsTag(info.fUsesStrips ? 273 : 324, nullptr, 0),
      fByteCountsTag(info.fUsesStrips ? 279 : 325, nullptr, 0) {
    if (info.fSamplesPerPixel == 0 || info.fSamplesPerPixel > dng_ifd::kMaxSamplesPerPixel)
        ThrowDngError(kDngErrorGeneral, "Bad samples per pixel");
    if (!info.fUsesStrips && !info.fUsesTiles) ThrowDngError(kDngErrorGeneral, "Directory without layout");
    bool fill = false;
    bool sampleFormat = false;
    for (uint32 i = 0; i < info.fSamplesPerPixel; ++i) {
        fBitsPerSample[i] = uint16(info.fBitsPerSample[i]);
        fSampleFormat[i] = uint16(info.fSampleFormat[i]);
        const uint32 b = info.fBitsPerSample[i];
        if (b != 8 && b != 16 && b != 32) fill = true;
        if (info.fSampleFormat[i] != sfUnsignedInteger) sampleFormat = true;
    }
    const uint32 tiles = info.TilesPerImage();
    fTileOffsets.assign(tiles, 0);
    fTileByteCounts.assign(tiles, 0);
    fOffsetsTag = tag_uint32_ptr(info.fUsesStrips ? 273 : 324, fTileOffsets.data(), tiles);
    fByteCountsTag = tag_uint32_ptr(info.fUsesStrips ? 279 : 325, fTileByteCounts.data(), tiles);

    directory.Add(&fNewSubFileType);
    directory.Add(&fImageWidth);
    directory.Add(&fImageLength);
    directory.Add(&fBitsPerSampleTag);
    directory.Add(&fCompression);
    directory.Add(&fPhotometric);
    directory.Add(&fSamplesPerPixel);
    directory.Add(&fPlanarConfiguration);
    if (fill) directory.Add(&fFillOrder);
    if (info.fUsesTiles) {
        directory.Add(&fTileWidth);
        directory.Add(&fTileLength);
    } else {
        directory.Add(&fRowsPerStrip);
    }
    directory.Add(&fOffsetsTag);
    directory.Add(&fByteCountsTag);
    if (info.fPredictor != cpNullPredictor) directory.Add(&fPredictor);
    if (sampleFormat) directory.Add(&fSampleFormatTag);
}

void dng_basic_tag_set::SetTileOffset(uint32 index, uint64 offset) {
    fTileOffsets.at(index) = ConvertUint64ToUint32(offset);
}

void dng_basic_tag_set::SetTileByteCount(uint32 index, uint64 count) {
    fTileByteCounts.at(index) = ConvertUint64ToUint32(count);
}
