// The SSSE3 build's image flips against a scalar model of each axis rule:
// every member, every axis, in odd sizes, at every start offset, with tight
// and padded rows; the transposes; the errors; and the streaming choices,
// read from the memory engines' test record with the cache facts set through
// the frame's seam.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"
#include "prims/vector/memory_seams.h"
#include "tests/prims/border/border_model.h"

namespace {

// Checks the SSSE3 image flips, copying and in place, by comparing whole guarded images with a
// pixel-by-pixel model. FlipMembers puts the nine pixel formats behind common signatures, Source
// holds the coordinate rule of each axis, and ModelFlip applies it to a copy of the destination.
// The layout tests loop over these members, sizes and offsets, and the error test demands a status
// and an unchanged buffer. The streaming tests go through Streams, which also reads counters that
// the flip leaves behind, so they must be reset just before each call.
struct FlipMember {
    std::string name;
    int32_t pixelBytes, elementBytes, channels;
    std::function<PrimStatus(const void*, int32_t, void*, int32_t, PrimSize, int32_t)> copy;
    std::function<PrimStatus(void*, int32_t, PrimSize, int32_t)> inPlace;
};

std::vector<FlipMember> FlipMembers() {
    std::vector<FlipMember> m;
// The type text serves three ends: it is the printed name, the key that Member looks up, and part
// of the pasted function name. Channels are passed apart from T because the pixel size alone does
// not tell 8uC4 from 32sC1.
#define FLIP_MEMBER_(type, T, ch)                                                                               \
    m.push_back({#type, int32_t(sizeof(T)) * ch, int32_t(sizeof(T)), ch,                                        \
                 [](const void* s, int32_t ss, void* d, int32_t ds, PrimSize z, int32_t a) {                    \
                     return primFlip##type##_ssse3(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, z, a); \
                 },                                                                                             \
                 [](void* p, int32_t st, PrimSize z, int32_t a) {                                               \
                     return primFlipInPlace##type##_ssse3(static_cast<T*>(p), st, z, a);                        \
                 }})
    FLIP_MEMBER_(8uC1, uint8_t, 1);
    FLIP_MEMBER_(8uC3, uint8_t, 3);
    FLIP_MEMBER_(8uC4, uint8_t, 4);
    FLIP_MEMBER_(16uC1, uint16_t, 1);
    FLIP_MEMBER_(16uC3, uint16_t, 3);
    FLIP_MEMBER_(16uC4, uint16_t, 4);
    FLIP_MEMBER_(32sC1, int32_t, 1);
    FLIP_MEMBER_(32sC3, int32_t, 3);
    FLIP_MEMBER_(32sC4, int32_t, 4);
#undef FLIP_MEMBER_
    return m;
}

class FlipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp keeps the test body from running, so the _ssse3 functions are not
        // called on a machine without those instructions.
        if (!primTestBuildAvailable(kPrimTargetSsse3)) GTEST_SKIP() << "no SSSE3";
    }
};

// Where destination pixel (x, y) comes from, by axis code, for a destination
// w wide and h high.
void Source(int32_t axis, int32_t w, int32_t h, int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
    // w and h are the destination's. Axes 0 to 2 keep the shape; 3 and the default swap the
    // coordinates, so there the source is h wide and w high. With axis 4, w = 3 and h = 2,
    // destination (0, 0) comes from sx = 1, sy = 2, the last source pixel.
    switch (axis) {
        case 0: sx = x, sy = h - 1 - y; break;
        case 1: sx = w - 1 - x, sy = y; break;
        case 2: sx = w - 1 - x, sy = h - 1 - y; break;
        case 3: sx = y, sy = x; break;
        default: sx = h - 1 - y, sy = w - 1 - x; break;
    }
}

// The model: `out` is a copy of the destination before the call, `rowOf`
// gives source row r.
void ModelFlip(const std::function<const uint8_t*(int32_t)>& rowOf, GuardedImage& out, int32_t w, int32_t h, int32_t P,
               int32_t axis) {
    // Only pixel bytes are written, so guards and spare bytes of out keep their values. rowOf must
    // not point into out, because a pixel overwritten early would be read again later.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t sx, sy;
            Source(axis, w, h, x, y, sx, sy);
            std::memcpy(out.row(y) + int64_t(x) * P, rowOf(sy) + int64_t(sx) * P, size_t(P));
        }
}

