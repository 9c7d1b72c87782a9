// Noise reduction judged by what it does to a picture: a known clean scene,
// sampled through an RGGB mosaic with the shot and read noise of a sensor at
// four ISO speeds, goes through the demosaic and the default float-plane
// stages at every noise-reduction level, and is measured against the clean
// scene through the same stages with the noise reduction off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/engine_seam.h"
#include "app/stage_parameters.h"
#include "prims/prims.h"
#include "stages/demosaic.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

constexpr uint32_t kSize = 256;  // the scene; the mosaic has a 4-pixel margin
constexpr uint32_t kMargin = 4;
constexpr uint32_t kRawSize = kSize + 2 * kMargin;
constexpr float kWhiteBalance[3] = {1.6f, 1.0f, 1.3f};
constexpr double kStripePeriod = 8.0;  // the colour stripes, in pixels
constexpr double kWavePeriod = 6.0;    // the luminance texture
constexpr uint32_t kEdgeX = 192;       // a vertical step

// The scene as the sensor records it, before white balance: linear values of
// full scale 1.0.
//   top left      flat mid grey
//   top right     flat dark grey
//   bottom left   stripes of colour at constant green (red and blue in
//                 opposite phase)
//   bottom right  a step from dark to light above, a fine luminance wave below
void Scene(uint32_t x, uint32_t y, double rgb[3]) {
    // Neutral after white balance, which scales each channel by its
    // multiplier over the largest one.
    auto grey = [&](double v) {
        for (int c = 0; c < 3; ++c) rgb[c] = v * kWhiteBalance[0] / kWhiteBalance[c];
    };
    const bool right = x >= kSize / 2, lower = y >= kSize / 2;
    if (!lower) return grey(right ? 0.06 : 0.22);
    if (!right) {
        const double s = std::sin(2.0 * M_PI * x / kStripePeriod);
        grey(0.2);
        rgb[0] *= 1.0 + 0.35 * s;
        rgb[2] *= 1.0 - 0.35 * s;
        return;
    }
    if (y < kSize * 3 / 4) return grey(x < kEdgeX ? 0.05 : 0.35);
    grey(0.18 * (1.0 + 0.3 * std::sin(2.0 * M_PI * x / kWavePeriod)));
}

// Shot noise of the electrons collected plus read noise, for a sensor that
// holds 40000 electrons at ISO 100 and loses a stop of them per ISO stop.
double NoiseSigma(double v, uint32_t iso) {
    const double fullWell = 40000.0 * 100.0 / iso;
    const double read = 3.0 + 12.0 * 100.0 / iso;  // electrons
    return std::sqrt(v * fullWell + read * read) / fullWell;
}

// The mosaic in a context as loading leaves it: black 0, white 65535.
void MosaicContext(RawImageContext& c, uint32_t iso, bool noisy) {
    c.mCfa = static_cast<uint16_t*>(primAlignedMalloc(int32_t(kRawSize * kRawSize * 2)));
    c.mCfaStep = int32_t(kRawSize * 2);
    c.mSensorWidth = c.mSensorHeight = kRawSize;
    c.mCropLeft = c.mCropTop = kMargin;
    c.mCropRight = c.mCropBottom = kMargin + kSize;
    c.mCfaPattern = kCfaPatternRggb;
    c.mIso = iso;
    std::mt19937 rng(iso);
    std::normal_distribution<double> unit(0.0, 1.0);
    for (uint32_t ry = 0; ry < kRawSize; ++ry)
        for (uint32_t rx = 0; rx < kRawSize; ++rx) {
            const uint32_t x = std::clamp<int32_t>(int32_t(rx) - int32_t(kMargin), 0, kSize - 1);
            const uint32_t y = std::clamp<int32_t>(int32_t(ry) - int32_t(kMargin), 0, kSize - 1);
            double rgb[3];
            Scene(x, y, rgb);
            const int channel = (ry % 2 == 0 && rx % 2 == 0) ? 0 : (ry % 2 == 1 && rx % 2 == 1) ? 2 : 1;
            double v = rgb[channel];
            if (noisy) v += NoiseSigma(v, iso) * unit(rng);
            c.mCfa[size_t(ry) * kRawSize + rx] = uint16_t(std::clamp(std::lround(v * 65535.0), 0L, 65535L));
        }
}

