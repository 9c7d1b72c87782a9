/*
 * Serves reads from a window of a memory block through the XMP_IO interface. Read and Seek share
 * mPosition, which counts from the window's start and stays between 0 and mLength; mBaseOffset is
 * added when bytes are copied. Calls that would change the data throw, except DeleteTemp, which
 * does nothing.
 */
#include "platform/xmp/memory_buffer_xmp_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/xmp/xmp_error.h"
#include "platform/xmp/xmp_error_ids.h"

KV_MemoryBuffer_XMP_IO::~KV_MemoryBuffer_XMP_IO() {
    if (mOwnsBuffer && mBuffer) std::free(mBuffer);
}

uint32_t KV_MemoryBuffer_XMP_IO::Read(void* buffer, uint32_t count, bool /*readAll*/) {
    // With a length of 10 and the position at 8, a request for 4 bytes copies 2; the next returns
    // 0.
    const int64_t n = std::min<int64_t>(count, mLength - mPosition);
    if (n <= 0) return 0;
    std::memcpy(buffer, mBuffer + mBaseOffset + mPosition, static_cast<size_t>(n));
    mPosition += n;
    return static_cast<uint32_t>(n);
}

void KV_MemoryBuffer_XMP_IO::Write(const void*, uint32_t) {
    throw XMP_Error(kXmpErrFilePermission, "KV_MemoryBuffer_XMP_IO, write not permitted on read only file");
}

int64_t KV_MemoryBuffer_XMP_IO::Seek(int64_t offset, int32_t mode) {
    const int64_t base = mode == kSeekFromCurrent ? mPosition : mode == kSeekFromEnd ? mLength : 0;
    int64_t target = 0;
    // The checked addition catches a huge offset before it wraps. Landing exactly on mLength is
    // allowed, and a refused seek leaves mPosition as it was.
    if (__builtin_add_overflow(offset, base, &target) || target < 0 || target > mLength)
        throw XMP_Error(kXmpErrEnforceFailure, "KV_MemoryBuffer_XMP_IO::Seek, read-only seek beyond EOF");
    mPosition = target;
    return target;
}

int64_t KV_MemoryBuffer_XMP_IO::Length() { return mLength; }

void KV_MemoryBuffer_XMP_IO::Truncate(int64_t) {
    throw XMP_Error(kXmpErrFilePermission, "KV_MemoryBuffer_XMP_IO, truncate not permitted on read only file");
}

XMP_IO* KV_MemoryBuffer_XMP_IO::DeriveTemp() {
    throw XMP_Error(kXmpErrInternalFailure, "KV_MemoryBuffer_XMP_IO::DeriveTemp, can't derive from read-only");
}

void KV_MemoryBuffer_XMP_IO::AbsorbTemp() {
    throw XMP_Error(kXmpErrInternalFailure, "KV_MemoryBuffer_XMP_IO::AbsorbTemp, no temp to absorb");
}

void KV_MemoryBuffer_XMP_IO::DeleteTemp() {}
