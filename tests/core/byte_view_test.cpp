// The bounded byte view every raw-file parser reads through: reads and
// sub-views at and past the edges, offsets near the top of the 64-bit range,
// and the copy of a file, read as far as it is read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/byte_view.h"
#include "core/byte_view_testing.h"

namespace {

const std::vector<uint8_t> kBytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

TEST(ByteView, ReadsInsideAndFailsOutside) {
    struct Case {
        const char* name;
        uint64_t offset;
        uint64_t length;
        bool fits;
    };
    const Case kCases[] = {
        {"whole", 0, 8, true},
        {"last byte", 7, 1, true},
        {"empty at the end", 8, 0, true},
        {"one past the end", 8, 1, false},
        {"straddling the end", 6, 4, false},
        {"offset past the end", 9, 0, false},
        {"length wrapping", 4, UINT64_MAX - 1, false},
        {"offset at the top", UINT64_MAX, 1, false},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        const ByteView view(kBytes.data(), kBytes.size());
        EXPECT_EQ(view.Holds(k.offset, k.length), k.fits);
        const ByteView sub = view.Sub(k.offset, k.length);
        EXPECT_EQ(sub.Ok(), k.fits);
        EXPECT_EQ(sub.Size(), k.fits ? k.length : 0u);
        if (k.fits) {
            EXPECT_EQ(sub.Origin(), k.offset);
        }
        // A read that does not fit leaves zeros and fails the view.
        uint8_t out[8];
        std::fill(out, out + 8, 0xEE);
        const size_t n = k.length <= 8 ? size_t(k.length) : 8;
        EXPECT_EQ(view.Read(k.offset, out, n), k.fits || n == 0);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], k.fits ? kBytes[size_t(k.offset) + i] : 0) << i;
        EXPECT_EQ(view.Ok(), k.fits || n == 0);
    }
}

TEST(ByteView, ByteOrderAndStickyFailure) {
    ByteView little(kBytes.data(), kBytes.size(), kLittleEndianMark);
    const ByteView big = little.WithByteOrder(kBigEndianMark);
    EXPECT_EQ(little.U16(0), 0x2211);
    EXPECT_EQ(little.U32(4), 0x88776655u);
    EXPECT_EQ(big.U16(0), 0x1122);
    EXPECT_EQ(big.U32(4), 0x55667788u);
    EXPECT_TRUE(little.Ok());
    EXPECT_EQ(little.U32(6), 0u);
    EXPECT_FALSE(little.Ok());
    EXPECT_EQ(little.U16(0), 0x2211);  // later reads still work, the failure stays
    EXPECT_FALSE(little.Ok());
    little.ClearFailure();
    EXPECT_TRUE(little.Ok());
    // A sub-view reads only its own bytes, in its parent's order.
    const ByteView sub = big.Sub(2, 4);
    EXPECT_EQ(sub.U32(0), 0x33445566u);
    EXPECT_EQ(sub.U16(3), 0u);
    EXPECT_FALSE(sub.Ok());
    EXPECT_TRUE(big.Ok());
}

TEST(ByteView, ClampedKeepsWhatLiesInside) {
    const ByteView view(kBytes.data(), kBytes.size());
    EXPECT_EQ(view.Clamped(6, 10).Size(), 2u);
    EXPECT_EQ(view.Clamped(6, 10).Origin(), 6u);
    EXPECT_EQ(view.Clamped(UINT64_MAX, UINT64_MAX).Size(), 0u);
    EXPECT_EQ(view.From(3).Size(), 5u);
    EXPECT_FALSE(view.From(9).Ok());
}

