/*
 * Builds the XMP packet of a TIFF-structured raw file. The loader's open stream is wrapped for the
 * XMP file layer, the metadata found goes into a working object, and FinishXmpBuild turns that and
 * the options into the packet.
 */
#include "raw/xmp_metadata.h"

#include "raw/xmp_rewrite.h"
#include "platform/xmp/posix_file_xmp_io.h"
#include "platform/xmp/xmp_files.h"

StatusCode BuildXmpFromTiffFile(RawImageContext& context, std::string& packet, bool stripExif,
                                const wxString& makeOverride, const wxString& modelOverride, bool stripIptcXmp,
                                bool stripCameraRawSettings, bool addKeywords, const wxString& keywords,
                                bool zeroSharpness, bool zeroLuminanceSmoothing, bool zeroColorNoiseReduction,
                                bool lateralCaApplied, bool vignetteApplied, bool profileFromPictureStyle) {
    // Filled by position: the order must match the fields of XmpRewriteOptions, as two swapped
    // flags would still compile.
    const XmpRewriteOptions options{
        stripExif,        makeOverride,    modelOverride,          stripIptcXmp,           stripCameraRawSettings,
        addKeywords,      keywords,        zeroSharpness,          zeroLuminanceSmoothing, zeroColorNoiseReduction,
        lateralCaApplied, vignetteApplied, profileFromPictureStyle};
    try {
        SXMPFiles files;
        // The loader owns the stream and keeps it open.
        KV_PosixFile_XMP_IO io(context.mFile, 0, false);
        if (!files.OpenFile(&io, kXmpTiffFile, kXmpOpenForRead)) return 0;
        if (!files.SkippedPacket().empty()) WarnOfSkippedPacket(context, files.SkippedPacket());
        SXMPMeta working;
        files.GetXMP(&working);  // a file without XMP still gets the rewrite
        FinishXmpBuild(context, working, packet, options);
        files.CloseFile(0);
        return 0;
    } catch (const XMP_Error&) {
        // Toolkit errors end here as a status code; other exception types pass on to the caller.
        return kStatusXmpToolkitFailed;
    }
}