// The worker's float-plane stages at one level for both noise reductions and
// the default sharpening, from the demosaiced image to 16-bit RGB.
std::vector<uint16_t> Convert(const std::vector<uint16_t>& demosaiced, uint32_t iso, int32_t level) {
    RawImageContext c;
    GiveRgb(c, kSize, kSize);
    c.mSensorWidth = 5472;  // the sharpening's size factor of a real sensor
    for (uint32_t y = 0; y < kSize; ++y) std::copy_n(&demosaiced[size_t(y) * kSize * 3], kSize * 3, &Rgb(c, 0, y, 0));
    const EngineSeam& e = EngineFunctions();
    const StageParameters p = ComputeStageParameters(iso, level, level);
    const float* wb = kWhiteBalance;
    EXPECT_EQ(e.ConvertRgbToFloatPlanes(c, true, 1.0f), 0);
    EXPECT_EQ(e.EncodeGammaColorDifference(c, 1.0f / 2.2f, wb[0], wb[1], wb[2]), 0);
    if (level != 1) {
        EXPECT_EQ(e.LuminanceNoiseReductionStage1(c, iso, std::max(p.mLumaStrength, 0.0f)), 0);
        EXPECT_EQ(e.ColorNoiseReduction(c, p.mColorStrength, p.mColorRadius), 0);
    }
    EXPECT_EQ(e.SharpenImage(c, 0, iso), 0);
    if (level != 1 && p.mLumaStrength > 0.0f) {
        auto view = [&](float* plane) { return PlaneView{plane, kSize, kSize, c.mPlaneStep, false}; };
        EXPECT_EQ(e.WienerDenoiseBlend(view(c.mPlanesA[0]), view(c.mPlanesB[0]), view(c.mPlanesB[1]), 0.0f,
                                       p.mLumaStage2Weight, p.mLumaStage2NoiseFactor),
                  0);
    }
    EXPECT_EQ(e.DecodeGammaColorDifference(c, 2.2f, wb[0], wb[1], wb[2]), 0);
    EXPECT_EQ(e.ConvertToOutputBitDepth(c, 16), 0);
    return RgbSamples(c);
}

std::vector<uint16_t> Demosaiced(uint32_t iso, bool noisy) {
    RawImageContext c;
    MosaicContext(c, iso, noisy);
    EXPECT_EQ(DemosaicRawImage(c, 0), 0);
    EXPECT_TRUE(c.mOutputWidth == kSize && c.mOutputHeight == kSize);
    return RgbSamples(c);
}

struct Window {
    uint32_t x0, x1, y0, y1;
};
// Inside each region, well clear of its neighbours.
constexpr Window kMidGrey{24, 104, 24, 104};
constexpr Window kDarkGrey{152, 232, 24, 104};
constexpr Window kStripes{24, 104, 152, 232};
constexpr Window kEdgeRows{140, 244, 140, 180};
constexpr Window kWave{148, 236, 208, 248};

double Channel(const std::vector<uint16_t>& rgb, uint32_t x, uint32_t y, int c) {
    return rgb[(size_t(y) * kSize + x) * 3 + c];
}

// Standard deviations over a flat window: of green (the luminance) and of the
// red and blue differences from it, in 16-bit codes.
struct Spread {
    double luma, red, blue;
};
Spread FlatSpread(const std::vector<uint16_t>& rgb, const Window& w) {
    auto sd = [&](auto value) {
        double sum = 0, sq = 0, n = 0;
        for (uint32_t y = w.y0; y < w.y1; ++y)
            for (uint32_t x = w.x0; x < w.x1; ++x) {
                const double v = value(x, y);
                sum += v, sq += v * v, ++n;
            }
        return std::sqrt(std::max(sq / n - (sum / n) * (sum / n), 0.0));
    };
    return {sd([&](uint32_t x, uint32_t y) { return Channel(rgb, x, y, 1); }),
            sd([&](uint32_t x, uint32_t y) { return Channel(rgb, x, y, 0) - Channel(rgb, x, y, 1); }),
            sd([&](uint32_t x, uint32_t y) { return Channel(rgb, x, y, 2) - Channel(rgb, x, y, 1); })};
}

