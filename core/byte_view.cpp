#include "core/byte_view.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// Reading a page of a mapped file that was cut shorter raises SIGBUS. For
// the mappings registered here the handler maps zero pages over the rest of
// the mapping instead and marks it cut; the read then goes on, and its
// owner refuses what it read. Every other SIGBUS goes where it went before.
struct MappingGuard {
    std::atomic<bool> taken{false};
    std::atomic<uintptr_t> begin{0};  // 0 while the entry is not in force
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> cut{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
constexpr int kMappingGuards = 256;
MappingGuard gGuards[kMappingGuards];
struct sigaction gPreviousBusAction;
uintptr_t gPageSize = 4096;
std::once_flag gInstalled;
bool gHandlerInstalled = false;

void OnBusError(int signal, siginfo_t* info, void* context) {
    if (info && info->si_code > 0) {  // a fault, not a signal someone sent
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        for (MappingGuard& guard : gGuards) {
            const uintptr_t begin = guard.begin.load(std::memory_order_acquire);
            const uintptr_t end = guard.end.load(std::memory_order_acquire);
            if (begin == 0 || address < begin || address >= end) continue;
            const uintptr_t page = address & ~(gPageSize - 1);
            const int saved = errno;
            void* zeros = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            errno = saved;
            if (zeros == MAP_FAILED) break;
            guard.cut.store(true, std::memory_order_release);
            return;
        }
    }
    const struct sigaction& previous = gPreviousBusAction;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    if (previous.sa_handler == SIG_IGN && !(info && info->si_code > 0)) return;
    // The default action: a fault meets it when the read runs again.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (!(info && info->si_code > 0)) raise(SIGBUS);
}

void InstallBusHandler() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) gPageSize = uintptr_t(page);
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    gHandlerInstalled = sigaction(SIGBUS, &action, &gPreviousBusAction) == 0;
}

// The entry now guarding [data, data + size), or -1.
int GuardMapping(const void* data, uint64_t size) {
    std::call_once(gInstalled, InstallBusHandler);
    if (!gHandlerInstalled) return -1;
    for (int i = 0; i < kMappingGuards; ++i) {
        bool expected = false;
        if (!gGuards[i].taken.compare_exchange_strong(expected, true)) continue;
        const auto begin = reinterpret_cast<uintptr_t>(data);
        gGuards[i].cut.store(false);
        gGuards[i].end.store(begin + size, std::memory_order_release);
        gGuards[i].begin.store(begin, std::memory_order_release);
        return i;
    }
    return -1;
}

void ReleaseGuard(int guard) {
    if (guard < 0) return;
    gGuards[guard].begin.store(0, std::memory_order_release);
    gGuards[guard].end.store(0, std::memory_order_release);
    gGuards[guard].taken.store(false, std::memory_order_release);
}

// The file's bytes read into memory; false when the file cannot give them
// all (it shrank meanwhile) or no memory is left.
bool ReadWhole(int fd, size_t size, const uint8_t** data, uint64_t* got) {
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) return false;
    size_t have = 0;
    while (have < size) {
        const ssize_t n = pread(fd, copy + have, size - have, off_t(have));
        if (n <= 0) break;
        have += size_t(n);
    }
    if (have == 0) {
        std::free(copy);
        return false;
    }
    *data = copy;
    *got = have;
    return true;
}

}  // namespace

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
        mGuard = GuardMapping(mapping, size);
        if (mGuard >= 0) {
            mData = static_cast<const uint8_t*>(mapping);
            mSize = size;
            return;
        }
        // Unguarded, a cut file would crash the reader: a copy instead.
        munmap(mapping, size);
    }
    mOwnsCopy = ReadWhole(fd, size, &mData, &mSize);
}

bool FileBytes::Cut() const { return mGuard >= 0 && gGuards[mGuard].cut.load(std::memory_order_acquire); }

FileBytes::~FileBytes() { Release(); }

FileBytes::FileBytes(FileBytes&& other) noexcept
    : mData(std::exchange(other.mData, nullptr)),
      mSize(std::exchange(other.mSize, 0)),
      mOwnsCopy(std::exchange(other.mOwnsCopy, false)),
      mGuard(std::exchange(other.mGuard, -1)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        Release();
        mData = std::exchange(other.mData, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mOwnsCopy = std::exchange(other.mOwnsCopy, false);
        mGuard = std::exchange(other.mGuard, -1);
    }
    return *this;
}

void FileBytes::Release() {
    if (mOwnsCopy) {
        std::free(const_cast<uint8_t*>(mData));
    } else if (mData) {
        // Out of the guard first: the range may be mapped again by anyone.
        ReleaseGuard(mGuard);
        munmap(const_cast<uint8_t*>(mData), size_t(mSize));
    }
    mData = nullptr;
    mSize = 0;
    mOwnsCopy = false;
    mGuard = -1;
}
