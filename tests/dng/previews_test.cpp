// The preview step: the two previews it appends, their sizes and qualities,
// its failures, and the packing it does afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "dng/camera_profiles.h"
#include "dng/previews.h"
#include "platform/dngsdk/dng_image_preview.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/core/prim_core.h"
#include "core/version.h"

namespace {

// A host whose renders fail, as a render that runs out of memory would:
// those of a result between the given widths.
class FailingRenderHost : public kv_dng_host {
public:
    // With the default widths a render of any size fails; a narrower range lets one preview's
    // render fail while the other succeeds.
    explicit FailingRenderHost(int32_t code, uint32_t fromWidth = 0, uint32_t toWidth = UINT32_MAX)
        : fCode(code), fFrom(fromWidth), fTo(toWidth) {}
    // Only tasks named dng_render_task whose area width lies in the inclusive range throw, and
    // they do so before any work starts. Other tasks run as on the ordinary host, so the failure
    // comes from the render itself and not from, say, a copy.
    void PerformAreaTask(dng_area_task& task, const dng_rect& area, dng_area_task_progress* progress) override {
        if (std::string(task.Name()) == "dng_render_task" && area.W() >= fFrom && area.W() <= fTo) ThrowDngError(fCode);
        kv_dng_host::PerformAreaTask(task, area, progress);
    }

private:
    int32_t fCode;
    uint32_t fFrom, fTo;
};

// A context holding a smooth RGB image of `bits`-bit samples and the negative
// made from it as the DNG step makes it: a stage-1 image over the buffer,
// the 6D's profile, the levels.
struct PreviewFixture {
    // Members are destroyed in reverse order: the previews and the negative go before the host
    // that made the negative, and the context comes last because the negative's stage-1 image
    // points into its buffer. Keep this order when adding members.
    RawImageContext context;
    std::unique_ptr<kv_dng_host> host;
    std::unique_ptr<dng_negative> negative;
    dng_preview_list previews;

    // A null host means an ordinary kv_dng_host; the failure tests hand in a FailingRenderHost.
    PreviewFixture(uint32_t width, uint32_t height, uint32_t bits, std::unique_ptr<kv_dng_host> h = nullptr)
        : host(h ? std::move(h) : std::make_unique<kv_dng_host>()) {
        context.mOutputWidth = width;
        context.mOutputHeight = height;
        context.mRgbStep = int32_t(width * 6);
        context.mRgb = static_cast<uint16_t*>(primAlignedMalloc(int32_t(size_t(width) * height * 6)));
        // The largest code: 1023 at 10 bits, 65535 at 16.
        const uint32_t top = (1u << bits) - 1;
        // The factor stays between 0.05 and 0.55, so nothing clips: at 10 bits the codes lie
        // between 51 and 562. The plane number shifts the sine's phase, which makes the three
        // channels differ.
        for (uint32_t r = 0; r < height; ++r)
            for (uint32_t c = 0; c < width; ++c)
                for (uint32_t p = 0; p < 3; ++p)
                    context.mRgb[(size_t(r) * width + c) * 3 + p] =
                        uint16_t(top * (0.3 + 0.25 * std::sin(0.01 * r + p) * std::cos(0.013 * c)));
        negative = host->Make_dng_negative();
        negative->Initialize();
        // The image wraps context.mRgb instead of holding its own samples, which is what lets the
        // tests look for packing in that buffer.
        negative->SetStage1Image(std::make_unique<kv_dng_buffer_image>(
            dng_rect(int32(0), int32(0), int32(height), int32(width)), 3, ttShort, context.mRgb, 0, false));
        negative->SetColorChannels(3);
        negative->SetDefaultCropSize(dng_urational(width, 1), dng_urational(height, 1));
        negative->SetCameraNeutral(MakeNeutral());
        // From 12 bits up the codes are linear and white is the top code. Below that the table set
        // next spreads them over 16 bits, so white is 65535.
        negative->SetWhiteLevel(bits >= 12 ? top : 65535);
        if (bits < 12) {
            std::vector<uint16_t> table(size_t(top) + 1);
            // A square law: at 10 bits code 512 becomes 16416 and code 1023 becomes 65535. Working
            // in double avoids integer overflow and truncation on the way.
            for (uint32_t i = 0; i <= top; ++i) table[i] = uint16_t(std::lround(double(i) * i / top / top * 65535.0));
            // The block's size is given in bytes, two for each entry.
            negative->SetLinearization(CloneToBlock(host->Allocator(), table.data(), uint32(table.size() * 2)));
        }
        // The stream carries the profile from ChooseCameraProfile to AddCameraProfile.
        dng_memory_stream stream(host->Allocator(), nullptr, 64 * 1024);
        ChooseCameraProfile("Canon", 0x80000302, 100, 1, stream);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(AddCameraProfile(*negative, stream), 0);
    }

