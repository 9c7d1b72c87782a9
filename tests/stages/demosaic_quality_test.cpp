// Image quality on real sensor data, measured against LibRaw's AHD working on
// the very samples our demosaic gets. Skipped when the EOS 30D sample is not
// installed.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include "stages/demosaic.h"
#include "tests/stages/demosaic_fixtures.h"

namespace {

// An empty image, with both sizes 0 and no samples, stands for failure: LibRawAhd and Ours return
// it so that the caller's size assertions stop the test before Compare reads samples.
struct Rgb16 {
    int32_t width = 0, height = 0;
    std::vector<uint16_t> px;  // red, green, blue
    // Points at the red sample of a pixel. There is no bounds check, so a caller must first
    // subtract the image's own origin from its coordinates.
    const uint16_t* At(int32_t y, int32_t x) const { return px.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// The camera's raw samples as LibRaw unpacks them, black subtracted and scaled
// to 0..65535 with LibRaw's own levels, and where its visible area lies.
struct Sensor {
    int32_t rawWidth = 0, rawHeight = 0;
    int32_t top = 0, left = 0, width = 0, height = 0;  // visible area
    // Anchored at raw pixel (0, 0), not at the corner of the visible area, so it is looked up with
    // raw coordinates.
    uint32_t word = 0;
    // Holds rawWidth samples per row, margins included; empty when the file could not be opened or
    // unpacked.
    std::vector<uint16_t> cfa;
};

bool SampleInstalled() { return std::ifstream(ZANDRITH_SAMPLE_CR2).good(); }

// Strips LibRaw's output down to its demosaic, so that its values stay comparable with ours:
// linear 16-bit samples, with no brightening, colour conversion or white balance. It must run
// before dcraw_process, which reads these parameters.
void UnitProcessing(LibRaw& raw) {
    libraw_output_params_t& p = raw.imgdata.params;
    p.output_bps = 16;
    p.gamm[0] = p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.output_color = 0;
    for (int i = 0; i < 4; ++i) p.user_mul[i] = 1.0f;
    // Zero stops LibRaw from lowering the white level to suit the image's own maximum, which would
    // change the scale.
    p.adjust_maximum_thr = 0.0f;
    p.use_fuji_rotate = 0;
    // Overrides the orientation stored in the file; a rotated result would not line up pixel for
    // pixel.
    p.user_flip = 0;
    // Quality 3 selects AHD interpolation.
    p.user_qual = 3;
}

// Two cells settle the pattern. Red or blue in the first cell is enough; with a green there, its
// neighbour in the row tells the two remaining patterns apart. A second green reported as 3 takes
// the same path as 1.
uint32_t WordOf(LibRaw& raw, int rowParity, int columnParity) {
    const int c00 = raw.COLOR(rowParity, columnParity);
    const int c01 = raw.COLOR(rowParity, columnParity ^ 1);
    if (c00 == 0) return kCfaPatternRggb;
    if (c00 == 2) return kCfaPatternBggr;
    return c01 == 0 ? kCfaPatternGrbg : kCfaPatternGbrg;
}

// Loaded once, on first use, and shared by both tests. A failed load is kept too, as a Sensor with
// an empty cfa, which the tests assert against.
const Sensor& Sensor30D() {
    static const Sensor sensor = [] {
        Sensor s;
        auto raw = std::make_unique<LibRaw>();
        if (raw->open_file(ZANDRITH_SAMPLE_CR2) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS) return s;
        const libraw_image_sizes_t& z = raw->imgdata.sizes;
        const libraw_colordata_t& k = raw->imgdata.color;
        s.rawWidth = z.raw_width;
        s.rawHeight = z.raw_height;
        s.top = z.top_margin;
        s.left = z.left_margin;
        s.width = z.width;
        s.height = z.height;
        // COLOR counts from the visible area, so raw row 0 is visible row -top_margin. That has
        // the parity of the margin itself: with a margin of 5, row -5 is odd, as 5 & 1 says.
        s.word = WordOf(*raw, z.top_margin & 1, z.left_margin & 1);
        const double scale = 65535.0 / (double(k.maximum) - double(k.black));
        s.cfa.resize(static_cast<size_t>(s.rawWidth) * s.rawHeight);
        for (int32_t y = 0; y < s.rawHeight; ++y)
            for (int32_t x = 0; x < s.rawWidth; ++x) {
                // LibRaw's colour index, 3 for the second green, picks the black.
                const int cell = raw->COLOR((y - s.top) & 1, (x - s.left) & 1);
                // The common black level plus the cell's own offset; the mask keeps the index
                // within the four per-colour entries.
                const double black = double(k.black) + double(k.cblack[cell & 3]);
                // raw_pitch is in bytes, so half of it is the row stride in samples, which may
                // exceed raw_width.
                const double v =
                    (raw->imgdata.rawdata.raw_image[static_cast<size_t>(y) * (z.raw_pitch / 2) + x] - black) * scale;
                // The clamp must come before the narrowing: a sample of 90 over a black of 100 is
                // negative and would otherwise wrap to a bright value.
                s.cfa[static_cast<size_t>(y) * s.rawWidth + x] =
                    static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 65535.0)));
            }
        return s;
    }();
    return sensor;
}

