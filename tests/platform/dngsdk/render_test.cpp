// The negative's stage images and the renderer: what a reader would compute
// from a stored image, and the 8-bit output-referred images the previews are
// made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "camera/dng_host.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_color_math.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_render.h"
#include "platform/os/thread_budget.h"

namespace {

// LibRaw's XYZ-to-camera matrix of the EOS 6D, as the generated profiles carry it.
const dng_matrix_3by3 k6D(0.7034, -0.0804, -0.1014, -0.4420, 1.2564, 0.2058, -0.0851, 0.1994, 0.5758);

// A camera whose native space is linear sRGB: its XYZ-to-camera matrix is
// XYZ (D65) to linear sRGB, and its neutral under D65 is (1, 1, 1).
dng_matrix SrgbCamera() { return Invert(RGBtoXYZ({0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, D65_xy())); }

// Both illuminants get the same matrix, so the result does not depend on where the white point
// lies between them. Without forward, the forward matrices stay unset and the renderer has to work
// from the colour matrix.
std::unique_ptr<dng_camera_profile> Profile(const dng_matrix& cm, bool forward) {
    auto p = std::make_unique<dng_camera_profile>();
    p->SetName("Test profile");
    p->SetCalibrationIlluminant1(17);
    p->SetCalibrationIlluminant2(21);
    p->SetColorMatrix1(cm);
    p->SetColorMatrix2(cm);
    if (forward) {
        const dng_matrix fm = ForwardMatrixFromColorMatrix(cm, D65_xy());
        p->SetForwardMatrix1(fm);
        p->SetForwardMatrix2(fm);
    }
    return p;
}

dng_vector Vec3(real64 a, real64 b, real64 c) { return MakeVector3(a, b, c); }

// The engine's host, counting the threads it starts.
class CountingHost : public kv_dng_host {
public:
    // Atomic, so the count stays right whichever thread calls CreateThread.
    std::atomic<int> started{0};

protected:
    int CreateThread(uint32 index, pthread_t* thread, void* (*body)(void*), void* arg) override {
        // The count rises before the call is passed on, so it covers attempts, including one that
        // fails.
        ++started;
        return kv_dng_host::CreateThread(index, thread, body, arg);
    }
};

// A negative over a 16-bit image of `planes` planes whose samples come from
// `sample(row, col, plane)`, with stage 2 and 3 built.
struct TestNegative {
    // The host is declared before the negative so that it is destroyed after it: the negative is
    // made by this host and its image uses the host's allocator.
    CountingHost host;
    std::unique_ptr<dng_negative> negative;

    // The constructor stops at the stage 1 image. Tests can therefore still change the exposure,
    // crop or mosaic information before Stages or Render builds the later stages.
    TestNegative(uint32 width, uint32 height, uint32 planes,
                 const std::function<uint16(uint32, uint32, uint32)>& sample,
                 std::unique_ptr<dng_camera_profile> profile = nullptr,
                 const dng_vector& neutral = Vec3(0.5, 1.0, 0.7)) {
        negative = host.Make_dng_negative();
        negative->Initialize();
        auto image = std::make_unique<dng_simple_image>(dng_rect(int64(height), int64(width)), planes, ttShort,
                                                        host.Allocator());
        for (uint32 r = 0; r < height; ++r)
            for (uint32 c = 0; c < width; ++c)
                for (uint32 p = 0; p < planes; ++p)
                    *image->Buffer().DirtyPixel_uint16(int32(r), int32(c), p) = sample(r, c, p);
        negative->SetStage1Image(std::move(image));
        negative->SetColorChannels(planes);
        // Neutral and profile are given to three-plane negatives; a one-plane negative goes
        // without colour data. A null profile selects the 6D matrix with a forward matrix.
        if (planes == 3) {
            negative->SetCameraNeutral(neutral);
            negative->AddProfile(profile ? std::move(profile) : Profile(k6D, true));
        }
        // The crop covers the whole image unless a test replaces it before rendering.
        negative->SetDefaultCropSize(dng_urational(width, 1), dng_urational(height, 1));
    }

    void Stages() {
        negative->BuildStage2Image(host);
        negative->BuildStage3Image(host, -1);
    }

    // Builds the stages and then renders to 8 bits. A maximumSize of 0 means no bound, so the
    // result keeps the size of the crop.
    std::unique_ptr<dng_image> Render(uint32 maximumSize, const dng_color_space& space = dng_space_sRGB::Get()) {
        Stages();
        dng_render render(host, *negative);
        render.SetFinalSpace(space);
        render.SetFinalPixelType(ttByte);
        render.SetMaximumSize(maximumSize);
        return render.Render();
    }
};

// Opens a buffer over the entire image for a single sample. That is adequate for a few lookups;
// Bytes fetches a whole image at once. The image must hold 8-bit samples.
uint8 At(const dng_image& image, uint32 r, uint32 c, uint32 p) {
    dng_const_tile_buffer b(image, image.Bounds());
    return *b.ConstPixel_uint8(int32(r), int32(c), p);
}

std::vector<uint8> Bytes(const dng_image& image) {
    std::vector<uint8> v(size_t(image.Width()) * image.Height() * image.Planes());
    // The pixel buffer is a view onto the vector's memory, so Get writes straight into v, with
    // interleaved planes and rows without gaps.
    dng_pixel_buffer b(image.Bounds(), 0, image.Planes(), ttByte, pcInterleaved, v.data());
    image.Get(b);
    return v;
}

// Encodes and rounds to the nearest code. A linear 0.18 becomes about 0.461, times 255 is 117.7,
// giving 118.
int SrgbCode(real64 linear) { return int(std::floor(dng_space_sRGB::Get().Encode(linear) * 255.0 + 0.5)); }

class RenderTest : public ::testing::Test {
protected:
    // TearDown runs even when an ASSERT has left the test early, so a thread budget cannot leak
    // into the next test.
    void TearDown() override { SetThreadBudgetOverrideForTesting(0); }
};

TEST_F(RenderTest, StageTwoLinearisesSubtractsBlackAndScalesByWhite) {
    struct Case {
        const char* what;
        uint32 pixelType;
        std::vector<uint16> linearization;  // empty: none
        real64 black;
        uint32 white;
        std::vector<uint16> stored;
        std::vector<uint16> stage2;
    };
    // A sample becomes (value - black) / (white - black) * 65535, held to 0..65535. In the first
    // case 8000 gives 7000 / 14000, and half of 65535 rounds to 32768. With a table, the looked-up
    // value enters this formula instead of the code. In the last case, white below black acts like
    // a range of one: 500 gives 0 and 501 already gives 65535.
    const Case cases[] = {
        {"levels only", ttShort, {}, 1000.0, 15000, {0, 1000, 8000, 15000, 20000}, {0, 0, 32768, 65535, 65535}},
        {"8-bit codes through a table", ttByte, {0, 100, 1000, 65535}, 0.0, 65535, {0, 1, 2, 3}, {0, 100, 1000, 65535}},
        {"codes beyond the table take its last entry",
         ttShort,
         {0, 20000, 40000},
         0.0,
         40000,
         {1, 2, 3, 999},
         {32768, 65535, 65535, 65535}},
        {"table, then black and white",
         ttShort,
         {0, 2000, 4000, 6000},
         2000.0,
         6000,
         {0, 1, 2, 3},
         {0, 0, 32768, 65535}},
        {"a white level below the black level", ttShort, {}, 500.0, 400, {499, 500, 501, 600}, {0, 0, 65535, 65535}},
    };
    for (const Case& c : cases) {
        kv_dng_host host;
        auto negative = host.Make_dng_negative();
        const uint32 n = uint32(c.stored.size());
        auto image = std::make_unique<dng_simple_image>(dng_rect(1, int64(n)), 3, c.pixelType, host.Allocator());
        for (uint32 i = 0; i < n; ++i)
            for (uint32 p = 0; p < 3; ++p) {
                if (c.pixelType == ttByte)
                    *image->Buffer().DirtyPixel_uint8(0, int32(i), p) = uint8(c.stored[i]);
                else
                    *image->Buffer().DirtyPixel_uint16(0, int32(i), p) = c.stored[i];
            }
        negative->SetStage1Image(std::move(image));
        negative->SetColorChannels(3);
        negative->SetBlackLevel(c.black);
        negative->SetWhiteLevel(c.white);
        // The block's size is in bytes, hence two per 16-bit entry. It must be set before stage 2
        // is built, where the table is applied.
        if (!c.linearization.empty())
            negative->SetLinearization(
                CloneToBlock(host.Allocator(), c.linearization.data(), uint32(c.linearization.size() * 2)));
        negative->BuildStage2Image(host);
        negative->BuildStage3Image(host, -1);
        ASSERT_NE(negative->Stage2Image(), nullptr) << c.what;
        // The pointers are compared, not the contents: with three planes and no mosaic there is
        // nothing to interpolate, and stage 3 is the same image object as stage 2.
        EXPECT_EQ(negative->Stage3Image(), negative->Stage2Image()) << c.what;
        EXPECT_EQ(negative->RawImageStage(), rawImageStageNone);
        const dng_image& s2 = *negative->Stage2Image();
        ASSERT_EQ(s2.PixelType(), ttShort);
        dng_const_tile_buffer b(s2, s2.Bounds());
        for (uint32 i = 0; i < n; ++i)
            for (uint32 p = 0; p < 3; ++p)
                EXPECT_EQ(*b.ConstPixel_uint16(0, int32(i), p), c.stage2[i]) << c.what << " sample " << i;
    }
}

TEST_F(RenderTest, StagesRefuseWhatTheyCannotBuild) {
    TestNegative t(4, 4, 3, [](uint32, uint32, uint32) { return uint16(100); });
    EXPECT_THROW(t.negative->BuildStage3Image(t.host, -1), dng_exception);  // no stage 2 yet
    // Mosaic information does not stop stage 2 from being built, but stage 3 would then have to
    // interpolate the mosaic, and it throws instead.
    t.negative->SetMosaicInfo(std::make_unique<dng_mosaic_info>());
    t.negative->BuildStage2Image(t.host);
    EXPECT_THROW(t.negative->BuildStage3Image(t.host, -1), dng_exception);
    t.negative->SetRawImageStageForTesting(rawImageStagePostOpcode2);
    EXPECT_EQ(t.negative->RawImageStage(), rawImageStagePostOpcode2);

    TestNegative pattern(4, 4, 3, [](uint32, uint32, uint32) { return uint16(100); });
    // Two repeat rows describe a black level that varies in a pattern, which stage 2 refuses
    // rather than applying a single level.
    pattern.negative->NeedLinearizationInfo().fBlackLevelRepeatRows = 2;
    EXPECT_THROW(pattern.negative->BuildStage2Image(pattern.host), dng_exception);

    TestNegative noStages(4, 4, 3, [](uint32, uint32, uint32) { return uint16(100); });
    // The renderer is constructed without trouble; the refusal comes from Render, since no stage
    // has been built for this negative.
    dng_render render(noStages.host, *noStages.negative);
    EXPECT_THROW(render.Render(), dng_exception);
}

// Camera values of the sRGB camera render to the sRGB codes of the same
// values, through either the colour matrix alone (white, Bradford) or the
// forward matrix derived from it.
TEST_F(RenderTest, AnSrgbCameraRendersItsOwnValues) {
    // 0.0031 lies just below the point where the sRGB curve changes from its linear toe to the
    // power function, and the last pixel is a grey.
    const real64 linear[][3] = {{0.2, 0.5, 0.1}, {0.8, 0.05, 0.3}, {0.0031, 0.01, 0.6}, {0.45, 0.45, 0.45}};
    for (bool forward : {false, true}) {
        TestNegative t(
            4, 1, 3, [&](uint32, uint32 c, uint32 p) { return uint16(std::lround(linear[c][p] * 65535.0)); },
            Profile(SrgbCamera(), forward), Vec3(1.0, 1.0, 1.0));
        // Four pixels in one row and no size bound mean that each output pixel comes from exactly
        // one source pixel, so the colour conversion is tested without resampling.
        const auto image = t.Render(0);
        for (uint32 c = 0; c < 4; ++c)
            for (uint32 p = 0; p < 3; ++p)
                EXPECT_NEAR(At(*image, 0, c, p), SrgbCode(linear[c][p]), 1)
                    << (forward ? "forward matrix" : "colour matrix") << " pixel " << c << " plane " << p;
    }
}

TEST_F(RenderTest, BaselineExposureAndToneCurveChangeTheRender) {
    // A neutral value of the sRGB camera: 0.18 of white.
    auto neutral18 = [](uint32, uint32, uint32) { return uint16(std::lround(0.18 * 65535.0)); };

    TestNegative plain(2, 2, 3, neutral18, Profile(SrgbCamera(), true), Vec3(1.0, 1.0, 1.0));
    const int base = At(*plain.Render(0), 0, 0, 1);
    EXPECT_NEAR(base, SrgbCode(0.18), 1);

    TestNegative brighter(2, 2, 3, neutral18, Profile(SrgbCamera(), true), Vec3(1.0, 1.0, 1.0));
    // 100/100 is one stop, which doubles 0.18 to 0.36 and should move the code from about 118 to
    // about 162.
    brighter.negative->SetBaselineExposure(dng_srational(100, 100));
    EXPECT_NEAR(At(*brighter.Render(0), 0, 0, 1), SrgbCode(0.36), 1);

    // A tone curve that darkens the middle keeps a neutral neutral.
    auto curved = Profile(SrgbCamera(), true);
    // The curve passes through (0.5, 0.25) and so lowers the midtones while black and white stay
    // fixed.
    curved->SetToneCurve({0.0f, 0.0f, 0.5f, 0.25f, 1.0f, 1.0f});
    TestNegative toned(2, 2, 3, neutral18, std::move(curved), Vec3(1.0, 1.0, 1.0));
    const auto image = toned.Render(0);
    // The green value must be at least 11 codes darker, well beyond the rounding error of 1
    // allowed elsewhere.
    EXPECT_LT(At(*image, 0, 0, 1) + 10, base);
    EXPECT_NEAR(At(*image, 0, 0, 0), At(*image, 0, 0, 1), 1);
    EXPECT_NEAR(At(*image, 0, 0, 2), At(*image, 0, 0, 1), 1);
}

TEST_F(RenderTest, RenderCases) {
    // A smooth colourful scene of the 6D profile's camera space.
    auto scene = [](uint32 r, uint32 c, uint32 p) {
        // The sine keeps x within 0.05 and 0.95, so samples lie between 1500 and 28500. This
        // leaves room for the case that doubles them: 57000 still fits into 16 bits.
        const real64 x = 0.5 + 0.45 * std::sin(0.013 * c * (p + 1) + 0.029 * r * (3 - p));
        return uint16(std::lround(x * 30000.0));
    };
    struct Case {
        const char* what;
        std::function<void()> check;
    };
    // Each check is a function of its own, so a failed ASSERT ends that case and the following
    // ones still run.
    const Case cases[] = {
        {"a grey patch at the as-shot neutral renders neutral",
         [] {
             for (real64 level : {0.02, 0.1, 0.3, 0.6}) {
                 // The samples are the neutral times a level, which is what the camera records for
                 // a grey surface. After white balance the three channels should agree at each
                 // level.
                 const dng_vector neutral = Vec3(0.47, 1.0, 0.68);
                 TestNegative t(
                     9, 7, 3,
                     [&](uint32, uint32, uint32 p) { return uint16(std::lround(level * neutral[p] * 65535.0)); },
                     Profile(k6D, true), neutral);
                 const auto image = t.Render(0);
                 for (uint32 r = 0; r < 7; ++r)
                     for (uint32 c = 0; c < 9; ++c) {
                         EXPECT_NEAR(At(*image, r, c, 0), At(*image, r, c, 1), 1) << level;
                         EXPECT_NEAR(At(*image, r, c, 2), At(*image, r, c, 1), 1) << level;
                     }
             }
         }},
        {"doubling the linear values never lowers a rendered value",
         [&] {
             TestNegative once(64, 40, 3, scene);
             TestNegative twice(64, 40, 3, [&](uint32 r, uint32 c, uint32 p) { return uint16(2 * scene(r, c, p)); });
             const std::vector<uint8> a = Bytes(*once.Render(0)), b = Bytes(*twice.Render(0));
             ASSERT_EQ(a.size(), b.size());
             size_t raised = 0;
             for (size_t i = 0; i < a.size(); ++i) {
                 // The comparison is made per sample and channel, so a colour shift that lowered
                 // one channel as the light increases would fail.
                 ASSERT_GE(b[i], a[i]) << "sample " << i;
                 raised += b[i] > a[i];
             }
             // Without this, two identical renders would satisfy the comparison above.
             EXPECT_GT(raised, a.size() / 2);
         }},
        {"the longest side equals the bound and a smaller image is not enlarged",
         [&] {
             struct Size {
                 uint32 w, h, bound, wantW, wantH;
             };
             // The shorter side is scaled in proportion and rounded: 400 * 256 / 600 = 170.7
             // becomes 171, and 3 * 256 / 1000 = 0.77 becomes 1 instead of vanishing. The last two
             // sizes stay as they are, one being below the bound and the other having none.
             for (const Size& s :
                  {Size{600, 400, 256, 256, 171}, Size{400, 600, 256, 171, 256}, Size{300, 300, 100, 100, 100},
                   Size{1000, 3, 256, 256, 1}, Size{200, 150, 256, 200, 150}, Size{200, 150, 0, 200, 150}}) {
                 TestNegative t(s.w, s.h, 3, scene);
                 const auto image = t.Render(s.bound);
                 EXPECT_EQ(image->Width(), s.wantW) << s.w << "x" << s.h << " to " << s.bound;
                 EXPECT_EQ(image->Height(), s.wantH) << s.w << "x" << s.h << " to " << s.bound;
                 EXPECT_EQ(image->Planes(), 3u);
             }
         }},
        {"a one-plane negative renders one plane in Gray Gamma 2.2",
         [] {
             const uint16 levels[] = {0, 655, 6554, 32768, 65535};
             TestNegative t(5, 2, 1, [&](uint32, uint32 c, uint32) { return levels[c]; });
             t.negative->SetBaselineExposure(dng_srational(-50, 100));
             const auto image = t.Render(0, dng_space_GrayGamma22::Get());
             ASSERT_EQ(image->Planes(), 1u);
             for (uint32 c = 0; c < 5; ++c) {
                 // Half a stop down multiplies by about 0.707. Full white thus ends at 0.707^(1 /
                 // 2.2) * 255, about 217.8, instead of 255.
                 const real64 linear = levels[c] / 65535.0 * std::exp2(-0.5);
                 EXPECT_NEAR(At(*image, 1, c, 0), std::pow(linear, 1.0 / 2.2) * 255.0, 1.0) << c;
             }
         }},
        {"the area average keeps a flat field and the default crop bounds the render",
         [] {
             // Bright outside the crop, a flat grey inside: every output pixel is the grey.
             TestNegative t(90, 60, 3, [](uint32 r, uint32 c, uint32) {
                 return uint16(r >= 10 && r < 50 && c >= 20 && c < 80 ? 9000 : 60000);
             });
             // The crop takes its horizontal value first: columns 20 to 79 and rows 10 to 49,
             // exactly the region filled with 9000. A single source pixel read from outside would
             // bring in 60000.
             t.negative->SetDefaultCropOrigin(dng_urational(20, 1), dng_urational(10, 1));
             t.negative->SetDefaultCropSize(dng_urational(60, 1), dng_urational(40, 1));
             // Reducing 60 x 40 to a longest side of 17 gives 11 rows, as 40 * 17 / 60 is 11.3.
             // Neither ratio is whole, so output pixels share source pixels and their partial
             // weights must still add up to one.
             const auto image = t.Render(17);
             ASSERT_EQ(image->Width(), 17u);
             ASSERT_EQ(image->Height(), 11u);
             const uint8 first = At(*image, 0, 0, 1);
             for (uint32 r = 0; r < 11; ++r)
                 for (uint32 c = 0; c < 17; ++c)
                     for (uint32 p = 0; p < 3; ++p) EXPECT_EQ(At(*image, r, c, p), At(*image, 0, 0, p));
             // The equality above would also hold for an image filled evenly from the bright
             // border, which this limit rules out.
             EXPECT_LT(first, 200);
         }},
        {"results are identical with budgets 1 and 8",
         [&] {
             // The full, 500 and 256 pixel renders are joined into one byte list per budget. Each
             // uses a fresh negative, so its stages are also built under the budget being tested,
             // and one comparison covers both stages and renders.
             std::vector<uint8> results[2];
             for (int i = 0; i < 2; ++i) {
                 SetThreadBudgetOverrideForTesting(i == 0 ? 1 : 8);
                 TestNegative t(1200, 900, 3, scene);
                 results[i] = Bytes(*t.Render(0));
                 TestNegative small(1200, 900, 3, scene);
                 const std::vector<uint8> reduced = Bytes(*small.Render(500));
                 results[i].insert(results[i].end(), reduced.begin(), reduced.end());
                 // The small preview's size: few output rows, each of many source rows.
                 TestNegative thumb(1200, 900, 3, scene);
                 const std::vector<uint8> tiny = Bytes(*thumb.Render(256));
                 results[i].insert(results[i].end(), tiny.begin(), tiny.end());
             }
             SetThreadBudgetOverrideForTesting(0);
             EXPECT_EQ(results[0], results[1]);
         }},
        {"a small render of a large image is split across the threads",
         [&] {
             // 256 x 192 rows of output, each of several source rows: bands
             // of a few rows each, not one band for being a small area.
             SetThreadBudgetOverrideForTesting(8);
             TestNegative t(1200, 900, 3, scene);
             // The stages are built separately instead of through the Render helper, so that the
             // counter can be cleared and threads started for the stages do not count towards the
             // render.
             t.Stages();
             t.host.started = 0;
             dng_render render(t.host, *t.negative);
             render.SetFinalPixelType(ttByte);
             render.SetMaximumSize(256);
             const auto image = render.Render();
             // The override is lifted before the ASSERT, which could otherwise leave this check
             // with the budget still in force for the cases after it.
             SetThreadBudgetOverrideForTesting(0);
             ASSERT_EQ(image->Width(), 256u);
             // The count is a lower limit, not the budget of 8, so the test does not fix how many
             // bands the renderer makes.
             EXPECT_GE(t.host.started.load(), 2);
         }},
    };
    for (const Case& c : cases) {
        // Adds the case's description to the messages of failures inside the check, which
        // otherwise name just the line.
        SCOPED_TRACE(c.what);
        c.check();
    }
}

}  // namespace