TEST(FileBytes, ReadsARegularFileAndNothingElse) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(kBytes.data(), 1, kBytes.size(), f), kBytes.size());
    ASSERT_EQ(std::fflush(f), 0);
    ASSERT_EQ(std::fseek(f, 3, SEEK_SET), 0);
    FileBytes read(f);
    EXPECT_EQ(std::ftell(f), 3);  // the stream's position stays
    ASSERT_EQ(read.Size(), 8u);
    EXPECT_FALSE(read.Cut());
    EXPECT_EQ(read.View(kBigEndianMark).U32(4), 0x55667788u);
    FileBytes moved(std::move(read));
    EXPECT_EQ(read.Size(), 0u);
    EXPECT_EQ(moved.View(kBigEndianMark).U32(4), 0x55667788u);
    std::fclose(f);

    std::FILE* pipe = popen("echo bytes", "r");
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(FileBytes(pipe).Size(), 0u);
    pclose(pipe);
}

// A temporary file of the given size (sparse where nothing is written)
// holding bytes at offsets; removed with the object.
class SparseFile {
public:
    SparseFile(uint64_t size, const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& parts) {
        const int fd = mkstemp(mName);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        for (const auto& [at, bytes] : parts)
            EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
        close(fd);
        mStream = std::fopen(mName, "rb");
        EXPECT_NE(mStream, nullptr);
    }
    ~SparseFile() {
        if (mStream) std::fclose(mStream);
        unlink(mName);
    }
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;
    std::FILE* Stream() const { return mStream; }
    char* Name() { return mName; }

private:
    char mName[32] = "/tmp/zandrith-bytes-XXXXXX";
    std::FILE* mStream = nullptr;
};

// Only what a reader asks for is read, in whole pages and once: two reads 4
// GiB apart in a 64 GiB file cost two pages. What was read stays as it was
// when the file changes; what was not is read as the file is then.
TEST(FileBytes, ReadsWhatItsReadersAskFor) {
    const uint64_t far = uint64_t(4) << 30;
    SparseFile file(uint64_t(64) << 30, {{0, kBytes}, {far, kBytes}});
    std::atomic<uint64_t> read{0};
    const FileBytesSeam seam{0, nullptr, nullptr, &read};
    SetFileBytesSeamForTesting(&seam);
    const FileBytes bytes(file.Stream());
    SetFileBytesSeamForTesting(nullptr);
    ASSERT_FALSE(bytes.NoMemory());
    EXPECT_EQ(bytes.Size(), uint64_t(64) << 30);
    EXPECT_EQ(read, 0u);
    const ByteView view = bytes.View(kBigEndianMark);
    EXPECT_EQ(view.U32(4), 0x55667788u);
    EXPECT_EQ(view.Sub(far, 8).U32(0), 0x11223344u);
    EXPECT_EQ(view.U16(2), 0x3344u);
    EXPECT_EQ(read, 8192u);

    const std::vector<uint8_t> other(8, 0xee);
    const int fd = open(file.Name(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), 8);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 8192), 8);
    close(fd);
    EXPECT_EQ(view.U32(0), 0x11223344u);
    EXPECT_EQ(view.U32(8192), 0xeeeeeeeeu);
    uint8_t copy[8];
    ASSERT_TRUE(view.Read(far, copy, 8));
    EXPECT_TRUE(std::equal(copy, copy + 8, kBytes.begin()));
    EXPECT_EQ(read, 3u * 4096);
    EXPECT_FALSE(bytes.Cut());
}

using Parts = std::vector<std::pair<uint64_t, uint64_t>>;

struct FetchedCase {
    const char* name;
    Parts fetches;          // offset, length in the file
    uint64_t from, length;  // the view asked, in the file
    Parts parts;            // offset, length in that view
};