// LibRaw's AHD output (full visible area) after an open that has filled it.
Rgb16 LibRawAhd(LibRaw& raw) {
    Rgb16 out;
    if (raw.dcraw_process() != LIBRAW_SUCCESS) return out;
    int rc = 0;
    // LibRaw allocates this image. It is released below whether or not its format was the expected
    // one, after the samples have been copied out.
    libraw_processed_image_t* image = raw.dcraw_make_mem_image(&rc);
    if (!image) return out;
    if (image->type == LIBRAW_IMAGE_BITMAP && image->colors == 3 && image->bits == 16) {
        out.width = image->width;
        out.height = image->height;
        const uint16_t* data = reinterpret_cast<const uint16_t*>(image->data);
        out.px.assign(data, data + static_cast<size_t>(out.width) * out.height * 3);
    }
    LibRaw::dcraw_clear_mem(image);
    return out;
}

// Our demosaic of `cfa`, cropped as given.
Rgb16 Ours(const std::vector<uint16_t>& cfa, int32_t rawWidth, int32_t rawHeight, uint32_t word, int32_t top,
           int32_t left, int32_t bottom, int32_t right, int32_t method) {
    RawImageContext c;
    ModelMosaic m;
    m.rawWidth = rawWidth;
    m.rawHeight = rawHeight;
    m.raw = cfa;
    m.word = word;
    // Matches the 0..65535 range that both tests' samples are scaled to.
    m.white = 65535;
    m.top = top;
    m.left = left;
    // The right and bottom bounds are exclusive.
    m.innerWidth = right - left;
    m.innerHeight = bottom - top;
    FillContext(c, m);
    Rgb16 out;
    if (DemosaicRawImage(c, method) != 0) return out;
    out.width = static_cast<int32_t>(c.mOutputWidth);
    out.height = static_cast<int32_t>(c.mOutputHeight);
    out.px = RgbOf(c);
    return out;
}

// PSNR per channel and overall over a rectangle: a pixel (y, x) of it is
// a[y - ay][x - ax] against b[y - by][x - bx].
struct Psnr {
    double channel[3];
    // Taken from the squared errors of all three channels pooled, not from the mean of the three
    // dB figures.
    double overall;
};

// The end bounds are exclusive. The rectangle must not be empty, since its area divides the sums,
// and must lie inside both images once their origins are subtracted.
Psnr Compare(const Rgb16& a, int32_t ay, int32_t ax, const Rgb16& b, int32_t by, int32_t bx, int32_t y0, int32_t x0,
             int32_t y1, int32_t x1) {
    double sum[3] = {0, 0, 0};
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) {
            const uint16_t* p = a.At(y - ay, x - ax);
            const uint16_t* q = b.At(y - by, x - bx);
            for (int ch = 0; ch < 3; ++ch) {
                const double d = double(p[ch]) - double(q[ch]);
                sum[ch] += d * d;
            }
        }
    const double n = double(y1 - y0) * double(x1 - x0);
    // Identical samples have no finite PSNR, so 200 stands in for it. For scale, a constant error
    // of 655.35, one hundredth of full range, gives 40 dB.
    auto psnr = [](double mse) { return mse > 0 ? 10.0 * std::log10(65535.0 * 65535.0 / mse) : 200.0; };
    Psnr r;
    for (int ch = 0; ch < 3; ++ch) r.channel[ch] = psnr(sum[ch] / n);
    r.overall = psnr((sum[0] + sum[1] + sum[2]) / (3 * n));
    return r;
}

