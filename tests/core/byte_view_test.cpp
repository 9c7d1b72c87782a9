// The bounded byte view every raw-file parser reads through: reads and
// sub-views at and past the edges, offsets near the top of the 64-bit range,
// and the mapped bytes of a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Cut between two of its reads: what was read, and the cut said.
TEST(FileBytes, AFileCutWhileItIsRead) {
    char name[] = "/tmp/zandrith-bytes-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> data(10000, 0x5a);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    std::FILE* f = std::fopen(name, "rb");
    ASSERT_NE(f, nullptr);
    const FileBytesSeam seam{4096, [](void* path, int) { truncate(static_cast<const char*>(path), 6000); }, name};
    SetFileBytesSeamForTesting(&seam);
    const FileBytes cut(f);
    SetFileBytesSeamForTesting(nullptr);
    EXPECT_TRUE(cut.Cut());
    EXPECT_EQ(cut.Size(), 6000u);
    std::fclose(f);
    unlink(name);
}

}  // namespace