// Which parts of a view hold the file's bytes: the pages fetched, adjoining
// ones as one, cut to the view and counted from its start; nothing for a
// copy not read yet, the end of a file not ending on a page included.
TEST(FileBytes, SaysWhichPartsItHolds) {
    const uint64_t size = 10 * 4096 + 100;
    const FetchedCase cases[] = {
        {"nothing fetched", {}, 0, size, {}},
        {"one byte, its page", {{5000, 1}}, 0, size, {{4096, 4096}}},
        {"across a page's end", {{8000, 400}}, 0, size, {{4096, 8192}}},
        {"two apart", {{0, 1}, {3 * 4096, 1}}, 0, size, {{0, 4096}, {3 * 4096, 4096}}},
        {"adjoining, as one", {{0, 1}, {4096, 1}, {2 * 4096, 1}}, 0, size, {{0, 3 * 4096}}},
        {"the short last page", {{size - 1, 1}}, 0, size, {{10 * 4096, 100}}},
        {"cut to a view inside",
         {{0, 3 * 4096}, {5 * 4096, 4096}},
         2 * 4096 + 10,
         4 * 4096,
         {{0, 4096 - 10}, {3 * 4096 - 10, 4096}}},
        {"a view between them", {{0, 1}, {5 * 4096, 1}}, 4096, 4 * 4096, {}},
        {"cut at the view's end", {{4096, 3 * 4096}}, 4096, 4096 + 5, {{0, 4096 + 5}}},
    };
    for (const FetchedCase& c : cases) {
        SparseFile file(size, {{0, std::vector<uint8_t>(size, 0x5a)}});
        const FileBytes bytes(file.Stream());
        for (const auto& [offset, length] : c.fetches) ASSERT_TRUE(bytes.View().Fetch(offset, length)) << c.name;
        EXPECT_EQ(bytes.View().Sub(c.from, c.length).FetchedParts(), c.parts) << c.name;
    }
    // Bytes in memory are all the view's own.
    EXPECT_EQ(ByteView(kBytes.data(), kBytes.size()).Sub(2, 5).FetchedParts(), (Parts{{0, 5}}));
    EXPECT_EQ(ByteView().FetchedParts(), Parts{});
}

// Whether the thread sleeps in a futex wait (a lock held elsewhere), as
// /proc tells: a thread that runs reads as "running".
bool SleepsInFutex(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;
}

// Asked while another reader's fetch is under way (its first page read, not
// yet noted as read), the parts wait for that fetch: they are what it read,
// never a set of ranges it is still changing.
TEST(FileBytes, PartsAskedDuringAFetchWaitForIt) {
    const pid_t self = pid_t(syscall(SYS_gettid));
    if (!std::ifstream("/proc/self/task/" + std::to_string(self) + "/syscall"))
        GTEST_SKIP() << "the system does not tell a thread's system call";
    SparseFile file(4 * 4096, {{0, std::vector<uint8_t>(4 * 4096, 0x5a)}});
    struct Asker {
        ByteView view;
        std::thread thread;
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        Parts parts;
    } asker;
    const FileBytesSeam seam{4096,
                             [](void* context, int) {
                                 auto& a = *static_cast<Asker*>(context);
                                 if (a.thread.joinable()) return;
                                 a.thread = std::thread([&a] {
                                     a.tid = pid_t(syscall(SYS_gettid));
                                     a.parts = a.view.FetchedParts();
                                     a.done = true;
                                 });
                                 // Until it has its parts or waits for them.
                                 while (!a.done && !(a.tid && SleepsInFutex(a.tid))) sched_yield();
                             },
                             &asker};
    SetFileBytesSeamForTesting(&seam);
    const FileBytes bytes(file.Stream());
    SetFileBytesSeamForTesting(nullptr);
    asker.view = bytes.View();
    const bool fetched = bytes.View().Fetch(100, 2 * 4096);
    ASSERT_TRUE(asker.thread.joinable());
    asker.thread.join();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(asker.parts, (Parts{{0, 3 * 4096}}));
}

