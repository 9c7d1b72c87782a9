// Every input that ever made a fuzz target fail, fed to that target's
// function: regressions/<target>/<what it found>. A failed invariant aborts,
// a sanitizer report ends the run in the sanitizer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

using FuzzFunction = int (*)(const uint8_t*, size_t);

// The keys are the folder names under the regressions root, so a new target needs a row here
// before inputs can be kept for it.
const std::map<std::string, FuzzFunction>& Targets() {
    static const std::map<std::string, FuzzFunction> targets = {
        {"cr2", FuzzCr2}, {"makernote", FuzzMakernote},  {"ljpeg", FuzzLjpeg},
        {"cr3", FuzzCr3}, {"xmp_packet", FuzzXmpPacket}, {"xmp_tiff", FuzzXmpTiff},
        {"dcp", FuzzDcp}, {"settings", FuzzSettings}};
    return targets;
}

TEST(FuzzRegressions, EveryKeptInputRunsCleanThroughItsTarget) {
    namespace fs = std::filesystem;
    const fs::path root = ZANDRITH_FUZZ_REGRESSIONS;
    // Done once before the first input, as LLVMFuzzerInitialize does in the libFuzzer build.
    FuzzInitialise();
    ASSERT_TRUE(fs::is_directory(root));
    int inputs = 0;
    for (const auto& dir : fs::directory_iterator(root)) {
        if (!dir.is_directory()) continue;
        const std::string target = dir.path().filename().string();
        const auto it = Targets().find(target);
        // An ASSERT leaves the whole test, so after a misnamed folder the folders still to come
        // are not run.
        ASSERT_NE(it, Targets().end()) << "no fuzz target named " << target;
        for (const auto& file : fs::directory_iterator(dir.path())) {
            // A folder with no inputs yet holds only .gitkeep, which is not fed to the target.
            if (!file.is_regular_file() || file.path().filename() == ".gitkeep") continue;
            std::ifstream in(file.path(), std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // Names the input in the message if the check below fails.
            SCOPED_TRACE(file.path().string());
            EXPECT_EQ(it->second(bytes.data(), bytes.size()), 0);
            ++inputs;
        }
    }
    // No input at all still passes; the count in the test report shows how many ran.
    RecordProperty("inputs", inputs);
}

}  // namespace
