// The two read-only XMP_IO classes: windows, seeks, refusals, the header
// patch of the stream class, short reads and the stream lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/xmp/memory_buffer_xmp_io.h"
#include "platform/xmp/posix_file_xmp_io.h"
#include "platform/xmp/xmp_error_ids.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

// One row of suite parameters: the TEST_P bodies run once per row, so a behaviour shared by both
// classes is written once and the differences live here. The message fields are compared character
// for character, so rewording an error in either class means editing its row.
struct IoKind {
    const char* name;
    bool patchesHeader;
    // An object over bytes whose window starts at start.
    std::function<std::unique_ptr<XMP_IO>(const ScratchDir&, const std::string& bytes, int64_t start)> make;
    const char* seekMessage;
    const char* writeMessage;
    const char* truncateMessage;
    const char* deriveMessage;
    const char* absorbMessage;
};

// The third constructor argument is true because nothing here closes f; the tests that pass false
// call fclose themselves. If fopen fails, f is null and the constructor answers with an XMP_Error,
// as NullStreamIsRefused shows.
std::unique_ptr<XMP_IO> MakeFileIo(const ScratchDir& dir, const std::string& bytes, int64_t start) {
    std::FILE* f = std::fopen(dir.Write("window.bin", bytes).c_str(), "rb");
    return std::make_unique<KV_PosixFile_XMP_IO>(f, start, true);
}

// Fills the object's fields directly instead of going through a constructor with arguments.
// mOwnsBuffer is set because no code in this function or in the tests frees the malloc block.
std::unique_ptr<XMP_IO> MakeMemoryIo(const ScratchDir&, const std::string& bytes, int64_t start) {
    auto io = std::make_unique<KV_MemoryBuffer_XMP_IO>();
    io->mOwnsBuffer = true;
    io->mBuffer = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(io->mBuffer, bytes.data(), bytes.size());
    io->mPosition = 0;
    io->mBaseOffset = start;
    // The length leaves out the bytes before the window: 10 bytes with start 3 give 7, which is
    // what HeaderBytesAndWindows expects from Length().
    io->mLength = int64_t(bytes.size()) - start;
    return io;
}

// The initialisers are positional, so their order has to follow the fields of IoKind. The last
// message of the stream row carries the name XMPFiles_IO, unlike its other messages.
const IoKind kKinds[] = {
    {"PosixFile", true, MakeFileIo, "KV_PosixFile_XMP_IO::Seek, read-only seek beyond EOF",
     "KV_PosixFile_XMP_IO, write not permitted on read only file",
     "KV_PosixFile_XMP_IO, truncate not permitted on read only file",
     "KV_PosixFile_XMP_IO::DeriveTemp, can't derive from read-only", "XMPFiles_IO::AbsorbTemp, no temp to absorb"},
    {"MemoryBuffer", false, MakeMemoryIo, "KV_MemoryBuffer_XMP_IO::Seek, read-only seek beyond EOF",
     "KV_MemoryBuffer_XMP_IO, write not permitted on read only file",
     "KV_MemoryBuffer_XMP_IO, truncate not permitted on read only file",
     "KV_MemoryBuffer_XMP_IO::DeriveTemp, can't derive from read-only",
     "KV_MemoryBuffer_XMP_IO::AbsorbTemp, no temp to absorb"},
};

class XmpIoTest : public testing::TestWithParam<IoKind> {
protected:
    ScratchDir dir;
};

// Checks both the id and the exact text of the error. A call that returns normally is recorded as
// a non-fatal failure, so the remaining rows of a table still run. Exceptions of other types pass
// through to the test framework.
template <class F>
void ExpectXmpError(F f, int32_t id, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no XMP_Error, expected id " << id;
    } catch (const XMP_Error& e) {
        EXPECT_EQ(e.GetID(), id);
        EXPECT_EQ(std::string(e.GetErrMsg()), message);
    }
}

// Byte i is i * 7 + 3 modulo 256. Since 7 is odd, 256 consecutive bytes are all different, so in
// the short buffers used here a single value tells which offset was read.
std::string Counting(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);
    return s;
}