// Cut between two of its reads: what was read stays, what lay past the cut
// fails its reader, and the cut is said.
TEST(FileBytes, AFileCutWhileItIsRead) {
    SparseFile file(10000, {{0, std::vector<uint8_t>(10000, 0x5a)}});
    const FileBytesSeam seam{4096, [](void* path, int) { truncate(static_cast<const char*>(path), 6000); },
                             file.Name()};
    SetFileBytesSeamForTesting(&seam);
    const FileBytes cut(file.Stream());
    SetFileBytesSeamForTesting(nullptr);
    EXPECT_EQ(cut.Size(), 10000u);
    ByteView view = cut.View();
    EXPECT_FALSE(view.Fetch(0, 10000));
    EXPECT_TRUE(cut.Cut());
    view.ClearFailure();
    EXPECT_EQ(view.U8(4095), 0x5a);
    EXPECT_EQ(view.U8(5999), 0x5a);
    EXPECT_TRUE(view.Ok());
    EXPECT_EQ(view.U8(8191), 0);
    EXPECT_FALSE(view.Ok());
}

// Writes bytes into the file at path at offset.
void WriteAt(const char* path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    const int fd = open(path, O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
    close(fd);
}

// The copy compared with the file again, in the reader's own parts and in
// parts of 1000 bytes: a change anywhere in a page the copy read shows,
// whichever range and part it lies in; one where it never read, the file
// grown, or cut after all it read does not; cut inside what it read does.
TEST(FileBytes, ComparedWithTheFileAgain) {
    const std::vector<uint8_t> other(4, 0xee);
    const struct {
        const char* name;
        std::function<void(const char* path)> change;
        bool same;
    } kCases[] = {
        {"unchanged", [](const char*) {}, true},
        {"a byte of a page read that no reader asked for", [&](const char* p) { WriteAt(p, 4000, other); }, false},
        {"the last bytes of the second range", [&](const char* p) { WriteAt(p, 16380, other); }, false},
        {"a page between the ranges", [&](const char* p) { WriteAt(p, 5000, other); }, true},
        {"the page after the ranges", [&](const char* p) { WriteAt(p, 16384, other); }, true},
        {"grown", [&](const char* p) { WriteAt(p, 20480, other); }, true},
        {"cut where the reads end", [](const char* p) { ASSERT_EQ(truncate(p, 16384), 0); }, true},
        {"cut inside the second range", [](const char* p) { ASSERT_EQ(truncate(p, 16000), 0); }, false},
    };
    for (uint64_t part : {uint64_t(0), uint64_t(1000)})
        for (const auto& k : kCases) {
            SCOPED_TRACE(::testing::Message() << k.name << ", parts of " << part);
            SparseFile file(5 * 4096, {{0, std::vector<uint8_t>(5 * 4096, 0x5a)}});
            const FileBytesSeam seam{part, nullptr, nullptr};
            SetFileBytesSeamForTesting(&seam);
            const FileBytes bytes(file.Stream());
            SetFileBytesSeamForTesting(nullptr);
            // Pages 0, and 2 and 3.
            ASSERT_TRUE(bytes.View().Fetch(0, 8));
            ASSERT_TRUE(bytes.View().Fetch(2 * 4096 + 10, 4096));
            k.change(file.Name());
            EXPECT_EQ(bytes.SameAsFile(), k.same);
        }
}

// A match stands until the copy reads more: then all it read is compared
// again, and a difference, once found, stays.
TEST(FileBytes, ComparedAgainOnceTheCopyReadMore) {
    SparseFile file(3 * 4096, {{0, std::vector<uint8_t>(3 * 4096, 0x5a)}});
    const FileBytes bytes(file.Stream());
    ASSERT_TRUE(bytes.View().Fetch(0, 8));
    EXPECT_TRUE(bytes.SameAsFile());
    WriteAt(file.Name(), 100, {0xee});
    EXPECT_TRUE(bytes.SameAsFile());
    ASSERT_TRUE(bytes.View().Fetch(2 * 4096, 8));
    EXPECT_FALSE(bytes.SameAsFile());
    WriteAt(file.Name(), 100, {0x5a});
    EXPECT_FALSE(bytes.SameAsFile());
}

}  // namespace
