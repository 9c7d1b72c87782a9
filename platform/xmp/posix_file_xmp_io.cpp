#include "platform/xmp/posix_file_xmp_io.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>

#include "platform/xmp/xmp_error.h"
#include "platform/xmp/xmp_error_ids.h"

KV_PosixFile_XMP_IO::KV_PosixFile_XMP_IO(std::FILE* stream, int64_t startOffset, bool ownsStream)
    : mStream(stream), mOwnsStream(ownsStream), mStartOffset(startOffset) {
    if (!stream) throw XMP_Error(kXmpErrInternalFailure, "Unable to open file at path for KV_PosixFile_XMP_IO");
    mLocked = ftrylockfile(stream) == 0;
    // The file is read once from end to end: keep it out of the page cache's
    // way. Linux has no per-descriptor switch, only this advice.
    const int fd = fileno(stream);
    if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    int64_t end = -1;
    if (fseeko(stream, 0, SEEK_END) == 0) end = ftello(stream);
    // A stream whose end cannot be found, or that ends before the start
    // offset, gives an empty window.
    mLength = (end >= 0 && startOffset >= 0 && end >= startOffset) ? end - startOffset : 0;
    fseeko(stream, std::max<int64_t>(startOffset, 0), SEEK_SET);
}

KV_PosixFile_XMP_IO::~KV_PosixFile_XMP_IO() {
    if (mLocked) funlockfile(mStream);
    if (mOwnsStream) std::fclose(mStream);
}

uint32_t KV_PosixFile_XMP_IO::Read(void* buffer, uint32_t count, bool /*readAll*/) {
    const int64_t n = std::min<int64_t>(count, mLength - mPosition);
    if (n <= 0) return 0;
    // The stream stands at start offset + position: only the constructor,
    // Seek and Read move it. Advance by what really arrived.
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(n), mStream);
    const bool atStart = mPosition == 0;
    mPosition += static_cast<int64_t>(got);
    auto* bytes = static_cast<uint8_t*>(buffer);
    // An Olympus-style "RO" header reads as the little-endian TIFF magic.
    if (atStart && got >= 4 && bytes[2] == 0x52 && bytes[3] == 0x4F) {
        bytes[2] = 0x2A;
        bytes[3] = 0x00;
    }
    return static_cast<uint32_t>(got);
}

void KV_PosixFile_XMP_IO::Write(const void*, uint32_t) {
    throw XMP_Error(kXmpErrFilePermission, "KV_PosixFile_XMP_IO, write not permitted on read only file");
}

int64_t KV_PosixFile_XMP_IO::Seek(int64_t offset, int32_t mode) {
    const int64_t base = mode == kSeekFromCurrent ? mPosition : mode == kSeekFromEnd ? mLength : 0;
    int64_t target = 0;
    if (__builtin_add_overflow(offset, base, &target) || target < 0 || target > mLength)
        throw XMP_Error(kXmpErrEnforceFailure, "KV_PosixFile_XMP_IO::Seek, read-only seek beyond EOF");
    if (fseeko(mStream, mStartOffset + target, SEEK_SET) != 0)
        throw XMP_Error(kXmpErrExternalFailure, "KV_PosixFile_XMP_IO::Seek, the stream did not seek");
    mPosition = target;
    return target;
}

int64_t KV_PosixFile_XMP_IO::Length() { return mLength; }

void KV_PosixFile_XMP_IO::Truncate(int64_t) {
    throw XMP_Error(kXmpErrFilePermission, "KV_PosixFile_XMP_IO, truncate not permitted on read only file");
}

XMP_IO* KV_PosixFile_XMP_IO::DeriveTemp() {
    throw XMP_Error(kXmpErrInternalFailure, "KV_PosixFile_XMP_IO::DeriveTemp, can't derive from read-only");
}

void KV_PosixFile_XMP_IO::AbsorbTemp() {
    throw XMP_Error(kXmpErrInternalFailure, "XMPFiles_IO::AbsorbTemp, no temp to absorb");
}

void KV_PosixFile_XMP_IO::DeleteTemp() {}
