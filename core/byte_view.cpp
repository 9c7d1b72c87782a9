#include "core/byte_view.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "core/byte_view_testing.h"
#include "core/test_seams.h"
#include "prims/core/prim_core.h"

namespace {

TestSeamSlot<FileBytesSeam> gSeam;

// A read of a large range in parts keeps each call's copy short.
constexpr uint64_t kReadPart = uint64_t(8) << 20;
// The parts the file is read again in to be compared with the copy: small
// enough for the stack and the cache, large enough that the calls cost
// little beside the copying.
constexpr uint64_t kComparePart = uint64_t(64) << 10;
// Fetches are rounded out to whole pages: a parser's many small reads of one
// structure cost one read of the file.
constexpr uint64_t kPage = 4096;
// The largest block primAlignedMalloc hands out. A copy up to this size takes
// the pool's memory, whose pages later stages take over; a larger one
// reserves address space of its own.
constexpr uint64_t kLargestPooledBlock = 0x7FFFFF00;

}  // namespace

// The address space of a whole file: a page takes memory only once it is
// read into (or had it before, from the pool). Which ranges hold the file's
// bytes is kept as a set of ranges, under a lock (a decode and the metadata
// step may fetch at once); nothing outside them is the file's.
class FileCopy {
public:
    FileCopy(int fd, uint8_t* data, uint64_t size, const FileBytesSeam* seam)
        : mFd(fd), mData(data), mSize(size), mSeam(seam) {}
    ~FileCopy() {
        if (mSize <= kLargestPooledBlock)
            primAlignedFree(mData);
        else
            munmap(mData, size_t(mSize));
    }
    FileCopy(const FileCopy&) = delete;
    FileCopy& operator=(const FileCopy&) = delete;

    uint8_t* Data() const { return mData; }
    uint64_t Size() const { return mSize; }
    bool Cut() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCut;
    }

    // Reads what [offset, offset + length) lacks, in whole pages; false
    // when the file no longer holds it.
    bool Fetch(uint64_t offset, uint64_t length) {
        if (length == 0) return true;
        const uint64_t wanted = offset + length;
        const uint64_t end = std::min(mSize, (wanted + kPage - 1) / kPage * kPage);
        std::lock_guard<std::mutex> lock(mLock);
        uint64_t at = offset / kPage * kPage;
        while (at < end) {
            // The first range starting after at, and the one before it.
            auto next = mRead.upper_bound(at);
            if (next != mRead.begin() && std::prev(next)->second > at) {
                at = std::prev(next)->second;
                continue;
            }
            const uint64_t gapEnd = next == mRead.end() ? end : std::min(end, next->first);
            const uint64_t reached = ReadFile(at, gapEnd);
            if (reached > at) Mark(at, reached, next);
            if (reached < gapEnd) {
                // Cut shorter: what it still holds of the wanted bytes will do.
                mCut = true;
                return reached >= wanted;
            }
            at = gapEnd;
        }
        return true;
    }

    // The ranges read that lie in [from, to), cut to it.
    std::vector<std::pair<uint64_t, uint64_t>> Fetched(uint64_t from, uint64_t to) const {
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        std::lock_guard<std::mutex> lock(mLock);
        for (const auto& [start, end] : mRead)
            if (end > from && start < to) parts.emplace_back(std::max(start, from), std::min(end, to));
        return parts;
    }

    // Whether the file still holds what the copy read of it; see
    // FileBytes::SameAsFile.
    bool SameAsFile() {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDiffers) return false;
        if (mComparedAt == mMarks) return true;
        const uint64_t part = mSeam && mSeam->readSize ? std::min(mSeam->readSize, kComparePart) : kComparePart;
        uint8_t again[kComparePart];
        for (const auto& [start, end] : mRead)
            for (uint64_t at = start; at < end;) {
                const ssize_t n = pread(mFd, again, size_t(std::min(end - at, part)), off_t(at));
                if (n < 0 && errno == EINTR) continue;
                // A file that no longer holds a range read differs from it.
                if (n <= 0 || std::memcmp(again, mData + at, size_t(n)) != 0) {
                    mDiffers = true;
                    return false;
                }
                at += uint64_t(n);
            }
        mComparedAt = mMarks;
        return true;
    }

