// Every body the fixture tool lists converts: a small file of each, written
// by the tool from the 30D's sensor data as the body lays its files out
// (model id, colour data, sensor borders inside the body's raw frame),
// becomes a DNG that LibRaw opens. One `zandrith` run converts them all.
// The EOS 1100D is read like the others, but no camera profile is made for
// it: its conversion ends with the error of a missing profile.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dng/dng_readback.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/job_log.h"

namespace fs = std::filesystem;

namespace {

struct ListedBody {
    std::string format;  // cr2 or cr3
    std::string name;
    std::string file;  // the fixture's name: the body's, as a file name
};

// The bodies whose conversion ends with an error line, and its text; every
// other one ends with its success line.
const std::map<std::string, std::string> kRefused = {
    {"EOS 1100D", "ERROR: Unknown error occurred while processing (err=-1193)."},
};

// The rows of `cr2_fixture --list`: "cr2 EOS 7D   0x80000250  Canon EOS 7D".
std::vector<ListedBody> ListedBodies() {
    std::vector<ListedBody> bodies;
    std::istringstream lines(RunCommand(std::string(CR2_FIXTURE_EXECUTABLE) + " --list"));
    for (std::string line; std::getline(lines, line);) {
        const size_t id = line.find(" 0x");
        if (line.size() < 4 || id == std::string::npos) continue;
        ListedBody b;
        b.format = line.substr(0, 3);
        b.name = line.substr(4, id - 4);
        b.name.erase(b.name.find_last_not_of(' ') + 1);
        for (char c : b.name) b.file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        b.file += b.format == "cr3" ? ".CR3" : ".CR2";
        bodies.push_back(b);
    }
    return bodies;
}

TEST(FixtureBodies, EveryListedBodyConverts) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    const std::vector<ListedBody> bodies = ListedBodies();
    ASSERT_FALSE(bodies.empty());
    TempFile place("bodies");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const fs::path in = folder / "in", config = folder / "config";
    fs::create_directories(in);
    fs::create_directories(config);
    // A corner of the sample's sensor, masked columns and rows included as
    // in a body's own file, read once: every body's file is written from it
    // as it stands (a body with a larger raw frame of its own pads it to
    // the frame).
    const std::string source = (folder / "source.CR2").string();
    const CommandRun region = RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) +
                                        " --left 0 --top 0 --width 320 --height 240 " + Quoted(source) + " 2>&1");
    ASSERT_EQ(region.exitStatus, 0) << region.output;
    for (const ListedBody& b : bodies) {
        const CommandRun written =
            RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --source " + Quoted(source) + " --shift 0 --format " +
                      b.format + " --body " + Quoted(b.name) + " " + Quoted((in / b.file).string()) + " 2>&1");
        ASSERT_EQ(written.exitStatus, 0) << b.name << ": " << written.output;
    }

    const CommandRun run =
        RunStatus("XDG_CONFIG_HOME=" + Quoted(config.string()) + " " + ZANDRITH_EXECUTABLE +
                  " --set batchImagesOneByOne=NO --set rawOptions_lensCorrectionsType=2"
                  " --set rawOptions_luminanceNoiseReductionLevel=1 --set rawOptions_colorNoiseReductionLevel=1"
                  " --set rawOptions_sharpeningLevel=1 " +
                  Quoted(in.string()) + " 2>&1");
    EXPECT_EQ(run.exitStatus, 1) << run.output;  // the refused ones
    EXPECT_EQ(ErrorsWithoutCause(run.output), std::vector<std::string>{}) << run.output;
    for (const ListedBody& b : bodies) {
        SCOPED_TRACE(b.format + " " + b.name);
        const fs::path dng = (in / b.file).replace_extension(".dng");
        if (const auto refused = kRefused.find(b.name); refused != kRefused.end()) {
            EXPECT_NE(run.output.find(b.file + ": " + refused->second), std::string::npos) << run.output;
            EXPECT_FALSE(fs::exists(dng));
            continue;
        }
        EXPECT_NE(run.output.find(b.file + ": Success. Saved to \"" + dng.string() + "\""), std::string::npos)
            << run.output;
        LibRaw raw;
        ASSERT_EQ(raw.open_file(dng.c_str()), LIBRAW_SUCCESS);
        EXPECT_EQ(raw.unpack(), LIBRAW_SUCCESS);
    }
}

}  // namespace
