#include "dng/dng_output_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "core/test_seams.h"
#include "dng/dng_output_file_testing.h"
#include "platform/dngsdk/dng_errors.h"
#include "platform/os/file_attributes.h"
#include "platform/os/immediate_exit.h"

// ---- the stream ---------------------------------------------------------------

namespace {
constexpr uint64 kWriteBackBytes = uint64(8) << 20;
}  // namespace

kv_dng_file_stream::kv_dng_file_stream(std::FILE* file, bool owned)
    : dng_stream(nullptr, kBufferSize), fFile(file), fOwned(owned) {
    if (!file) ThrowDngError(kDngErrorOpenFile);
}

kv_dng_file_stream::~kv_dng_file_stream() {
    if (fFile && fOwned) std::fclose(fFile);
    fFile = nullptr;
}

bool kv_dng_file_stream::SeekTo(uint64 offset) {
    if (offset > uint64(INT64_MAX)) return false;
    if (fseeko(fFile, off_t(offset), SEEK_SET) != 0) {
        fFilePosition = -1;
        return false;
    }
    fFilePosition = int64(offset);
    return true;
}

uint64 kv_dng_file_stream::DoGetLength() {
    fFilePosition = -1;
    if (!fFile || fseeko(fFile, 0, SEEK_END) != 0) ThrowDngError(kDngErrorReadFile);
    const off_t end = ftello(fFile);
    if (end < 0) ThrowDngError(kDngErrorReadFile);
    return uint64(end);
}

void kv_dng_file_stream::DoRead(void* data, uint32 count, uint64 offset) {
    // Always seeks: a read after a write needs one.
    if (!fFile || !SeekTo(offset)) ThrowDngError(kDngErrorReadFile);
    const size_t got = std::fread(data, 1, count, fFile);
    fFilePosition = -1;
    if (got != count) ThrowDngError(kDngErrorReadFile);
}

void kv_dng_file_stream::DoWrite(const void* data, uint32 count, uint64 offset) {
    if (!fFile) ThrowDngError(kDngErrorWriteFile);
    if (fFilePosition < 0 || uint64(fFilePosition) != offset) {
        if (!SeekTo(offset)) ThrowDngError(kDngErrorWriteFile);
    }
    const size_t put = std::fwrite(data, 1, count, fFile);
    if (put != count) {
        fFilePosition = -1;
        ThrowDngError(kDngErrorWriteFile);
    }
    fFilePosition += int64(count);
    // The disk takes what is written while the rest is encoded, so that the
    // sync at the end waits for the last part only. A hint: where the file
    // system takes none, the sync does it all.
    fNotWrittenBack += count;
    fBackFrom = std::min(fBackFrom, offset);
    fBackTo = std::max(fBackTo, offset + count);
    if (fNotWrittenBack >= kWriteBackBytes && std::fflush(fFile) == 0) {
        sync_file_range(fileno(fFile), off_t(fBackFrom), off_t(fBackTo - fBackFrom), SYNC_FILE_RANGE_WRITE);
        fNotWrittenBack = 0;
        fBackFrom = UINT64_MAX;
        fBackTo = 0;
    }
}

bool kv_dng_file_stream::Close() {
    if (!fFile) return false;
    bool ok = true;
    try {
        Flush();
    } catch (...) {
        ok = false;
    }
    if (std::fflush(fFile) != 0 || std::ferror(fFile)) ok = false;
    if (fsync(fileno(fFile)) != 0) ok = false;
    if (fOwned && std::fclose(fFile) != 0) ok = false;
    fFile = nullptr;
    return ok;
}

// ---- names ----------------------------------------------------------------------

