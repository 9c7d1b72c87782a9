// Whole conversions through the built `zandrith`: a CR2 of a supported body
// made from the EOS 30D's real sensor data becomes one DNG that LibRaw and
// exiftool open, and the 30D file itself is refused without leaving a file.
// The table's options keep every float-plane stage off (ISO 12800, noise
// reduction and sharpening off, no lens correction applied), so those runs do
// not depend on those stages; the default conversion runs them all.
#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/status_causes.h"
#include "raw/raw_loader.h"
#include "stages/demosaic.h"
#include "tests/dng/dng_readback.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/job_log.h"
#include "tests/support/run_summary.h"

namespace fs = std::filesystem;

namespace {

struct E2eCase {
    const char* name;
    bool supportedBody;   // a fixture CR2 of the EOS 6D; else the 30D file itself
    const char* options;  // beside the ones that keep the float planes off
    int exitStatus;
    const char* line;     // expected in the log
    const char* written;  // the DNG beside the raw file; null: none
    const char* bitsPerSample;
    const char* compression;
    bool pixelsEqualDemosaic;  // a 16-bit road: the DNG holds the demosaiced image
};

void PrintTo(const E2eCase& c, std::ostream* os) { *os << c.name; }

const E2eCase kCases[] = {
    {"DefaultOptions", true, "", 0, "IMG_0001.CR2: Success. Saved to", "IMG_0001.dng", "14 14 14", "7", false},
    {"Lossless16Bits", true, "--set dngOptions_bitDepth=1", 0, "Success. Saved to", "IMG_0001.dng", "16 16 16", "7",
     true},
    {"Uncompressed16Bits", true, "--set dngOptions_bitDepth=1 --set dngOptions_compressionType=0", 0,
     "Success. Saved to", "IMG_0001.dng", "16 16 16", "1", true},
    {"UnsupportedBody", false, "", 1, "IMG_0001.CR2: ERROR: Unsupported model or file format (err=-1030).", nullptr,
     nullptr, nullptr, false},
};

class ConversionTest : public ::testing::TestWithParam<E2eCase> {};

TEST_P(ConversionTest, ConvertsAndReadsBack) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    const E2eCase& c = GetParam();
    TempFile place("IMG_0001.CR2");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const fs::path raw = place.Path();
    if (c.supportedBody) {
        ASSERT_EQ(RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' --iso 12800 " + Quoted(raw) +
                            " >/dev/null")
                      .exitStatus,
                  0);
    } else {
        fs::copy_file(ZANDRITH_SAMPLE_CR2, raw);
    }
    const fs::path config = folder / "config";
    fs::create_directory(config);

    const CommandRun run =
        RunStatus("XDG_CONFIG_HOME=" + Quoted(config) + " " + ZANDRITH_EXECUTABLE +
                  " --set rawOptions_lensCorrectionsType=2"
                  " --set rawOptions_luminanceNoiseReductionLevel=1"
                  " --set rawOptions_colorNoiseReductionLevel=1 --set rawOptions_sharpeningLevel=1 " +
                  c.options + " " + Quoted(raw) + " 2>&1");
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    EXPECT_EQ(ErrorsWithoutCause(run.output), std::vector<std::string>{}) << run.output;
    // The keys only older settings hold act as they did (the DNG below),
    // and each one given says which key chooses.
    for (const std::string key : {"dngOptions_bitDepth", "dngOptions_compressionType"}) {
        const bool given = std::string(c.options).find(key + "=") != std::string::npos;
        const std::string warning =
            "zandrith: " + key +
            " is read only from older settings, while dngOptions_compressionOption is 0 "
            "(older-keys): dngOptions_compressionOption chooses the bit depth and compression\n";
        EXPECT_EQ(run.output.find(warning) != std::string::npos, given) << key << "\n" << run.output;
    }

    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name != "config" && name != "IMG_0001.CR2") made.push_back(name);
    }
    if (!c.written) {
        EXPECT_EQ(made, std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(made, std::vector<std::string>{c.written});
    const std::string dng = (folder / c.written).string();
    EXPECT_NE(run.output.find("Saved to \"" + dng + "\""), std::string::npos) << run.output;

    const auto tags = ReadDngTags(dng);
    EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});
    EXPECT_EQ(TagOr(tags, "IFD0:UniqueCameraModel"), "Canon EOS 6D");
    // IFD0 is the 8-bit thumbnail; the image itself is the first sub-directory.
    EXPECT_EQ(TagOr(tags, "IFD0:BitsPerSample"), "8 8 8");
    EXPECT_EQ(TagOr(tags, "SubIFD:BitsPerSample"), c.bitsPerSample);
    EXPECT_EQ(TagOr(tags, "SubIFD:Compression"), c.compression);
    EXPECT_EQ(TagOr(tags, "IFD0:DNGVersion"), "1 5 0 0");
    EXPECT_EQ(TagOr(tags, "ExifIFD:ISO"), "12800");
    EXPECT_EQ(TagOr(tags, "XMP-crs:CameraProfile"), "Zandrith Standard v2 (Canon 6D)");

    // The engine's own demosaic of the same file, for the size and pixels.
    RawImageContext context;
    ASSERT_EQ(LoadRawImage(wxString::FromUTF8(raw.c_str()), context, false, false, false, wxString(), wxString(), false,
                           false, false, wxString(), true, true, false, false, false, false, false, false),
              0);
    ASSERT_EQ(DemosaicRawImage(context, 0), 0);
    EXPECT_EQ(RawIdentifySize(dng),
              std::to_string(context.mOutputWidth) + " x " + std::to_string(context.mOutputHeight));
    const DecodedDng decoded = DecodeWithDcrawEmu(dng);
    ASSERT_EQ(decoded.width, context.mOutputWidth);
    ASSERT_EQ(decoded.height, context.mOutputHeight);
    if (c.pixelsEqualDemosaic) {
        const size_t n = size_t(decoded.width) * decoded.height * 3;
        size_t differing = 0;
        for (size_t i = 0; i < n; ++i) differing += decoded.samples[i] != context.mRgb[i];
        EXPECT_EQ(differing, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// LibRaw's 8-bit sRGB render with the file's own white balance and no
// automatic brightening, so two files of one scene come out alike.
struct Render {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint8_t at(int x, int y, int c) const { return rgb[(size_t(y) * width + x) * 3 + c]; }
};

Render RenderWithLibRaw(const std::string& path) {
    Render r;
    const std::string ppm = RunCommand("dcraw_emu -w -o 1 -W -Z - " + Quoted(path) + " 2>/dev/null");
    unsigned w = 0, h = 0, max = 0;
    int consumed = 0;
    if (std::sscanf(ppm.c_str(), "P6 %u %u %u%n", &w, &h, &max, &consumed) != 3 || max != 255) return r;
    const size_t start = size_t(consumed) + 1;
    if (ppm.size() < start + size_t(w) * h * 3) return r;
    r.rgb.assign(ppm.begin() + long(start), ppm.begin() + long(start + size_t(w) * h * 3));
    r.width = int(w);
    r.height = int(h);
    return r;
}

// PSNR in dB of `dng` against `raw` over the sensor area both show; (dx, dy)
// is the DNG's first pixel less the raw render's, in sensor pixels. `order`
// picks the DNG's channel for each of the raw render's.
double Psnr(const Render& dng, const Render& raw, int dx, int dy, const int order[3] = nullptr) {
    static const int kSame[3] = {0, 1, 2};
    if (!order) order = kSame;
    double sum = 0.0;
    size_t n = 0;
    for (int y = 0; y < dng.height; ++y) {
        const int v = y + dy;
        if (v < 0 || v >= raw.height) continue;
        for (int x = 0; x < dng.width; ++x) {
            const int u = x + dx;
            if (u < 0 || u >= raw.width) continue;
            for (int c = 0; c < 3; ++c) {
                const double e = double(dng.at(x, y, order[c])) - raw.at(u, v, c);
                sum += e * e;
            }
            n += 3;
        }
    }
    return n == 0 ? 0.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string WithoutTotals(const std::string& text) {
    static const std::regex total("\\(\\d+\\.\\d\\ds total\\)");
    return std::regex_replace(text, total, "(Xs total)");
}

// Measured at 39.0 dB on this fixture; a red/blue swap gives about 21, a
// crop two pixels off 35, brightness 10 % up 33, another white balance 29.
constexpr double kPsnrFloor = 36.0;

// A card of two files, the second cut short, converted into a folder of its
// own as a script runs it (standard output and standard error to files):
// the damaged file's failure and its cause are on standard error only,
// after them the run's summary; the log keeps every progress and success
// line. --quiet leaves the log empty and standard error as it was.
TEST(CardConversionTest, ADamagedFilesFailureIsOnStandardErrorOnly) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    TempFile place("card/IMG_0001.CR2");
    const fs::path card = fs::path(place.Path()).parent_path(), top = card.parent_path();
    fs::create_directories(card);
    ASSERT_EQ(RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' --iso 12800 " +
                        Quoted(card / "IMG_0001.CR2") + " >/dev/null")
                  .exitStatus,
              0);
    fs::copy_file(card / "IMG_0001.CR2", card / "IMG_0002.CR2");
    fs::resize_file(card / "IMG_0002.CR2", 200000);
    const std::string failure = "[T1] IMG_0002.CR2: " + StatusCause(kStatusShortRawRead) +
                                "\n[T1] IMG_0002.CR2: ERROR: Unknown error occurred while processing (err=-1035).\n";
    for (const char* quiet : {"", "--quiet ", "-q "}) {
        SCOPED_TRACE(quiet);
        const fs::path out = top / "out", log = top / "log", err = top / "err";
        fs::remove_all(out);
        fs::create_directories(out);
        fs::create_directories(top / "config");
        const CommandRun run =
            RunStatus("XDG_CONFIG_HOME=" + Quoted(top / "config") + " " + ZANDRITH_EXECUTABLE + " " + quiet +
                      "--set rawOptions_lensCorrectionsType=2 --set rawOptions_luminanceNoiseReductionLevel=1 "
                      "--set rawOptions_colorNoiseReductionLevel=1 --set rawOptions_sharpeningLevel=1 -o " +
                      Quoted(out) + " " + Quoted(card) + " >" + Quoted(log) + " 2>" + Quoted(err));
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(WithoutRunTime(ReadWhole(err)), failure + SummaryLine(1, 1, 0));
        const std::string said = ReadWhole(log);
        if (*quiet) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(WithoutTotals(said),
                      "[T1] IMG_0001.CR2: Loading RAW image...\n"
                      "[T1] IMG_0001.CR2: RAW processing...\n"
                      "[T1] IMG_0001.CR2: Bit depth conversion...\n"
                      "[T1] IMG_0001.CR2: Saving...\n"
                      "[T1] IMG_0001.CR2: Success. Saved to \"" +
                          (out / "IMG_0001.dng").string() +
                          "\" (Xs total).\n"
                          "[T1] IMG_0002.CR2: Loading RAW image...\n");
        }
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(out)) made.push_back(e.path().filename());
        EXPECT_EQ(made, std::vector<std::string>{"IMG_0001.dng"});
    }
}

