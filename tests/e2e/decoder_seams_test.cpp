// The CR3 decoder's process at its seams: answers and endings a stand-in
// or the tests' build of the decoder gives (a call by another
// architecture's numbers, samples at an address the kernel holds reads
// of), the moments around the run's look at whether its decoder has ended
// (ended meanwhile, reaped elsewhere, killed while the run stops), its
// descriptors, its id once reaped, and the time limit the docs give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw/cr3_decoder_process.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWidth = 192, kHeight = 128;

const std::vector<uint8_t>& Cr3Bytes() {
    static const std::vector<uint8_t> bytes =
        WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(kWidth, kHeight))).bytes;
    return bytes;
}

// One folder of the test's own.
class Folder : public TempFolder {
public:
    Folder() : TempFolder("zandrith-decoder-seams") {}
};

// What runs in place of the decoder while this lives: the stand-in doing
// `mode`, or the tests' build of the decoder trying `mode`.
class Program {
public:
    Program(const char* program, const std::string& mode) {
        setenv(program == std::string(CR3_DECODER_STAND_IN) ? "ZANDRITH_STAND_IN" : "ZANDRITH_CR3_DECODER_ESCAPE",
               mode.c_str(), 1);
        setenv("ZANDRITH_STAND_IN_REAL", CR3_DECODER, 1);
        UseCr3DecoderProgramForTesting(program);
    }
    ~Program() {
        UseCr3DecoderProgramForTesting(nullptr);
        WatchCr3DecoderStepsForTesting(nullptr);
        for (const char* name : {"ZANDRITH_STAND_IN", "ZANDRITH_CR3_DECODER_ESCAPE", "ZANDRITH_STAND_IN_REAL",
                                 "ZANDRITH_STAND_IN_TEXT", "ZANDRITH_STAND_IN_FOLDER", "ZANDRITH_STAND_IN_PIPE"})
            unsetenv(name);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
};

struct Outcome {
    StatusCode status = 0;
    std::vector<std::string> notes;
};

// A decode of the small CR3 through the run, from start to end.
class Decode {
public:
    Decode() : mSamples(size_t(kWidth) * kHeight) {
        c.mSensorWidth = kWidth;
        c.mSensorHeight = kHeight;
        c.mCfa = mSamples.data();
        c.mContinue = &continuing;
    }
    ~Decode() { c.mCfa = nullptr; }
    Decode(const Decode&) = delete;
    Decode& operator=(const Decode&) = delete;

    Outcome Run(int threads = 1) {
        Cr3DecoderRun run(c, ByteView(Cr3Bytes().data(), Cr3Bytes().size()), threads);
        const StatusCode status = run.Finish();
        return {status, c.mLogNotes};
    }

