#include "raw/xmp_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/job_warnings.h"
#include "core/descriptor.h"
#include "core/wx_helpers.h"
#include "platform/os/shown_name.h"
#include "platform/xmp/xmp_packet_check.h"

namespace {

// Whether something stands under the sidecar's name. Nothing there (nor
// under a name too long for the file system), or a link that points at
// nothing, is no sidecar; what cannot be looked at (a link that loops) is
// one, so that its open names the reason.
bool SidecarIsThere(const wxFileName& name) {
    const wxString path = name.GetFullPath();  // the bytes below point into it
    const wxScopedCharBuffer bytes = path.utf8_str();
    if (bytes.length() == 0) return false;
    struct stat info;
    if (stat(bytes.data(), &info) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG;
}

}  // namespace

void MergeXmpSidecar(RawImageContext& context, SXMPMeta* working) {
    wxFileName name(context.mPath);
    name.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT, wxEmptyString, wxPATH_NATIVE);
    name.SetExt(name.GetExt() + ".xmp");  // IMG_0001.CR2.xmp
    // One that is there but cannot be read is named with the reason.
    if (!SidecarIsThere(name)) name.SetExt("xmp");  // IMG_0001.xmp
    if (!SidecarIsThere(name)) return;
    const auto skipped = [&](const std::string& why) {
        AddJobWarning("the XMP sidecar \"" + ShownName(name.GetFullPath().utf8_string()) + "\" cannot be read (" + why +
                      "); it was skipped");
    };

    // A FIFO or a device of that name would block the open or the read: only
    // a regular file is read, and the open itself never waits.
    const Descriptor file(open(name.GetFullPath().fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || fstat(file.get(), &info) != 0) return skipped(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) {
        AddJobWarning("the sidecar \"" + ShownName(WxStringToStdString(name.GetFullName(), wxConvUTF8)) +
                      "\" is not a regular file: not read");
        return;
    }
    // Never more than one byte past the packet limit: what is longer is
    // refused as such, however long the file.
    std::string bytes;
    bytes.reserve(size_t(std::min<off_t>(info.st_size, off_t(kXmpPacketLimits.bytes))) + 1);
    char chunk[65536];
    while (bytes.size() <= kXmpPacketLimits.bytes) {
        const ssize_t n = read(file.get(), chunk, std::min(sizeof chunk, kXmpPacketLimits.bytes + 1 - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return skipped(std::strerror(errno));
        if (n == 0) break;
        bytes.append(chunk, size_t(n));
    }
    if (bytes.empty()) return;

    try {
        SXMPMeta sidecar;
        try {
            sidecar.ParseFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
        } catch (const XMP_Error& e) {
            return skipped(e.GetErrMsg());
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
