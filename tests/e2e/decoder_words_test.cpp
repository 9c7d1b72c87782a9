// What the CR3 decoder's process says, as the user sees it: its words on
// standard error logged as text no terminal or reader can misread, and its
// own status named before anything else of its answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "raw/cr3_decoder_process.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// One folder of the test's own.
class Folder : public TempFolder {
public:
    Folder() : TempFolder("zandrith-words") {}
};

// A small CR3 at ISO 12800 with every float-plane stage off: fast.
std::string WriteCr3(const Folder& folder) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128));
    spec.iso = 12800;
    const Cr3RawFile file = WriteCr3Raw(spec);
    std::ofstream(folder / "IMG_0001.CR3", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.bytes.data()), std::streamsize(file.bytes.size()));
    return "IMG_0001.CR3";
}

const char* const kFastOptions[] = {
    "rawOptions_lensCorrectionsType=2",
    "rawOptions_luminanceNoiseReductionLevel=1",
    "rawOptions_colorNoiseReductionLevel=1",
    "rawOptions_sharpeningLevel=1",
};

// The front end over the file in a child whose standard output and error are
// a terminal (raw, so the bytes arrive as written), with the stand-in in
// place of the decoder doing `mode`, the environment given beside it.
// Returns all the terminal showed.
std::string ShownOnTheTerminal(const Folder& folder, const std::string& raw, const char* mode,
                               const std::vector<std::pair<const char*, std::string>>& environment) {
    int terminal = -1, side = -1;
    if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) return "(no terminal)";
    termios modes{};
    tcgetattr(side, &modes);
    cfmakeraw(&modes);
    tcsetattr(side, TCSANOW, &modes);
    const fs::path config = folder / "config";
    fs::create_directories(config);
    const pid_t run = fork();
    if (run == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(side, STDOUT_FILENO);
        dup2(side, STDERR_FILENO);
        close(side);
        close(terminal);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("ZANDRITH_STAND_IN", mode, 1);
        setenv("ZANDRITH_STAND_IN_REAL", CR3_DECODER, 1);
        for (const auto& [name, value] : environment) setenv(name, value.c_str(), 1);
        UseCr3DecoderProgramForTesting(CR3_DECODER_STAND_IN);
        std::vector<std::string> args = {"zandrith"};
        for (const char* option : kFastOptions) args.push_back(std::string("--set=") + option);
        args.push_back((folder / raw).string());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int status = RunZandrith(int(args.size()), argv.data(), FrontEndConfig{});
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    close(side);
    std::string shown;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pollfd wait{terminal, POLLIN, 0};
        if (poll(&wait, 1, 1000) > 0) {
            char buffer[4096];
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n > 0) {
                shown.append(buffer, size_t(n));
                continue;
            }
            break;  // EIO: the run and its decoders have closed it
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(run, SIGKILL);
            shown += "\n(the run hangs)";
            break;
        }
    }
    close(terminal);
    int status = 0;
    waitpid(run, &status, 0);
    return shown;
}