std::string Text(const Psnr& p) {
    char s[96];
    std::snprintf(s, sizeof s, "%.2f dB (R %.2f, G %.2f, B %.2f)", p.overall, p.channel[0], p.channel[1], p.channel[2]);
    return s;
}

// The visible area reduced 2 x 2 to a full-colour image: red, the mean of the
// two greens and blue of every quad.
Rgb16 KnownImage(const Sensor& s) {
    // Every 2 x 2 quad of a Bayer mosaic holds one red, two greens and one blue, so each output
    // pixel has all three colours measured, none interpolated. An odd last row or column is
    // dropped.
    Rgb16 k;
    k.width = s.width / 2;
    k.height = s.height / 2;
    k.px.resize(static_cast<size_t>(k.width) * k.height * 3);
    for (int32_t y = 0; y < k.height; ++y)
        for (int32_t x = 0; x < k.width; ++x) {
            // Wider than a sample because two greens can add up to 131070.
            uint32_t sum[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int32_t ry = s.top + 2 * y + dy, rx = s.left + 2 * x + dx;
                    sum[ModelColor(s.word, ry, rx)] += s.cfa[static_cast<size_t>(ry) * s.rawWidth + rx];
                }
            uint16_t* p = k.px.data() + (static_cast<size_t>(y) * k.width + x) * 3;
            p[0] = static_cast<uint16_t>(sum[0]);
            p[1] = static_cast<uint16_t>(sum[1] / 2);
            p[2] = static_cast<uint16_t>(sum[2]);
        }
    return k;
}