TEST_F(FlipTest, EveryMemberAxisAndLayout) {
    const PrimSize sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 3}, {5, 4}, {33, 9}};
    uint32_t seed = 1;
    for (const FlipMember& m : FlipMembers()) {
        const int32_t P = m.pixelBytes;
        for (int32_t axis = 0; axis <= 2; ++axis) {
            for (const PrimSize& z : sizes) {
                for (int32_t start = 0; start < 16; ++start) {
                    // The second spare is P + 5 bytes: for 4-byte pixels that is 9, which leaves
                    // the step no multiple of the pixel size, so successive rows start at
                    // different alignments.
                    for (int64_t spare : {int64_t(0), int64_t(P) + 5}) {
                        const std::string what = m.name + " axis " + std::to_string(axis) + " " +
                                                 std::to_string(z.width) + "x" + std::to_string(z.height) + " start " +
                                                 std::to_string(start) + " spare " + std::to_string(spare);
                        // 7 shares no factor with 16, so the source start also passes through all
                        // 16 offsets, and it equals the destination start only at 0 and 8.
                        GuardedImage src(int64_t(z.width) * P, z.height, spare, (start * 7) % 16, ++seed);
                        const std::vector<uint8_t> srcBefore = src.bytes();
                        // Copy, with the source step positive and negative.
                        for (bool upward : {false, true}) {
                            GuardedImage dst(int64_t(z.width) * P, z.height, spare, start, ++seed);
                            GuardedImage expected = dst;
                            // Reading upwards starts at the last row in memory with a negative
                            // step. For height 3, logical rows 0, 1, 2 are stored rows 2, 1, 0,
                            // and rowOf gives the model the same order.
                            auto rowOf = [&](int32_t r) { return src.row(upward ? z.height - 1 - r : r); };
                            ModelFlip(rowOf, expected, z.width, z.height, P, axis);
                            const PrimStatus st =
                                m.copy(rowOf(0), upward ? -src.step() : src.step(), dst.data(), dst.step(), z, axis);
                            ASSERT_EQ(st, kPrimOk) << what;
                            ASSERT_EQ(FirstDifference(dst.bytes(), expected.bytes()), -1)
                                << what << (upward ? " upward" : "");
                            ASSERT_EQ(FirstDifference(src.bytes(), srcBefore), -1) << what;
                        }
                        // In place.
                        GuardedImage image = src;
                        GuardedImage expected = src;
                        ModelFlip([&](int32_t r) { return src.row(r); }, expected, z.width, z.height, P, axis);
                        ASSERT_EQ(m.inPlace(image.data(), image.step(), z, axis), kPrimOk) << what;
                        ASSERT_EQ(FirstDifference(image.bytes(), expected.bytes()), -1) << what << " in place";
                    }
                }
            }
        }
    }
}

// A copy whose source and destination are one image with one step is the
// in-place flip, status included.
TEST_F(FlipTest, EqualPointersAndStepsFlipInPlace) {
    for (const FlipMember& m : FlipMembers()) {
        for (int32_t axis = 0; axis <= 2; ++axis) {
            GuardedImage a(int64_t(6) * m.pixelBytes, 5, 3, 1, 77), b = a;
            ASSERT_EQ(m.copy(a.data(), a.step(), a.data(), a.step(), {6, 5}, axis), kPrimOk);
            ASSERT_EQ(m.inPlace(b.data(), b.step(), {6, 5}, axis), kPrimOk);
            EXPECT_EQ(FirstDifference(a.bytes(), b.bytes()), -1) << m.name << " axis " << axis;
        }
        // Equal null pointers with equal steps also satisfy the condition for flipping in place,
        // and must still yield the null pointer status.
        EXPECT_EQ(m.copy(nullptr, 8, nullptr, 8, {6, 5}, 0), kPrimErrNullPointer) << m.name;
    }
}

// Once a fault: an in-place half turn of 8- and 16-byte pixels whose step is
// not a multiple of the pixel size.
TEST_F(FlipTest, HalfTurnInPlaceWithOddSteps) {
    for (const FlipMember& m : FlipMembers()) {
        if (m.pixelBytes != 8 && m.pixelBytes != 16) continue;
        // Neither 1 nor 4 spare bytes is a multiple of 8 or 16, so opposite rows can have
        // different alignments. With an odd height the middle row is reversed onto itself: for
        // height 3, row 1.
        for (int32_t extra : {1, 4}) {
            for (int32_t height = 1; height <= 5; ++height) {
                for (int32_t width : {1, 2, 3, 4, 9, 17}) {
                    for (int32_t start = 0; start < 16; start += 3) {
                        GuardedImage image(int64_t(width) * m.pixelBytes, height, extra, start,
                                           uint32_t(width * 31 + height));
                        GuardedImage expected = image;
                        const GuardedImage before = image;
                        ModelFlip([&](int32_t r) { return before.row(r); }, expected, width, height, m.pixelBytes, 2);
                        ASSERT_EQ(m.inPlace(image.data(), image.step(), {width, height}, 2), kPrimOk);
                        ASSERT_EQ(FirstDifference(image.bytes(), expected.bytes()), -1)
                            << m.name << " " << width << "x" << height << " step " << image.step() << " start "
                            << start;
                    }
                }
            }
        }
    }
}