TEST_P(XmpIoTest, SeeksStayInsideTheWindow) {
    const IoKind& k = GetParam();
    auto io = k.make(dir, Counting(40), 0);
    ASSERT_EQ(io->Length(), 40);
    // The end of the 40 bytes is itself a valid position, so 40 is accepted and 41 is refused. The
    // INT64_MAX row counts from the end, where a plain 40 + INT64_MAX would overflow, and it must
    // be refused like any other offset past the end.
    const struct {
        int64_t offset;
        int32_t mode;
        int64_t expected;  // -1: refused
    } cases[] = {
        {40, XMP_IO::kSeekFromStart, 40},   {41, XMP_IO::kSeekFromStart, -1},
        {-1, XMP_IO::kSeekFromStart, -1},   {-1, XMP_IO::kSeekFromEnd, 39},
        {1, XMP_IO::kSeekFromEnd, -1},      {5, 7, 5},  // any other mode: from the start
        {-6, XMP_IO::kSeekFromCurrent, -1}, {INT64_MAX, XMP_IO::kSeekFromEnd, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " mode " << c.mode);
        // Rewinding makes the rows independent of each other. The kSeekFromCurrent row relies on
        // it: -6 from position 0 lands before the window.
        io->Seek(0, XMP_IO::kSeekFromStart);
        if (c.expected < 0) {
            ExpectXmpError([&] { io->Seek(c.offset, c.mode); }, kXmpErrEnforceFailure, k.seekMessage);
        } else {
            EXPECT_EQ(io->Seek(c.offset, c.mode), c.expected);
        }
    }
    io->Seek(10, XMP_IO::kSeekFromStart);
    EXPECT_EQ(io->Seek(5, XMP_IO::kSeekFromCurrent), 15);
    uint8_t b[4];
    ASSERT_EQ(io->Read(b, 4), 4u);
    // The two relative steps lead to 10 + 5 = 15, and the byte stored there is 15 * 7 + 3 = 108.
    EXPECT_EQ(b[0], uint8_t(15 * 7 + 3));
    io->Seek(40, XMP_IO::kSeekFromStart);
    EXPECT_EQ(io->Read(b, 4, true), 0u);  // at the end, read-all or not
    // Bytes 38 and 39 are all that is left, so a request for 4 yields 2 even with the read-all
    // argument set.
    io->Seek(38, XMP_IO::kSeekFromStart);
    EXPECT_EQ(io->Read(b, 4, true), 2u);  // a short read is no error
}

TEST_P(XmpIoTest, WritingOperationsAreRefused) {
    const IoKind& k = GetParam();
    auto io = k.make(dir, Counting(16), 0);
    const char data[2] = {1, 2};
    ExpectXmpError([&] { io->Write(data, 2); }, kXmpErrFilePermission, k.writeMessage);
    ExpectXmpError([&] { io->Truncate(4); }, kXmpErrFilePermission, k.truncateMessage);
    ExpectXmpError([&] { io->DeriveTemp(); }, kXmpErrInternalFailure, k.deriveMessage);
    ExpectXmpError([&] { io->AbsorbTemp(); }, kXmpErrInternalFailure, k.absorbMessage);
    // Unlike its two companions, DeleteTemp has to return quietly although no temp exists.
    io->DeleteTemp();
    EXPECT_EQ(io->Length(), 16);
    uint8_t b[16];
    // No seek comes before this read, so getting all 16 bytes also proves that the refused calls
    // left the position at 0.
    EXPECT_EQ(io->Read(b, 16), 16u);
}

