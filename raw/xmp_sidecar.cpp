#include "raw/xmp_sidecar.h"

#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdlib>

#include "core/c_buffer.h"
#include "core/job_warnings.h"
#include "core/wx_helpers.h"
#include "platform/os/shown_name.h"

void MergeXmpSidecar(const RawImageContext& context, SXMPMeta* working) {
    // wxWidgets would report a file that cannot be opened on its log; a
    // sidecar that cannot be read is simply not merged.
    wxLogNull quiet;

    wxFileName name(context.mPath);
    name.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT, wxEmptyString, wxPATH_NATIVE);
    name.SetExt(name.GetExt() + ".xmp");            // IMG_0001.CR2.xmp
    if (!FileNameExists(name)) name.SetExt("xmp");  // IMG_0001.xmp
    if (!FileNameExists(name)) return;

    wxFFile file(name.GetFullPath(), "rb");
    if (!file.IsOpened()) return;
    const wxFileOffset length = file.Length();
    // The parser takes a 32-bit length; a longer sidecar is no sidecar (and a
    // folder reports the largest length there is).
    if (length <= 0 || static_cast<uint64_t>(length) > UINT32_MAX) return;
    CBuffer<char[]> bytes(static_cast<char*>(std::malloc(static_cast<size_t>(length))));
    if (!bytes) return;
    if (file.Read(bytes.get(), static_cast<size_t>(length)) != static_cast<size_t>(length)) return;

    try {
        SXMPMeta sidecar;
        try {
            sidecar.ParseFromBuffer(bytes.get(), static_cast<uint32_t>(length), 0);
        } catch (const XMP_Error& e) {
            AddJobWarning("the XMP sidecar \"" + ShownName(name.GetFullPath().utf8_string()) + "\" cannot be read (" +
                          e.GetErrMsg() + "); it was skipped");
            return;
        }
        if (sidecar.DoesPropertyExist(kXmpNsPhotoshop, "SidecarForExtension"))
            sidecar.DeleteProperty(kXmpNsPhotoshop, "SidecarForExtension");
        if (sidecar.DoesPropertyExist(kXmpNsPhotoshop, "EmbeddedXMPDigest"))
            sidecar.DeleteProperty(kXmpNsPhotoshop, "EmbeddedXMPDigest");
        SXMPUtils::ApplyTemplate(working, sidecar,
                                 kXmpTemplateIncludeInternal | kXmpTemplateReplaceExisting | kXmpTemplateAddNew);
    } catch (const XMP_Error&) {
        // The working object keeps what the merge had done.
    }
}
