/*
 * Fills in the directories of the raw image and its transparency mask, then stores the raw pixels
 * to match. Compression is settled first, because the predictor and the choice between one strip
 * and tiles follow from it. The finished raw directory then steers WriteRawImageData: uncompressed
 * data is the caller's bytes copied as one strip, anything else goes through the image writer.
 * Nothing is kept between calls, so the directory handed over for writing must be the one set up
 * for that image.
 */
#include "dng/dng_raw_directory.h"

#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_stream.h"

namespace {

// Columns of the negative's CFA pattern; 0 for linear raw data.
uint32 CfaColumns(const dng_negative& negative) {
    // A mosaic info with a zero pattern side counts as no mosaic, so callers need only test the
    // result against 0.
    const dng_mosaic_info* mosaic = negative.GetMosaicInfo();
    if (!mosaic || mosaic->fCFAPatternSize.v == 0 || mosaic->fCFAPatternSize.h == 0) return 0;
    return uint32(mosaic->fCFAPatternSize.h);
}

// Bits of the pixel type as the tile budget counts them.
uint32 PixelTypeBits(const dng_negative& negative, uint32 pixelType) {
    switch (pixelType) {
        case ttByte: return 8;
        case ttShort: return 16;
        case ttLong: return 32;
        case ttFloat: {
            // Only stored depths of 16 and 24 bits count as such; any other value, 0 included, is
            // budgeted as 32.
            const uint32 stored = negative.RawFloatBitDepth();
            return stored == 16 || stored == 24 ? stored : 32;
        }
        default: ThrowDngError(kDngErrorGeneral, "Unsupported pixel type");
    }
}

}  // namespace

void SetupRawImageIFD(dng_ifd& ifd, const dng_negative& negative, const dng_image& rawImage,
                      uint32 maximumBackwardVersion, bool uncompressed, uint32 bits, uint32 kind) {
    const uint32 type = rawImage.PixelType();
    const uint32 typeBits = PixelTypeBits(negative, type);
    const uint32 planes = rawImage.Planes();
    const uint32 cfaColumns = CfaColumns(negative);

    ifd.fNewSubFileType = 0;
    ifd.fImageWidth = rawImage.Width();
    ifd.fImageLength = rawImage.Height();
    ifd.fSamplesPerPixel = planes;
    for (uint32 i = 0; i < dng_ifd::kMaxSamplesPerPixel; ++i) {
        ifd.fBitsPerSample[i] = i < planes ? bits : 0;
        ifd.fSampleFormat[i] = type == ttFloat ? sfFloatingPoint : sfUnsignedInteger;
    }
    ifd.fPhotometricInterpretation = cfaColumns ? piCFA : piLinearRaw;
    ifd.fPlanarConfiguration = 1;

    // 32-bit integers get Deflate only when the backward version is 1.4 or later; below that they
    // go uncompressed even if compression was wanted.
    if (type == ttLong) {
        ifd.fCompression = maximumBackwardVersion >= dngVersion_1_4_0_0 && !uncompressed ? ccDeflate : ccUncompressed;
    } else if (type == ttFloat) {
        ifd.fCompression = uncompressed ? ccUncompressed : ccDeflate;
    } else {
        ifd.fCompression = uncompressed ? ccUncompressed : ccJPEG;
    }
    ifd.fCompressionQuality = -1;
    // Has to follow the general choice, which it replaces, and precede the predictor and tile
    // steps, which read fCompression.
    if (bits == 8 && (kind == 3 || kind == 4)) {
        ifd.fCompression = ccLossyJPEG;
        ifd.fCompressionQuality = kind == 3 ? 197 : 192;
    }

    ifd.fPredictor = cpNullPredictor;
    if (ifd.fCompression == ccDeflate) {
        if (type == ttFloat) {
            // The difference step matches the pattern width, so that a sample is predicted from
            // one of its own CFA colour; widths other than 2 and 4 use the plain predictor.
            ifd.fPredictor = cfaColumns == 2   ? cpFloatingPointX2
                             : cfaColumns == 4 ? cpFloatingPointX4
                                               : cpFloatingPoint;
        } else {
            ifd.fPredictor = cfaColumns == 2   ? cpHorizontalDifferenceX2
                             : cfaColumns == 4 ? cpHorizontalDifferenceX4
                                               : cpHorizontalDifference;
        }
    }

    if (ifd.fCompression == ccUncompressed) {
        ifd.SetSingleStrip();
    } else {
        // Rounded up to whole bytes: a 24-bit float gives 3.
        const uint32 sampleBytes = (typeBits + 7) / 8;
        ifd.FindTileSize(dng_ifd::TilePixelBudget(ifd.fCompression, bits, planes, sampleBytes));
    }
}