private:
    // How far [from, to) could be read.
    uint64_t ReadFile(uint64_t from, uint64_t to) {
        const uint64_t part = mSeam && mSeam->readSize ? mSeam->readSize : kReadPart;
        while (from < to) {
            const ssize_t n = pread(mFd, mData + from, size_t(std::min(to - from, part)), off_t(from));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            from += uint64_t(n);
            if (mSeam && mSeam->bytesRead) *mSeam->bytesRead += uint64_t(n);
            if (mSeam && mSeam->betweenReads) mSeam->betweenReads(mSeam->context, mFd);
        }
        return from;
    }

    // [from, to) now holds the file's bytes; next is the first range after it.
    void Mark(uint64_t from, uint64_t to, std::map<uint64_t, uint64_t>::iterator next) {
        ++mMarks;
        if (next != mRead.end() && next->first == to) {
            to = next->second;
            next = mRead.erase(next);
        }
        if (next != mRead.begin() && std::prev(next)->second == from) {
            std::prev(next)->second = to;
            return;
        }
        mRead.emplace_hint(next, from, to);
    }

    const int mFd;
    uint8_t* const mData;
    const uint64_t mSize;
    const FileBytesSeam* const mSeam;
    mutable std::mutex mLock;
    std::map<uint64_t, uint64_t> mRead;  // start -> end of each range read, apart from each other
    bool mCut = false;
    uint64_t mMarks = 0;       // ranges read so far
    uint64_t mComparedAt = 0;  // mMarks when the file last matched the copy
    bool mDiffers = false;     // a compare found the file changed
};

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

bool ByteView::Fetch(uint64_t offset, uint64_t length) const {
    if (Holds(offset, length) && (!mCopy || mCopy->Fetch(mOrigin + offset, length))) return true;
    Fail();
    return false;
}

std::vector<std::pair<uint64_t, uint64_t>> ByteView::FetchedParts() const {
    if (mSize == 0) return {};
    if (!mCopy) return {{0, mSize}};
    std::vector<std::pair<uint64_t, uint64_t>> parts = mCopy->Fetched(mOrigin, mOrigin + mSize);
    for (auto& [start, end] : parts) {
        end -= start;
        start -= mOrigin;
    }
    return parts;
}

FileBytes::FileBytes(std::FILE* file) {
    if (!file) return;
    const int fd = fileno(file);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return;
    const auto size = uint64_t(info.st_size);
    void* data = size <= kLargestPooledBlock ? primAlignedMalloc(int32_t(size))
                                             : mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (!data || data == MAP_FAILED) {
        mNoMemory = true;
        return;
    }
    mCopy = std::make_unique<FileCopy>(fd, static_cast<uint8_t*>(data), size, gSeam.Get());
}

FileBytes::FileBytes() = default;
FileBytes::~FileBytes() = default;
FileBytes::FileBytes(FileBytes&& other) noexcept = default;
FileBytes& FileBytes::operator=(FileBytes&& other) noexcept = default;

ByteView FileBytes::View(uint16_t byteOrder) const {
    if (!mCopy) return ByteView();
    ByteView v(mCopy->Data(), mCopy->Size(), byteOrder);
    v.mCopy = mCopy.get();
    return v;
}

uint64_t FileBytes::Size() const { return mCopy ? mCopy->Size() : 0; }

bool FileBytes::Cut() const { return mCopy && mCopy->Cut(); }

bool FileBytes::SameAsFile() const { return !mCopy || mCopy->SameAsFile(); }

void FileBytes::Release() { mCopy.reset(); }
