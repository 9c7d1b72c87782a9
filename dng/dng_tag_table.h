// The tags the DNG writer puts into IFD0 and into the raw image's directory
// from the negative, its camera profile and the metadata. The table keeps
// every tag and value it adds until the file is written.
#pragma once

#include <memory>
#include <vector>

#include "platform/dngsdk/dng_tiff_directory.h"

class dng_camera_profile;
class dng_host;
class dng_image;
class dng_metadata;
class dng_negative;

// Which original-size tags a negative needs.
struct DngOriginalSizeTags {
    bool mDefaultFinalSize = false;
    bool mBestQualityFinalSize = false;
    bool mDefaultCropSize = false;
};
DngOriginalSizeTags ChooseOriginalSizeTags(const dng_negative& negative);

class kv_dng_tag_table {
public:
    kv_dng_tag_table() = default;
    kv_dng_tag_table(const kv_dng_tag_table&) = delete;
    kv_dng_tag_table& operator=(const kv_dng_tag_table&) = delete;
    ~kv_dng_tag_table();

    // Defaults, crop, levels, CFA layout, chroma blur, anti-alias strength
    // and the opcode lists.
    void AddRawDirectoryTags(dng_host& host, dng_tiff_directory& directory, const dng_negative& negative,
                             const dng_image& rawImage);

    // The colour block: the embedded profile for the caller's metadata,
    // calibration, balance and neutral. Nothing for a one-channel negative.
    void AddColorTags(dng_tiff_directory& ifd0, const dng_negative& negative, const dng_metadata& metadata);

    // ExtraCameraProfiles with room for the offsets; returns the profiles
    // in the order their offsets go.
    std::vector<const dng_camera_profile*> AddExtraCameraProfilesTag(dng_tiff_directory& ifd0,
                                                                     const dng_negative& negative,
                                                                     const dng_metadata& metadata);
    void SetExtraCameraProfileOffset(uint32 index, uint64 offset);

    // Orientation, baseline values, noise profile, camera names, shadow
    // scale, colorimetric reference and the original raw file name.
    void AddNegativeTags(dng_tiff_directory& ifd0, const dng_negative& negative, const dng_metadata& metadata);

    // The packet of the writer's metadata copy, compact with 4096 bytes of padding.
    void AddXmpTag(dng_tiff_directory& ifd0, const dng_metadata& metadataCopy);

    void AddPrivateDataTag(dng_tiff_directory& ifd0, const dng_negative& negative);

    void AddOriginalSizeTags(dng_tiff_directory& ifd0, const dng_negative& negative, const DngOriginalSizeTags& which);

private:
    void Add(dng_tiff_directory& directory, std::unique_ptr<tiff_tag> tag);

    std::vector<std::unique_ptr<tiff_tag>> fTags;
    std::vector<std::unique_ptr<dng_memory_block>> fBlocks;
    std::vector<uint32> fExtraProfileOffsets;
};
