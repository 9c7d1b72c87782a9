// The raw readers photographers use, on our files: every CR2 fixture body
// opens in darktable, a re-wrapped fixture shows no masked sample, and every
// output option's DNG renders in LibRaw, RawTherapee and darktable as that
// reader renders the 16-bit lossless DNG of the same conversion. A reader
// that is not installed is skipped with a message.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/camera/lens_record_writer.h"
#include "tests/dng/dng_readback.h"
#include "tests/e2e/reader_renders.h"
#include "tests/fixtures/fixture_support.h"

namespace fs = std::filesystem;

namespace {

const Reader kReaders[] = {Reader::kLibRaw, Reader::kRawTherapee, Reader::kDarktable};

// Renders `names` of `inputDir` with every installed reader at once, each
// into its own folder under `top`; the readers that are missing are named.
std::map<Reader, std::string> RenderWithEveryReader(const fs::path& top, const fs::path& inputDir,
                                                    const std::vector<std::string>& names) {
    std::map<Reader, std::string> outputs;
    std::vector<std::thread> runs;
    for (Reader r : kReaders) {
        const std::string missing = ReaderMissing(r);
        if (!missing.empty()) {
            std::printf("%s: skipped, %s\n", ReaderName(r), missing.c_str());
            continue;
        }
        const fs::path out = top / (std::string("render-") + ReaderName(r));
        fs::create_directories(out / "home");
        outputs[r] = out.string();
    }
    for (auto& [r, dir] : outputs) {
        const std::string command = RenderCommand(r, inputDir.string(), names, dir, dir + "/home");
        // Each reader's messages go to log.txt in its folder. A reader that
        // crashed is run once more: a crash our DNG causes comes back, and
        // darktable was seen to crash now and then on two loaded cores.
        runs.emplace_back([command, r] {
            const int status = RunStatus(command).exitStatus;
            if (status > 128 || status < 0) {
                std::printf("%s crashed (status %d); run once more\n", ReaderName(r), status);
                RunStatus(command);
            }
        });
    }
    for (std::thread& t : runs) t.join();
    return outputs;
}

// ---- Fixtures in darktable ---------------------------------------------------

// Every body of the fixture tool's list, as the tool writes it, opens in
// darktable (whose raw decoder wants the bodies' own IFD layout and makernote
// tags) and renders to an image of the scene.
TEST(FixturesInReaders, EveryCr2BodyOpensInDarktable) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (const std::string missing = ReaderMissing(Reader::kDarktable); !missing.empty()) GTEST_SKIP() << missing;
    TempFile place("fixtures");
    const fs::path top = fs::path(place.Path()).parent_path();
    const fs::path in = top / "in";
    fs::create_directories(in);
    std::vector<std::string> names;
    for (const Cr2Body& body : Cr2Bodies()) {
        std::string name = body.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        name += ".CR2";
        ASSERT_EQ(
            RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body " + Quoted(body.name) +
                      " --left 1200 --top 800 --width 512 --height 384 " + Quoted((in / name).string()) + " >/dev/null")
                .exitStatus,
            0);
        names.push_back(name);
    }
    const fs::path out = top / "render";
    fs::create_directories(out / "home");
    RunStatus(RenderCommand(Reader::kDarktable, in.string(), names, out.string(), (out / "home").string(), 128));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        RgbImage image;
        std::string why;
        ASSERT_TRUE(ReadRgbTiff(RenderPath(Reader::kDarktable, out.string(), name), &image, &why))
            << why << "\n"
            << RunCommand("cat " + Quoted((out / "log.txt").string()));
        EXPECT_GE(std::max(image.width, image.height), 128u);
        double sum = 0;
        for (float v : image.samples) sum += v;
        EXPECT_GT(sum / double(image.samples.size()), 0.005);  // not black
    }
}

