#include "raw/xmp_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/c_buffer.h"
#include "core/job_warnings.h"
#include "core/wx_helpers.h"
#include "platform/os/shown_name.h"

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() {
        if (mFd >= 0) close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

}  // namespace

void MergeXmpSidecar(RawImageContext& context, SXMPMeta* working) {
    wxFileName name(context.mPath);
    name.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT, wxEmptyString, wxPATH_NATIVE);
    name.SetExt(name.GetExt() + ".xmp");            // IMG_0001.CR2.xmp
    if (!FileNameExists(name)) name.SetExt("xmp");  // IMG_0001.xmp
    if (!FileNameExists(name)) return;

    // A FIFO or a device of that name would block the open or the read: only
    // a regular file is read, and the open itself never waits.
    const Descriptor file(open(name.GetFullPath().fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return;
    struct stat info {};
    if (fstat(file.get(), &info) != 0) return;
    if (!S_ISREG(info.st_mode)) {
        context.mLogNotes.push_back("the sidecar \"" + ShownName(WxStringToStdString(name.GetFullName(), wxConvUTF8)) +
                                    "\" is not a regular file: not read");
        return;
    }
    // The parser takes a 32-bit length; a longer sidecar is no sidecar.
    if (info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > UINT32_MAX) return;
    const auto length = static_cast<size_t>(info.st_size);
    CBuffer<char[]> bytes(static_cast<char*>(std::malloc(length)));
    if (!bytes) return;
    size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(file.get(), bytes.get() + got, length - got, static_cast<off_t>(got));
        if (n <= 0) return;  // shorter than it said: not merged
        got += static_cast<size_t>(n);
    }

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
