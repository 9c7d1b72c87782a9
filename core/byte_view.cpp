#include "core/byte_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/byte_view_testing.h"
#include "core/test_seams.h"
#include "prims/core/prim_core.h"

namespace {

TestSeamSlot<FileBytesSeam> gSeam;

// A read of a large file in parts keeps each call's copy short.
constexpr uint64_t kReadPart = uint64_t(8) << 20;
// The largest block primAlignedMalloc hands out; a larger file (no raw file
// is one) takes the C allocator.
constexpr uint64_t kLargestPooledBlock = 0x7FFFFF00;

}  // namespace

void SetFileBytesSeamForTesting(const FileBytesSeam* seam) { gSeam.Set(seam); }

bool ByteView::Read(uint64_t offset, void* destination, size_t length) const {
    if (length == 0) return true;
    const uint8_t* p = Bytes(offset, length);
    if (!p) {
        std::memset(destination, 0, length);
        return false;
    }
    std::memcpy(destination, p, length);
    return true;
}

FileBytes::FileBytes(std::FILE* file) {
    if (!file) return;
    const int fd = fileno(file);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return;
    const auto size = uint64_t(info.st_size);
    mPooled = size <= kLargestPooledBlock;
    mData = static_cast<uint8_t*>(mPooled ? primAlignedMalloc(int32_t(size)) : std::malloc(size_t(size)));
    if (!mData) {
        mNoMemory = true;
        return;
    }
    const FileBytesSeam* seam = gSeam.Get();
    const uint64_t part = seam && seam->readSize ? seam->readSize : kReadPart;
    uint64_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, mData + got, size_t(std::min(size - got, part)), off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += uint64_t(n);
        if (got < size && seam && seam->betweenReads) seam->betweenReads(seam->context, fd);
    }
    mSize = got;
    mCut = got < size;
}

FileBytes::~FileBytes() { Release(); }

FileBytes::FileBytes(FileBytes&& other) noexcept
    : mData(std::exchange(other.mData, nullptr)),
      mSize(std::exchange(other.mSize, 0)),
      mPooled(std::exchange(other.mPooled, false)),
      mCut(std::exchange(other.mCut, false)),
      mNoMemory(std::exchange(other.mNoMemory, false)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        Release();
        mData = std::exchange(other.mData, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mPooled = std::exchange(other.mPooled, false);
        mCut = std::exchange(other.mCut, false);
        mNoMemory = std::exchange(other.mNoMemory, false);
    }
    return *this;
}

void FileBytes::Release() {
    if (mPooled)
        primAlignedFree(mData);
    else
        std::free(mData);
    mData = nullptr;
    mSize = 0;
    mPooled = false;
}
