// Pixel buffers and images: layouts, conversions, edge repetition.
#include <gtest/gtest.h>

#include <vector>

#include "platform/dngsdk/dng_image.h"

namespace {

TEST(DngPixelBuffer, TypeSizesAndLayouts) {
    const uint32 sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 2, 8, 0};
    for (uint32 t = 0; t <= 16; ++t) EXPECT_EQ(TagTypeSize(t), sizes[t]) << t;

    struct Case {
        uint32 config;
        int32 rowStep, colStep, planeStep;
    };
    // 10 × 4 pixels, 3 planes of 16-bit samples.
    const Case cases[] = {
        {pcInterleaved, 30, 3, 1},
        {pcPlanar, 10, 1, 40},
        {pcRowInterleaved, 30, 1, 10},
        {pcRowInterleavedAlign16, 48, 1, 16},  // 20-byte plane rows padded to 32
    };
    std::vector<uint8> memory(ComputeBufferSize(ttShort, dng_point(4, 10), 3));
    EXPECT_EQ(memory.size(), 4u * 3 * 64);  // rows padded to 64 bytes
    for (const Case& c : cases) {
        dng_pixel_buffer b(dng_rect(2, 3, 6, 13), 0, 3, ttShort, c.config, memory.data());
        EXPECT_EQ(b.fRowStep, c.rowStep) << c.config;
        EXPECT_EQ(b.fColStep, c.colStep) << c.config;
        EXPECT_EQ(b.fPlaneStep, c.planeStep) << c.config;
        // The last sample of the buffer stays inside the memory.
        const uint8* last = b.ConstPixel_uint8(5, 12, 2) + 2;
        EXPECT_LE(last, memory.data() + memory.size());
    }
    EXPECT_THROW(ComputeBufferSize(ttShort, dng_point(65536, 65536), 2), dng_exception);
}

TEST(DngPixelBuffer, EverySixteenBitValueSurvivesTheFloatRoundTrip) {
    const dng_rect area(0, 0, 256, 256);
    std::vector<uint16> src(65536), back(65536);
    for (uint32 i = 0; i < 65536; ++i) src[i] = uint16(i);
    std::vector<real32> f(65536);
    dng_pixel_buffer s(area, 0, 1, ttShort, pcInterleaved, src.data());
    dng_pixel_buffer fb(area, 0, 1, ttFloat, pcInterleaved, f.data());
    dng_pixel_buffer d(area, 0, 1, ttShort, pcInterleaved, back.data());
    fb.CopyArea(s, area, 0, 1);
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[65535], 1.0f);
    d.CopyArea(fb, area, 0, 1);
    EXPECT_EQ(back, src);

    // Out-of-range floats clamp; NaN gives 0.
    f[0] = -0.5f;
    f[1] = 1.5f;
    f[2] = std::numeric_limits<real32>::quiet_NaN();
    d.CopyArea(fb, dng_rect(0, 0, 1, 3), 0, 1);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 65535);
    EXPECT_EQ(back[2], 0);
}

// A 4 × 5 image of three 16-bit planes with sample = 1000·plane + 10·row + col.
std::unique_ptr<dng_simple_image> MakeImage() {
    auto image = std::make_unique<dng_simple_image>(dng_rect(0, 0, 4, 5), 3, ttShort, DefaultMemoryAllocator());
    for (int32 r = 0; r < 4; ++r)
        for (int32 c = 0; c < 5; ++c)
            for (uint32 p = 0; p < 3; ++p) *image->Buffer().DirtyPixel_uint16(r, c, p) = uint16(1000 * p + 10 * r + c);
    return image;
}

TEST(DngImage, GetRepeatsTheEdgeOutsideTheImage) {
    auto image = MakeImage();
    // Around the image, overlapping it, and wholly outside it on every side.
    const dng_rect areas[] = {
        dng_rect(-3, -2, 7, 9), dng_rect(1, 1, 3, 4),  dng_rect(-6, -6, -2, -3),
        dng_rect(6, 7, 9, 12),  dng_rect(-2, 2, 1, 3), dng_rect(2, 6, 3, 8),
    };
    for (const dng_rect& a : areas) {
        std::vector<uint8> memory(ComputeBufferSize(ttFloat, a.Size(), 2));
        dng_pixel_buffer b(a, 1, 2, ttFloat, pcRowInterleavedAlign16, memory.data());
        image->Get(b, dng_image::edge_repeat);
        for (int32 r = a.t; r < a.b; ++r)
            for (int32 c = a.l; c < a.r; ++c)
                for (uint32 p = 1; p < 3; ++p) {
                    const int32 rr = std::clamp(r, 0, 3), cc = std::clamp(c, 0, 4);
                    ASSERT_EQ(*b.ConstPixel_real32(r, c, p), real32(1000 * p + 10 * rr + cc) * (1.0f / 65535.0f))
                        << r << "," << c << "," << p;
                }
    }
}

TEST(DngImage, PutClipsAndCloneCopies) {
    auto image = MakeImage();
    std::vector<uint16> memory(3 * 4 * 6, 7);
    dng_pixel_buffer b(dng_rect(2, 3, 6, 9), 0, 3, ttShort, pcInterleaved, memory.data());
    image->Put(b);
    EXPECT_EQ(*image->Buffer().ConstPixel_uint16(3, 4, 2), 7);
    EXPECT_EQ(*image->Buffer().ConstPixel_uint16(1, 4, 2), 2014);
    EXPECT_EQ(*image->Buffer().ConstPixel_uint16(3, 2, 0), 32);

    auto copy = image->Clone();
    auto* simple = dynamic_cast<dng_simple_image*>(copy.get());
    ASSERT_NE(simple, nullptr);
    EXPECT_EQ(*simple->Buffer().ConstPixel_uint16(3, 4, 2), 7);
    EXPECT_EQ(*simple->Buffer().ConstPixel_uint16(0, 1, 1), 1001);
    EXPECT_THROW(image->SetPixelType(99), dng_exception);
}

}  // namespace
