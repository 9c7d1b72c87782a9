#include "dng/dng_writer.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "camera/dng_host.h"
#include "dng/dng_raw_directory.h"
#include "dng/dng_tag_table.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_exif.h"
#include "platform/dngsdk/dng_metadata.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/os/thread_budget.h"

namespace {

constexpr uint64 kFourGiB = uint64(1) << 32;

void CheckBelowFourGiB(const dng_stream& stream) {
    if (stream.Position() >= kFourGiB) ThrowDngError(kDngErrorTooBigForDng);
}

// Where each directory goes: IFD0 at 8, then the SubIFDs, the EXIF and the
// GPS directories in that order. Fills the SubIFDs tag's offsets.
struct DirectoryLayout {
    std::vector<uint64> mSubPositions;
    uint64 mExifPosition = 0;
    uint64 mGpsPosition = 0;
    uint64 mDataPosition = 0;  // the first byte behind the directories
};

DirectoryLayout LayOutDirectories(const dng_tiff_directory& ifd0,
                                  const std::vector<dng_tiff_directory*>& subDirectories,
                                  std::vector<uint32>& subOffsets, exif_tag_set& exifTags) {
    DirectoryLayout layout;
    uint64 position = 8 + uint64(ifd0.Size());
    for (size_t i = 0; i < subDirectories.size(); ++i) {
        layout.mSubPositions.push_back(position);
        subOffsets[i] = ConvertUint64ToUint32(position);
        position += subDirectories[i]->Size();
    }
    layout.mExifPosition = position;
    position += exifTags.ExifIFD().Size();
    layout.mGpsPosition = position;
    position += exifTags.GPSIFD().Size();
    exifTags.Locate(layout.mExifPosition, layout.mGpsPosition);
    layout.mDataPosition = position;
    return layout;
}

// Everything is written up to here; the file must stay below 4 GiB.
void EndDataBelowFourGiB(dng_stream& stream) {
    stream.Flush();
    const uint64 end = stream.Position();
    if (stream.Length() != end) stream.SetLength(end);
    if (end >= kFourGiB) ThrowDngError(kDngErrorTooBigForDng);
}

// The header and the directories, over the room left for them at the start.
void WriteHeaderAndDirectories(dng_stream& stream, const dng_tiff_directory& ifd0,
                               const std::vector<dng_tiff_directory*>& subDirectories, const DirectoryLayout& layout,
                               exif_tag_set& exifTags) {
    stream.SetWritePosition(0);
    stream.Put(stream.BigEndian() ? "MM" : "II", 2);
    stream.Put_uint16(42);
    stream.Put_uint32(8);
    ifd0.Put(stream);
    for (size_t i = 0; i < subDirectories.size(); ++i) {
        stream.SetWritePosition(layout.mSubPositions[i]);
        subDirectories[i]->Put(stream);
    }
    stream.SetWritePosition(layout.mExifPosition);
    exifTags.ExifIFD().Put(stream);
    stream.SetWritePosition(layout.mGpsPosition);
    exifTags.GPSIFD().Put(stream);
    stream.Flush();
}

}  // namespace

kv_dng_image_writer::~kv_dng_image_writer() = default;

uint32 DngBackwardVersion(const dng_negative& negative, const dng_image& rawImage, uint32 minimumBackwardVersion,
                          uint32 maximumBackwardVersion, bool uncompressed, uint32 bits, uint32 kind) {
    uint32 version = dngVersion_1_1_0_0;
    version = std::max(version, negative.OpcodeList1().MinVersion(true));
    version = std::max(version, negative.OpcodeList2().MinVersion(true));
    version = std::max(version, negative.OpcodeList3().MinVersion(true));
    const dng_mosaic_info* mosaic = negative.GetMosaicInfo();
    if (mosaic && mosaic->fCFALayout > 5) version = std::max(version, dngVersion_1_3_0_0);
    if (negative.RawTransparencyMask() || rawImage.PixelType() == ttFloat) {
        version = std::max(version, dngVersion_1_4_0_0);
    } else if (rawImage.PixelType() == ttLong && maximumBackwardVersion >= dngVersion_1_4_0_0 && !uncompressed) {
        version = std::max(version, dngVersion_1_4_0_0);
    }
    if (bits == 8 && (kind == 3 || kind == 4)) return dngVersion_1_4_0_0;
    return std::max(version, minimumBackwardVersion);
}