    // A neutral of 0.5, 1.0, 0.7 corresponds to white balance gains of 2, 1 and about 1.43. It is
    // static because the constructor calls it without needing any member.
    static dng_vector MakeNeutral() {
        dng_vector v(3);
        v[0] = 0.5;
        v[1] = 1.0;
        v[2] = 0.7;
        return v;
    }

    // Results are appended to the fixture's own list, so a test that counts previews needs a fresh
    // fixture for each run.
    StatusCode Run(int32_t size, int32_t quality, int32_t kind, uint32_t bits) {
        return BuildDngPreviews(*host, *negative, context, size, quality, kind, bits, previews);
    }
};

TEST(PreviewsTest, SizesAndQualitiesOfTheChoices) {
    struct Case {
        uint32_t longest;
        int32_t choice;
        uint32_t side;
    };
    // The side never exceeds the frame's longest side, so 800 stays 800 under choices 1 and 2. The
    // unknown choices 7 and -1 act as choice 1.
    const Case sides[] = {{6000, 1, 1024}, {6000, 2, 1920}, {6000, 3, 6000},  {800, 2, 800},
                          {800, 1, 800},   {6000, 7, 1024}, {6000, -1, 1024}, {1500, 3, 1500}};
    for (const Case& c : sides) EXPECT_EQ(JpegPreviewSide(c.choice, c.longest), c.side) << c.choice << " " << c.longest;
    // Unknown qualities fall back to the value of choice 0, unlike unknown sizes, which fall back
    // to choice 1.
    const int32_t qualities[][2] = {{0, 6}, {1, 8}, {2, 10}, {3, 6}, {-4, 6}};
    for (const auto& q : qualities) EXPECT_EQ(JpegPreviewQuality(q[0]), q[1]) << q[0];
}

TEST(PreviewsTest, TheSmallPreviewThenTheJpegPreview) {
    struct Case {
        uint32_t width, height;
        int32_t choice;
        uint32_t smallW, smallH, jpegW, jpegH;
    };
    // Both orientations are covered, and the longest side sets the scale: 1600 * 256 / 2400 =
    // 170.67 gives 171. The 300 x 200 frame shrinks for the small preview but not for the JPEG,
    // and the 200 x 150 frame for neither.
    const Case cases[] = {
        {2400, 1600, 1, 256, 171, 1024, 683},
        {1600, 2400, 2, 171, 256, 1280, 1920},
        {300, 200, 1, 256, 171, 300, 200},
        {200, 150, 3, 200, 150, 200, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " choice " + std::to_string(c.choice));
        PreviewFixture f(c.width, c.height, 16);
        ASSERT_EQ(f.Run(c.choice, 1, 1, 16), 0);
        ASSERT_EQ(f.previews.Count(), 2u);
        // The cast gives null for another preview type, so the assertion below also checks the
        // order: the small image first, the JPEG second.
        const auto* small = dynamic_cast<const dng_image_preview*>(&f.previews.Preview(0));
        const auto* jpeg = dynamic_cast<const dng_jpeg_preview*>(&f.previews.Preview(1));
        ASSERT_TRUE(small && jpeg);
        EXPECT_EQ(small->fImage->Width(), c.smallW);
        EXPECT_EQ(small->fImage->Height(), c.smallH);
        EXPECT_EQ(small->fImage->Planes(), 3u);
        // dng_point takes the vertical value first, hence height before width.
        EXPECT_EQ(jpeg->fPreviewSize, dng_point(int32(c.jpegH), int32(c.jpegW)));
        for (const dng_preview* p : {&f.previews.Preview(0), &f.previews.Preview(1)}) {
            EXPECT_TRUE(p->fInfo.fIsPrimary);
            EXPECT_EQ(p->fInfo.fApplicationName.Str(), "Zandrith Quillmark");
            EXPECT_EQ(p->fInfo.fApplicationVersion.Str(), ZANDRITH_VERSION);
            EXPECT_EQ(p->fInfo.fSettingsName.Str(), "Default");
            EXPECT_EQ(p->fInfo.fColorSpace, previewColorSpace_sRGB);
            EXPECT_EQ(p->fInfo.fDateTime.Str(), small->fInfo.fDateTime.Str());  // taken once
            EXPECT_EQ(p->fInfo.fDateTime.Str().size(), 25u);                    // YYYY-MM-DDTHH:MM:SS+hh:mm
        }
        // Unpacked: the stage-1 image is still the 16-bit buffer.
        EXPECT_EQ(f.negative->RawImage().PixelType(), ttShort);
    }
}

// The host throws, yet BuildDngPreviews has to hand back a status: a general error becomes -2929,
// a memory error the out-of-memory status, and an unsuitable raw image stage -4433. The failures
// are placed in either render, with and without a second thread, since the two previews are made
// side by side.
TEST(PreviewsTest, FailuresLeaveNoPreviews) {
    struct Case {
        const char* what;
        int32_t renderError;  // 0: the render does not fail
        bool processedRaw;
        StatusCode status;
        // Both limits are inclusive. On the 600 x 400 frame, 0 to 256 hits the small preview and
        // 257 upwards hits the JPEG's render.
        uint32_t fromWidth = 0, toWidth = UINT32_MAX;  // the renders that fail, by their width
        int startLimit = -1;                           // -1: every thread starts
    };
    // 600 x 400: a small preview of 256 x 171 and a JPEG of the whole frame;
    // 64 x 48: both previews of the frame's size.
    const Case cases[] = {
        {"a render that fails", kDngErrorGeneral, false, -2929},
        {"a render without memory: the memory error", kDngErrorMemory, false, kStatusOutOfMemory},
        {"a negative that would need processed raw data", 0, true, -4433},
        {"the small preview's render fails beside the encoding", kDngErrorMemory, false, kStatusOutOfMemory, 0, 256},
        {"the small preview's render fails, no second thread", kDngErrorGeneral, false, -2929, 0, 256, 0},
        {"the JPEG's render fails", kDngErrorMemory, false, kStatusOutOfMemory, 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Default limits pick the small frame, where both renders share one width; a case with its
        // own limits needs the larger frame, whose 256 and 600 can be told apart.
        const uint32_t width = c.toWidth == UINT32_MAX && c.fromWidth == 0 ? 64 : 600;
        const uint32_t height = width == 64 ? 48 : 400;
        // Ten bits and the kind 0 passed to Run are a combination that is packed on success, so an
        // untouched buffer shows that the failure came before the packing.
        PreviewFixture f(
            width, height, 10,
            c.renderError ? std::make_unique<FailingRenderHost>(c.renderError, c.fromWidth, c.toWidth) : nullptr);
        const std::vector<uint16_t> before(f.context.mRgb, f.context.mRgb + size_t(width) * height * 3);
        if (c.processedRaw) f.negative->SetRawImageStageForTesting(rawImageStagePostOpcode3);
        // The limit is global to the process, so it is put back to -1 straight after the run.
        SetRunOnThreadsStartLimitForTesting(c.startLimit);
        const StatusCode status = f.Run(1, 1, 0, 10);
        SetRunOnThreadsStartLimitForTesting(-1);
        EXPECT_EQ(status, c.status);
        // Nothing was packed: the image is as it came.
        EXPECT_EQ(0, std::memcmp(before.data(), f.context.mRgb, before.size() * 2));
        EXPECT_EQ(f.negative->RawImage().PixelType(), ttShort);
    }
}

// The JPEG is encoded beside the small preview's render: the previews are the
// same, pixel for pixel and byte for byte, when no second thread starts, and
// at any thread budget.
TEST(PreviewsTest, TheSamePreviewsWhetherTheSecondThreadStartsOrNot) {
    struct Run {
        int budget;
        int startLimit;  // -1: every thread starts
    };
    // The first run, with four threads and no limit, is the reference for the rest. A start limit
    // of 0 makes the work of the second thread fall to the caller.
    const Run runs[] = {{4, -1}, {4, 0}, {1, -1}, {1, 0}, {3, -1}};
    std::vector<uint8_t> firstSmall, firstJpeg;
    for (const Run& r : runs) {
        SCOPED_TRACE("budget " + std::to_string(r.budget) + ", start limit " + std::to_string(r.startLimit));
        PreviewFixture f(1300, 900, 16);
        SetThreadBudgetOverrideForTesting(r.budget);
        SetRunOnThreadsStartLimitForTesting(r.startLimit);
        const StatusCode status = f.Run(1, 1, 1, 16);
        // Both overrides are undone before the first assertion, because a failing ASSERT leaves
        // the test at once and would carry them into later tests.
        SetRunOnThreadsStartLimitForTesting(-1);
        SetThreadBudgetOverrideForTesting(0);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(f.previews.Count(), 2u);
        const auto* small = dynamic_cast<const dng_image_preview*>(&f.previews.Preview(0));
        const auto* jpeg = dynamic_cast<const dng_jpeg_preview*>(&f.previews.Preview(1));
        ASSERT_TRUE(small && jpeg && small->fImage && jpeg->fCompressedData);
        const dng_image& image = *small->fImage;
        std::vector<uint8_t> pixels(size_t(image.Width()) * image.Height() * image.Planes());
        // The buffer is a view of the vector, with the planes interleaved as 8-bit samples, so Get
        // writes straight into pixels.
        dng_pixel_buffer buffer(image.Bounds(), 0, image.Planes(), ttByte, pcInterleaved, pixels.data());
        image.Get(buffer);
        const auto* bytes = jpeg->fCompressedData->Buffer_uint8();
        const std::vector<uint8_t> encoded(bytes, bytes + jpeg->fCompressedData->LogicalSize());
        // 900 * 1024 / 1300 = 708.9, rounded to 709.
        EXPECT_EQ(jpeg->fPreviewSize, dng_point(int32(709), int32(1024)));
        // Without a lower bound, runs that all produced an empty stream would agree with each
        // other and pass.
        ASSERT_GT(encoded.size(), 1000u);
        if (firstSmall.empty()) {
            firstSmall = pixels;
            firstJpeg = encoded;
            continue;
        }
        // Plain comparison inside EXPECT_TRUE keeps a mismatch from printing both whole vectors.
        EXPECT_TRUE(pixels == firstSmall);
        EXPECT_TRUE(encoded == firstJpeg);
    }
}

TEST(PreviewsTest, TheSecondPackingForUncompressedImagesOfNineToFifteenBits) {
    struct Case {
        int32_t kind;
        uint32_t bits;
        bool packed;
    };
    // Packing needs kind 0 and a depth from 9 to 15: 16 and 8 bits stay outside the range, and
    // kind 1 is left alone even at 10 bits.
    const Case cases[] = {{0, 10, true}, {0, 13, true}, {0, 16, false}, {1, 10, false}, {0, 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + std::to_string(c.bits) + " bits");
        const uint32_t width = 37, height = 5;  // 3 × 37 × b is not a multiple of 8 for odd b
        PreviewFixture f(width, height, c.bits);
        // Packing overwrites this same buffer, so the samples are saved first.
        const std::vector<uint16_t> before(f.context.mRgb, f.context.mRgb + width * height * 3);
        ASSERT_EQ(f.Run(1, 0, c.kind, c.bits), 0);
        ASSERT_EQ(f.previews.Count(), 2u);
        const dng_image& stage1 = f.negative->RawImage();
        if (!c.packed) {
            EXPECT_EQ(stage1.PixelType(), ttShort);
            EXPECT_EQ(0, std::memcmp(before.data(), f.context.mRgb, before.size() * 2));
            continue;
        }
        // At 10 bits a row is 1110 bits, or 139 bytes; at 13 bits it is 1443 bits, or 181 bytes.
        const uint64_t rowBytes = (uint64_t(width) * 3 * c.bits + 7) / 8;
        // Packed data is presented as byte samples, still in three planes, so the row step below
        // counts bytes and not 16-bit samples.
        EXPECT_EQ(stage1.PixelType(), ttByte);
        EXPECT_EQ(stage1.Planes(), 3u);
        const auto* buffer = dynamic_cast<const kv_dng_buffer_image*>(&stage1);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->Buffer().fRowStep, int32(rowBytes));
        // The same pointer shows that the packing was done in place, with no second buffer.
        EXPECT_EQ(buffer->Buffer().fData, f.context.mRgb);
        // Every sample read back from its b-bit field, most significant bit first.
        const auto* bytes = reinterpret_cast<const uint8_t*>(f.context.mRgb);
        for (uint32_t r = 0; r < height; ++r)
            for (uint32_t i = 0; i < width * 3; ++i) {
                uint32_t v = 0;
                for (uint32_t k = 0; k < c.bits; ++k) {
                    // Bits are counted from the start of the row. At 10 bits sample 1 begins at
                    // bit 10, which is byte 1, shifted right by 5.
                    const uint64_t bit = uint64_t(i) * c.bits + k;
                    v = v << 1 | ((bytes[r * rowBytes + bit / 8] >> (7 - bit % 8)) & 1);
                }
                ASSERT_EQ(v, before[size_t(r) * width * 3 + i]) << "row " << r << " sample " << i;
            }
        // The last byte of each row is padded with zero bits.
        const uint32_t pad = uint32_t(rowBytes * 8 - uint64_t(width) * 3 * c.bits);
        // The padding is 2 bits at 10 bits a sample and 5 at 13, so the masks are 3 and 31 and
        // stay within the last byte.
        for (uint32_t r = 0; r < height; ++r)
            EXPECT_EQ(bytes[r * rowBytes + rowBytes - 1] & ((1u << pad) - 1), 0u) << r;
    }
}

}  // namespace