namespace {

bool EntryExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The name with number n (1: the name itself).
std::string NumberedName(const std::string& wanted, long n) {
    if (n <= 1) return wanted;
    const size_t slash = wanted.rfind('/');
    const size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = wanted.rfind('.');
    if (dot == std::string::npos || dot <= fileStart) dot = wanted.size();
    return wanted.substr(0, dot) + "-" + std::to_string(n) + wanted.substr(dot);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A free name from number *n on; *n receives the number taken.
std::string FreeNumberedName(const std::string& wanted, long* n) {
    for (;; ++*n) {
        if (*n == 1 && !EntryExists(wanted)) return wanted;
        if (*n == 1) continue;
        const std::string candidate = NumberedName(wanted, *n);
        if (!EntryExists(candidate)) return candidate;
    }
}

std::atomic<DngOutputFile::ClaimMethod> gFirstClaimMethod{DngOutputFile::ClaimMethod::kRenameNoReplace};

TestSeamSlot<DngOutputFileSeam> gSeam;

// ---- temporary files in the making --------------------------------------------

constexpr char kTemporaryPrefix[] = ".zandrith-";
constexpr char kTemporarySuffix[] = ".tmp";

// The process id in a name ".zandrith-PID-XXXXXXXXXX.tmp", or 0 when the name
// is not one of ours.
pid_t TemporaryOwner(const char* name) {
    const size_t prefix = sizeof kTemporaryPrefix - 1, suffix = sizeof kTemporarySuffix - 1;
    const size_t length = std::strlen(name);
    if (length <= prefix + suffix || std::strncmp(name, kTemporaryPrefix, prefix) != 0 ||
        std::strcmp(name + length - suffix, kTemporarySuffix) != 0)
        return 0;
    long pid = 0;
    const char* p = name + prefix;
    for (; *p >= '0' && *p <= '9'; ++p) {
        pid = pid * 10 + (*p - '0');
        if (pid > INT_MAX) return 0;
    }
    return p != name + prefix && *p == '-' ? pid_t(pid) : 0;
}

// Signal 0 tests for a process without touching it; EPERM: one of another user.
bool ProcessLives(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::mutex gCleanedLock;
std::set<std::string> gCleanedFolders;

void RemoveStaleTemporaryFilesOnce(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(gCleanedLock);
        if (!gCleanedFolders.insert(folder).second) return;
    }
    RemoveStaleTemporaryFiles(folder);
}

bool NotSupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
}

// The names of a file's extended attributes, each ending in a NUL; empty
// when it has none or they cannot be listed.
std::vector<char> AttributeNames(const std::string& path) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
        if (size <= 0) return {};
        std::vector<char> names(static_cast<size_t>(size));
        const ssize_t got = llistxattr(path.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(size_t(got));
            return names;
        }
        if (errno != ERANGE) return {};  // ERANGE: it grew meanwhile
    }
    return {};
}

// Only root may give a file to another owner; a member of the group may
// still give it the group. False when neither could be given.
bool GiveOwnerAndGroup(int fd, const struct stat& old) {
    return fchown(fd, old.st_uid, old.st_gid) == 0 || fchown(fd, uid_t(-1), old.st_gid) == 0;
}