// Codes 3 and 4 of the one-channel copies.
TEST_F(FlipTest, Transposes) {
    // The worked case: a 3 x 2 destination from a source 2 wide and 3 high.
    const uint8_t src[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    uint8_t dst[2][3] = {};
    ASSERT_EQ(primFlip8uC1_ssse3(&src[0][0], 2, &dst[0][0], 3, {3, 2}, 3), kPrimOk);
    const uint8_t want[2][3] = {{1, 3, 5}, {2, 4, 6}};
    EXPECT_EQ(std::memcmp(dst, want, sizeof dst), 0);

    const PrimSize sizes[] = {{3, 2}, {1, 1}, {5, 7}, {7, 3}, {33, 9}};
    for (const FlipMember& m : FlipMembers()) {
        if (m.channels != 1) continue;
        const int32_t E = m.elementBytes;
        for (int32_t axis : {3, 4}) {
            for (const PrimSize& z : sizes) {
                // The source is h wide and w high.
                GuardedImage s(int64_t(z.height) * E, z.width, 2 * E, 4, uint32_t(z.width + 3));
                // Both images use spare counts in multiples of E, so their steps stay multiples of
                // the element size; the error test below shows that a step of 257 for 2-byte
                // elements is refused.
                GuardedImage d(int64_t(z.width) * E, z.height, 3 * E, 8, uint32_t(z.height + 5));
                GuardedImage expected = d;
                ModelFlip([&](int32_t r) { return s.row(r); }, expected, z.width, z.height, E, axis);
                ASSERT_EQ(m.copy(s.data(), s.step(), d.data(), d.step(), z, axis), kPrimOk) << m.name;
                EXPECT_EQ(FirstDifference(d.bytes(), expected.bytes()), -1)
                    << m.name << " axis " << axis << " " << z.width << "x" << z.height;
            }
        }
    }
}

// One row of the error table. The channel flags restrict a row to members with that channel count,
// and inPlace selects which of the two functions is called, in which case the source fields and
// both step deltas are ignored.
struct FlipError {
    const char* what;
    bool oneChannelOnly, threeChannelOnly, inPlace;
    int32_t axis;
    PrimSize size;
    bool nullSrc, nullDst, same;
    int32_t srcStepDelta, dstStepDelta;  // added to a valid step
    bool sharedCorner;                   // the source's first element is the destination's last
    PrimStatus expected;
};

TEST_F(FlipTest, ErrorsWriteNothing) {
    // Rows with two faults fix the order of the tests for a transpose: a null pointer wins over a
    // bad step, and a bad step over height 0. A delta of -1000 makes the step 256 - 1000 = -744.
    const FlipError cases[] = {
        {"null destination", false, false, false, 1, {4, 3}, false, true, false, 0, 0, false, kPrimErrNullPointer},
        {"width 0", false, false, false, 1, {0, 3}, false, false, false, 0, 0, false, kPrimErrSize},
        {"height 0", false, false, false, 2, {4, 0}, false, false, false, 0, 0, false, kPrimErrSize},
        {"axis 5", false, false, false, 5, {4, 3}, false, false, false, 0, 0, false, kPrimErrAxis},
        {"axis 3 in place", false, false, true, 3, {4, 3}, false, false, false, 0, 0, false, kPrimErrAxis},
        {"in place: null", false, false, true, 0, {4, 3}, false, true, false, 0, 0, false, kPrimErrNullPointer},
        {"in place: height 0", false, false, true, 0, {4, 0}, false, false, false, 0, 0, false, kPrimErrSize},
        {"axis 3 on three channels", false, true, false, 3, {4, 3}, false, false, false, 0, 0, false, kPrimErrAxis},
        {"transpose: source = destination",
         true,
         false,
         false,
         3,
         {3, 3},
         false,
         false,
         true,
         0,
         0,
         false,
         kPrimErrModeUnsupported},
        {"transpose: regions share a corner",
         true,
         false,
         false,
         4,
         {3, 2},
         false,
         false,
         false,
         0,
         0,
         true,
         kPrimErrModeUnsupported},
        {"transpose: null with a bad step",
         true,
         false,
         false,
         3,
         {3, 2},
         true,
         false,
         false,
         -1000,
         0,
         false,
         kPrimErrNullPointer},
        {"transpose: bad step with height 0",
         true,
         false,
         false,
         3,
         {3, 0},
         false,
         false,
         false,
         0,
         -1000,
         false,
         kPrimErrStep},
    };
    for (const FlipMember& m : FlipMembers()) {
        std::vector<FlipError> all(std::begin(cases), std::end(cases));
        // The delta 1 makes the source step 257, which is no multiple of the 2-byte element.
        if (m.channels == 1 && m.elementBytes == 2)
            all.push_back(
                {"transpose: odd step", true, false, false, 3, {3, 2}, false, false, false, 1, 0, false, kPrimErrStep});
        // The delta 6 - 256 makes the destination step 6, which is no multiple of 4 and also less
        // than the 12 bytes of a row 3 wide.
        if (m.channels == 1 && m.elementBytes == 4)
            all.push_back({"transpose: step 6",
                           true,
                           false,
                           false,
                           4,
                           {3, 2},
                           false,
                           false,
                           false,
                           0,
                           6 - 256,
                           false,
                           kPrimErrStep});
        // Once a fault: a row of 2^31 bytes or more, on a small buffer.
        if (m.pixelBytes > 1) {
            // Rounded up, so the row has at least 2^31 bytes: for 3-byte pixels w is 715827883, or
            // 2147483649 bytes. The image behind the call has 4096 bytes, so the call must stop
            // before it touches pixels.
            const int32_t w = int32_t(((int64_t(1) << 31) + m.pixelBytes - 1) / m.pixelBytes);
            all.push_back({"row of 2^31 bytes",
                           false,
                           false,
                           false,
                           1,
                           {w, 1},
                           false,
                           false,
                           false,
                           0,
                           0,
                           false,
                           kPrimErrSizeOverflow});
            all.push_back({"in place: row of 2^31 bytes",
                           false,
                           false,
                           true,
                           2,
                           {w, 1},
                           false,
                           false,
                           false,
                           0,
                           0,
                           false,
                           kPrimErrSizeOverflow});
        }
        for (const FlipError& c : all) {
            if (c.oneChannelOnly && m.channels != 1) continue;
            if (c.threeChannelOnly && m.channels != 3) continue;
            GuardedImage buf(256, 16, 0, 0, 5);
            const std::vector<uint8_t> before = buf.bytes();
            uint8_t* dst = buf.row(8);
            uint8_t* src = c.same ? dst : buf.row(0);
            // For size {3, 2} the source starts at row 9, element 2, which is the destination's
            // last element. The transpose source is 2 wide and 3 high, so it ends in row 11 of 16.
            if (c.sharedCorner)
                src = dst + int64_t(c.size.height - 1) * 256 + int64_t(c.size.width - 1) * m.elementBytes;
            PrimStatus st;
            if (c.inPlace)
                st = m.inPlace(c.nullDst ? nullptr : dst, 256, c.size, c.axis);
            else
                st = m.copy(c.nullSrc ? nullptr : src, 256 + c.srcStepDelta, c.nullDst ? nullptr : dst,
                            256 + c.dstStepDelta, c.size, c.axis);
            EXPECT_EQ(st, c.expected) << m.name << ": " << c.what;
            EXPECT_EQ(FirstDifference(buf.bytes(), before), -1) << m.name << ": " << c.what;
        }
    }
}

// ---- streaming choices ----

class FlipStreamTest : public FlipTest {
protected:
    // The cache facts set by a test live outside the fixture, so they are dropped and the CPU
    // state is set up again before another test runs.
    void TearDown() override {
        primTestResetCpuState();
        primCpuInit();
    }
    // Runs the flip, checks its bytes against the model and returns whether it
    // streamed; the cache queries it made go to `queries`.
    bool Streams(const FlipMember& m, PrimSize z, int32_t axis, bool inPlace, uint64_t* queries = nullptr) {
        const int32_t P = m.pixelBytes;
        GuardedImage src(int64_t(z.width) * P, z.height, 0, 0, 3);
        GuardedImage dst(int64_t(z.width) * P, z.height, 0, 0, 4);
        GuardedImage expected = inPlace ? src : dst;
        const GuardedImage before = src;
        ModelFlip([&](int32_t r) { return before.row(r); }, expected, z.width, z.height, P, axis);
        // The counters are reset right before the flip and read right after it, so they describe
        // this call alone.
        primTestResetMemPaths();
        const PrimStatus st = inPlace ? m.inPlace(src.data(), src.step(), z, axis)
                                      : m.copy(src.data(), src.step(), dst.data(), dst.step(), z, axis);
        const uint64_t streamed = primTestMemPathCount(kPrimMemPathStream);
        if (queries) *queries = primTestMemPathCount(kPrimMemPathCacheQuery);
        // These checks are EXPECT and not ASSERT because a fatal assertion needs a function that
        // returns void.
        EXPECT_EQ(st, kPrimOk) << m.name;
        EXPECT_EQ(FirstDifference((inPlace ? src : dst).bytes(), expected.bytes()), -1)
            << m.name << " axis " << axis << " " << z.width << "x" << z.height;
        return streamed != 0;
    }
    FlipMember Member(const std::string& name) {
        for (const FlipMember& m : FlipMembers())
            if (m.name == name) return m;
        // An unknown name is recorded as a failure, but a member must still be returned, so the
        // first one is used.
        ADD_FAILURE() << name;
        return FlipMembers()[0];
    }
};

TEST_F(FlipStreamTest, FourChannelCopyByTrafficAndCache) {
    const FlipMember m = Member("8uC4");
    // Bytes read plus bytes written: 2 * 4 * 257 * 256 = 526336, just above the 0x80000 of the 256
    // x 256 case.
    const int64_t traffic = 2 * 4 * 257 * 256;
    struct Case {
        PrimSize size;
        int32_t cache, status;
        bool streams;
        uint64_t queries;
    };
    // A cache as large as the traffic still streams, one byte more does not, and the warning
    // status forbids it even when the cache size is 1.
    const Case cases[] = {
        {{256, 256}, 1, kPrimOk, false, 0},  // 0x80000 bytes: no query at all
        {{257, 256}, int32_t(traffic), kPrimOk, true, 1},
        {{257, 256}, int32_t(traffic + 1), kPrimOk, false, 1},
        {{257, 256}, 1, kPrimWarnNoCpuSupport, false, 1},
    };
    for (const Case& c : cases) {
        primTestSetCacheFacts(c.cache, c.status);
        for (int32_t axis = 0; axis <= 2; ++axis) {
            uint64_t queries = 0;
            EXPECT_EQ(Streams(m, c.size, axis, false, &queries), c.streams)
                << c.size.width << " cache " << c.cache << " status " << c.status;
            EXPECT_EQ(queries, c.queries);
        }
    }
}

TEST_F(FlipStreamTest, HorizontalAxisCopyBySize) {
    // Axis 0 streams above 2 MiB of row data: 2097152 bytes do not, one more does. 16uC3 has 1024
    // * 342 * 6 = 2101248 bytes and streams, while 8uC3 with 4196352 bytes does not.
    EXPECT_FALSE(Streams(Member("8uC1"), {2097152, 1}, 0, false));
    EXPECT_TRUE(Streams(Member("8uC1"), {2097153, 1}, 0, false));
    EXPECT_TRUE(Streams(Member("16uC3"), {1024, 342}, 0, false));
    EXPECT_FALSE(Streams(Member("8uC3"), {1024, 1366}, 0, false));
}

// The aligned reversing copies stream when the rows read and written pass
// 1 MiB: 512-byte rows of both images, 1024 of them exactly reach it.
TEST_F(FlipStreamTest, ReversingCopyByRowsReadAndWritten) {
    for (const char* name : {"8uC1", "16uC1", "32sC1", "16uC3", "32sC3"}) {
        const FlipMember m = Member(name);
        const int32_t width = (m.pixelBytes % 3 ? 512 : 768) / m.pixelBytes;
        for (int32_t axis : {1, 2}) {
            // The factor 2 counts both images. For the three-channel members a row is 768 bytes,
            // so 0x100000 / 1536 rounds down to 682 rows, below 1 MiB, and 683 rows make 1049088
            // bytes, above it.
            const int32_t rows = int32_t(0x100000 / (2 * int64_t(width) * m.pixelBytes));
            EXPECT_FALSE(Streams(m, {width, rows}, axis, false)) << name;
            EXPECT_TRUE(Streams(m, {width, rows + 1}, axis, false)) << name;
        }
    }
    // Never for the 8-bit three-channel rows.
    EXPECT_FALSE(Streams(Member("8uC3"), {512, 2048}, 1, false));
}

TEST_F(FlipStreamTest, InPlaceNeverStreams) {
    // With a cache of 1 byte, a four-channel copy of this size would stream, so a false result
    // here comes from the in-place path and not from the cache size.
    primTestSetCacheFacts(1, kPrimOk);
    for (const FlipMember& m : FlipMembers())
        for (int32_t axis = 0; axis <= 2; ++axis)
            EXPECT_FALSE(Streams(m, {int32_t(4096 / m.pixelBytes) * 4, 300}, axis, true)) << m.name << " axis " << axis;
}

}  // namespace
