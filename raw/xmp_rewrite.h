// What both XMP builders do after their source step: the sidecar merge, the
// rewrite of the metadata for a DNG, and the serialisation into the packet.
#pragma once

#include <wx/string.h>

#include <string>

#include "core/raw_image_context.h"
#include "core/version.h"
#include "platform/xmp/xmp_meta.h"

// The creator tool every packet names.
inline constexpr char kXmpCreatorTool[] = "Zandrith Quillmark " ZANDRITH_VERSION " (Linux)";

struct XmpRewriteOptions {
    bool stripExif;
    wxString makeOverride;
    wxString modelOverride;
    bool stripIptcXmp;
    bool stripCameraRawSettings;
    bool addKeywords;
    wxString keywords;
    bool zeroSharpness;
    bool zeroLuminanceSmoothing;
    bool zeroColorNoiseReduction;
    bool lateralCaApplied;
    bool vignetteApplied;
    bool profileFromPictureStyle;
};

// Merges the sidecar (unless stripIptcXmp), rewrites working and serialises
// it into packet, which is emptied only right before. Throws XMP_Error for
// the failures that end the build; swallows the others.
void FinishXmpBuild(RawImageContext& context, SXMPMeta& working, std::string& packet, const XmpRewriteOptions& options);

// Names a raw file's own packet that the file layer left out
// (SXMPFiles::SkippedPacket) in the job's warnings.
void WarnOfSkippedPacket(const RawImageContext& context, const std::string& reason);