// The fixture at ISO 800 with a fresh settings folder and no option given:
// every stage of a default conversion runs, lens correction included.
TEST(DefaultConversionTest, MatchesLibRawsRenderOfTheRawFile) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    TempFile place("IMG_0001.CR2");
    const fs::path top = fs::path(place.Path()).parent_path();
    const fs::path source = top / "source.CR2";
    ASSERT_EQ(
        RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' --iso 800 " + Quoted(source) + " >/dev/null")
            .exitStatus,
        0);

    RawImageContext context;
    ASSERT_EQ(LoadRawImage(wxString::FromUTF8(source.c_str()), context, false, false, false, wxString(), wxString(),
                           false, false, false, wxString(), true, true, false, false, false, false, false, false),
              0);
    LibRaw libraw;
    ASSERT_EQ(libraw.open_file(source.c_str()), LIBRAW_SUCCESS);
    const Render raw = RenderWithLibRaw(source);
    ASSERT_GT(raw.width, 0);
    // Where the DNG's first pixel lies in LibRaw's render of the raw file.
    const int dx = int(context.mCropLeft) - int(libraw.imgdata.sizes.left_margin);
    const int dy = int(context.mCropTop) - int(libraw.imgdata.sizes.top_margin);

    const std::vector<std::string> stages = {"loading",
                                             "demosaic",
                                             "lens correction",
                                             "float planes",
                                             "gamma and colour differences",
                                             "luminance noise reduction 1",
                                             "colour noise reduction",
                                             "sharpening",
                                             "luminance noise reduction 2",
                                             "back to RGB",
                                             "output bit depth",
                                             "saving"};
    std::string plainOutput;
    for (const bool timing : {false, true}) {
        SCOPED_TRACE(timing ? "--timing" : "plain");
        const fs::path folder = top / (timing ? "timed" : "plain");
        fs::create_directories(folder / "config");
        const fs::path input = folder / "IMG_0001.CR2";
        fs::copy_file(source, input);
        const fs::path err = top / (timing ? "timed.err" : "plain.err");
        const CommandRun run = RunStatus("XDG_CONFIG_HOME=" + Quoted(folder / "config") + " " + ZANDRITH_EXECUTABLE +
                                         (timing ? " --timing " : " ") + Quoted(input) + " 2>" + Quoted(err));
        const std::string errText = ReadWhole(err);
        EXPECT_EQ(run.exitStatus, 0) << run.output << errText;
        const std::string dng = (folder / "IMG_0001.dng").string();
        EXPECT_NE(run.output.find("IMG_0001.CR2: Success. Saved to \"" + dng + "\""), std::string::npos) << run.output;
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename() != "config" && e.path() != input) made.push_back(e.path().filename());
        ASSERT_EQ(made, std::vector<std::string>{"IMG_0001.dng"});

        EXPECT_EQ(SummaryOf(errText), SummaryLine(1, 0, 0)) << errText;
        if (!timing) {
            plainOutput = run.output;
            EXPECT_EQ(BeforeSummary(errText), "");
        } else {
            EXPECT_EQ(WithoutTotals(std::regex_replace(run.output, std::regex("/timed/"), "/plain/")),
                      WithoutTotals(plainOutput));
            static const std::regex line("\\[T\\d+\\] IMG_0001\\.CR2: time of ([a-zA-Z0-9 ]+): \\d+\\.\\d{3} s");
            std::vector<std::string> timed;
            std::istringstream lines(BeforeSummary(errText));
            for (std::string text; std::getline(lines, text);) {
                std::smatch m;
                EXPECT_TRUE(std::regex_match(text, m, line)) << text;
                timed.push_back(m[1]);
            }
            EXPECT_EQ(timed, stages) << errText;
        }

        const auto tags = ReadDngTags(dng);
        EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});
        EXPECT_EQ(RunCommand("raw-identify " + Quoted(dng)), dng + " is a Canon EOS 6D image.\n");
        const DecodedDng decoded = DecodeWithDcrawEmu(dng);
        EXPECT_EQ(decoded.width, context.mOutputWidth);
        EXPECT_EQ(decoded.height, context.mOutputHeight);

        const Render image = RenderWithLibRaw(dng);
        ASSERT_EQ(image.width, int(context.mOutputWidth));
        const double psnr = Psnr(image, raw, dx, dy);
        std::printf("PSNR of the DNG against the raw file (LibRaw's renders): %.2f dB (floor %.1f)\n", psnr,
                    kPsnrFloor);
        EXPECT_GE(psnr, kPsnrFloor);
        // The floor tells apart a picture with red and blue swapped, one 15 %
        // darker, or one whose crop is two pixels off.
        static const int kSwapped[3] = {2, 1, 0};
        Render darker = image;
        for (uint8_t& v : darker.rgb) v = uint8_t(std::lround(v * 0.85));
        EXPECT_LT(Psnr(darker, raw, dx, dy), kPsnrFloor);
        EXPECT_LT(Psnr(image, raw, dx, dy, kSwapped), kPsnrFloor);
        EXPECT_LT(Psnr(image, raw, dx + 2, dy), kPsnrFloor);
        EXPECT_LT(Psnr(image, raw, dx, dy + 2), kPsnrFloor);
    }
}

}  // namespace