// Keeps one channel of each known pixel, lets both demosaics rebuild the other two, and scores
// each result against the known image. Ours may trail LibRaw by at most 0.5 dB overall.
TEST(DemosaicQuality, KnownImageMosaicedAgainWithEveryBayerWord) {
    if (!SampleInstalled()) GTEST_SKIP() << "no " << ZANDRITH_SAMPLE_CR2;
    const Sensor& s = Sensor30D();
    ASSERT_FALSE(s.cfa.empty());
    const Rgb16 known = KnownImage(s);
    const int32_t w = known.width, h = known.height;
    ScopedDemosaicSetup setup(8);
    for (uint32_t word : kBayerWords) {
        SCOPED_TRACE(WordName(word));
        std::vector<uint16_t> mosaic(static_cast<size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                mosaic[static_cast<size_t>(y) * w + x] = known.At(y, x)[ModelColor(word, y, x)];

        // LibRaw gets the same samples, and is checked to have them.
        auto raw = std::make_unique<LibRaw>();
        // The size is in bytes, hence the factor of 2, and the margins are zero, so LibRaw's
        // output shares its origin with the mosaic.
        ASSERT_EQ(
            raw->open_bayer(reinterpret_cast<unsigned char*>(mosaic.data()), static_cast<unsigned>(mosaic.size() * 2),
                            static_cast<ushort>(w), static_cast<ushort>(h), 0, 0, 0, 0, 0,
                            static_cast<unsigned char>(word & 0xff), 0, 0, 0),
            LIBRAW_SUCCESS);
        ASSERT_EQ(raw->unpack(), LIBRAW_SUCCESS);
        const libraw_image_sizes_t& z = raw->imgdata.sizes;
        ASSERT_EQ(z.raw_width, w);
        ASSERT_EQ(z.raw_height, h);
        // Mismatches are counted so that a bad unpack gives one failure, not one per pixel.
        size_t differing = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                differing += raw->imgdata.rawdata.raw_image[static_cast<size_t>(y) * (z.raw_pitch / 2) + x] !=
                             mosaic[static_cast<size_t>(y) * w + x];
        ASSERT_EQ(differing, 0u);
        UnitProcessing(*raw);
        // The mosaic already has black removed and spans the full range, so these levels keep
        // LibRaw from shifting or rescaling it.
        raw->imgdata.params.user_black = 0;
        raw->imgdata.params.user_sat = 65535;
        const Rgb16 ahd = LibRawAhd(*raw);
        ASSERT_EQ(ahd.width, w);
        ASSERT_EQ(ahd.height, h);

        // Our crop keeps 2 pixels for the neighbours; compare 8 further in.
        const int32_t y0 = 10, x0 = 10, y1 = h - 10, x1 = w - 10;
        const Psnr theirs = Compare(ahd, 0, 0, known, 0, 0, y0, x0, y1, x1);
        std::printf("%s: LibRaw AHD against the known image %s\n", WordName(word).c_str(), Text(theirs).c_str());
        for (int32_t method : {0, 1}) {
            const Rgb16 ours = Ours(mosaic, w, h, word, 2, 2, h - 2, w - 2, method);
            // Also catches a failed demosaic, whose width is 0.
            ASSERT_EQ(ours.width, w - 4);
            // Our output starts at mosaic pixel (2, 2), so known pixel (10, 10) is compared with
            // our pixel (8, 8).
            const Psnr mine = Compare(ours, 2, 2, known, 0, 0, y0, x0, y1, x1);
            const Psnr between = Compare(ours, 2, 2, ahd, 0, 0, y0, x0, y1, x1);
            std::printf("%s: method %c against the known image %s; against LibRaw AHD %s\n", WordName(word).c_str(),
                        method ? 'B' : 'A', Text(mine).c_str(), Text(between).c_str());
            // The figure is the image's; the channels are printed beside it.
            EXPECT_GE(mine.overall, theirs.overall - 0.5) << "method " << method;
        }
    }
}

// No true image exists here, so this measures agreement between two demosaics, not the quality of
// either.
TEST(DemosaicQuality, RealMosaicAgainstLibRawAhd) {
    if (!SampleInstalled()) GTEST_SKIP() << "no " << ZANDRITH_SAMPLE_CR2;
    const Sensor& s = Sensor30D();
    ASSERT_FALSE(s.cfa.empty());
    auto raw = std::make_unique<LibRaw>();
    ASSERT_EQ(raw->open_file(ZANDRITH_SAMPLE_CR2), LIBRAW_SUCCESS);
    ASSERT_EQ(raw->unpack(), LIBRAW_SUCCESS);
    // Black and saturation are left to the file's levels, because Sensor30D scaled our samples
    // with those same levels.
    UnitProcessing(*raw);
    const Rgb16 ahd = LibRawAhd(*raw);
    ASSERT_EQ(ahd.width, s.width);
    ASSERT_EQ(ahd.height, s.height);

    // The visible area, kept 2 pixels in from the raw image's edges.
    const int32_t top = std::max(s.top, 2), left = std::max(s.left, 2);
    // The limits bite only where the visible area comes within 2 pixels of the raw edge; otherwise
    // the crop is the visible area itself.
    const int32_t bottom = std::min(s.top + s.height, s.rawHeight - 2);
    const int32_t right = std::min(s.left + s.width, s.rawWidth - 2);
    ScopedDemosaicSetup setup(8);
    for (int32_t method : {0, 1}) {
        const Rgb16 ours = Ours(s.cfa, s.rawWidth, s.rawHeight, s.word, top, left, bottom, right, method);
        ASSERT_EQ(ours.width, right - left);
        // In raw coordinates, 8 pixels in from our crop.
        const Psnr p = Compare(ours, top, left, ahd, s.top, s.left, top + 8, left + 8, bottom - 8, right - 8);
        std::printf("real mosaic, method %c against LibRaw AHD: %s\n", method ? 'B' : 'A', Text(p).c_str());
        // A floor of 30 dB allows an RMS difference of about 2072 out of 65535, roughly 3 percent.
        EXPECT_GE(p.overall, 30.0) << "method " << method;
    }
}

}  // namespace
