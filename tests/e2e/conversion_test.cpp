// Whole conversions through the built `zandrith`: a CR2 of a supported body
// made from the EOS 30D's real sensor data becomes one DNG that LibRaw and
// exiftool open, and the 30D file itself is refused without leaving a file.
// The options keep every float-plane stage off (ISO 12800, noise reduction
// and sharpening off, no lens correction applied), so the run does not
// depend on those stages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "pipeline/raw_loader.h"
#include "stages/demosaic.h"
#include "tests/dng/dng_readback.h"
#include "tests/fixtures/fixture_support.h"

namespace fs = std::filesystem;

namespace {

struct CommandRun {
    int exitStatus = -1;
    std::string output;
};

// The command's standard output and exit status.
CommandRun RunStatus(const std::string& command) {
    CommandRun run;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) run.output.append(buffer, n);
    const int status = pclose(p);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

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

void PrintTo(const E2eCase& c, std::ostream* os) {
    *os << c.name;
}

const E2eCase kCases[] = {
    {"DefaultOptions", true, "", 0, "IMG_0001.CR2: Success. Saved to", "IMG_0001.dng", "14 14 14", "7", false},
    {"Lossless16Bits", true, "--set dngOptions_bitDepth=1", 0, "Success. Saved to", "IMG_0001.dng", "16 16 16",
     "7", true},
    {"Uncompressed16Bits", true, "--set dngOptions_bitDepth=1 --set dngOptions_compressionType=0", 0,
     "Success. Saved to", "IMG_0001.dng", "16 16 16", "1", true},
    {"UnsupportedBody", false, "", 1, "IMG_0001.CR2: ERROR: Unsupported model or file format (err=-1030).",
     nullptr, nullptr, nullptr, false},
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

    const CommandRun run = RunStatus("XDG_CONFIG_HOME=" + Quoted(config) + " " + ZANDRITH_EXECUTABLE +
                              " --set rawOptions_lensCorrectionsType=2"
                              " --set rawOptions_luminanceNoiseReductionLevel=1"
                              " --set rawOptions_colorNoiseReductionLevel=1 --set rawOptions_sharpeningLevel=1 " +
                              c.options + " " + Quoted(raw) + " 2>&1");
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;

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
    ASSERT_EQ(LoadRawImage(wxString::FromUTF8(raw.c_str()), context, false, false, false, wxString(), wxString(),
                           false, false, false, wxString(), true, true, false, false, false, false, false, false),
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

}  // namespace
