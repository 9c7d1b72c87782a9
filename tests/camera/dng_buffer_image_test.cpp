// The DNG image over an engine buffer: steps, tiles into the caller's memory.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "camera/dng_buffer_image.h"

namespace {

TEST(KvDngBufferImage, StepsAndTiles) {
    struct Case {
        const char* what;
        dng_rect bounds;
        uint32 planes, pixelType;
        // Zero asks the image to derive the step from the width: 5 columns of 3 planes give 15
        // when packed, 10 columns give 10 when planar.
        int32 rowStepArg;
        bool planar;
        // Steps count samples, while the tile offset below counts bytes; hence the factor 2 in the
        // 16-bit cases. A planar plane step is rows times row step, 4 * 12 = 48 with padding.
        int32 rowStep, colStep, planeStep;
        dng_rect request, tile;
        int64 tileOffsetBytes;
    };
    const Case cases[] = {
        {"packed 16-bit RGB", dng_rect(0, 0, 4, 5), 3, ttShort, 0, false, 15, 3, 1, dng_rect(1, 2, 3, 4),
         dng_rect(1, 2, 3, 4), 2 * (1 * 15 + 2 * 3)},
        {"packed 8-bit rows of rowBytes", dng_rect(0, 0, 4, 5), 3, ttByte, 16, false, 16, 3, 1, dng_rect(2, 1, 4, 5),
         dng_rect(2, 1, 4, 5), 2 * 16 + 1 * 3},
        {"planar", dng_rect(0, 0, 4, 10), 3, ttShort, 0, true, 10, 1, 40, dng_rect(1, 1, 2, 2), dng_rect(1, 1, 2, 2),
         2 * (10 + 1)},
        {"planar with a row step", dng_rect(0, 0, 4, 10), 2, ttShort, 12, true, 12, 1, 48, dng_rect(0, 0, 1, 1),
         dng_rect(0, 0, 1, 1), 0},
        {"request reaching outside", dng_rect(10, 20, 14, 25), 3, ttShort, 0, false, 15, 3, 1, dng_rect(8, 18, 12, 40),
         dng_rect(10, 20, 12, 25), 0},
    };
    std::vector<uint8> memory(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv_dng_buffer_image image(c.bounds, c.planes, c.pixelType, memory.data(), c.rowStepArg, c.planar);
        EXPECT_EQ(image.Buffer().fRowStep, c.rowStep);
        EXPECT_EQ(image.Buffer().fColStep, c.colStep);
        EXPECT_EQ(image.Buffer().fPlaneStep, c.planeStep);
        dng_dirty_tile_buffer tile(image, c.request);
        // The tile is the request clipped to the bounds: rows 8 to 12 and columns 18 to 40 become
        // 10 to 12 and 20 to 25. Its data then starts at the image's first pixel, offset 0.
        EXPECT_EQ(tile.fArea, c.tile);
        EXPECT_EQ(static_cast<uint8*>(tile.fData) - memory.data(), c.tileOffsetBytes);
        EXPECT_EQ(tile.fPixelSize, TagTypeSize(c.pixelType));
        EXPECT_TRUE(tile.fDirty);
    }
}

TEST(KvDngBufferImage, WritesGoStraightIntoTheCallersBuffer) {
    std::vector<uint16> rgb(4 * 5 * 3, 0);
    kv_dng_buffer_image image(dng_rect(0, 0, 4, 5), 3, ttShort, rgb.data(), 0, false);
    std::vector<real32> f(2 * 3, 1.0f);
    dng_pixel_buffer b(dng_rect(3, 3, 4, 5), 0, 3, ttFloat, pcInterleaved, f.data());
    image.Put(b);
    // Row 3, column 3, last plane: the float 1.0 was scaled to the full 16-bit range. The next
    // check reads the column to its left, which the put must not touch.
    EXPECT_EQ(rgb[(3 * 5 + 3) * 3 + 2], 65535);
    EXPECT_EQ(rgb[(3 * 5 + 2) * 3 + 2], 0);

    auto copy = image.Clone();
    rgb[0] = 9;  // the clone holds its own pixels
    dng_const_tile_buffer t(*copy, dng_rect(0, 0, 4, 5));
    EXPECT_EQ(*t.ConstPixel_uint16(0, 0, 0), 0);
    EXPECT_EQ(*t.ConstPixel_uint16(3, 4, 1), 65535);

    // A change between types of the same two-byte size is accepted, whereas type 0 must throw.
    image.SetPixelType(ttSShort);
    EXPECT_EQ(image.Buffer().fPixelType, ttSShort);
    EXPECT_THROW(image.SetPixelType(0), dng_exception);
}

TEST(KvDngBufferImage, OverflowingWidthThrows) {
    // One pixel is enough, since the constructor has to throw before anything is read or written.
    uint16 pixel = 0;
    // The width would be 2147483647 + 2147483648 = 4294967295, too large for an int32.
    const int32 lo = std::numeric_limits<int32>::min(), hi = std::numeric_limits<int32>::max();
    for (bool planar : {false, true}) {
        try {
            kv_dng_buffer_image image(dng_rect(0, lo, 4, hi), 3, ttShort, &pixel, 0, planar);
            ADD_FAILURE() << "no exception";
        } catch (const dng_exception& e) {
            EXPECT_EQ(e.ErrorCode(), 100000);
            EXPECT_EQ(e.Message(), "Overflow computing rectangle width");
        }
    }
}

}  // namespace