int32 ChooseThumbnail(const dng_preview_list* previews) {
    int32 best = -1;
    uint64 bestPixels = 0;
    for (uint32 i = 0; previews && i < previews->Count(); ++i) {
        uint64 pixels = 0;
        if (!previews->Preview(i).ThumbnailPixelCount(pixels)) continue;
        if (best < 0 || pixels < bestPixels) {
            best = int32(i);
            bestPixels = pixels;
        }
    }
    return best;
}

void kv_dng_image_writer::WriteDngFile(dng_host& host, dng_stream& stream, const dng_negative& negative,
                                       const dng_metadata& metadata, const dng_preview_list* previews,
                                       uint32 minimumBackwardVersion, uint32 maximumBackwardVersion, bool uncompressed,
                                       uint8 bits, uint8 kind, const void* rawBytes, uint32 rawByteCount) {
    // The writer works on its own copy of the metadata.
    std::unique_ptr<dng_metadata> copy = metadata.Clone(host.Allocator());
    CleanUpMetadata(host, *copy, 0xFFFFFFFF, "image/dng", nullptr);

    // Original sizes, the raw image and the mask.
    const DngOriginalSizeTags originalSizes = ChooseOriginalSizeTags(negative);
    const dng_image& rawImage = negative.RawImage();
    const dng_image* mask =
        negative.RawTransparencyMask() ? negative.RawTransparencyMask() : negative.TransparencyMask();

    // Versions.
    const uint32 backward = DngBackwardVersion(negative, rawImage, minimumBackwardVersion, maximumBackwardVersion,
                                               uncompressed, bits, kind);
    const uint32 version = std::max(backward, dngVersion_1_5_0_0);

    // The thumbnail.
    const int32 thumbnail = ChooseThumbnail(previews);
    const uint32 previewCount = previews ? previews->Count() : 0;

    // IFD0, and the raw image's own directory when IFD0 holds the thumbnail.
    dng_tiff_directory ifd0;
    const uint8 versionBytes[4] = {uint8(version >> 24), uint8(version >> 16), uint8(version >> 8), uint8(version)};
    const uint8 backwardBytes[4] = {uint8(backward >> 24), uint8(backward >> 16), uint8(backward >> 8),
                                    uint8(backward)};
    tag_uint8_ptr versionTag(50706, versionBytes, 4);
    tag_uint8_ptr backwardTag(50707, backwardBytes, 4);
    ifd0.Add(&versionTag);
    ifd0.Add(&backwardTag);
    std::unique_ptr<preview_tag_set> thumbnailTags;
    if (thumbnail >= 0) thumbnailTags = previews->Preview(uint32(thumbnail)).AddTagSet(ifd0);
    dng_tiff_directory rawDirectoryOwn;
    dng_tiff_directory& rawDirectory = thumbnail >= 0 ? rawDirectoryOwn : ifd0;

    // The raw image's directory.
    dng_ifd rawIFD;
    SetupRawImageIFD(rawIFD, negative, rawImage, maximumBackwardVersion, uncompressed, bits, kind);
    dng_basic_tag_set rawTags(rawDirectory, rawIFD);
    kv_dng_tag_table table;
    table.AddRawDirectoryTags(host, rawDirectory, negative, rawImage);

    // IFD0's own tags.
    table.AddColorTags(ifd0, negative, metadata);
    const std::vector<const dng_camera_profile*> extraProfiles =
        table.AddExtraCameraProfilesTag(ifd0, negative, metadata);
    table.AddNegativeTags(ifd0, negative, metadata);
    table.AddXmpTag(ifd0, *copy);
    const dng_memory_block* makerNote = copy->MakerNote();
    exif_tag_set exifTags(ifd0, copy->GetExif(), copy->IsMakerNoteSafe(),
                          makerNote ? makerNote->Buffer_uint8() : nullptr, makerNote ? makerNote->LogicalSize() : 0);
    table.AddPrivateDataTag(ifd0, negative);
    table.AddOriginalSizeTags(ifd0, negative, originalSizes);

    // The transparency mask.
    dng_tiff_directory maskDirectory;
    dng_ifd maskIFD;
    std::unique_ptr<dng_basic_tag_set> maskTags;
    if (mask) {
        SetupMaskIFD(maskIFD, negative, *mask, uncompressed);
        maskTags = std::make_unique<dng_basic_tag_set>(maskDirectory, maskIFD);
    }

    // The other previews, each in a directory of its own.
    std::vector<std::unique_ptr<dng_tiff_directory>> previewDirectories;
    std::vector<std::unique_ptr<preview_tag_set>> previewTags;
    for (uint32 i = 0; i < previewCount; ++i) {
        if (int32(i) == thumbnail) continue;
        previewDirectories.push_back(std::make_unique<dng_tiff_directory>());
        previewTags.push_back(previews->Preview(i).AddTagSet(*previewDirectories.back()));
    }

    // SubIFDs: raw image (thumbnail case), mask, previews.
    std::vector<dng_tiff_directory*> subDirectories;
    if (thumbnail >= 0) subDirectories.push_back(&rawDirectoryOwn);
    if (mask) subDirectories.push_back(&maskDirectory);
    for (auto& d : previewDirectories) subDirectories.push_back(d.get());
    std::vector<uint32> subOffsets(subDirectories.size(), 0);
    std::unique_ptr<tag_uint32_ptr> subIFDsTag;
    if (!subOffsets.empty()) {
        subIFDsTag = std::make_unique<tag_uint32_ptr>(330, subOffsets.data(), uint32(subOffsets.size()));
        ifd0.Add(subIFDsTag.get());
    }

    const DirectoryLayout layout = LayOutDirectories(ifd0, subDirectories, subOffsets, exifTags);
    stream.SetWritePosition(layout.mDataPosition);

    // The data, behind the directories.
    try {
        for (size_t i = 0; i < extraProfiles.size(); ++i) {
            stream.PadAlign2();
            CheckBelowFourGiB(stream);
            table.SetExtraCameraProfileOffset(uint32(i), stream.Position());
            tiff_dng_extended_color_profile(*extraProfiles[i]).Put(stream, false);
        }
        if (thumbnail >= 0) {
            stream.PadAlign2();
            CheckBelowFourGiB(stream);
            previews->Preview(uint32(thumbnail)).WriteData(host, *this, *thumbnailTags, stream);
        }
        for (uint32 i = 0, k = 0; i < previewCount; ++i) {
            if (int32(i) == thumbnail) continue;
            stream.PadAlign2();
            CheckBelowFourGiB(stream);
            previews->Preview(i).WriteData(host, *this, *previewTags[k++], stream);
        }
        stream.PadAlign2();
        CheckBelowFourGiB(stream);
        // The engine's host reports the threads of its last task, and a
        // one-tile preview leaves that at 1: the raw tiles, whose bytes reach
        // the stream in tile order whatever the thread count, get the whole
        // budget back.
        if (auto* engineHost = dynamic_cast<kv_dng_host*>(&host))
            engineHost->fThreadCount = uint32(std::max(GetThreadBudget(), 1));
        WriteRawImageData(host, *this, rawIFD, rawTags, stream, negative, rawImage, rawBytes, rawByteCount);
        if (mask) {
            stream.PadAlign2();
            CheckBelowFourGiB(stream);
            WriteImage(host, maskIFD, *maskTags, stream, *mask, 1);
        }
    } catch (const dng_exception& e) {
        // An offset past 4 GiB fails as it is stored; it is the file's size that failed.
        if (e.ErrorCode() == kDngErrorGeneral && stream.Position() >= kFourGiB) ThrowDngError(kDngErrorTooBigForDng);
        throw;
    }

    EndDataBelowFourGiB(stream);
    WriteHeaderAndDirectories(stream, ifd0, subDirectories, layout, exifTags);
}
