// The folder a job's DNG goes into: checked before the job is loaded, so a
// batch into a folder that cannot take it fails at once, file by file; made
// only when the DNG is about to be written; removed again when that save
// failed and left it empty.
#pragma once

#include <cstdint>
#include <string>

#include "core/file_failure.h"

// What is wrong with a save: the path it concerns and the system's reason.
using SaveProblem = FileFailure;

// Why no DNG can be saved into `folder` ("No such file or directory", "Not a
// directory", "Permission denied", "Read-only file system"), checked without
// writing anything. With `mayCreate` a missing folder is fine when the
// folder above it can take it.
SaveProblem SaveFolderProblem(const std::string& folder, bool mayCreate);

// Why saving a DNG of about `bytes` to `path` failed, as far as the system
// tells it afterwards: the folder's problem, a name too long for the folder,
// a file-size limit below `bytes`, else what the file system answers when a
// file of that size is asked for beside it (no space left, a quota), else a
// general reason. The failing write itself may have run on another thread,
// so its errno is not at hand.
SaveProblem SaveFailureReason(const std::string& path, uint64_t bytes);

// The folder of a path (the path up to its last slash; "/" for a file at
// the root; empty for a bare name).
std::string FolderOfPath(const std::string& path);

// One save into `folder`. With `create`, a missing folder is made (one level,
// mode 0777 less the umask). When the save fails, a folder this process made
// is removed again once no other save of the process is using it and it is
// empty.
class OutputFolderUse {
public:
    OutputFolderUse(const std::string& folder, bool create);
    ~OutputFolderUse();  // a save that did not finish counts as failed
    OutputFolderUse(const OutputFolderUse&) = delete;
    OutputFolderUse& operator=(const OutputFolderUse&) = delete;

    void finish(bool saved);

    // Why the missing folder could not be made (the errno of mkdir; a full
    // disk, say); 0 when it was made or was there.
    int makeError() const { return mMakeError; }

private:
    std::string mFolder;
    bool mActive = false;
    int mMakeError = 0;
};