// The tool re-wraps the whole sample with the sample's active area as the
// body's visible area: every column and row inside it is exposed, above the
// level of the masked columns left of it (which vary by well under 1 %; the
// scene's darkest row lies 50 % above them).
TEST(FixturesInReaders, RewrappedVisibleAreaHoldsNoMaskedSample) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    TempFile fixture("IMG_0001.CR2");
    ASSERT_EQ(
        RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' " + Quoted(fixture.Path()) + " >/dev/null")
            .exitStatus,
        0);
    unsigned left = 0, top = 0, right = 0, bottom = 0;
    const std::string borders =
        RunCommand("exiftool -s -s -s -n -SensorLeftBorder -SensorTopBorder -SensorRightBorder -SensorBottomBorder " +
                   Quoted(fixture.Path()));
    ASSERT_EQ(std::sscanf(borders.c_str(), "%u %u %u %u", &left, &top, &right, &bottom), 4) << borders;

    LibRaw raw;
    ASSERT_EQ(raw.open_file(fixture.Path().c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
    const uint32_t width = raw.imgdata.sizes.raw_width, height = raw.imgdata.sizes.raw_height;
    const uint32_t pitch = raw.imgdata.sizes.raw_pitch / 2;
    const uint16_t* samples = raw.imgdata.rawdata.raw_image;
    ASSERT_TRUE(left >= 8 && right < width && bottom < height && top < bottom) << borders;
    auto mean = [&](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        double sum = 0;
        for (uint32_t y = y0; y <= y1; ++y)
            for (uint32_t x = x0; x <= x1; ++x) sum += samples[size_t(y) * pitch + x];
        return sum / (double(x1 - x0 + 1) * (y1 - y0 + 1));
    };
    const double masked = mean(0, 7, top, bottom);
    for (uint32_t x = left; x <= right; ++x) ASSERT_GT(mean(x, x, top, bottom), 1.15 * masked) << "column " << x;
    for (uint32_t y = top; y <= bottom; ++y) ASSERT_GT(mean(left, right, y, y), 1.15 * masked) << "row " << y;
}

// ---- The readers table ---------------------------------------------------------

constexpr double kMeanRatioTolerance = 0.03;
constexpr double kPsnrFloor = 30.0;

// One output option. `reference` names the row whose DNG the render is
// compared with; `fault` holds, per reader, why that reader is known to
// render this option wrong (null: it must render it right).
struct ReaderRow {
    const char* name;
    const char* options;
    const char* reference;
    const char* fault[3];
};

// Readers' own faults, shown by their renders and named in docs/dng-output.md.
const char kRawTherapeeWhite[] =
    "RawTherapee replaces the DNG's white level (65535 after the linearization table) with its own white level "
    "for the camera model named by Make and Model (about 15100 for the EOS 6D at ISO 12800): 3 to 4.5x too "
    "bright, highlights blown";
const char kLossyCurve[] =
    "the reader ignores the linearization table of a lossy DNG (its render is the same without it) and decodes "
    "the 8-bit tiles through a curve of its own: a colour cast and the wrong brightness";

#define LENS_NONE " --set rawOptions_lensCorrectionsType=2"
#define LENS_OPCODES " --set rawOptions_lensCorrectionsType=0"
const ReaderRow kRows[] = {
    {"Lossless16", "--set dngOptions_compressionOption=90" LENS_NONE, nullptr, {}},
    {"Uncompressed16", "--set dngOptions_compressionOption=100" LENS_NONE, "Lossless16", {}},
    {"RawDepth", "--set dngOptions_compressionOption=80" LENS_NONE, "Lossless16", {}},
    {"Lossless10",
     "--set dngOptions_compressionOption=70" LENS_NONE,
     "Lossless16",
     {nullptr, kRawTherapeeWhite, nullptr}},
    {"Lossless8",
     "--set dngOptions_compressionOption=60" LENS_NONE,
     "Lossless16",
     {nullptr, kRawTherapeeWhite, nullptr}},
    {"Lossy97", "--set dngOptions_compressionOption=50" LENS_NONE, "Lossless16", {kLossyCurve, kLossyCurve, nullptr}},
    {"Lossy92", "--set dngOptions_compressionOption=25" LENS_NONE, "Lossless16", {kLossyCurve, kLossyCurve, nullptr}},
    {"MetadataOff",
     "--set dngOptions_compressionOption=80 --set dngOptions_preserveExif=NO --set dngOptions_preserveMakernote=NO "
     "--set dngOptions_preserveIptcXmp=NO" LENS_NONE,
     "Lossless16",
     {}},
    // Lens corrections left to the reader, against the 16-bit lossless DNG
    // of the same mode.
    {"LensOpcodes16", "--set dngOptions_compressionOption=90" LENS_OPCODES, nullptr, {}},
    {"LensOpcodes", "--set dngOptions_compressionOption=80" LENS_OPCODES, "LensOpcodes16", {}},
};

// None of the three readers applies the optional lens opcodes: the DNG
// renders as if no lens correction had been asked for, which
// docs/dng-output.md tells the photographer. Shown by the render being that of the same
// conversion without lens corrections.
constexpr double kSameRenderPsnr = 60.0;

// The fixture of the table: a 2-megapixel crop of the sample's sensor data
// as an EOS 6D at ISO 12800, with the float-plane stages off so that the
// table shows the DNG forms.
bool WriteTableFixture(const std::string& path) {
    Mosaic mosaic;
    if (!ReadSensorRegion(ZANDRITH_SAMPLE_CR2, 900, 600, 1728, 1152, 2, &mosaic)) return false;
    Cr2Spec spec = SpecForBody(*FindCr2Body("EOS 6D"), std::move(mosaic));
    spec.iso = 12800;
    // A lens record of this image's size with some barrel distortion and
    // vignetting, for the opcodes.
    SmallTablesSpec lens;
    lens.width = 1720;
    lens.height = 1140;
    lens.cropFactor = 1.0;
    lens.target.distortion = {1, -0.02, 0, 0};
    lens.target.vignette = {-0.2, 0, 0, 0, 0};
    LensTruth truth;
    const RecordBytes record = WriteSmallTablesRecord(lens, &truth);
    spec.makernoteExtra.push_back({0x4015, 7, record.Size(), record.Bytes()});
    return WriteCr2(spec).Save(path);
}

TEST(ReadersTable, EveryOptionRendersLikeTheLosslessDng) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    TempFile place("IMG_0001.CR2");
    const fs::path top = fs::path(place.Path()).parent_path();
    ASSERT_TRUE(WriteTableFixture(place.Path()));

    // One conversion per row, each in a folder and settings of its own.
    const fs::path dngs = top / "dngs";
    fs::create_directories(dngs);
    std::vector<std::string> names;
    for (const ReaderRow& row : kRows) {
        const fs::path folder = top / row.name;
        fs::create_directories(folder / "config");
        fs::copy_file(place.Path(), folder / "IMG_0001.CR2");
        const CommandRun run =
            RunStatus("XDG_CONFIG_HOME=" + Quoted((folder / "config").string()) + " " + ZANDRITH_EXECUTABLE +
                      " --set rawOptions_luminanceNoiseReductionLevel=1 --set rawOptions_colorNoiseReductionLevel=1"
                      " --set rawOptions_sharpeningLevel=1 " +
                      row.options + " " + Quoted((folder / "IMG_0001.CR2").string()) + " 2>&1");
        ASSERT_EQ(run.exitStatus, 0) << row.name << ": " << run.output;
        const std::string name = std::string(row.name) + ".dng";
        fs::copy_file(folder / "IMG_0001.dng", dngs / name);
        names.push_back(name);
    }
    const auto tags = RunCommand("exiftool -s -s -s -Make -Model " + Quoted((dngs / "MetadataOff.dng").string()));
    EXPECT_EQ(tags, "Canon\nCanon EOS 6D\n");
    const auto opcodes =
        RunCommand("exiftool -s -s -s -OpcodeList2 -OpcodeList3 " + Quoted((dngs / "LensOpcodes.dng").string()));
    EXPECT_EQ(opcodes, "FixVignetteRadial\nWarpRectilinear\n");

    const std::map<Reader, std::string> outputs = RenderWithEveryReader(top, dngs, names);
    if (outputs.empty()) GTEST_SKIP() << "no raw reader is installed";
    for (const auto& [reader, dir] : outputs) {
        const int r = int(reader);
        std::map<std::string, RgbImage> renders;
        for (const ReaderRow& row : kRows) {
            std::string why;
            if (!ReadRgbTiff(RenderPath(reader, dir, std::string(row.name) + ".dng"), &renders[row.name], &why))
                ADD_FAILURE() << ReaderName(reader) << " did not render " << row.name << ": " << why << "\n"
                              << RunCommand("tail -20 " + Quoted(dir + "/log.txt"));
        }
        for (const ReaderRow& row : kRows) {
            if (!row.reference) continue;
            SCOPED_TRACE(std::string(ReaderName(reader)) + ", " + row.name);
            const RgbImage& render = renders[row.name];
            const RgbImage& reference = renders[row.reference];
            if (render.width == 0 || reference.width == 0) continue;
            const RenderComparison c = CompareRenders(render, reference);
            bool right = c.sameSize && c.psnr >= kPsnrFloor;
            for (double ratio : c.meanRatio) right = right && std::abs(ratio - 1.0) <= kMeanRatioTolerance;
            std::printf("%-12s %-15s means R %.3f G %.3f B %.3f  PSNR %5.1f dB  %s\n", ReaderName(reader), row.name,
                        c.meanRatio[0], c.meanRatio[1], c.meanRatio[2], c.psnr,
                        right ? "right" : (row.fault[r] ? "expected reader fault" : "WRONG"));
            if (row.fault[r]) {
                // When the reader mends its fault, the row and
                // docs/dng-output.md change with it.
                EXPECT_FALSE(right) << "the known fault is gone: " << row.fault[r];
            } else {
                EXPECT_TRUE(c.sameSize) << render.width << " x " << render.height << " against " << reference.width
                                        << " x " << reference.height;
                EXPECT_GE(c.psnr, kPsnrFloor);
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(c.meanRatio[ch], 1.0, kMeanRatioTolerance) << "channel " << ch;
            }
        }
        if (renders["LensOpcodes"].width != 0 && renders["RawDepth"].width != 0) {
            const RenderComparison c = CompareRenders(renders["LensOpcodes"], renders["RawDepth"]);
            std::printf("%-12s lens opcodes against no lens correction: PSNR %5.1f dB (%s)\n", ReaderName(reader),
                        c.psnr, c.psnr >= kSameRenderPsnr ? "the opcodes are ignored" : "the opcodes are applied");
            EXPECT_GE(c.psnr, kSameRenderPsnr)
                << ReaderName(reader) << " now applies the lens opcodes: docs/dng-output.md says it does not";
        }
    }
}

}  // namespace
