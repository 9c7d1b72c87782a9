#include "core/byte_view.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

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
    const size_t size = size_t(info.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping != MAP_FAILED) {
        mData = static_cast<const uint8_t*>(mapping);
        mSize = size;
        return;
    }
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) return;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, copy + got, size - got, off_t(got));
        if (n <= 0) break;
        got += size_t(n);
    }
    if (got == 0) {
        std::free(copy);
        return;
    }
    mData = copy;
    mSize = got;
    mOwnsCopy = true;
}

FileBytes::~FileBytes() { Release(); }

FileBytes::FileBytes(FileBytes&& other) noexcept
    : mData(std::exchange(other.mData, nullptr)),
      mSize(std::exchange(other.mSize, 0)),
      mOwnsCopy(std::exchange(other.mOwnsCopy, false)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        Release();
        mData = std::exchange(other.mData, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mOwnsCopy = std::exchange(other.mOwnsCopy, false);
    }
    return *this;
}

void FileBytes::Release() {
    if (mOwnsCopy)
        std::free(const_cast<uint8_t*>(mData));
    else if (mData)
        munmap(const_cast<uint8_t*>(mData), size_t(mSize));
    mData = nullptr;
    mSize = 0;
    mOwnsCopy = false;
}