    std::atomic<bool> continuing{true};
    RawImageContext c;

private:
    std::vector<uint16_t> mSamples;
};

// No process of this one is left, running or unreaped.
void ExpectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

std::string Joined(const std::vector<std::string>& notes) {
    std::string all;
    for (const std::string& note : notes) all += "\n  " + note;
    return all;
}

const std::string kWrote = "the raw library's process wrote: ";

// ---- What comes back, and how the decoder ends ----------------------------------

struct EndingCase {
    const char* name;
    const char* program;
    const char* mode;
    StatusCode status;
    std::vector<std::string> notes;  // all of them, in order
};

// An answer is believed only with its magic and a status the decoder
// gives; an end by a signal is named by it, a core dump too; a decoder
// that cannot load its filter decodes nothing; and under the filter, what
// a fault in the decode might try ends it by SIGSYS, while the C library's
// own fatal message still reaches the log.
class DecoderEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(DecoderEnding, IsToldAsItWas) {
    const EndingCase& e = GetParam();
    Folder folder;
    Program program(e.program, e.mode);
    setenv("ZANDRITH_STAND_IN_FOLDER", folder.path().c_str(), 1);
    Decode decode;
    const Outcome outcome = decode.Run();
    EXPECT_EQ(outcome.status, e.status) << Joined(outcome.notes);
    EXPECT_EQ(outcome.notes, e.notes) << Joined(outcome.notes);
    ExpectNoChildLeft();
}

void PrintTo(const EndingCase& e, std::ostream* os) { *os << e.name; }

const std::string kLibRaw = "the raw library (LibRaw) ";

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderEnding,
    ::testing::Values(
        EndingCase{"another_magic",
                   CR3_DECODER_STAND_IN,
                   "wrong-magic",
                   kStatusLibRawFailed,
                   {"the raw library's process answered with something other than a result (exit status 0)"}},
        EndingCase{"an_unknown_status",
                   CR3_DECODER_STAND_IN,
                   "unknown-status",
                   kStatusLibRawFailed,
                   {"the raw library's answer has an unknown status 7"}},
        // Its core written in the case's folder, removed with it.
        EndingCase{"a_core_dump",
                   CR3_DECODER_STAND_IN,
                   "core-dump",
                   kStatusLibRawFailed,
                   {kLibRaw + "stopped with signal 3 (Quit) while decoding"}},
        // Nothing of the library's reaches the log that standard output is.
        EndingCase{"its_standard_streams", CR3_DECODER_STAND_IN, "streams", 0, {kWrote + "0 /dev/null 1 /dev/null"}},
        EndingCase{"no_filter_to_be_had",
                   CR3_DECODER_STAND_IN,
                   "no-seccomp",
                   kStatusLibRawFailed,
                   {kWrote + "zandrith-cr3-decoder: the decode cannot be confined (Function not implemented)",
                    kLibRaw + "ended without a result (exit status 4)"}},
        EndingCase{"memory_made_executable",
                   ZANDRITH_CR3_DECODER_ESCAPING,
                   "make-executable",
                   kStatusLibRawFailed,
                   {kLibRaw + "stopped with signal 31 (Bad system call) while decoding"}},
        EndingCase{"a_signal_to_another_process",
                   ZANDRITH_CR3_DECODER_ESCAPING,
                   "signal-the-run",
                   kStatusLibRawFailed,
                   {kLibRaw + "stopped with signal 31 (Bad system call) while decoding"}},
        EndingCase{"the_c_librarys_fatal_message",
                   ZANDRITH_CR3_DECODER_ESCAPING,
                   "fatal-message",
                   kStatusLibRawFailed,
                   {kWrote + "*** buffer overflow detected ***: terminated",
                    kLibRaw + "stopped with signal 6 (Aborted) while decoding"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A call by another architecture's numbers ------------------------------------

struct ForeignCallCase {
    const char* name;
    const char* mode;
    int threads;
};

// A call by x32's numbers, or i386's through int 0x80, on the decode's own
// thread or on another thread of its team, ends the whole decoder at once
// by SIGSYS, and the file with that line: not a thread alone, whose team
// would wait on it until the time limit.
class DecoderForeignCall : public ::testing::TestWithParam<ForeignCallCase> {};

TEST_P(DecoderForeignCall, EndsTheWholeDecoderBySigsys) {
    const ForeignCallCase& f = GetParam();
    Program program(ZANDRITH_CR3_DECODER_ESCAPING, f.mode);
    // Far past this decode's time: a decoder whose team waits on a thread
    // ended alone ends by it, where the test sees it.
    LimitCr3DecoderTimeForTesting(20000);
    Decode decode;
    const Outcome outcome = decode.Run(f.threads);
    LimitCr3DecoderTimeForTesting(0);
    EXPECT_EQ(outcome.status, kStatusLibRawFailed) << Joined(outcome.notes);
    EXPECT_EQ(outcome.notes,
              std::vector<std::string>{kLibRaw + "stopped with signal 31 (Bad system call) while decoding"})
        << Joined(outcome.notes);
    ExpectNoChildLeft();
}

void PrintTo(const ForeignCallCase& f, std::ostream* os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(Cases, DecoderForeignCall,
                         ::testing::Values(ForeignCallCase{"x32_on_its_own_thread", "x32-call", 1},
                                           ForeignCallCase{"int_0x80_on_its_own_thread", "i386-call", 1},
                                           ForeignCallCase{"x32_on_a_team_thread", "team:x32-call", 4},
                                           ForeignCallCase{"int_0x80_on_a_team_thread", "team:i386-call", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Its samples, read out of its memory ----------------------------------------

struct FetchCase {
    const char* name;
    const char* mode;
    bool held;  // the samples it holds at the address it gives, not the pipe's
    // Its pipe shrunk to a page: it waits on it (as the decoder does on a
    // large image) while its samples are read, not ended already.
    bool waits = false;
    // The run's address space limited, as the read starts, to 64 MiB over
    // what it maps then: a read's thread of a few pages still starts.
    bool addressLimited = false;
};

std::atomic<bool> gLimitAtFetch{false};
rlimit gAddressBefore{};

// What this process maps (VmSize), in bytes; 0 when it cannot be read.
uint64_t MappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) << 10;
    return 0;
}

void LimitAddressSpaceAtFetch(const char* what, pid_t) {
    if (std::string(what) != "fetch" || !gLimitAtFetch.exchange(false)) return;
    rlimit limit = gAddressBefore;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, MappedBytes() + (uint64_t(64) << 20));
    setrlimit(RLIMIT_AS, &limit);
}

// Where its answer gives the address of its samples, they are read from
// there, and the decoder, left waiting on the pipe, is ended without a
// word; where they cannot be read there, or only in part, the pipe's serve.
// The read's own thread takes little of the address space: under a limit
// of it a little over what the run maps, they are still read from there.
class DecoderFetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(DecoderFetch, TakesTheSamplesFromWhereTheyAreWhole) {
    const FetchCase& f = GetParam();
#if defined(ZANDRITH_SANITIZED)
    if (f.addressLimited) GTEST_SKIP() << "the address sanitizer reserves more than any such limit";
#endif
    Program program(CR3_DECODER_STAND_IN, f.mode);
    if (f.waits) setenv("ZANDRITH_STAND_IN_PIPE", "4096", 1);
    // A decoder left waiting ends by the limit, where the test sees it.
    LimitCr3DecoderTimeForTesting(5000);
    Decode decode;
    if (f.addressLimited) {
        ASSERT_EQ(getrlimit(RLIMIT_AS, &gAddressBefore), 0);
        ASSERT_GT(MappedBytes(), 0u);
        gLimitAtFetch.store(true);
        WatchCr3DecoderStepsForTesting(LimitAddressSpaceAtFetch);
    }
    const Outcome outcome = decode.Run();
    if (f.addressLimited) {
        WatchCr3DecoderStepsForTesting(nullptr);
        setrlimit(RLIMIT_AS, &gAddressBefore);
        EXPECT_FALSE(gLimitAtFetch.load()) << "no read of its memory began";
    }
    LimitCr3DecoderTimeForTesting(0);
    EXPECT_EQ(outcome.status, 0) << Joined(outcome.notes);
    EXPECT_EQ(outcome.notes, std::vector<std::string>{});
    size_t held = 0, piped = 0;
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
        held += decode.c.mCfa[i] == uint16_t(i * 7 + 1);
        piped += decode.c.mCfa[i] == 0x5a5a;
    }
    EXPECT_EQ(f.held ? held : piped, size_t(kWidth) * kHeight) << (f.held ? "held " : "piped ") << "samples";
    ExpectNoChildLeft();
}

void PrintTo(const FetchCase& f, std::ostream* os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderFetch,
    ::testing::Values(FetchCase{"at_no_address", "whole", false}, FetchCase{"held_at_its_address", "fetch", true},
                      FetchCase{"at_an_unreadable_address", "fetch-unmapped", false},
                      FetchCase{"their_last_page_unreadable", "fetch-part", false},
                      FetchCase{"held_as_it_waits", "fetch", true, true},
                      FetchCase{"at_an_unreadable_address_as_it_waits", "fetch-unmapped", false, true},
                      FetchCase{"their_last_page_unreadable_as_it_waits", "fetch-part", false, true},
                      FetchCase{"held_as_it_waits_under_a_limit_of_the_address_space", "fetch", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// How the decoder ended, as the run's looks found it (0: not seen ended),
// and the run to stop as its samples are to be read (null: none).
std::atomic<int> gEndedBy{0};
std::atomic<std::atomic<bool>*> gStopAtFetch{nullptr};

std::atomic<bool> gStoppedAtFetch{false};

void StopAtTheFetchAndNoteTheEnd(const char* what, pid_t pid) {
    if (std::string(what) == "fetch" && gStopAtFetch.load()) {
        gStopAtFetch.load()->store(false);
        gStoppedAtFetch.store(true);
    }
    // Stopped, the run ends the decoder before it looks again: that look
    // waits for the end to show (the kill's exit can be under way).
    if (std::string(what) == "look" && gStoppedAtFetch.load()) {
        const int ending = int(syscall(SYS_pidfd_open, pid, 0));
        pollfd gone{ending, POLLIN, 0};
        if (ending >= 0) poll(&gone, 1, 10000);
        if (ending >= 0) close(ending);
    }
    siginfo_t info = {};
    // At the look that finds it ended, or one before, should it end just then.
    if ((std::string(what) == "look" || std::string(what) == "ended") &&
        waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        gEndedBy.store(info.si_status);
}

struct HeldCase {
    const char* name;
    bool stop;  // the run stopped as the samples are to be read
    int64_t limitMs;
    StatusCode status;
    std::vector<std::string> notes;
};

// Samples at an address the kernel holds every read of (a region of a
// userfaultfd that serves no fault, as a decoder not confined could give):
// the read ends with the decoder, which the run ends at its time limit, or
// at once when the run is stopped (its limit then longer than the
// stand-in's own life, which would end it by SIGALRM).
class DecoderFetchHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(DecoderFetchHeld, EndsWithTheDecoder) {
    const HeldCase& h = GetParam();
    const int probe = int(syscall(SYS_userfaultfd, O_CLOEXEC));
    if (probe < 0) GTEST_SKIP() << "no userfaultfd here: " << std::strerror(errno);
    close(probe);
    Program program(CR3_DECODER_STAND_IN, "fetch-held");
    LimitCr3DecoderTimeForTesting(h.limitMs);
    Decode decode;
    gEndedBy.store(0);
    gStoppedAtFetch.store(false);
    gStopAtFetch.store(h.stop ? &decode.continuing : nullptr);
    WatchCr3DecoderStepsForTesting(StopAtTheFetchAndNoteTheEnd);
    const Outcome outcome = decode.Run();
    WatchCr3DecoderStepsForTesting(nullptr);
    gStopAtFetch.store(nullptr);
    LimitCr3DecoderTimeForTesting(0);
    EXPECT_EQ(outcome.status, h.status) << Joined(outcome.notes);
    EXPECT_EQ(outcome.notes, h.notes) << Joined(outcome.notes);
    EXPECT_EQ(gEndedBy.load(), SIGKILL) << "the decoder was not ended by the run";
    ExpectNoChildLeft();
}

void PrintTo(const HeldCase& h, std::ostream* os) { *os << h.name; }

INSTANTIATE_TEST_SUITE_P(Cases, DecoderFetchHeld,
                         ::testing::Values(HeldCase{"past_its_time_limit",
                                                    false,
                                                    2000,
                                                    kStatusLibRawFailed,
                                                    {kLibRaw + "took longer than 2 s to decode; it was stopped"}},
                                           HeldCase{"when_the_run_is_stopped", true, 60000, kStatusCanceled, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

std::atomic<bool> gFetchedBefore{false};
std::atomic<std::atomic<bool>*> gStopAfterFetch{nullptr};

// The run stops at its first look after the fetch, once the decoder it
// ended there has ended.
void StopOnceFetched(const char* what, pid_t pid) {
    if (std::string(what) == "fetch") gFetchedBefore.store(true);
    if (std::string(what) != "look" || !gFetchedBefore.exchange(false)) return;
    siginfo_t info = {};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    gStopAfterFetch.load()->store(false);
}

// A stop that comes once the samples were read whole out of its memory
// leaves the decode as it was: the decoder ended by the run's kill, not by
// the stop.
TEST(DecoderFetched, IsKeptWhenAStopFollowsTheFetch) {
    Program program(CR3_DECODER_STAND_IN, "fetch");
    Decode decode;
    gStopAfterFetch.store(&decode.continuing);
    gFetchedBefore.store(false);
    WatchCr3DecoderStepsForTesting(StopOnceFetched);
    const Outcome outcome = decode.Run();
    WatchCr3DecoderStepsForTesting(nullptr);
    EXPECT_FALSE(decode.continuing.load()) << "the run was not stopped after the fetch";
    EXPECT_EQ(outcome.status, 0) << Joined(outcome.notes);
    EXPECT_EQ(outcome.notes, std::vector<std::string>{});
    size_t held = 0;
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) held += decode.c.mCfa[i] == uint16_t(i * 7 + 1);
    EXPECT_EQ(held, size_t(kWidth) * kHeight);
    ExpectNoChildLeft();
}

// ---- Around the run's look at whether the decoder has ended --------------------

enum class AtLook { kEnds, kKilled, kHungUp };
enum class Stop { kNever, kBeforeTheLook, kASecondLater };

struct LookCase {
    const char* name;
    const char* mode;
    const char* says;  // on standard error
    AtLook atLook;
    Stop stop;
    StatusCode status;
    std::vector<std::string> notes;
};

// What the first look's step does, for the case under way.
std::atomic<const LookCase*> gLook{nullptr};
std::atomic<std::atomic<bool>*> gContinue{nullptr};
std::atomic<bool> gLooked{false};
std::optional<std::thread> gStopper;

void AtFirstLook(const char* what, pid_t pid) {
    const LookCase* l = gLook.load();
    if (std::string(what) != "look" || !l || gLooked.exchange(true)) return;
    if (l->atLook == AtLook::kKilled) kill(pid, SIGKILL);
    if (l->atLook == AtLook::kHungUp) kill(pid, SIGHUP);
    siginfo_t info = {};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (l->stop == Stop::kBeforeTheLook) gContinue.load()->store(false);
    if (l->stop == Stop::kASecondLater)
        gStopper.emplace([flag = gContinue.load()] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            flag->store(false);
        });
}

// The decoder ends before the run's first look: its last words are kept,
// and where the run is stopping (or a stop follows a hangup within its
// grace) the job is canceled, whatever its answer or signal said.
class DecoderEndedBeforeTheLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(DecoderEndedBeforeTheLook, IsToldAsItWas) {
    const LookCase& l = GetParam();
    Program program(CR3_DECODER_STAND_IN, l.mode);
    if (l.says) setenv("ZANDRITH_STAND_IN_TEXT", l.says, 1);
    Decode decode;
    gLook.store(&l);
    gContinue.store(&decode.continuing);
    gLooked.store(false);
    WatchCr3DecoderStepsForTesting(AtFirstLook);
    const Outcome outcome = decode.Run();
    WatchCr3DecoderStepsForTesting(nullptr);
    if (gStopper) gStopper->join();
    gStopper.reset();
    gLook.store(nullptr);
    EXPECT_TRUE(gLooked.load());
    EXPECT_EQ(outcome.status, l.status) << Joined(outcome.notes);
    EXPECT_EQ(outcome.notes, l.notes) << Joined(outcome.notes);
    ExpectNoChildLeft();
}

void PrintTo(const LookCase& l, std::ostream* os) { *os << l.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderEndedBeforeTheLook,
    ::testing::Values(
        LookCase{
            "its_last_words", "say", "its last words\n", AtLook::kEnds, Stop::kNever, 0, {kWrote + "its last words"}},
        LookCase{
            "killed_as_the_run_stops", "sleep", nullptr, AtLook::kKilled, Stop::kBeforeTheLook, kStatusCanceled, {}},
        LookCase{
            "cut_short_as_the_run_stops", "short", nullptr, AtLook::kEnds, Stop::kBeforeTheLook, kStatusCanceled, {}},
        LookCase{
            "exit_3_as_the_run_stops", "exit-3", nullptr, AtLook::kEnds, Stop::kBeforeTheLook, kStatusCanceled, {}},
        LookCase{
            "hung_up_then_the_run_stops", "sleep", nullptr, AtLook::kHungUp, Stop::kASecondLater, kStatusCanceled, {}}),
    [](const auto& info) { return std::string(info.param.name); });

std::atomic<int> gLooks{0};

void StopAtTheSecondLook(const char* what, pid_t) {
    if (std::string(what) == "look" && ++gLooks == 2) gContinue.load()->store(false);
}

// A stop that comes while the run waits on a silent decoder is seen within
// a turn of its wait, not when the decoder ends by itself (the stand-in's
// own alarm, half a minute on).
TEST(DecoderWait, SeesAStopWhileTheDecoderIsSilent) {
    Program program(CR3_DECODER_STAND_IN, "sleep");
    Decode decode;
    gContinue.store(&decode.continuing);
    gLooks.store(0);
    WatchCr3DecoderStepsForTesting(StopAtTheSecondLook);
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = decode.Run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the stop waited on the decoder";
    EXPECT_EQ(outcome.status, kStatusCanceled) << Joined(outcome.notes);
    EXPECT_EQ(outcome.notes, std::vector<std::string>{});
    ExpectNoChildLeft();
}

// Started with SIGCHLD ignored, or with children not to be waited for (kept
// across exec from whatever started the program), the run still learns how
// its decoder ended: the kernel does not reap it first.
class DecoderReaping : public ::testing::TestWithParam<int> {};

TEST_P(DecoderReaping, IsTheRunsWhateverSigchldWasGiven) {
    Program program(CR3_DECODER_STAND_IN, "whole");
    struct sigaction given = {}, before = {};
    given.sa_handler = GetParam() == 0 ? SIG_IGN : SIG_DFL;
    given.sa_flags = GetParam();
    sigemptyset(&given.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &given, &before), 0);
    Decode decode;
    const Outcome outcome = decode.Run();
    sigaction(SIGCHLD, &before, nullptr);
    EXPECT_EQ(outcome.status, 0) << Joined(outcome.notes);
    EXPECT_EQ(outcome.notes, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sigchld, DecoderReaping, ::testing::Values(0, SA_NOCLDWAIT),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == 0 ? std::string("ignored") : std::string("children_not_waited_for");
                         });

// ---- Its descriptors -------------------------------------------------------------

// The descriptors this process has open, by number, with what each is.
std::map<int, std::string> OpenDescriptors() {
    std::map<int, std::string> open;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(e.path(), error);
        open[std::stoi(e.path().filename().string())] = error ? std::string() : target.string();
    }
    return open;
}

void FreeThreeAndFour(const char* what, pid_t) {
    if (std::string(what) != "answer-pipe") return;
    close(3);
    close(4);
}

// Descriptors 3 and 4 taken by others (as in any program), or freed by
// another thread while the run makes its pipes: the decoder gets its own
// descriptors where it expects them (its words arrive as words, its answer
// whole), and no program started meanwhile inherits any of the run's.
class DecoderDescriptors : public ::testing::TestWithParam<bool> {};

TEST_P(DecoderDescriptors, AreItsOwnAndNoOneElses) {
    const bool freedMeanwhile = GetParam();
    std::map<int, int> aside;
    for (int fd : {3, 4}) {
        if (fcntl(fd, F_GETFD) >= 0) aside[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 100);
        ASSERT_EQ(dup2(aside.count(fd) ? aside[fd] : STDIN_FILENO, fd), fd);
    }
    Program program(CR3_DECODER_STAND_IN, "say");
    setenv("ZANDRITH_STAND_IN_TEXT", "LibRaw: a warning\n", 1);
    if (freedMeanwhile) WatchCr3DecoderStepsForTesting(FreeThreeAndFour);
    const std::map<int, std::string> before = OpenDescriptors();
    std::vector<std::string> inherited;
    StatusCode status = -1;
    Decode decode;
    {
        Cr3DecoderRun run(decode.c, ByteView(Cr3Bytes().data(), Cr3Bytes().size()));
        for (const auto& [fd, what] : OpenDescriptors())
            if ((!before.count(fd) || before.at(fd) != what) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
                inherited.push_back(std::to_string(fd) + " " + what);
        status = run.Finish();
    }
    WatchCr3DecoderStepsForTesting(nullptr);
    for (int fd : {3, 4}) {
        if (aside.count(fd)) {
            dup2(aside[fd], fd);
            close(aside[fd]);
        } else {
            close(fd);
        }
    }
    EXPECT_EQ(inherited, std::vector<std::string>{});
    EXPECT_EQ(status, 0) << Joined(decode.c.mLogNotes);
    EXPECT_EQ(decode.c.mLogNotes, std::vector<std::string>{kWrote + "LibRaw: a warning"});
    ExpectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(ThreeAndFour, DecoderDescriptors, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("freed_meanwhile") : std::string("taken");
                         });

// ---- Its id, once it has ended -------------------------------------------------

// Whether the process of that id is still there and not about to end
// (a SIGKILL sent to it is pending from the moment kill returns).
bool AliveAndUnkilled(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool alive = false, killed = false;
    while (std::getline(in, line)) {
        if (line.rfind("State:", 0) == 0) alive = line.find('Z') == std::string::npos;
        for (const char* set : {"SigPnd:", "ShdPnd:"})
            if (line.rfind(set, 0) == 0) killed = killed || (std::stoull(line.substr(7), nullptr, 16) & (1u << 8));
    }
    return alive && !killed;
}

// Another process, in a process group of its own, with the id given (the
// pids of this namespace are this test's alone); not this one's child.
pid_t AnotherProcessAt(pid_t id) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    const pid_t maker = fork();
    if (maker == 0) {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << id - 1;
        const pid_t other = fork();
        if (other == 0) {
            setpgid(0, 0);
            alarm(30);
            for (;;) pause();
        }
        setpgid(other, other);
        _exit(write(ends[1], &other, sizeof other) == sizeof other ? 0 : 1);
    }
    close(ends[1]);
    pid_t other = -1;
    if (read(ends[0], &other, sizeof other) != sizeof other) other = -1;
    close(ends[0]);
    waitpid(maker, nullptr, 0);
    return other;
}

std::atomic<pid_t> gDecoder{0};
std::atomic<pid_t> gOther{0};

void NoteTheDecoder(const char* what, pid_t pid) {
    if (std::string(what) == "look") gDecoder.store(pid);
}

// Reaped by another part of the program (a handler reaping every child),
// its id given to another process at once.
void ReapAndReuse(const char* what, pid_t pid) {
    if (std::string(what) != "look" || gOther.load()) return;
    gDecoder.store(pid);
    waitpid(pid, nullptr, 0);
    gOther.store(AnotherProcessAt(pid));
}

// What a body run in a pid namespace of its own reports by its exit status.
enum Result {
    kHeld = 0,
    kOtherKilled = 1,
    kNoReuse = 2,
    kWrongStatus = 3,
    kNoFilter = 4,
    kHung = 124,
    kNoNamespace = 77
};

// `body` as the second process of a pid namespace of its own (with its own
// /proc), bounded: its exit status, kHung where it outlived the bound.
int InPidNamespace(int (*body)()) {
    const pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(kNoNamespace);
        const pid_t init = fork();
        if (init == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0)
                _exit(kNoNamespace);
            const pid_t worker = fork();
            if (worker == 0) _exit(body());
            int status = 0;
            while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(init, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > giveUp) {
                kill(init, SIGKILL);  // and the whole namespace with it
                waitpid(init, nullptr, 0);
                _exit(kHung);
            }
            usleep(2000);
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    int status = 0;
    while (waitpid(outer, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A decoder reaped elsewhere is seen to end (how, nothing tells), and the
// process given its id is left alone, by the run and by its end.
int ReapedElsewhere() {
    Program program(CR3_DECODER_STAND_IN, "whole");
    WatchCr3DecoderStepsForTesting(ReapAndReuse);
    Decode decode;
    const Outcome outcome = decode.Run();
    if (gOther.load() != gDecoder.load()) return kNoReuse;
    if (!AliveAndUnkilled(gOther.load())) return kOtherKilled;
    const std::vector<std::string> notes = {
        "the raw library's process was reaped elsewhere: how it ended is not known"};
    return outcome.status == kStatusLibRawFailed && outcome.notes == notes ? kHeld : kWrongStatus;
}

// Ended and reaped elsewhere just as its samples are to be read out of its
// memory, its id given to another process at once.
void ReapAndReuseAtFetch(const char* what, pid_t pid) {
    if (std::string(what) != "fetch") return;
    kill(pid, SIGKILL);
    ReapAndReuse("look", pid);
}

// What the process given the decoder's id holds at the address the
// decoder gives.
std::vector<uint16_t> gOthersSamples;

// A decode by a decoder that gives the address of gOthersSamples (0x7777
// each) and is reaped there as its samples are to be read; `waits`: on its
// full pipe, so running whenever the run looks. *piped: how many samples
// are the pipe's.
Outcome DecodeReapedAtTheFetch(bool waits, size_t* piped) {
    gOthersSamples.assign(size_t(kWidth) * kHeight, 0x7777);
    Program program(CR3_DECODER_STAND_IN, "fetch-at");
    if (waits) setenv("ZANDRITH_STAND_IN_PIPE", "4096", 1);
    char at[32];
    std::snprintf(at, sizeof at, "%llx", static_cast<unsigned long long>(uintptr_t(gOthersSamples.data())));
    setenv("ZANDRITH_STAND_IN_ADDRESS", at, 1);
    WatchCr3DecoderStepsForTesting(ReapAndReuseAtFetch);
    Decode decode;
    const Outcome outcome = decode.Run();
    unsetenv("ZANDRITH_STAND_IN_ADDRESS");
    *piped = 0;
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) *piped += decode.c.mCfa[i] == 0x5a5a;
    return outcome;
}

// A decoder reaped as its samples are read: the process given its id,
// which holds memory at that address, is not taken for it, nor killed.
int ReapedAtTheFetch() {
    size_t piped = 0;
    const Outcome outcome = DecodeReapedAtTheFetch(true, &piped);
    if (gOther.load() != gDecoder.load()) return kNoReuse;
    if (!AliveAndUnkilled(gOther.load())) return kOtherKilled;
    const std::vector<std::string> notes = {
        "the raw library's process was reaped elsewhere: how it ended is not known"};
    return outcome.status == kStatusLibRawFailed && outcome.notes == notes ? kHeld : kWrongStatus;
}

// Reaped and its id given to another process as its samples are to be
// read, and the run stopped there: the run, which ends a decoder whose read
// it stops, leaves that process alone.
void ReapReuseAndStopAtFetch(const char* what, pid_t pid) {
    ReapAndReuseAtFetch(what, pid);
    if (std::string(what) == "fetch") gStopAtFetch.load()->store(false);
}

int ReapedAtTheFetchAsTheRunStops() {
    gOthersSamples.assign(size_t(kWidth) * kHeight, 0x7777);
    Program program(CR3_DECODER_STAND_IN, "fetch-at");
    setenv("ZANDRITH_STAND_IN_PIPE", "4096", 1);
    char at[32];
    std::snprintf(at, sizeof at, "%llx", static_cast<unsigned long long>(uintptr_t(gOthersSamples.data())));
    setenv("ZANDRITH_STAND_IN_ADDRESS", at, 1);
    Decode decode;
    gStopAtFetch.store(&decode.continuing);
    WatchCr3DecoderStepsForTesting(ReapReuseAndStopAtFetch);
    const Outcome outcome = decode.Run();
    unsetenv("ZANDRITH_STAND_IN_ADDRESS");
    if (gOther.load() != gDecoder.load()) return kNoReuse;
    if (!AliveAndUnkilled(gOther.load())) return kOtherKilled;
    return outcome.status == kStatusCanceled ? kHeld : kWrongStatus;
}

// This process and what it starts as on a kernel without pidfds: opening
// one fails as it does there.
bool WithoutPidfds() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without a pidfd (an older kernel) nothing tells whether its id is still
// the decoder's after a read: the samples come through the pipe, and a
// process given its id meanwhile is neither read nor killed.
int ReapedAtTheFetchWithoutAPidfd() {
    if (!WithoutPidfds()) return kNoFilter;
    size_t piped = 0;
    const Outcome outcome = DecodeReapedAtTheFetch(false, &piped);
    if (gOther.load() && !AliveAndUnkilled(gOther.load())) return kOtherKilled;
    return outcome.status == 0 && outcome.notes.empty() && piped == size_t(kWidth) * kHeight ? kHeld : kWrongStatus;
}

// Once a run has reaped its decoder, the process given its id next is left
// alone when the run ends.
int ReapedByTheRun() {
    Program program(CR3_DECODER_STAND_IN, "whole");
    WatchCr3DecoderStepsForTesting(NoteTheDecoder);
    Decode decode;
    pid_t other = -1;
    {
        Cr3DecoderRun run(decode.c, ByteView(Cr3Bytes().data(), Cr3Bytes().size()));
        if (run.Finish() != 0) return kWrongStatus;
        other = AnotherProcessAt(gDecoder.load());
        if (other != gDecoder.load()) return kNoReuse;
    }
    return AliveAndUnkilled(other) ? kHeld : kOtherKilled;
}

struct IdCase {
    const char* name;
    int (*body)();
};

class DecoderId : public ::testing::TestWithParam<IdCase> {};

TEST_P(DecoderId, IsNotKilledOnceAnotherProcessHasIt) {
    const int result = InPidNamespace(GetParam().body);
    if (result == kNoNamespace) GTEST_SKIP() << "no pid namespace of its own here";
    EXPECT_NE(result, kHung) << "the run never saw its decoder end";
    EXPECT_NE(result, kOtherKilled) << "the process given the decoder's id was killed";
    EXPECT_NE(result, kNoReuse) << "the decoder's id could not be given to another process";
    EXPECT_EQ(result, kHeld);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderId,
    ::testing::Values(IdCase{"reaped_elsewhere", ReapedElsewhere}, IdCase{"reaped_by_the_run", ReapedByTheRun},
                      IdCase{"reaped_at_the_fetch", ReapedAtTheFetch},
                      IdCase{"reaped_at_the_fetch_as_the_run_stops", ReapedAtTheFetchAsTheRunStops},
                      IdCase{"reaped_at_the_fetch_without_a_pidfd", ReapedAtTheFetchWithoutAPidfd}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Its reaping beside the caller's work ---------------------------------------

// How the decoder had ended, once the run's Finish returned: reaped already,
// or ended by a signal and still unreaped (0: still running).
int SignalOfUnreaped(pid_t pid, bool* reaped) {
    siginfo_t info = {};
    *reaped = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    return !*reaped && info.si_pid == pid && info.si_code == CLD_KILLED ? info.si_status : 0;
}

struct BesideCase {
    const char* name;
    const char* mode;
    bool stopped;  // the run stops at its second look
    StatusCode status;
    bool reapedByFinish;  // else killed, left to the run's destructor
};

class DecoderReapedBeside : public ::testing::TestWithParam<BesideCase> {};

// Left to be reaped beside, a decoder whose samples were fetched is killed
// by Finish, reaped by the thread the run is handed to, and gone once the
// runs handed over are; one that ended otherwise (a stop included) is
// reaped by Finish itself: either way no process is left, running or not.
TEST_P(DecoderReapedBeside, LeavesNoProcess) {
    const BesideCase& b = GetParam();
    Program program(CR3_DECODER_STAND_IN, b.mode);
    Decode decode;
    gContinue.store(&decode.continuing);
    gLooks.store(0);
    gDecoder.store(0);
    WatchCr3DecoderStepsForTesting([](const char* what, pid_t pid) {
        NoteTheDecoder(what, pid);
        if (GetParam().stopped) StopAtTheSecondLook(what, pid);
    });
    auto run = std::make_unique<Cr3DecoderRun>(decode.c, ByteView(Cr3Bytes().data(), Cr3Bytes().size()));
    const StatusCode status = run->Finish(Cr3DecoderRun::Reaping::kLater);
    WatchCr3DecoderStepsForTesting(nullptr);
    EXPECT_EQ(status, b.status) << Joined(decode.c.mLogNotes);
    const pid_t pid = gDecoder.load();
    ASSERT_GT(pid, 0);
    bool reaped = false;
    int signal = 0;
    // The kill is sent; its end may take the system a moment.
    for (int i = 0; i < 2000 && !(signal = SignalOfUnreaped(pid, &reaped)) && !reaped; ++i) usleep(5000);
    if (b.reapedByFinish) {
        EXPECT_TRUE(reaped) << "left unreaped by Finish";
    } else {
        EXPECT_FALSE(reaped) << "reaped by Finish";
        EXPECT_EQ(signal, SIGKILL) << "not ended by the run";
        size_t held = 0;
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) held += decode.c.mCfa[i] == uint16_t(i * 7 + 1);
        EXPECT_EQ(held, size_t(kWidth) * kHeight);
    }
    ReapCr3DecoderBeside(std::move(run));
    WaitForCr3DecodersReaped();
    ExpectNoChildLeft();
}

void PrintTo(const BesideCase& b, std::ostream* os) { *os << b.name; }

INSTANTIATE_TEST_SUITE_P(Cases, DecoderReapedBeside,
                         ::testing::Values(BesideCase{"fetched", "fetch", false, 0, false},
                                           BesideCase{"piped", "whole", false, 0, true},
                                           BesideCase{"stopped", "sleep", true, kStatusCanceled, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many runs handed over at once, from several threads: each waits for all.
TEST(DecoderReapedBesideMany, AllAreGoneOnceWaitedFor) {
    Program program(CR3_DECODER_STAND_IN, "fetch");
    std::vector<std::thread> threads;
    std::atomic<int> whole{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&whole] {
            for (int i = 0; i < 3; ++i) {
                Decode decode;
                auto run = std::make_unique<Cr3DecoderRun>(decode.c, ByteView(Cr3Bytes().data(), Cr3Bytes().size()));
                if (run->Finish(Cr3DecoderRun::Reaping::kLater) == 0) ++whole;
                ReapCr3DecoderBeside(std::move(run));
            }
        });
    for (std::thread& t : threads) t.join();
    WaitForCr3DecodersReaped();
    EXPECT_EQ(whole.load(), 12);
    ExpectNoChildLeft();
}

// A reaping thread that cannot start (the processes a limit allows): the
// run is reaped where it is handed over, and the wait for all still ends.
TEST(DecoderReapedBesideNoThread, IsReapedWhereHandedOver) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Program program(CR3_DECODER_STAND_IN, "fetch");
        Decode decode;
        auto run = std::make_unique<Cr3DecoderRun>(decode.c, ByteView(Cr3Bytes().data(), Cr3Bytes().size()));
        if (run->Finish(Cr3DecoderRun::Reaping::kLater) != 0) _exit(10);
        // No thread starts from here on.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 435 /* clone3 */, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filter{static_cast<unsigned short>(std::size(code)), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
            _exit(11);
        ReapCr3DecoderBeside(std::move(run));
        WaitForCr3DecodersReaped();
        errno = 0;
        _exit(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 12);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid) << "the wait did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Its time limit --------------------------------------------------------------

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The limit docs/cameras.md gives: its base and rate, and each of its
// examples.
TEST(DecoderTimeLimit, IsTheDocs) {
    const std::string doc = ReadText(ZANDRITH_CAMERAS_DOC);
    std::smatch formula;
    ASSERT_TRUE(std::regex_search(doc, formula,
                                  std::regex(R"(A decoder may take (\d+) s plus (\d+) s a megapixel\s+\(([^)]*)\))")))
        << "no limit in docs/cameras.md";
    const int64_t base = std::stoll(formula[1]) * 1000, rate = std::stoll(formula[2]) * 1000;
    for (const auto& [width, height] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1000, 1000}, {6000, 4000}})
        EXPECT_EQ(cr3_decoder::TimeLimitMilliseconds(width, height), base + rate * width / 1000 * height / 1000)
            << width << " × " << height;
    const std::string examples = formula[3];
    const std::regex example(R"((\d+) s for (\d+) MP)");
    int seen = 0;
    for (auto e = std::sregex_iterator(examples.begin(), examples.end(), example); e != std::sregex_iterator();
         ++e, ++seen)
        EXPECT_EQ(cr3_decoder::TimeLimitMilliseconds(uint32_t(std::stoul((*e)[2])) * 1000, 1000),
                  std::stoll((*e)[1]) * 1000)
            << e->str();
    EXPECT_GT(seen, 0) << examples;
}

}  // namespace