// What the terminal showed that a terminal or a reader could take for
// other than text: a control character (but the line's end, and the status
// line's own return and erase), a byte that is not UTF-8, a bidirectional
// formatting character. Each as its offset.
std::vector<size_t> Unsafe(const std::string& shown) {
    std::vector<size_t> at;
    const auto byte = [&](size_t i) { return i < shown.size() ? uint8_t(shown[i]) : uint8_t(0); };
    for (size_t i = 0; i < shown.size();) {
        const uint8_t b = byte(i);
        if (shown.compare(i, 4, "\r\x1b[K") == 0) {
            i += 4;
            continue;
        }
        if (b < 0x80) {
            if ((b < 0x20 && b != '\n') || b == 0x7f) at.push_back(i);
            ++i;
            continue;
        }
        const size_t length = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
        uint32_t code = length == 2 ? b & 0x1f : length == 3 ? b & 0x0f : b & 0x07;
        bool whole = length > 0;
        for (size_t k = 1; whole && k < length; ++k) {
            whole = (byte(i + k) & 0xc0) == 0x80;
            code = code << 6 | (byte(i + k) & 0x3f);
        }
        const bool bidi = code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
                          (code >= 0x2066 && code <= 0x2069);
        if (!whole || code < 0xa0 || bidi) at.push_back(i);
        i += whole ? length : 1;
    }
    return at;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct WordsCase {
    const char* name;
    std::string says;   // on its standard error, before it decodes
    std::string shown;  // after "the raw library's process wrote: "
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

// Whatever the decoder writes, its file's one line of it keeps the words,
// with what a terminal could obey or a reader take for a line's end, a
// reordering or a broken character shown escaped; the file converts.
class DecoderWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(DecoderWords, AreShownAsTextOnTheirFilesLine) {
    const WordsCase& c = GetParam();
    Folder folder;
    const std::string raw = WriteCr3(folder);
    const std::string shown = ShownOnTheTerminal(folder, raw, "say", {{"ZANDRITH_STAND_IN_TEXT", c.says}});
    const std::string line = "[T1] IMG_0001.CR3: the raw library's process wrote: " + c.shown + "\n";
    EXPECT_EQ(Count(shown, line), 1u) << line << "in\n" << shown;
    EXPECT_EQ(Count(shown, "the raw library's process wrote"), 1u) << shown;
    EXPECT_EQ(Unsafe(shown), std::vector<size_t>{}) << shown;
    EXPECT_NE(shown.find("[T1] IMG_0001.CR3: Success. Saved to "), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderWords,
    ::testing::Values(
        WordsCase{"a_byte_that_is_not_utf8", "before \x9b after\n", "before \\x9b after"},
        WordsCase{"bytes_that_are_no_character", "overlong \xc0\xaf, surrogate \xed\xa0\x80, cut \xe6\x9d",
                  "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80, cut \\xe6\\x9d"},
        WordsCase{"c1_controls",
                  "csi \xc2\x9b"
                  "2J then, nel \xc2\x85 next, st \xc2\x9c\n",
                  "csi \\xc2\\x9b2J then, nel \\xc2\\x85 next, st \\xc2\\x9c"},
        WordsCase{"bidirectional_formatting",
                  "file \xe2\x80\xae"
                  "3RC.exe \xe2\x81\xa6isolated\xe2\x81\xa9 \xe2\x80\x8fmark \xd8\x9c\n",
                  "file \\xe2\\x80\\xae3RC.exe \\xe2\\x81\\xa6isolated\\xe2\\x81\\xa9 \\xe2\\x80\\x8fmark \\xd8\\x9c"},
        WordsCase{"text_kept_as_it_is", "Größe 東京 😀, a \\ backslash\n", "Größe 東京 😀, a \\\\ backslash"},
        // The first 4 KiB are kept: a character the cut goes through goes
        // with the rest.
        WordsCase{"cut_in_a_two_byte_character", std::string(4095, 'x') + "é and more",
                  std::string(4095, 'x') + " (and 11 bytes more)"},
        WordsCase{"cut_in_a_four_byte_character", std::string(4094, 'x') + "😀 and more",
                  std::string(4094, 'x') + " (and 13 bytes more)"},
        WordsCase{"cut_after_a_whole_character", std::string(4094, 'x') + "é and more",
                  std::string(4094, 'x') + "é (and 9 bytes more)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Out of memory in the decoder (its address space too small to map the
// file's bytes, which it then answers without a size) is a memory error with
// its line, never an answer of another size; the real decoder, started
// under the limit.
// Room for the decoder to start (it needs some 10 MB), not for the bytes.
constexpr uint64_t kLittleMemory = 14 << 20;

TEST(DecoderStatus, OutOfMemoryIsAMemoryError) {
#ifdef ZANDRITH_SANITIZED
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    Folder folder;
    const std::string raw = WriteCr3(folder);
    const std::string shown = ShownOnTheTerminal(folder, raw, "real-in-little-memory",
                                                 {{"ZANDRITH_STAND_IN_LIMIT", std::to_string(kLittleMemory)}});
    EXPECT_NE(shown.find("[T1] IMG_0001.CR3: memory ran out"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[T1] IMG_0001.CR3: ERROR: Memory error, could not allocate required memory buffer (err=" +
                         std::to_string(kStatusOutOfMemory) + ").\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("another size"), std::string::npos) << shown;
}

// LibRaw's failure, answered without a size, is LibRaw's.
TEST(DecoderStatus, LibRawsFailureIsLibRaws) {
    Folder folder;
    const std::string raw = WriteCr3(folder);
    const std::string shown = ShownOnTheTerminal(folder, raw, "libraw-failed-no-size", {});
    EXPECT_NE(shown.find("[T1] IMG_0001.CR3: a box of the CR3 does not fit, or the raw library (LibRaw) could not "
                         "decode its raw data\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("[T1] IMG_0001.CR3: ERROR: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("(err=" + std::to_string(kStatusLibRawFailed) + ").\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("another size"), std::string::npos) << shown;
}

}  // namespace
