// The image-structure values of one image directory, the tile-size search and
// the tags they turn into.
#pragma once

#include <vector>

#include "platform/dngsdk/dng_tiff_directory.h"

// Compression and predictor codes the writer uses.
enum : uint32 {
    ccUncompressed = 1,
    ccJPEG = 7,  // lossless JPEG
    ccDeflate = 8,
    ccLossyJPEG = 34892,
};
enum : uint32 {
    cpNullPredictor = 1,
    cpHorizontalDifference = 2,
    cpFloatingPoint = 3,
    cpHorizontalDifferenceX2 = 34892,
    cpHorizontalDifferenceX4 = 34893,
    cpFloatingPointX2 = 34894,
    cpFloatingPointX4 = 34895,
};
enum : uint32 {
    piTransparencyMask = 4,
    piCFA = 32803,
    piLinearRaw = 34892,
};
enum : uint32 {
    sfUnsignedInteger = 1,
    sfFloatingPoint = 3,
};

class dng_ifd {
public:
    static constexpr uint32 kMaxSamplesPerPixel = 4;

    // Pixels per tile the writer aims at: lossy JPEG P × 262144 / b, deflate
    // 524288 / b, lossless JPEG P × 65536 / b at 8 bits and P × 131072 / b
    // otherwise, with b = P × sampleBytes (unsigned 32-bit divisions).
    static uint32 TilePixelBudget(uint32 compression, uint32 bits, uint32 planes, uint32 sampleBytes);

    // Tiles of about `pixels` pixels, sides multiples of 16; a width of 0
    // throws 100000 "Bad number of tiles across in dng_ifd::FindTileSize".
    void FindTileSize(uint32 pixels);
    // One strip of the whole image.
    void SetSingleStrip();

    uint32 TilesAcross() const;
    uint32 TilesDown() const;
    uint32 TilesPerImage() const { return TilesAcross() * TilesDown(); }
    // Tile (row, column) of the tile grid, in image coordinates from (0, 0),
    // not clipped to the image.
    dng_rect TileArea(uint32 rowIndex, uint32 colIndex) const;

    uint32 fNewSubFileType = 0;
    uint32 fImageWidth = 0;
    uint32 fImageLength = 0;
    uint32 fSamplesPerPixel = 1;
    uint32 fBitsPerSample[kMaxSamplesPerPixel] = {};
    uint32 fSampleFormat[kMaxSamplesPerPixel] = {sfUnsignedInteger, sfUnsignedInteger, sfUnsignedInteger,
                                                 sfUnsignedInteger};
    uint32 fCompression = ccUncompressed;
    uint32 fPredictor = cpNullPredictor;
    uint32 fPhotometricInterpretation = piLinearRaw;
    uint32 fPlanarConfiguration = 1;  // chunky
    // Lossy JPEG only: 100 + the JPEG quality (197 is quality 97); -1 for none.
    int32 fCompressionQuality = -1;

    bool fUsesStrips = false;
    bool fUsesTiles = false;
    uint32 fTileWidth = 0;
    uint32 fTileLength = 0;
};

// The structure tags of a directory from its dng_ifd; the writer fills in the
// tile or strip offsets and byte counts as it writes the data.
class dng_basic_tag_set {
public:
    dng_basic_tag_set(dng_tiff_directory& directory, const dng_ifd& info);
    dng_basic_tag_set(const dng_basic_tag_set&) = delete;
    dng_basic_tag_set& operator=(const dng_basic_tag_set&) = delete;
    ~dng_basic_tag_set() = default;

    uint32 TileCount() const { return uint32(fTileOffsets.size()); }
    void SetTileOffset(uint32 index, uint64 offset);
    void SetTileByteCount(uint32 index, uint64 count);
    uint32 TileOffset(uint32 index) const { return fTileOffsets[index]; }
    uint32 TileByteCount(uint32 index) const { return fTileByteCounts[index]; }

private:
    std::vector<uint32> fTileOffsets;
    std::vector<uint32> fTileByteCounts;
    uint16 fBitsPerSample[dng_ifd::kMaxSamplesPerPixel] = {};
    uint16 fSampleFormat[dng_ifd::kMaxSamplesPerPixel] = {};

    tag_uint32 fNewSubFileType;
    tag_uint32 fImageWidth;
    tag_uint32 fImageLength;
    tag_uint16_ptr fBitsPerSampleTag;
    tag_uint16 fCompression;
    tag_uint16 fPhotometric;
    tag_uint16 fSamplesPerPixel;
    tag_uint16 fPlanarConfiguration;
    tag_uint16 fFillOrder;
    tag_uint16 fPredictor;
    tag_uint16_ptr fSampleFormatTag;
    tag_uint32 fTileWidth;
    tag_uint32 fTileLength;
    tag_uint32 fRowsPerStrip;
    tag_uint32_ptr fOffsetsTag;
    tag_uint32_ptr fByteCountsTag;
};