// The amplitude of a sinusoid of the given period along x in a window, by
// projection, which averages the noise away.
double Amplitude(const std::vector<uint16_t>& rgb, const Window& w, double period, auto value) {
    double s = 0, c = 0, n = 0;
    for (uint32_t y = w.y0; y < w.y1; ++y)
        for (uint32_t x = w.x0; x < w.x1; ++x) {
            const double v = value(x, y), phase = 2.0 * M_PI * x / period;
            s += v * std::sin(phase), c += v * std::cos(phase), ++n;
        }
    return 2.0 * std::hypot(s, c) / n;
}

// The step's height over the four pixels either side of it, from the mean row.
double EdgeContrast(const std::vector<uint16_t>& rgb) {
    auto column = [&](uint32_t x) {
        double sum = 0;
        for (uint32_t y = kEdgeRows.y0; y < kEdgeRows.y1; ++y) sum += Channel(rgb, x, y, 1);
        return sum / (kEdgeRows.y1 - kEdgeRows.y0);
    };
    return column(kEdgeX + 1) - column(kEdgeX - 2);
}

double Psnr(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    double sq = 0, n = 0;
    for (uint32_t y = 8; y < kSize - 8; ++y)
        for (uint32_t x = 8; x < kSize - 8; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = Channel(a, x, y, c) - Channel(b, x, y, c);
                sq += d * d, ++n;
            }
    return 10.0 * std::log10(65535.0 * 65535.0 / (sq / n));
}

struct Measured {
    Spread mid, dark;
    double stripes;  // colour amplitude of the stripes, red minus green
    double wave;     // luminance amplitude of the fine wave
    double edge;
    double psnr;
};

// The levels from weakest to strongest: off, low, default, medium, high.
constexpr int32_t kLevels[] = {1, 2, 0, 3, 4};

// Each measure by ISO speed and level; the clean scene is measured through
// the same stages with the noise reduction off.
using Measures = std::map<uint32_t, std::map<int32_t, Measured>>;

Measures MeasureEveryLevel() {
    ScopedBudget budget(4);
    Measures measures;
    for (uint32_t iso : {100u, 800u, 3200u, 12800u}) {
        const std::vector<uint16_t> clean = Convert(Demosaiced(iso, false), iso, 1);
        const std::vector<uint16_t> noisy = Demosaiced(iso, true);
        for (int32_t level : kLevels) {
            const std::vector<uint16_t> out = Convert(noisy, iso, level);
            auto redDiff = [&](uint32_t x, uint32_t y) { return Channel(out, x, y, 0) - Channel(out, x, y, 1); };
            auto green = [&](uint32_t x, uint32_t y) { return Channel(out, x, y, 1); };
            measures[iso][level] = {FlatSpread(out, kMidGrey),
                                    FlatSpread(out, kDarkGrey),
                                    Amplitude(out, kStripes, kStripePeriod, redDiff),
                                    Amplitude(out, kWave, kWavePeriod, green),
                                    EdgeContrast(out),
                                    Psnr(out, clean)};
        }
    }
    return measures;
}

std::string Where(uint32_t iso, int32_t level) {
    return "ISO " + std::to_string(iso) + ", level " + std::to_string(level);
}

// Every level is stronger than the one before it in kLevels: the luminance
// strength goes 0, b/20, b/10, b/10, b/4 and the colour strength 0, c/15, c/6,
// c/6, c/3 (medium differs from the default only in a heavier second
// luminance stage). The noise on both flat patches falls with each, by at
// least the stated amounts.
void ExpectNoiseFallsWithEveryLevel(const Measures& measures) {
    auto At = [&](uint32_t iso, int32_t level) -> const Measured& { return measures.at(iso).at(level); };
    for (uint32_t iso : {100u, 800u, 3200u, 12800u})
        for (auto patch : {&Measured::mid, &Measured::dark})
            for (auto part : {&Spread::luma, &Spread::red, &Spread::blue}) {
                auto noise = [&](int32_t level) { return (At(iso, level).*patch).*part; };
                SCOPED_TRACE(testing::Message() << "ISO " << iso << (patch == &Measured::mid ? ", mid" : ", dark")
                                                << (part == &Spread::luma  ? " luminance"
                                                    : part == &Spread::red ? " red difference"
                                                                           : " blue difference"));
                const bool colour = part != &Spread::luma;
                EXPECT_GT(noise(1), noise(2));
                EXPECT_GT(noise(2), noise(0));
                EXPECT_GE(noise(0), noise(3));
                EXPECT_GT(noise(3), noise(4));
                // The default level takes off a third of the luminance noise
                // and more than half of the colour noise.
                EXPECT_LT(noise(0), (colour ? 0.45 : 0.7) * noise(1));
                // Low and high lie clearly either side of it.
                EXPECT_GT(noise(2), (colour ? 1.08 : 1.04) * noise(0));
                EXPECT_LT(noise(4), 0.9 * noise(0));
            }
}

