// The output file of a conversion and the stream the writer puts it through.
// The DNG is written under a hidden temporary name in the destination folder
// and takes its real name only once it is complete, synced and closed: a
// failed write leaves nothing that looks like a DNG and never touches the
// file it was to replace.
#pragma once

#include <wx/string.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/status_codes.h"
#include "platform/dngsdk/dng_stream.h"

// The stream over a C FILE. A null FILE throws 100008.
class kv_dng_file_stream : public dng_stream {
public:
    static constexpr uint32 kBufferSize = 16 * 1024;

    kv_dng_file_stream(std::FILE* file, bool owned);
    // Closes an owned FILE that Close did not, without looking at the result:
    // the abandoned temporary file is removed by its owner anyway.
    ~kv_dng_file_stream() override;
    kv_dng_file_stream(const kv_dng_file_stream&) = delete;
    kv_dng_file_stream& operator=(const kv_dng_file_stream&) = delete;

    // Hands the buffered data to the file, flushes it, syncs it to the disk
    // and closes it; false when any of that failed (a full disk, a size
    // limit, a network file system that reports late). The stream is done
    // with either way.
    bool Close();

protected:
    uint64 DoGetLength() override;
    void DoRead(void* data, uint32 count, uint64 offset) override;
    void DoWrite(const void* data, uint32 count, uint64 offset) override;

private:
    bool SeekTo(uint64 offset);

    std::FILE* fFile;
    bool fOwned;
    // Where the FILE stands, so that sequential writes skip the seek; -1
    // when unknown.
    int64 fFilePosition = -1;
    // What was written since the system was last asked to start writing it
    // out: its byte count and the range that holds it.
    uint64 fNotWrittenBack = 0;
    uint64 fBackFrom = UINT64_MAX, fBackTo = 0;
};

// The wanted name when nothing of that name exists (symbolic links are not
// followed: a link, even a dangling one, counts), else the name part with
// "-2", "-3", ... appended; folder and extension stay. `from` is the first
// number tried (1: the name as it is).
std::string FindFreeFileName(const std::string& wanted, long from = 1);

class DngOutputFile {
public:
    DngOutputFile() = default;
    DngOutputFile(const DngOutputFile&) = delete;
    DngOutputFile& operator=(const DngOutputFile&) = delete;
    // Removes the temporary file unless Commit placed it.
    ~DngOutputFile();

    // `path` is absolute. Without overwrite the free name is searched for at
    // once; with it the file at `path` is to be replaced. Then the temporary
    // file ".zandrith-PID-XXXXXXXXXX.tmp" is created exclusively (mode 0666
    // less the umask) in the folder, locked (flock) until it is placed or
    // removed, opened as a FILE and wrapped in the stream. The first time
    // this process writes into a folder, the temporary files a killed run
    // left there go first (see RemoveStaleTemporaryFiles). -1095 when the
    // file cannot be created (no folder, no permission); -1090 when no FILE
    // or stream can be made for it.
    StatusCode Create(const std::string& path, bool overwrite);

    kv_dng_file_stream& Stream() { return *fStream; }

    // After the writer: flushes, checks, syncs and closes the file, then
    // gives it its name. Without overwrite the name is claimed without
    // replacing anything; when another writer took it meanwhile, the next
    // free number is claimed. With overwrite the temporary file replaces the
    // edit file in one rename. `finalPath` receives the name. -1090 on any
    // failure, with the temporary file removed.
    StatusCode Commit(std::string& finalPath);

    const std::string& TemporaryPath() const { return fTemporary; }

    // After Commit failed to give the DNG its name: that name and the
    // system's errno (0 when Commit failed elsewhere).
    const std::string& FailedName() const { return fFailedName; }
    int FailedNameError() const { return fFailedNameError; }

    // Test seam: how the name is claimed. The product tries a rename that
    // replaces nothing, then a hard link, then an exclusively created
    // placeholder that the temporary file is renamed over.
    enum class ClaimMethod { kRenameNoReplace, kLink, kPlaceholder };
    static void SetFirstClaimMethodForTesting(ClaimMethod method);

private:
    void Abandon();
    StatusCode NameFailed(const std::string& name, int error);
    void ReleaseLock();

    std::string fRequested;  // the path asked for
    std::string fWanted;     // the free name found at creation, or the edit file
    long fNumber = 1;        // its number (1: the name as asked)
    bool fOverwrite = false;
    std::string fTemporary;
    int fLockFd = -1;         // holds the temporary file's lock
    int fTemporarySlot = -1;  // held for an immediate exit to remove
    std::unique_ptr<kv_dng_file_stream> fStream;
    std::string fFailedName;
    int fFailedNameError = 0;
};

// Removes, in `folder`, every ".zandrith-PID-*.tmp" regular file that no
// process holds locked and whose PID names no living process here: what a
// run killed while saving (SIGKILL, a power cut) left. A file of a running
// process (this one's included) is never taken.
void RemoveStaleTemporaryFiles(const std::string& folder);