uint32 RawFakeChannels(const dng_ifd& ifd, const dng_negative& negative) {
    const uint32 columns = CfaColumns(negative);
    if (ifd.fCompression != ccJPEG || columns == 0) return 1;
    // Channels are halved until samples times channels is at most 4. Four columns with 2 samples
    // go from 8 to 4 and return 2; with 3 samples they go 12, 6, 3 and return 1.
    uint32 channels = columns == 4 ? 4 : columns == 2 ? 2 : 1;
    while (channels > 1 && ifd.fSamplesPerPixel * channels > 4) channels >>= 1;
    return channels;
}

void SetupMaskIFD(dng_ifd& ifd, const dng_negative& negative, const dng_image& mask, bool uncompressed) {
    const uint32 type = mask.PixelType();
    uint32 bits = negative.RawTransparencyMaskBitDepth();
    if (type != ttByte && type != ttShort && type != ttFloat)
        ThrowDngError(kDngErrorGeneral, "Unsupported transparency mask pixel type");
    // A recorded depth of 0 falls back to the full width of the pixel type.
    if (bits == 0) bits = type == ttByte ? 8 : type == ttShort ? 16 : 32;

    ifd.fNewSubFileType = 4;
    ifd.fImageWidth = mask.Width();
    ifd.fImageLength = mask.Height();
    ifd.fSamplesPerPixel = 1;
    ifd.fBitsPerSample[0] = bits;
    ifd.fSampleFormat[0] = type == ttFloat ? sfFloatingPoint : sfUnsignedInteger;
    ifd.fPhotometricInterpretation = piTransparencyMask;
    ifd.fPlanarConfiguration = 1;
    ifd.fCompression = uncompressed ? ccUncompressed : ccDeflate;
    ifd.fPredictor = uncompressed ? cpNullPredictor : type == ttFloat ? cpFloatingPoint : cpHorizontalDifference;
    if (uncompressed) {
        ifd.SetSingleStrip();
    } else {
        ifd.FindTileSize(dng_ifd::TilePixelBudget(ccDeflate, bits, 1, TagTypeSize(type)));
    }
}

void WriteRawImageData(dng_host& host, dng_image_writer& writer, const dng_ifd& ifd, dng_basic_tag_set& tags,
                       dng_stream& stream, const dng_negative& negative, const dng_image& rawImage,
                       const void* rawBytes, uint32 rawByteCount) {
    if (ifd.fCompression != ccUncompressed) {
        writer.WriteImage(host, ifd, tags, stream, rawImage, RawFakeChannels(ifd, negative));
        return;
    }
    // Row by row as a strip stores them: every row from a byte boundary.
    const uint64 rowBits = uint64(ifd.fImageWidth) * ifd.fSamplesPerPixel * ifd.fBitsPerSample[0];
    // Each row is padded to a whole byte: 5 pixels of one 12-bit sample are 60 bits, so 8 bytes,
    // and 3 such rows need exactly 24.
    const uint64 expected = uint64(ifd.fImageLength) * ((rowBits + 7) / 8);
    if (rawByteCount != expected || (rawByteCount != 0 && !rawBytes))
        ThrowDngError(kDngErrorGeneral, "The raw bytes do not hold the uncompressed image");
    // Read before Put, which moves the position past the strip.
    const uint64 offset = stream.Position();
    stream.Put(rawBytes, rawByteCount);
    tags.SetTileOffset(0, offset);
    tags.SetTileByteCount(0, rawByteCount);
}