// Against the clean scene through the same stages, the picture gets closer
// with every level once noise dominates, and the default level gains at
// least 2.5 dB there.
void ExpectPsnrRisesAtHighIso(const Measures& measures) {
    auto At = [&](uint32_t iso, int32_t level) -> const Measured& { return measures.at(iso).at(level); };
    for (uint32_t iso : {3200u, 12800u}) {
        for (size_t i = 1; i < std::size(kLevels); ++i)
            EXPECT_GT(At(iso, kLevels[i]).psnr, At(iso, kLevels[i - 1]).psnr) << Where(iso, kLevels[i]);
        EXPECT_GT(At(iso, 0).psnr, At(iso, 1).psnr + 2.5) << "ISO " << iso;
    }
    // At low speeds there is little to gain, and nothing may be lost.
    for (uint32_t iso : {100u, 800u})
        for (int32_t level : {2, 0, 3, 4}) EXPECT_GT(At(iso, level).psnr, At(iso, 1).psnr) << Where(iso, level);
}

// What the noise reduction keeps, as a fraction of the same noisy picture
// with it off: the colour stripes fade with the level and with the ISO speed
// (the colour strength and radius grow with both), by no more than stated;
// the fine luminance wave and the step keep nearly all of theirs.
void ExpectTextureAndEdgesKept(const Measures& measures) {
    auto At = [&](uint32_t iso, int32_t level) -> const Measured& { return measures.at(iso).at(level); };
    struct Kept {
        uint32_t iso;
        double stripesDefault, stripesHigh, waveDefault, waveHigh;
    } const kept[] = {
        {100, 0.8, 0.7, 0.95, 0.9},
        {800, 0.75, 0.6, 0.95, 0.9},
        {3200, 0.65, 0.5, 0.93, 0.88},
        {12800, 0.4, 0.25, 0.85, 0.75},
    };
    for (const Kept& k : kept) {
        const Measured& off = At(k.iso, 1);
        for (int32_t level : {2, 0, 3, 4}) {
            SCOPED_TRACE(Where(k.iso, level));
            const Measured& m = At(k.iso, level);
            const bool high = level == 4;
            EXPECT_GT(m.stripes, (high ? k.stripesHigh : k.stripesDefault) * off.stripes);
            EXPECT_GT(m.wave, (high ? k.waveHigh : k.waveDefault) * off.wave);
            EXPECT_GT(m.edge, 0.95 * off.edge);
        }
        // Stronger levels never keep more colour texture.
        for (size_t i = 1; i < std::size(kLevels); ++i)
            EXPECT_LE(At(k.iso, kLevels[i]).stripes, At(k.iso, kLevels[i - 1]).stripes + 1.0)
                << Where(k.iso, kLevels[i]);
    }
}

// One run of the whole sweep serves the three judgements (it is the slow
// part under the sanitizers).
TEST(NoiseReductionEffectTest, NoiseFallsTexturesStayAndThePictureGetsCloser) {
    const Measures measures = MeasureEveryLevel();
    {
        SCOPED_TRACE("noise on the flat patches");
        ExpectNoiseFallsWithEveryLevel(measures);
    }
    {
        SCOPED_TRACE("PSNR against the clean scene");
        ExpectPsnrRisesAtHighIso(measures);
    }
    {
        SCOPED_TRACE("texture and edges");
        ExpectTextureAndEdgesKept(measures);
    }
}

}  // namespace
