// The output file: the free name, the Lightroom edit file replaced only by a
// complete DNG, failures while writing and while closing, and two writers
// that want the same name. No case may leave a temporary file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "dng/dng_output_file.h"
#include "dng/dng_output_file_testing.h"
#include "platform/dngsdk/dng_errors.h"
#include "platform/os/immediate_exit.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/as_user.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Payload(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + seed + (i >> 9));
    return bytes;
}

std::vector<uint8_t> FileBytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void ExpectNoTemporaryFile(const fs::path& folder) {
    for (const std::string& name : Entries(folder)) EXPECT_NE(name.rfind(".zandrith-", 0), 0u) << name;
}

// Files may grow only to `bytes` while the object lives; writes beyond fail
// with EFBIG instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &mOld);
        mOldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = mOld;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mOld);
        signal(SIGXFSZ, mOldHandler);
    }

private:
    rlimit mOld{};
    sighandler_t mOldHandler;
};

// What goes wrong while the output is written.
enum class Fault {
    kNone,
    kWrite,  // a write of the stream fails part-way through the data
    kClose,  // the data fit the buffers; only the flush at close fails
};

// Create, write the payload through the stream, commit.
StatusCode WriteOutput(const std::string& path, bool overwrite, const std::vector<uint8_t>& payload, Fault fault,
                       std::string& finalPath) {
    DngOutputFile file;
    if (const StatusCode status = file.Create(path, overwrite); status != 0) return status;
    std::unique_ptr<ScopedFileSizeLimit> limit;
    if (fault == Fault::kWrite) limit = std::make_unique<ScopedFileSizeLimit>(20000);
    if (fault == Fault::kClose) limit = std::make_unique<ScopedFileSizeLimit>(payload.size() / 2);
    try {
        file.Stream().Put(payload.data(), uint32(payload.size()));
        if (fault == Fault::kWrite) {
            // The stream's own buffer is 16 KiB: the data go out while writing.
            file.Stream().Flush();
            ADD_FAILURE() << "the write did not fail";
        }
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), kDngErrorWriteFile);
        return kStatusOutputWriteFailed;  // as the conversion does; the file object cleans up
    }
    return file.Commit(finalPath);
}

struct OutputCase {
    const char* name;
    std::vector<const char*> files;    // in the folder before
    std::vector<const char*> folders;  // in the folder before
    const char* wanted;                // relative to the folder
    bool overwrite;
    Fault fault;
    size_t payloadSize;
    StatusCode expected;
    const char* written;  // the name the DNG has afterwards; null: none
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

const OutputCase kOutputCases[] = {
    {"FreeName", {}, {}, "IMG_1.DNG", false, Fault::kNone, 70000, 0, "IMG_1.DNG"},
    {"TakenNamesAreSkipped",
     {"IMG_1.DNG", "IMG_1-2.DNG"},
     {},
     "IMG_1.DNG",
     false,
     Fault::kNone,
     70000,
     0,
     "IMG_1-3.DNG"},
    {"FolderCountsAsTaken", {}, {"IMG_1.DNG"}, "IMG_1.DNG", false, Fault::kNone, 70000, 0, "IMG_1-2.DNG"},
    {"NameWithoutExtension", {"IMG_1"}, {}, "IMG_1", false, Fault::kNone, 100, 0, "IMG_1-2"},
    {"DotOnlyInTheFolderName", {}, {"a.b"}, "a.b/IMG", false, Fault::kNone, 100, 0, "a.b/IMG"},
    {"MissingFolder", {}, {}, "missing/IMG_1.DNG", false, Fault::kNone, 100, kStatusOutputCreateFailed, nullptr},
    {"OverwriteEditFile", {"IMG_1.dng"}, {}, "IMG_1.dng", true, Fault::kNone, 70000, 0, "IMG_1.dng"},
    {"OverwriteWithoutEditFile", {}, {}, "IMG_1.dng", true, Fault::kNone, 100, 0, "IMG_1.dng"},
    {"WriteFailsDuringOverwrite",
     {"IMG_1.dng"},
     {},
     "IMG_1.dng",
     true,
     Fault::kWrite,
     70000,
     kStatusOutputWriteFailed,
     nullptr},
    {"WriteFails", {}, {}, "IMG_1.DNG", false, Fault::kWrite, 70000, kStatusOutputWriteFailed, nullptr},
    {"CloseFails", {}, {}, "IMG_1.DNG", false, Fault::kClose, 3000, kStatusOutputWriteFailed, nullptr},
    {"CloseFailsDuringOverwrite",
     {"IMG_1.dng"},
     {},
     "IMG_1.dng",
     true,
     Fault::kClose,
     3000,
     kStatusOutputWriteFailed,
     nullptr},
};

class DngOutputFileTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(DngOutputFileTest, Writes) {
    const OutputCase& c = GetParam();
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const std::vector<uint8_t> old = Payload(5000, 99);
    for (const char* name : c.files) WriteFile(folder / name, old);
    for (const char* name : c.folders) fs::create_directory(folder / name);
    const std::vector<std::string> before = Entries(folder);
    const mode_t mask = umask(022);
    umask(mask);

