#include "platform/dngsdk/dng_preview.h"

preview_tag_set::preview_tag_set(dng_tiff_directory& directory, const dng_preview_info& info, const dng_ifd& ifd)
    : fBasic(directory, ifd) {
    auto add = [&](std::unique_ptr<tiff_tag> tag) {
        directory.Add(tag.get());
        fTags.push_back(std::move(tag));
    };
    if (info.fApplicationName.NotEmpty()) add(std::make_unique<tag_string>(50966, info.fApplicationName, false));
    if (info.fApplicationVersion.NotEmpty()) add(std::make_unique<tag_string>(50967, info.fApplicationVersion, false));
    if (info.fSettingsName.NotEmpty()) add(std::make_unique<tag_string>(50968, info.fSettingsName, false));
    if (info.fSettingsDigest.IsValid()) add(std::make_unique<tag_uint8_ptr>(50969, info.fSettingsDigest.fData, 16));
    add(std::make_unique<tag_uint32>(50970, info.fColorSpace));
    if (info.fDateTime.NotEmpty()) add(std::make_unique<tag_string>(50971, info.fDateTime));
}

preview_tag_set::~preview_tag_set() = default;

dng_preview::~dng_preview() = default;

void dng_preview_list::Append(std::unique_ptr<dng_preview> preview) {
    if (preview && fPreviews.size() < kMaxDNGPreviews) fPreviews.push_back(std::move(preview));
}