TEST_P(XmpIoTest, HeaderBytesAndWindows) {
    const IoKind& k = GetParam();
    const struct {
        // The rows pass explicit lengths because the literals contain NUL bytes; without one, the
        // first row would end after its third byte.
        std::string bytes;
        int64_t start;
        // Counted from the start of the window, not of the data: start 3 and seek 2 reach index 5
        // of "abcdefghij", hence "fghi".
        int64_t seek;
        std::string expected;  // for the stream class; the memory class delivers the bytes as stored
    } cases[] = {
        {std::string("II\x2A\x00\x08\x00\x00\x00", 8), 0, 0, std::string("II\x2A\x00", 4)},
        {std::string("II\x52\x4F\x08\x00\x00\x00", 8), 0, 0, std::string("II\x2A\x00", 4)},
        {std::string("MM\x52\x4F\x00\x00\x00\x08", 8), 0, 0, std::string("MM\x2A\x00", 4)},
        {std::string("xxII\x52\x4F\x08\x00", 8), 0, 2, std::string("II\x52\x4F", 4)},  // not at position 0
        {std::string("abcdII\x52\x4F\x08", 9), 4, 0, std::string("II\x2A\x00", 4)},    // window start
        {std::string("abcdefghij", 10), 3, 2, std::string("fghi", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " seek " << c.seek);
        auto io = k.make(dir, c.bytes, c.start);
        EXPECT_EQ(io->Length(), int64_t(c.bytes.size()) - c.start);
        io->Seek(c.seek, XMP_IO::kSeekFromStart);
        std::string got(4, '\0');
        ASSERT_EQ(io->Read(got.data(), 4), 4u);
        const std::string stored = c.bytes.substr(size_t(c.start + c.seek), 4);
        EXPECT_EQ(got, k.patchesHeader ? c.expected : stored);
    }
}

// The generator puts the class name in the test name in place of an index. Names must be unique
// and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Classes, XmpIoTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<IoKind>& i) { return std::string(i.param.name); });

TEST(PosixFileXmpIo, NullStreamIsRefused) {
    ExpectXmpError([] { KV_PosixFile_XMP_IO io(nullptr, 0, false); }, kXmpErrInternalFailure,
                   "Unable to open file at path for KV_PosixFile_XMP_IO");
}

TEST(PosixFileXmpIo, ShortReadOfATruncatedFileReturnsWhatArrived) {
    ScratchDir dir;
    const std::string path = dir.Write("shrinking.bin", Counting(100));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Without buffering, stdio cannot serve bytes it fetched before the file shrank. setvbuf has
    // to come before any other operation on the stream.
    setvbuf(f, nullptr, _IONBF, 0);
    {
        KV_PosixFile_XMP_IO io(f, 0, false);
        ASSERT_EQ(io.Length(), 100);
        // The file shrinks after the object has reported 100 bytes, so the read below asks for 40
        // bytes that are gone.
        ASSERT_EQ(truncate(path.c_str(), 60), 0);
        std::string got(100, '\0');
        EXPECT_EQ(io.Read(got.data(), 100), 60u);
        // The position advances by the 60 bytes that arrived, not by the 100 requested, and the
        // next read then finds nothing.
        EXPECT_EQ(io.Position(), 60);
        EXPECT_EQ(got.substr(0, 60), Counting(60));
        EXPECT_EQ(io.Read(got.data(), 10), 0u);
    }
    // The inner block ends first because the object's destructor still works on the stream to
    // release its lock.
    std::fclose(f);
}

TEST(PosixFileXmpIo, TakesTheStreamLockOnlyWhenFreeAndGivesBackOnlyItsOwn) {
    ScratchDir dir;
    std::FILE* f = std::fopen(dir.Write("locked.bin", Counting(32)).c_str(), "rb");
    ASSERT_NE(f, nullptr);

    {  // free: taken, and released by the destructor
        KV_PosixFile_XMP_IO io(f, 0, false);
        EXPECT_TRUE(io.IsLocked());
    }
    std::atomic<int> freeAfter{-1};
    // The probe needs its own thread: stream locks are recursive, so this thread could lock f
    // again even if the object had left it locked.
    std::thread([&] {
        freeAfter = ftrylockfile(f) == 0;
        if (freeAfter) funlockfile(f);
    }).join();
    EXPECT_EQ(freeAfter.load(), 1);

    // Held by another thread: the object does not wait for the lock and
    // never releases the other thread's hold.
    std::mutex m;
    std::condition_variable cv;
    // The stages order the two threads: 1, the holder has the lock; 2, the object is built; 3, the
    // holder has the lock again; 4, the check is done. Waiting for "at least s" under the mutex
    // means an advance that comes before the wait is not lost.
    int stage = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return stage >= s; });
    };
    auto advance = [&](int s) {
        {
            std::lock_guard<std::mutex> l(m);
            stage = s;
        }
        cv.notify_all();
    };
    std::thread holder([&] {
        flockfile(f);
        advance(1);
        // The object's positioning needs the stream; let it through, then
        // hold the lock again while the object goes away.
        usleep(50 * 1000);
        funlockfile(f);
        waitFor(2);
        flockfile(f);
        advance(3);
        waitFor(4);
        funlockfile(f);
    });
    waitFor(1);
    // The holder keeps the lock for 50 ms after stage 1, and the constructor has to find it taken
    // in that span for IsLocked to be false.
    auto io = std::make_unique<KV_PosixFile_XMP_IO>(f, 0, false);
    EXPECT_FALSE(io->IsLocked());
    advance(2);
    waitFor(3);
    // Destroyed at stage 3, while the holder owns the lock. A destructor that unlocked regardless
    // would be exposed by the probe below, where a nonzero ftrylockfile result means the lock is
    // still held.
    io.reset();
    std::atomic<int> stillHeld{-1};
    std::thread([&] {
        stillHeld = ftrylockfile(f) != 0;
        if (!stillHeld) funlockfile(f);
    }).join();
    EXPECT_EQ(stillHeld.load(), 1);
    advance(4);
    // The holder unlocks f after stage 4, so it must finish before the stream is closed.
    holder.join();
    std::fclose(f);
}

}  // namespace
