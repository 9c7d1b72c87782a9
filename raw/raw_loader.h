// The first stage of every job: open the raw file, let the container parsers
// fill the context, refuse every camera but the supported Canon bodies, fix
// name and crop, ask for the XMP packet, decode the raw data into mCfa and
// rescale it to black 0, white 65535.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

StatusCode LoadRawImage(const wxString& path, RawImageContext& context, bool needMetadata, bool keepMakernote,
                        bool preserveExif, const wxString& makeOverride, const wxString& modelOverride,
                        bool preserveIptcXmp, bool preserveCameraRawSettings, bool appendKeywords,
                        const wxString& keywords, bool normaliseLevels, bool shiftTo16Bits,
                        bool disableLightroomSharpening, bool disableLightroomLuminanceNR, bool disableLightroomColorNR,
                        bool chromaticAberrationCorrection, bool vignettingCorrection, bool translateFilmSimulation);

// What a raw file's header says of the memory its conversion takes: its
// kind and sensor size, read as loading reads them but without the raw data
// (a few kilobytes), for sizing how many files run at once. A size of 0: the
// file cannot be read, or its load refuses it before any image is made
// (damaged or cut, another camera's, a geometry it cannot use).
struct RawFileProbe {
    bool cr3 = false;
    uint32_t sensorWidth = 0;
    uint32_t sensorHeight = 0;
    // The lens correction data its makernote holds, as loading fits it: a
    // correction without its model is not applied to the pixels.
    bool lensWarp = false;
    bool lensVignette = false;
};
RawFileProbe ProbeRawFile(const wxString& path);

struct SupportedCanonModel {
    uint32_t mModelId;
    const char* mName;  // replaces the name taken from the model text; null: none
    bool mForceRggb;    // the colour layout is RGGB whatever the container says
};
inline constexpr int kSupportedCanonModelCount = 65;
extern const SupportedCanonModel kSupportedCanonModels[kSupportedCanonModelCount];

// The entry of a supported body, or null.
const SupportedCanonModel* FindSupportedCanonModel(uint32_t canonModelId);

// Lays the decoded slices (slice 0 row by row, then slice 1, ...) into mCfa.
// kStatusLjpegBadFrame when the slice widths do not add up to the sensor's.
StatusCode RearrangeCr2Slices(const uint16_t* decoded, RawImageContext& context);

// Black 0 and white 65535 from channel 0's levels, in blocks of 4096 samples.
// kStatusUnsupportedModel when the white level is not above the black level.
StatusCode NormaliseRawLevels(RawImageContext& context);

inline constexpr uint32_t kNormaliseBlockSize = 4096;

// The next LoadRawImage on this thread calls hook once the file is known to
// be a supported camera's, with its geometry settled, just before the raw
// data is decoded (a serial run for a CR2): the caller can start work for
// the stages after it. A load that fails earlier never calls it; either way
// the hook is gone after that load.
void CallBeforeDecodeInNextLoad(std::function<void(const RawImageContext&)> hook);

// Test seam: the next LoadRawImage on this thread also accepts these ids
// (with no name or layout of their own). The product never sets it.
void AcceptModelIdsForNextLoad(std::vector<uint32_t> ids);
