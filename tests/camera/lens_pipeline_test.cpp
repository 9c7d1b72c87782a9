// From a CR2 file whose makernote carries a lens record to the corrected
// image: loading fits the models, demosaic makes the image, the stage
// corrects it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "camera/lens_correction_stage.h"
#include "core/lens_models.h"
#include "raw/raw_loader.h"
#include "stages/demosaic.h"
#include "tests/camera/lens_record_writer.h"
#include "tests/fixtures/fixture_support.h"

namespace {

// One loaded file: the context that the correction stage works on, and a copy of the pixels from
// before it ran.
struct Loaded {
    RawImageContext context;
    std::vector<uint16_t> image;  // mRgb as demosaic left it
};

// Returns false if loading or demosaic reports a non-zero status or leaves no image. The copy is
// taken here because ApplyLensCorrections later rewrites mRgb in place.
bool LoadAndDemosaic(const std::string& path, Loaded& out) {
    RawImageContext& c = out.context;
    if (LoadRawImage(path, c, false, false, false, "", "", false, false, false, "", true, true, false, false, false,
                     true, true, false) != 0)
        return false;
    if (DemosaicRawImage(c, 0) != 0 || !c.mRgb) return false;
    out.image.assign(c.mRgb, c.mRgb + size_t(c.mOutputWidth) * c.mOutputHeight * 3);
    return true;
}

// The gain of the vignetting model at pixel (y, x) of a width × height image.
double Gain(const LensVignetteModel& m, uint32_t width, uint32_t height, uint32_t y, uint32_t x) {
    // The centre is stored as a fraction of the last pixel index, so 0.5 in a row of 641 pixels is
    // index 320.
    const double cx = m.mCenterX * (width - 1.0), cy = m.mCenterY * (height - 1.0);
    // Takes the longer distance to a border on each axis, which makes r² = 1 at the corner
    // farthest from the centre. With the centre at 0.6 of those 641 pixels, cx = 384 and mx =
    // max(384, 256) = 384.
    const double mx = std::max(cx, width - 1.0 - cx), my = std::max(cy, height - 1.0 - cy);
    const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (mx * mx + my * my);
    double g = 1.0, p = 1.0;
    // p is multiplied before it is used, so the first parameter goes with r² and not with 1. For
    // r² = 0.5 and parameters 0.3 and 0.06 the gain is 1 + 0.15 + 0.015 = 1.165.
    for (int i = 0; i < 5; ++i) g += m.mParams[i] * (p *= r2);
    return g;
}

TEST(LensPipeline, RawFileToCorrectedImage) {
    const Cr2Body* body = FindCr2Body("EOS 6D");
    ASSERT_NE(body, nullptr);
    Cr2Spec spec = SpecForBody(*body, TestMosaic(640, 440));
    Words32Spec record;
    record.target.distortion = {1, -0.05, 0.008, 0};
    record.target.shift = true;
    record.target.red = {0.0008, 0.0004, 0, 0};
    record.target.blue = {-0.0006, -0.0004, 0, 0};
    record.target.vignette = {0.3, 0.06, 0, 0, 0};
    LensTruth written;
    const RecordBytes bytes = WriteWords32Record(record, &written);
    // Type 7 is UNDEFINED in TIFF, one byte per element, so the count equals the record's size in
    // bytes.
    spec.makernoteExtra.push_back({0x4015, 7, bytes.Size(), bytes.Bytes()});
    TempFile file("IMG_0001.CR2");
    ASSERT_TRUE(file.Write(WriteCr2(spec).bytes));

    Loaded plain, vignetted, corrected;
    // The file is loaded three times because each correction overwrites the image of its context.
    // The plain one is never corrected and stays the reference for pixels and models.
    ASSERT_TRUE(LoadAndDemosaic(file.Path(), plain));
    ASSERT_TRUE(LoadAndDemosaic(file.Path(), vignetted));
    ASSERT_TRUE(LoadAndDemosaic(file.Path(), corrected));
    ASSERT_NE(plain.context.mLensWarpModel, nullptr);
    ASSERT_NE(plain.context.mLensVignetteModel, nullptr);
    const uint32_t W = plain.context.mOutputWidth, H = plain.context.mOutputHeight;

    // Vignetting alone: the corners brighten by the model's gain.
    ASSERT_EQ(ApplyLensCorrections(vignetted.context, 0, 0, 1), 0);
    const LensVignetteModel& model = *plain.context.mLensVignetteModel;
    // Blocks of 16 × 16 pixels, 2 pixels in from the borders: W − 18 + 15 = W − 3 is the last
    // column read.
    for (const auto& corner : {std::pair<uint32_t, uint32_t>{2, 2}, {2, W - 18}, {H - 18, 2}, {H - 18, W - 18}}) {
        double got = 0, want = 0;
        for (uint32_t y = corner.first; y < corner.first + 16; ++y)
            for (uint32_t x = corner.second; x < corner.second + 16; ++x)
                for (int p = 0; p < 3; ++p) {
                    const size_t i = (size_t(y) * W + x) * 3 + p;
                    const double g = Gain(model, W, H, y, x);
                    if (plain.image[i] * g >= 60000) continue;  // would saturate
                    // Both sums skip the same samples, so their ratio stays the mean gain error of
                    // the block, with the rounding of single pixels averaged out.
                    got += vignetted.context.mRgb[i];
                    want += plain.image[i] * g;
                }
        // If every sample had been skipped the sum would be 0 and the ratio below meaningless.
        ASSERT_GT(want, 0);
        EXPECT_NEAR(got / want, 1.0, 0.02) << corner.first << ", " << corner.second;
        // The gain must be well above the 2% tolerance, or an image left uncorrected would pass
        // too.
        EXPECT_GT(Gain(model, W, H, corner.first, corner.second), 1.2);
    }

    // Everything on: distortion and aberration move the image too.
    ASSERT_EQ(ApplyLensCorrections(corrected.context, 1, 1, 1), 0);
    // Compared with the vignetted image, not the plain one, so the difference can only come from
    // the two extra corrections. The size is doubled because a sample has two bytes.
    ASSERT_NE(std::memcmp(corrected.context.mRgb, vignetted.context.mRgb, plain.image.size() * 2), 0);
}

// A small record writes the ratio of its image diagonal to the sensor's; the
// EXIF focal lengths, read after the makernote, have the last word.
TEST(LensPipeline, LensScaleFromRecordThenExif) {
    struct Row {
        const char* name;
        uint16_t focal35;  // 0: no FocalLengthIn35mmFilm
        float expected;
    };
    const uint32_t W = 640, H = 440, recordW = 600, recordH = 400;
    // √(600² + 400²) / √(640² + 440²) = 721.1 / 776.7, about 0.928. It is computed in double and
    // narrowed once, since the test below compares for exact equality.
    const float diagonalRatio = static_cast<float>(std::sqrt(double(recordW) * recordW + double(recordH) * recordH) /
                                                   std::sqrt(double(W) * W + double(H) * H));
    // The second value is the 35 mm focal length over the real one: 80 / (50/1) = 1.6. The record
    // in that row still carries its own ratio, which must be overwritten.
    const Row rows[] = {{"RecordOnly", 0, diagonalRatio}, {"ExifComesLast", 80, 1.6f}};
    const Cr2Body* body = FindCr2Body("EOS 7D");
    ASSERT_NE(body, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Cr2Spec spec = SpecForBody(*body, TestMosaic(W, H));
        spec.focalNumerator = 50;
        spec.focalDenominator = 1;
        spec.focal35 = row.focal35;
        SmallTablesSpec small;
        small.width = recordW;
        small.height = recordH;
        LensTruth truth;
        const RecordBytes bytes = WriteSmallTablesRecord(small, &truth);
        spec.makernoteExtra.push_back({0x4015, 7, bytes.Size(), bytes.Bytes()});
        TempFile file("IMG_0002.CR2");
        ASSERT_TRUE(file.Write(WriteCr2(spec).bytes));

        RawImageContext c;
        ASSERT_EQ(LoadRawImage(file.Path(), c, false, false, false, "", "", false, false, false, "", true, true, false,
                               false, false, true, true, false),
                  0);
        // The expected ratio was computed from W and H, so it holds only if the loader reports the
        // same sensor size.
        ASSERT_EQ(c.mSensorWidth, W);
        EXPECT_EQ(c.mLensScale, row.expected);
    }
}

}  // namespace
