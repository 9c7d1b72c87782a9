#include "app/output_folder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "app/output_folder_testing.h"
#include "core/test_seams.h"

namespace {

// The folders this process's saves are using, and whether it made them.
struct FolderUse {
    int saves = 0;
    bool madeHere = false;
};
std::mutex gFoldersLock;
std::map<std::string, FolderUse> gFolders;

TestSeamSlot<OutputFolderSeam> gSeam;

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

void SetOutputFolderSeamForTesting(const OutputFolderSeam* seam) { gSeam.Set(seam); }

std::string FolderOfPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

SaveProblem SaveFolderProblem(const std::string& folder, bool mayCreate) {
    // A bare name is saved in the current folder.
    const std::string checked = folder.empty() ? std::string(".") : folder;
    struct stat info;
    if (stat(checked.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT && mayCreate) {
            // Made when the DNG is written, in the folder above.
            const std::string above = FolderOfPath(checked);
            return SaveFolderProblem(above.empty() ? std::string(".") : above, false);
        }
        return {folder, Reason(error)};
    }
    if (!S_ISDIR(info.st_mode)) return {folder, Reason(ENOTDIR)};
    // Creating a file needs both; a read-only mount says so here too.
    if (access(checked.c_str(), W_OK | X_OK) != 0) return {folder, Reason(errno)};
    return {};
}

SaveProblem SaveFailureReason(const std::string& path, uint64_t bytes) {
    const std::string folder = FolderOfPath(path);
    if (SaveProblem p = SaveFolderProblem(folder, false); !p.reason.empty()) return p;
    const std::string where = folder.empty() ? std::string(".") : folder;
    const std::string name = path.substr(folder.empty() ? 0 : folder.size() + (folder == "/" ? 0 : 1));
    const long nameMax = pathconf(where.c_str(), _PC_NAME_MAX);
    if ((nameMax > 0 && name.size() > static_cast<size_t>(nameMax)) || path.size() >= PATH_MAX)
        return {path, Reason(ENAMETOOLONG)};
    // Asking for more than the limit would raise SIGXFSZ.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur)
        return {path, Reason(EFBIG)};
    // The file system's own answer for a file of that size beside it; the
    // probe is gone before this returns.
    static std::atomic<unsigned> counter{0};
    const std::string probe =
        where + "/.zandrith-probe-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {path, errno == EEXIST ? "the system gave no reason" : Reason(errno)};
    int error = 0;
    if (bytes > 0 && fallocate(fd, 0, 0, static_cast<off_t>(bytes)) != 0) error = errno;
    close(fd);
    unlink(probe.c_str());
    if (error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO) return {path, Reason(error)};
    return {path, "the system gave no reason"};
}

OutputFolderUse::OutputFolderUse(const std::string& folder, bool create) : mFolder(folder) {
    if (!create || folder.empty()) return;
    std::lock_guard<std::mutex> lock(gFoldersLock);
    FolderUse& use = gFolders[folder];
    const OutputFolderSeam* seam = gSeam.Get();
    if ((seam && seam->makeFolder ? seam->makeFolder(folder.c_str(), 0777) : mkdir(folder.c_str(), 0777)) == 0)
        use.madeHere = true;
    else if (errno != EEXIST)
        mMakeError = errno;
    ++use.saves;
    mActive = true;
}

OutputFolderUse::~OutputFolderUse() { finish(false); }

void OutputFolderUse::finish(bool saved) {
    if (!mActive) return;
    mActive = false;
    std::lock_guard<std::mutex> lock(gFoldersLock);
    auto it = gFolders.find(mFolder);
    if (it == gFolders.end()) return;
    FolderUse& use = it->second;
    --use.saves;
    if (saved) use.madeHere = false;  // it holds a DNG: the user's folder now
    if (use.saves > 0) return;
    // rmdir removes only an empty folder: another process's DNG or anything
    // the user put there keeps it.
    if (!saved && use.madeHere) rmdir(mFolder.c_str());
    gFolders.erase(it);
}