// Gives the finished temporary file what the edit file it replaces had: its
// owner and group (as far as this process may set them), its extended
// attributes (the tags among them) and its permission bits, in that order,
// since a change of owner clears the set-id bits. None of it fails the job:
// what the process may not set stays as the temporary file has it.
void TakeOverEditFileAttributes(const std::string& editFile, const std::string& temporary) {
    struct stat old;
    if (lstat(editFile.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
    int fd = open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fd = open(temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    GiveOwnerAndGroup(fd, old);
    const std::vector<char> names = AttributeNames(editFile);
    std::vector<char> value;
    for (size_t i = 0; i < names.size(); i += std::strlen(names.data() + i) + 1) {
        const char* name = names.data() + i;
        const ssize_t size = lgetxattr(editFile.c_str(), name, nullptr, 0);
        if (size < 0) continue;
        value.resize(size_t(size) + 1);
        const ssize_t got = lgetxattr(editFile.c_str(), name, value.data(), size_t(size));
        if (got >= 0) fsetxattr(fd, name, value.data(), size_t(got), 0);
    }
    fchmod(fd, old.st_mode & 07777);
    fsync(fd);
    close(fd);
}

}  // namespace

void RemoveStaleTemporaryFiles(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const int at = dirfd(dir);
    const pid_t self = getpid();
    while (const dirent* entry = readdir(dir)) {
        // A living owner may be between creating its file and locking it.
        const pid_t owner = TemporaryOwner(entry->d_name);
        if (owner <= 0 || owner == self || ProcessLives(owner)) continue;
        const int fd = openat(at, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A regular file that no process (on this or another machine, in
        // another process namespace) holds locked, still under that name.
        struct stat opened {
        }, named{};
        if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            unlinkat(at, entry->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

void SetDngOutputFileSeamForTesting(const DngOutputFileSeam* seam) { gSeam.Set(seam); }

std::string FindFreeFileName(const std::string& wanted, long from) {
    long n = from < 1 ? 1 : from;
    return FreeNumberedName(wanted, &n);
}

// ---- the file -------------------------------------------------------------------

void DngOutputFile::SetFirstClaimMethodForTesting(ClaimMethod method) { gFirstClaimMethod = method; }

DngOutputFile::~DngOutputFile() { Abandon(); }

void DngOutputFile::Abandon() {
    fStream.reset();
    if (!fTemporary.empty()) unlink(fTemporary.c_str());
    fTemporary.clear();
    ReleaseLock();
}

void DngOutputFile::ReleaseLock() {
    ReleaseForImmediateExit(fTemporarySlot);
    fTemporarySlot = -1;
    if (fLockFd >= 0) close(fLockFd);
    fLockFd = -1;
}

StatusCode DngOutputFile::Create(const std::string& path, bool overwrite) {
    Abandon();
    fRequested = path;
    fOverwrite = overwrite;
    fNumber = 1;
    fFailedName.clear();
    fFailedNameError = 0;
    fWanted = overwrite ? path : FreeNumberedName(path, &fNumber);

    static std::atomic<uint32_t> counter{0};
    std::random_device random;
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string folder = FolderOf(fWanted);
    RemoveStaleTemporaryFilesOnce(folder);
    // The name says whose it is: a later run removes it only once that
    // process is gone and the file is not locked.
    const std::string prefix = folder + "/" + kTemporaryPrefix + std::to_string(getpid()) + "-";
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        uint64_t bits = (uint64_t(random()) << 32 | random()) ^ counter.fetch_add(1);
        std::string name = prefix;
        for (int i = 0; i < 10; ++i, bits /= 36) name += kDigits[bits % 36];
        name += kTemporarySuffix;
        // Known before it exists, so that an exit at any moment removes it.
        fTemporarySlot = HoldForImmediateExit(name);
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fTemporary = name;
            break;
        }
        const int error = errno;
        ReleaseLock();
        if (error != EEXIST) return kStatusOutputCreateFailed;
    }
    if (fd < 0) return kStatusOutputCreateFailed;
    // Locked through a descriptor of its own until the file is placed or
    // removed, past the stream's close. A file system without flock leaves
    // it unlocked; the living process id still protects it.
    fLockFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fLockFd >= 0) flock(fLockFd, LOCK_EX | LOCK_NB);

    std::FILE* file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        Abandon();
        return kStatusOutputWriteFailed;
    }
    try {
        fStream = std::make_unique<kv_dng_file_stream>(file, true);
    } catch (...) {
        std::fclose(file);
        Abandon();
        return kStatusOutputWriteFailed;
    }
    return 0;
}

StatusCode DngOutputFile::NameFailed(const std::string& name, int error) {
    fFailedName = name;
    fFailedNameError = error;
    Abandon();
    return kStatusOutputWriteFailed;
}

StatusCode DngOutputFile::Commit(std::string& finalPath) {
    if (!fStream) return kStatusOutputWriteFailed;
    if (const DngOutputFileSeam* seam = gSeam.Get(); seam && seam->beforeCommit)
        seam->beforeCommit(seam->context, fTemporary);
    const bool closed = fStream->Close();
    fStream.reset();
    if (!closed) {
        Abandon();
        return kStatusOutputWriteFailed;
    }

    if (fOverwrite) {
        // The rename replaces the edit file's name only: another hard link
        // to it keeps the old content.
        TakeOverEditFileAttributes(fWanted, fTemporary);
        if (rename(fTemporary.c_str(), fWanted.c_str()) != 0) return NameFailed(fWanted, errno);
        fTemporary.clear();
        SyncFolderOf(fWanted);
        ReleaseLock();
        finalPath = fWanted;
        return 0;
    }

    ClaimMethod method = gFirstClaimMethod;
    std::string candidate = fWanted;
    for (;;) {
        int error = 0;
        if (method == ClaimMethod::kRenameNoReplace) {
            if (renameat2(AT_FDCWD, fTemporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) break;
            error = errno;
            if (error != EEXIST && NotSupported(error)) {
                method = ClaimMethod::kLink;
                continue;
            }
        } else if (method == ClaimMethod::kLink) {
            if (link(fTemporary.c_str(), candidate.c_str()) == 0) {
                unlink(fTemporary.c_str());
                break;
            }
            error = errno;
            if (error != EEXIST && NotSupported(error)) {
                method = ClaimMethod::kPlaceholder;
                continue;
            }
        } else {
            const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                close(fd);
                if (rename(fTemporary.c_str(), candidate.c_str()) == 0) break;
                error = errno;
                unlink(candidate.c_str());
                return NameFailed(candidate, error);
            }
            error = errno;
        }
        // A numbered name may be longer than the folder takes.
        if (error != EEXIST) return NameFailed(candidate, error);
        // Taken since the search: the next free number.
        ++fNumber;
        candidate = FreeNumberedName(fRequested, &fNumber);
    }
    fTemporary.clear();
    // The name too survives a power cut, as the data does.
    SyncFolderOf(candidate);
    ReleaseLock();
    finalPath = candidate;
    return 0;
}
