// How faithful the JPEG preview is: a CR2 of a supported body converted by
// the built `zandrith`, its preview against LibRaw's render of the same DNG
// (camera white balance, sRGB, no brightening, brightness scaled by the
// BaselineExposure), both area-averaged to a longest side of 512 and
// compared by the PSNR of their Rec. 709 luminance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/dng/dng_readback.h"
#include "tests/dng/jpeg_decode.h"
#include "tests/fixtures/fixture_support.h"

namespace fs = std::filesystem;

namespace {

struct Luma {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<double> values;
};

// Rec. 709 luminance of 8-bit RGB codes, area-averaged to a longest side of
// 512 (boxes with fractional edges, so any size lands on the same grid).
Luma ReducedLuma(const uint8_t* rgb, uint32_t width, uint32_t height) {
    Luma out;
    const double scale = 512.0 / std::max(width, height);
    out.width = uint32_t(std::lround(width * scale));
    out.height = uint32_t(std::lround(height * scale));
    const double sx = double(width) / out.width, sy = double(height) / out.height;
    std::vector<double> luma(size_t(width) * height);
    for (size_t i = 0; i < luma.size(); ++i)
        luma[i] = 0.2126 * rgb[3 * i] + 0.7152 * rgb[3 * i + 1] + 0.0722 * rgb[3 * i + 2];
    out.values.resize(size_t(out.width) * out.height);
    for (uint32_t oy = 0; oy < out.height; ++oy) {
        const double y0 = oy * sy, y1 = (oy + 1) * sy;
        for (uint32_t ox = 0; ox < out.width; ++ox) {
            const double x0 = ox * sx, x1 = (ox + 1) * sx;
            double sum = 0.0, area = 0.0;
            for (uint32_t y = uint32_t(y0); y < std::min<double>(std::ceil(y1), height); ++y) {
                const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
                for (uint32_t x = uint32_t(x0); x < std::min<double>(std::ceil(x1), width); ++x) {
                    const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
                    sum += w * luma[size_t(y) * width + x];
                    area += w;
                }
            }
            out.values[size_t(oy) * out.width + ox] = sum / area;
        }
    }
    return out;
}

TEST(PreviewFidelity, JpegPreviewAgreesWithLibRawsRender) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    TempFile place("IMG_0001.CR2");
    const fs::path folder = fs::path(place.Path()).parent_path();
    ASSERT_EQ(std::system((std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' --iso 12800 " +
                           Quoted(place.Path()) + " >/dev/null")
                              .c_str()),
              0);
    // Default options throughout (preview 1024, quality 1), every stage on.
    const fs::path config = folder / "config";
    fs::create_directory(config);
    const std::string log = RunCommand("XDG_CONFIG_HOME=" + Quoted(config) + " " + ZANDRITH_EXECUTABLE + " " +
                                       Quoted(place.Path()) + " 2>&1");
    const std::string dng = (folder / "IMG_0001.dng").string();
    ASSERT_TRUE(fs::exists(dng)) << log;

    const DecodedJpeg preview = DecodeJpeg(RunCommand("exiftool -b -PreviewImage " + Quoted(dng) + " 2>/dev/null"));
    ASSERT_EQ(std::max(preview.width, preview.height), 1024u);
    ASSERT_EQ(preview.components, 3);

    const double exposure = std::stod(TagOr(ReadDngTags(dng), "IFD0:BaselineExposure", "nan"));
    ASSERT_TRUE(std::isfinite(exposure));
    char brightness[32];
    std::snprintf(brightness, sizeof brightness, "%.6f", std::exp2(exposure));
    const std::string ppm = RunCommand(std::string("dcraw_emu -w -W -o 1 -g 2.4 12.92 -c 0 -b ") + brightness +
                                       " -Z - " + Quoted(dng) + " 2>/dev/null");
    unsigned w = 0, h = 0, max = 0;
    int consumed = 0;
    ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %u %u %u%n", &w, &h, &max, &consumed), 3);
    ASSERT_EQ(max, 255u);
    const size_t start = size_t(consumed) + 1;
    ASSERT_GE(ppm.size(), start + size_t(w) * h * 3);

    const Luma ours = ReducedLuma(preview.pixels.data(), preview.width, preview.height);
    const Luma theirs = ReducedLuma(reinterpret_cast<const uint8_t*>(ppm.data() + start), w, h);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    double squares = 0.0;
    for (size_t i = 0; i < ours.values.size(); ++i) {
        const double d = ours.values[i] - theirs.values[i];
        squares += d * d;
    }
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (squares / double(ours.values.size())));
    RecordProperty("LuminancePsnr", std::to_string(psnr));
    std::printf("preview luminance PSNR against LibRaw: %.2f dB\n", psnr);
    // About 47 dB here; a quarter stop of exposure lost falls to about 32 dB
    // and a dropped camera white balance to about 41, so the floor sits above both.
    EXPECT_GE(psnr, 43.0);
}

}  // namespace
