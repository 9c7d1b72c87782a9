/*
 * Builds the directory and writes the data of each preview kind, and makes the JPEG preview from
 * an image. AddTagSet comes first: it describes the preview as one strip and returns a tag set
 * that keeps its own copy of those directory values. WriteData is then given the same tag set,
 * casts it back, and puts the strip at the stream's current position, where its offset and byte
 * count become known. A JPEG preview must have its size and data, as EncodeJPEGPreview sets them,
 * before AddTagSet is called.
 */
#include "platform/dngsdk/dng_image_preview.h"

#include <vector>

#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/lossy_jpeg_encoder.h"

uint32 PreviewSubFileType(const dng_preview_info& info) { return info.fIsPrimary ? 1u : 0x10001u; }

namespace {

// The directory values come first, so that the base's structure tags can be
// made from them and the data writer can find them again.
struct preview_ifd_holder {
    explicit preview_ifd_holder(const dng_ifd& ifd) : fIfd(ifd) {}
    dng_ifd fIfd;
};

// Bases are constructed in the order of this list, whatever the initialiser list says. With the
// two swapped, preview_tag_set would be given a reference to an fIfd not yet constructed.
class preview_strip_tag_set : private preview_ifd_holder, public preview_tag_set {
public:
    preview_strip_tag_set(dng_tiff_directory& directory, const dng_preview_info& info, const dng_ifd& ifd)
        : preview_ifd_holder(ifd), preview_tag_set(directory, info, fIfd) {}

    const dng_ifd& Ifd() const { return fIfd; }

    // The directory gets a bare pointer while the set keeps the tag alive. Growth of fExtra moves
    // the unique_ptrs, not the tags, so the pointer holds for as long as the set lives.
    void AddOwned(dng_tiff_directory& directory, std::unique_ptr<tiff_tag> tag) {
        directory.Add(tag.get());
        fExtra.push_back(std::move(tag));
    }

private:
    std::vector<std::unique_ptr<tiff_tag>> fExtra;
};

dng_ifd StripIfd(const dng_preview_info& info, uint32 width, uint32 height, uint32 planes, uint32 compression,
                 uint32 photometric) {
    if (planes != 1 && planes != 3) ThrowDngError(kDngErrorGeneral, "Previews have one or three planes");
    dng_ifd ifd;
    ifd.fNewSubFileType = PreviewSubFileType(info);
    ifd.fImageWidth = width;
    ifd.fImageLength = height;
    ifd.fSamplesPerPixel = planes;
    for (uint32 i = 0; i < planes; ++i) ifd.fBitsPerSample[i] = 8;
    ifd.fCompression = compression;
    ifd.fPhotometricInterpretation = photometric;
    ifd.SetSingleStrip();
    return ifd;
}

// Two SHORT values of its own.
class tag_uint16_pair : public tag_uint16_ptr {
public:
    // The base receives the address of fValues before the array is initialised, so its constructor
    // may keep the pointer but must not read through it.
    tag_uint16_pair(uint16 code, uint16 a, uint16 b) : tag_uint16_ptr(code, fValues, 2), fValues{a, b} {}

private:
    uint16 fValues[2];
};

preview_strip_tag_set& StripTagSet(preview_tag_set& tagSet) {
    auto* own = dynamic_cast<preview_strip_tag_set*>(&tagSet);
    if (!own) ThrowDngError(kDngErrorGeneral, "A preview's data need its own tag set");
    return *own;
}

}  // namespace

std::unique_ptr<preview_tag_set> dng_image_preview::AddTagSet(dng_tiff_directory& directory) const {
    if (!fImage || fImage->PixelType() != ttByte) ThrowDngError(kDngErrorGeneral, "An image preview needs 8-bit data");
    const uint32 planes = fImage->Planes();
    // Three planes are written as RGB (2), one as BlackIsZero (1); two planes get as far as
    // StripIfd, which throws.
    const dng_ifd ifd =
        StripIfd(fInfo, fImage->Width(), fImage->Height(), planes, ccUncompressed, planes == 3 ? 2u : 1u);
    return std::make_unique<preview_strip_tag_set>(directory, fInfo, ifd);
}