    const std::vector<uint8_t> payload = Payload(c.payloadSize, 1);
    std::string finalPath = "unchanged";
    EXPECT_EQ(WriteOutput((folder / c.wanted).string(), c.overwrite, payload, c.fault, finalPath), c.expected);

    if (c.written) {
        EXPECT_EQ(finalPath, (folder / c.written).string());
        EXPECT_EQ(FileBytes(folder / c.written), payload);
        struct stat st;
        ASSERT_EQ(stat((folder / c.written).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    } else {
        EXPECT_EQ(finalPath, "unchanged");
        // Nothing new, and every file there before is as it was.
        EXPECT_EQ(Entries(folder), before);
        for (const char* name : c.files) EXPECT_EQ(FileBytes(folder / name), old) << name;
    }
    for (const char* name : c.files) {
        if (c.written && std::string(name) == c.written) continue;
        EXPECT_EQ(FileBytes(folder / name), old) << name;
    }
    ExpectNoTemporaryFile(folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, DngOutputFileTest, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The edit file a conversion replaces: its permission bits, its owner and
// group (given away only as root) and its extended attributes carry over to
// the DNG; another hard link to it keeps the old content.
struct EditFileCase {
    const char* name;
    mode_t mode;
    bool giveAway;  // owned by another user and group before
};

void PrintTo(const EditFileCase& c, std::ostream* os) { *os << c.name; }

class DngOutputFileEditTest : public ::testing::TestWithParam<EditFileCase> {};

TEST_P(DngOutputFileEditTest, ReplacementKeepsWhatTheEditFileWas) {
    const EditFileCase& c = GetParam();
    if (c.giveAway && geteuid() != 0) GTEST_SKIP() << "only root gives a file to another owner";
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const fs::path edit = folder / "IMG_1-ZandrithEdit.dng", other = folder / "elsewhere.dng";
    const std::vector<uint8_t> old = Payload(5000, 99);
    WriteFile(edit, old);
    ASSERT_EQ(link(edit.c_str(), other.c_str()), 0);
    const std::string tags = "Red\nProject X", note = std::string("a\0b", 3);
    if (setxattr(edit.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    ASSERT_EQ(setxattr(edit.c_str(), "user.note", note.data(), note.size(), 0), 0);
    const uid_t uid = c.giveAway ? 4321 : geteuid();
    const gid_t gid = c.giveAway ? 8765 : getegid();
    ASSERT_EQ(chown(edit.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(edit.c_str(), c.mode), 0);

    const std::vector<uint8_t> payload = Payload(70000, 1);
    std::string finalPath;
    ASSERT_EQ(WriteOutput(edit.string(), true, payload, Fault::kNone, finalPath), 0);

    EXPECT_EQ(finalPath, edit.string());
    EXPECT_EQ(FileBytes(edit), payload);
    struct stat st;
    ASSERT_EQ(stat(edit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_nlink, 1u);
    for (const auto& [name, value] : {std::pair{"user.xdg.tags", tags}, std::pair{"user.note", note}}) {
        char got[64];
        const ssize_t size = getxattr(edit.c_str(), name, got, sizeof got);
        ASSERT_GE(size, 0) << name << ": " << std::strerror(errno);
        EXPECT_EQ(std::string(got, size_t(size)), value) << name;
    }
    EXPECT_EQ(FileBytes(other), old);
    ExpectNoTemporaryFile(folder);
}

const EditFileCase kEditFileCases[] = {
    {"GroupMayRead", 0640, false},
    {"SetGroupIdAndSticky", 03750, false},
    {"AnotherOwnerAsRoot", 0604, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DngOutputFileEditTest, ::testing::ValuesIn(kEditFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A user who is not root cannot give the DNG the edit file's owner, but may
// give it the group when a member of it: the group is kept, the owner becomes
// the user. Run as an unprivileged user in a child, with a group of its own.
TEST(DngOutputFileEditGroup, KeptByAMemberWhoCannotKeepTheOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a user of a chosen group";
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const fs::path edit = folder / "IMG_1-ZandrithEdit.dng";
    WriteFile(edit, Payload(5000, 99));
    const uid_t owner = 4321, user = kUnprivilegedUser;
    const gid_t group = 8765;
    ASSERT_EQ(chown(edit.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(edit.c_str(), 0664), 0);

    const std::vector<uint8_t> payload = Payload(70000, 1);
    ASSERT_TRUE(AsUnprivilegedUser(
        [&] {
            std::string finalPath;
            EXPECT_EQ(WriteOutput(edit.string(), true, payload, Fault::kNone, finalPath), 0);
        },
        {group}));
    EXPECT_EQ(FileBytes(edit), payload);
    struct stat st;
    ASSERT_EQ(stat(edit.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    ExpectNoTemporaryFile(folder);
}

// A case for each way of claiming a name, tried first; the product's way
// and the real code come back after it.
class ClaimMethodTest : public ::testing::TestWithParam<DngOutputFile::ClaimMethod> {
protected:
    void SetUp() override { DngOutputFile::SetFirstClaimMethodForTesting(GetParam()); }
    void TearDown() override {
        SetDngOutputFileSeamForTesting(nullptr);
        DngOutputFile::SetFirstClaimMethodForTesting(DngOutputFile::ClaimMethod::kRenameNoReplace);
    }
};

// Two writers choose the same free name at once; whichever claims it second
// takes the next number, with each way of claiming a name.
class DngOutputFileRaceTest : public ClaimMethodTest {};

TEST_P(DngOutputFileRaceTest, BothFilesComplete) {
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const std::string wanted = (folder / "IMG_1.DNG").string();
    const std::vector<uint8_t> payloads[2] = {Payload(40000, 3), Payload(50000, 4)};
    std::string written[2];
    StatusCode status[2] = {-1, -1};
    std::barrier created(2);
    auto writer = [&](int i) {
        DngOutputFile file;
        status[i] = file.Create(wanted, false);
        created.arrive_and_wait();  // both have chosen IMG_1.DNG
        if (status[i] != 0) return;
        file.Stream().Put(payloads[i].data(), uint32(payloads[i].size()));
        status[i] = file.Commit(written[i]);
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();

    ASSERT_EQ(status[0], 0);
    ASSERT_EQ(status[1], 0);
    EXPECT_EQ(Entries(folder), (std::vector<std::string>{"IMG_1-2.DNG", "IMG_1.DNG"}));
    EXPECT_NE(written[0], written[1]);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(FileBytes(written[i]), payloads[i]) << written[i];
    ExpectNoTemporaryFile(folder);
}

const auto kClaimMethods =
    ::testing::Values(DngOutputFile::ClaimMethod::kRenameNoReplace, DngOutputFile::ClaimMethod::kLink,
                      DngOutputFile::ClaimMethod::kPlaceholder);

std::string ClaimMethodName(const ::testing::TestParamInfo<DngOutputFile::ClaimMethod>& info) {
    switch (info.param) {
        case DngOutputFile::ClaimMethod::kRenameNoReplace: return "RenameNoReplace";
        case DngOutputFile::ClaimMethod::kLink: return "Link";
        default: return "Placeholder";
    }
}

INSTANTIATE_TEST_SUITE_P(ClaimMethods, DngOutputFileRaceTest, kClaimMethods, ClaimMethodName);

// The temporary file is gone when the DNG is to take its name (removed by
// someone else once the writer was done): with each way of claiming the
// name, the commit fails with the write error, naming the wanted name with
// the reason the system gave for it (not that of a clean-up after it), and
// leaves nothing behind, no placeholder either.
class DngOutputFileGoneTest : public ClaimMethodTest {};

TEST_P(DngOutputFileGoneTest, TheCommitFailsWithTheReasonOfTheClaim) {
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const std::string wanted = (folder / "IMG_1.DNG").string();
    const std::vector<std::string> before = Entries(folder);
    DngOutputFileSeam seam;
    seam.beforeCommit = [](void*, const std::string& temporary) { unlink(temporary.c_str()); };
    SetDngOutputFileSeamForTesting(&seam);

    DngOutputFile file;
    ASSERT_EQ(file.Create(wanted, false), 0);
    const std::vector<uint8_t> payload = Payload(30000, 2);
    file.Stream().Put(payload.data(), uint32(payload.size()));
    std::string finalPath = "unchanged";
    EXPECT_EQ(file.Commit(finalPath), kStatusOutputWriteFailed);
    EXPECT_EQ(finalPath, "unchanged");
    EXPECT_EQ(file.FailedName(), wanted);
    EXPECT_EQ(file.FailedNameError(), ENOENT) << std::strerror(file.FailedNameError());
    EXPECT_EQ(Entries(folder), before);
}

INSTANTIATE_TEST_SUITE_P(ClaimMethods, DngOutputFileGoneTest, kClaimMethods, ClaimMethodName);

// A process that has ended (its id free until the system reuses it), or
// one that waits until killed.
pid_t EndedProcess() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// What a killed run left (a temporary file of a process that is gone, locked
// by no one) is removed; a file a living process may still write, one
// another process holds locked, and anything not ours stay.
TEST(StaleTemporaryFiles, OnlyAKilledRunsFilesGo) {
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const std::string ended = std::to_string(EndedProcess());
    const pid_t waiting = fork();
    if (waiting == 0) {
        pause();
        _exit(0);
    }
    const std::string own = std::to_string(getpid()), living = std::to_string(waiting);
    const std::vector<uint8_t> data = Payload(3000, 1);
    for (const std::string& name : {".zandrith-" + ended + "-aaaaaaaaaa.tmp", ".zandrith-" + ended + "-locked.tmp",
                                    ".zandrith-" + own + "-aaaaaaaaaa.tmp", ".zandrith-" + living + "-aaaaaaaaaa.tmp",
                                    std::string(".zandrith-aaaaaaaaaa.tmp"), std::string("IMG_1.DNG"),
                                    ".zandrith-" + ended + "-.tmp.dng", ".zandrith--" + ended + ".tmp"})
        WriteFile(folder / name, data);
    ASSERT_EQ(mkfifo((folder / (".zandrith-" + ended + "-fifo.tmp")).c_str(), 0644), 0);
    ASSERT_EQ(symlink("IMG_1.DNG", (folder / (".zandrith-" + ended + "-link.tmp")).c_str()), 0);
    // Locked by another open file of this process: as by a writer elsewhere.
    const int lock = open((folder / (".zandrith-" + ended + "-locked.tmp")).c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    RemoveStaleTemporaryFiles(folder.string());
    close(lock);
    kill(waiting, SIGKILL);
    waitpid(waiting, nullptr, 0);

    std::vector<std::string> expected = {".zandrith-" + ended + "-fifo.tmp",
                                         ".zandrith-" + ended + "-link.tmp",
                                         ".zandrith-" + ended + "-locked.tmp",
                                         ".zandrith-" + own + "-aaaaaaaaaa.tmp",
                                         ".zandrith-" + living + "-aaaaaaaaaa.tmp",
                                         ".zandrith-" + ended + "-.tmp.dng",
                                         ".zandrith--" + ended + ".tmp",
                                         ".zandrith-aaaaaaaaaa.tmp",
                                         "IMG_1.DNG"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(folder), expected);
    EXPECT_EQ(FileBytes(folder / "IMG_1.DNG"), data);
}

// The temporary file names its process and stays locked until it is placed;
// the first file this process writes into a folder clears what a killed run
// left there.
TEST(StaleTemporaryFiles, AWriterLocksItsFileAndClearsTheFolderFirst) {
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const std::string left = ".zandrith-" + std::to_string(EndedProcess()) + "-bbbbbbbbbb.tmp";
    WriteFile(folder / left, Payload(100, 2));

    DngOutputFile file;
    ASSERT_EQ(file.Create((folder / "IMG_1.DNG").string(), false), 0);
    const std::string temporary = fs::path(file.TemporaryPath()).filename().string();
    EXPECT_EQ(temporary.rfind(".zandrith-" + std::to_string(getpid()) + "-", 0), 0u) << temporary;
    EXPECT_EQ(Entries(folder), std::vector<std::string>{temporary});
    const int probe = open(file.TemporaryPath().c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
    file.Stream().Put(Payload(100, 3).data(), 100);
    std::string written;
    ASSERT_EQ(file.Commit(written), 0);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);  // the same file, under its name now
    close(probe);
    EXPECT_EQ(Entries(folder), std::vector<std::string>{"IMG_1.DNG"});
}

// The stream over a C FILE: its failures by the layer's codes.
TEST(DngFileStream, Failures) {
    try {
        kv_dng_file_stream stream(nullptr, false);
        ADD_FAILURE() << "no exception for a null FILE";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), kDngErrorOpenFile);
    }

    TempFile place("stream.bin");
    {
        std::FILE* f = std::fopen(place.Path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        kv_dng_file_stream stream(f, true);
        stream.Put_uint32(0x01020304);
        EXPECT_EQ(stream.Length(), 4u);
        EXPECT_TRUE(stream.Close());
    }
    {
        std::FILE* f = std::fopen(place.Path().c_str(), "ab");  // write-only: reads fail
        ASSERT_NE(f, nullptr);
        kv_dng_file_stream stream(f, true);
        EXPECT_EQ(stream.Length(), 4u);
        stream.SetReadPosition(0);
        try {
            stream.Get_uint32();
            ADD_FAILURE() << "no exception for a read of a write-only file";
        } catch (const dng_exception& e) {
            EXPECT_EQ(e.ErrorCode(), kDngErrorReadFile);
        }
    }
    {
        std::FILE* f = std::fopen(place.Path().c_str(), "rb");  // read-only: writes fail
        ASSERT_NE(f, nullptr);
        kv_dng_file_stream stream(f, true);
        stream.SetReadPosition(0);
        EXPECT_EQ(stream.Get_uint8(), 0x04);  // written little-endian
        stream.SetWritePosition(0);
        try {
            stream.Put(Payload(20000, 0).data(), 20000);
            stream.Flush();
            ADD_FAILURE() << "no exception for a write to a read-only file";
        } catch (const dng_exception& e) {
            EXPECT_EQ(e.ErrorCode(), kDngErrorWriteFile);
        }
    }
}

// Close says true only when every byte is in the file and on the disk. The
// stream asks the system every 8 MiB to start writing what it has, flushing
// the FILE first: a flush that fails there leaves only the FILE's error flag
// (the flush at close finds nothing left to write), and a file that cannot be
// synced fails only at the sync. A FILE buffer of 16 MiB holds every write
// until the first write-out; /dev/null takes no sync, as a file system that
// reports late fails it.
TEST(DngFileStream, CloseSaysWhetherEverythingReachedTheDisk) {
    struct Case {
        const char* name;
        const char* path;  // null: a file of its own
        size_t heldBytes;  // the FILE's buffer; 0: its own
        rlim_t limit;      // the size the file may grow to while written; 0: any
        size_t bytes;
        bool closes;
    };
    constexpr size_t kMiB = size_t(1) << 20;
    const Case cases[] = {
        {"every write-out taken", nullptr, 16 * kMiB, 0, 8 * kMiB + 64 * 1024, true},
        {"the write-out's flush fails", nullptr, 16 * kMiB, 4 * kMiB, 8 * kMiB, false},
        {"the sync fails", "/dev/null", 0, 0, 20000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile place("stream.bin");
        const std::string path = c.path ? c.path : place.Path();
        std::vector<char> held(c.heldBytes);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (c.heldBytes) {
            ASSERT_EQ(setvbuf(f, held.data(), _IOFBF, held.size()), 0);
        }
        kv_dng_file_stream stream(f, true);
        const std::vector<uint8_t> payload = Payload(c.bytes, 5);
        {
            std::unique_ptr<ScopedFileSizeLimit> limit;
            if (c.limit) limit = std::make_unique<ScopedFileSizeLimit>(c.limit);
            for (size_t at = 0; at < payload.size(); at += 64 * 1024)
                stream.Put(payload.data() + at, uint32(std::min<size_t>(64 * 1024, payload.size() - at)));
        }
        EXPECT_EQ(stream.Close(), c.closes);
        if (c.closes && !c.path) {
            EXPECT_EQ(FileBytes(place.Path()), payload);
        }
    }
}

// A second Ctrl-C removes the DNG being written, however many saves of the
// process went before it, placed or given up: each gave its file back. In a
// child, since a process that has removed its files is one that ends.
TEST(DngOutputFileAtImmediateExit, TheFileBeingWrittenGoesHoweverManyWentBefore) {
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    constexpr int kSaves = 300;  // more than the exit has room to hold at once
    const pid_t child = fork();
    if (child == 0) {
        const std::vector<uint8_t> payload = Payload(100, 3);
        for (int i = 0; i < kSaves; ++i) {
            std::string placed;
            if (WriteOutput((folder / "placed.dng").string(), false, payload, Fault::kNone, placed) != 0) _exit(3);
            DngOutputFile givenUp;
            if (givenUp.Create((folder / "given-up.dng").string(), false) != 0) _exit(4);
        }
        DngOutputFile writing;
        if (writing.Create((folder / "writing.dng").string(), false) != 0) _exit(5);
        writing.Stream().Put(payload.data(), uint32(payload.size()));
        writing.Stream().Flush();
        if (!fs::exists(writing.TemporaryPath())) _exit(6);
        RemoveHeldAtImmediateExit();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ExpectNoTemporaryFile(folder);
    EXPECT_EQ(Entries(folder).size(), size_t(kSaves));  // the placed DNGs
}

}  // namespace
