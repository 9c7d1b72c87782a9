// The XMP step that loading calls: the packet for the DNG, built from the
// raw file's own metadata (or a CR3 file's metadata blocks), a sidecar and
// the options. 0 when mXmpPacket holds the packet, a negative code otherwise.
#pragma once

#include <wx/string.h>

#include <string>

#include "pipeline/raw_image_context.h"

int BuildXmpFromTiffFile(RawImageContext& context, std::string& packet, bool deleteExif,
                         const wxString& makeOverride, const wxString& modelOverride,
                         bool deleteIptcXmp, bool deleteCameraRawSettings, bool appendKeywords,
                         const wxString& keywords, bool disableLightroomSharpening,
                         bool disableLightroomLuminanceNR, bool disableLightroomColorNR,
                         bool chromaticAberrationCorrection, bool vignettingCorrection,
                         bool translateFilmSimulation);

int BuildXmpFromCmtBlocks(RawImageContext& context, std::string& packet, bool deleteExif,
                          const wxString& makeOverride, const wxString& modelOverride,
                          bool deleteIptcXmp, bool deleteCameraRawSettings, bool appendKeywords,
                          const wxString& keywords, bool disableLightroomSharpening,
                          bool disableLightroomLuminanceNR, bool disableLightroomColorNR,
                          bool chromaticAberrationCorrection, bool vignettingCorrection,
                          bool translateFilmSimulation);