void dng_image_preview::WriteData(dng_host& host, dng_image_writer& writer, preview_tag_set& tagSet,
                                  dng_stream& stream) const {
    preview_strip_tag_set& own = StripTagSet(tagSet);
    // WriteImage compares size and planes with the stored directory and throws if they differ, so
    // fImage must not change shape after AddTagSet.
    writer.WriteImage(host, own.Ifd(), own.Basic(), stream, *fImage);
}

std::unique_ptr<preview_tag_set> dng_jpeg_preview::AddTagSet(dng_tiff_directory& directory) const {
    const bool ycc = fPhotometricInterpretation == 6;
    if (fPreviewSize.v <= 0 || fPreviewSize.h <= 0 || !fCompressedData)
        ThrowDngError(kDngErrorGeneral, "An empty JPEG preview");
    // StripIfd takes the width first, while the point holds rows first: a size of (171, 256) gives
    // width 256 and length 171.
    const dng_ifd ifd = StripIfd(fInfo, uint32(fPreviewSize.h), uint32(fPreviewSize.v),
                                 ycc || fPhotometricInterpretation == 2 ? 3u : 1u, ccJPEG, fPhotometricInterpretation);
    auto set = std::make_unique<preview_strip_tag_set>(directory, fInfo, ifd);
    if (ycc) {
        // Written horizontal first, the reverse of the order in the point.
        set->AddOwned(directory,
                      std::make_unique<tag_uint16_pair>(530, uint16(fYCbCrSubSampling.h), uint16(fYCbCrSubSampling.v)));
        set->AddOwned(directory, std::make_unique<tag_uint16>(531, fYCbCrPositioning));
    }
    return set;
}

void dng_jpeg_preview::WriteData(dng_host&, dng_image_writer&, preview_tag_set& tagSet, dng_stream& stream) const {
    preview_strip_tag_set& own = StripTagSet(tagSet);
    // Taken before Put, which moves the stream on.
    const uint64 position = stream.Position();
    stream.Put(fCompressedData->Buffer(), fCompressedData->LogicalSize());
    own.Basic().SetTileOffset(0, position);
    own.Basic().SetTileByteCount(0, fCompressedData->LogicalSize());
}

void dng_image_writer::EncodeJPEGPreview(dng_host& host, const dng_image& image, dng_jpeg_preview& preview,
                                         int32 quality) {
    const uint32 planes = image.Planes();
    if (image.PixelType() != ttByte || (planes != 1 && planes != 3))
        ThrowDngError(kDngErrorGeneral, "JPEG previews take 8-bit images of one or three planes");
    // A quality of 15 becomes 12 and encodes at 50 + 48 = 98; -3 becomes 0 and encodes at 50.
    const int32 q = quality < 0 ? 0 : (quality > 12 ? 12 : quality);
    const uint32 width = image.Width();
    const uint32 height = image.Height();
    std::vector<uint8> encoded;
    {
        // Rows straight from the image's memory when they lie as interleaved
        // samples, else a copy.
        dng_const_tile_buffer view(image, image.Bounds());
        // The view serves only if one tile covers the whole image and a pixel's samples are
        // neighbours. Padding between rows does no harm, since fRowStep goes to the encoder; with
        // one plane the plane step has no meaning.
        if (view.fArea == image.Bounds() && view.fColStep == int32(planes) && (planes == 1 || view.fPlaneStep == 1)) {
            EncodeLossyJPEG(view.ConstPixel_uint8(view.fArea.t, view.fArea.l, 0), width, height, planes, view.fRowStep,
                            50 + 4 * q, encoded);
        } else {
            std::vector<uint8> pixels(size_t(width) * height * planes);
            dng_pixel_buffer buffer(image.Bounds(), 0, planes, ttByte, pcInterleaved, pixels.data());
            image.Get(buffer);
            EncodeLossyJPEG(pixels.data(), width, height, planes, int64(width) * planes, 50 + 4 * q, encoded);
        }
    }
    // Set only after encoding, so an encoder that throws leaves the preview as it was.
    preview.fPreviewSize = dng_point(int32(height), int32(width));
    preview.fPhotometricInterpretation = planes == 3 ? 6 : 1;
    preview.fYCbCrSubSampling = dng_point(1, 1);
    preview.fYCbCrPositioning = 2;
    preview.fCompressedData = CloneToBlock(host.Allocator(), encoded.data(), ConvertUint64ToUint32(encoded.size()));
}
