// Hostile files and surroundings through the real engine: a FIFO or a
// device where a raw file or a sidecar should be, a file cut while it loads,
// a tail of any length, CR3 boxes that do not fit, XMP packets past the
// limits, signals and limits while a DNG is saved, damaged raw data or TIFF
// structure, impossible or missing colour data, and memory running out. No
// case may hang, crash, leave a temporary file, or pass made-up samples off
// as a success. The jobs run through the worker in this process; the signal
// cases through the front end in a child process, stopped at the saving stage
// by a seam.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "app/engine_seam.h"
#include "app/output_folder_testing.h"
#include "app/processing_job.h"
#include "cli/front_end.h"
#include "core/byte_view_testing.h"
#include "dng/dng_output_file_testing.h"
#include "platform/os/main_queue.h"
#include "platform/os/thread_budget.h"
#include "platform/dngsdk/dng_errors.h"
#include "prims/core/block_pool.h"
#include "prims/core/prim_testing.h"
#include "raw/cr3_decode.h"
#include "raw/cr3_decoder_process.h"
#include "raw/raw_loader.h"
#include "tests/fixtures/cr2_writer.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/crx_encoder.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/resident_bytes.h"
#include "tests/support/as_user.h"
#include "tests/support/job_log.h"

namespace fs = std::filesystem;

namespace {

// Every float-plane stage off at ISO 12800: each job is loading, demosaic
// and saving, and fast.
const std::pair<const char*, const char*> kFastOptions[] = {
    {"rawOptions_lensCorrectionsType", "2"},
    {"rawOptions_luminanceNoiseReductionLevel", "1"},
    {"rawOptions_colorNoiseReductionLevel", "1"},
    {"rawOptions_sharpeningLevel", "1"},
};

Cr2Spec FastSpec() {
    Cr2Spec spec = SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(192, 128));
    spec.iso = 12800;
    return spec;
}

class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/zandrith-hostile-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~Folder() { fs::remove_all(mPath); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    fs::path operator/(const std::string& name) const { return mPath / name; }
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

bool WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<std::string> TemporaryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".zandrith-", 0) == 0) names.push_back(name);
    }
    return names;
}

std::vector<fs::path> Dngs(const fs::path& folder) {
    std::vector<fs::path> dngs;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".dng") dngs.push_back(e.path());
    std::sort(dngs.begin(), dngs.end());
    return dngs;
}

// A DNG a reader we did not write opens and unpacks whole (its linear RGB
// image, as LibRaw keeps it).
bool CompleteDng(const fs::path& path) {
    libraw_data_t* raw = libraw_init(0);
    bool errors = false;
    if (raw)
        libraw_set_dataerror_handler(
            raw, [](void* data, const char*, const int) { *static_cast<bool*>(data) = true; }, &errors);
    const bool ok = raw && libraw_open_file(raw, path.c_str()) == 0 && libraw_unpack(raw) == 0 && !errors &&
                    raw->sizes.raw_width > 0 &&
                    (raw->rawdata.raw_image || raw->rawdata.color3_image || raw->rawdata.color4_image);
    if (raw) libraw_close(raw);
    return ok;
}

// What the folder holds after a run: no temporary file, and only complete
// DNGs, as many as expected.
void ExpectFolderAfterRun(const fs::path& folder, size_t dngs) {
    EXPECT_EQ(TemporaryFiles(folder), std::vector<std::string>{});
    const std::vector<fs::path> written = Dngs(folder);
    EXPECT_EQ(written.size(), dngs);
    for (const fs::path& dng : written) EXPECT_TRUE(CompleteDng(dng)) << dng;
}

// ---- Jobs through the worker in this process ----------------------------------

class LogDisplay : public StatusDisplay {
public:
    void showStatus(const StatusDisplayState&) override {}
    void showLogLine(const std::string& line, int32_t type) override {
        log += line;
        if (type == kLogTypeError) errors += line;
    }
    void showAlert(const AlertSheet&) override {}
    std::string log;
    std::string errors;  // the lines of the error type, which say what failed and why
};

// The application with the real engine (or the one given), one worker (or
// `workers`, a worker per core), settings in memory; each path becomes a job
// queued as the opening step queues one (whatever the path names), with its
// DNG beside it. Returns the log once every job has ended, and its error
// lines in `errors` where asked for; `ended` is called once every job has
// ended, before the application terminates.
std::string RunJobs(const std::vector<fs::path>& inputs, const EngineSeam& engine = EngineFunctions(),
                    bool everyStage = false, int workers = 1, std::function<RunLimits()> limits = {},
                    std::string* errors = nullptr, bool loadAhead = true, bool endsWithLastJob = false,
                    const std::function<void()>& ended = {}) {
    MainQueue mainQueue;
    NotificationCenter center;
    UserDefaults defaults{std::string()};
    if (!everyStage)
        for (const auto& [key, value] : kFastOptions) defaults.setRunValue(key, value);
    if (workers > 1) defaults.setRunValue("batchImagesOneByOne", "NO");
    LogDisplay display;
    AppServices services;
    services.mainQueue = &mainQueue;
    services.notificationCenter = &center;
    services.display = &display;
    services.defaults = &defaults;
    services.engine = &engine;
    services.physicalCoreCount = [workers] { return workers; };
    if (limits) services.runLimits = limits;
    services.loadAhead = loadAhead;
    services.endsWithLastJob = endsWithLastJob;
    AppDelegate app(services);
    app.applicationWillFinishLaunching();
    EXPECT_TRUE(app.applicationDidFinishLaunching());
    for (const fs::path& input : inputs) {
        auto* job = new ZandrithProcessingJob;
        job->mOptions = app.mConversionOptions;
        job->mInputFileName = wxFileName(wxString::FromUTF8(input.string()));
        job->mOutputFileName = wxFileName(wxString::FromUTF8(input.parent_path().string()),
                                          wxString::FromUTF8(input.stem().string()), "dng");
        app.addJobToProcessingQueue(job);
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        mainQueue.Drain();
        if (app.jobsInHand() == 0 || std::chrono::steady_clock::now() > giveUp) break;
        mainQueue.WaitForBlocks(50);
    }
    mainQueue.Drain();
    EXPECT_EQ(app.jobsInHand(), 0u) << "a job hangs";
    if (ended) ended();
    app.applicationWillTerminate();
    mainQueue.Drain();
    EXPECT_EQ(ErrorsWithoutCause(display.log), std::vector<std::string>{}) << display.log;
    if (errors) *errors = display.errors;
    return display.log;
}

// The job's error line, as far as its code goes: the memory error whole,
// any other as its start and its code.
std::vector<std::string> ErrorLine(const std::string& name, StatusCode code) {
    const std::string start = "[T1] " + name + ": ERROR: ";
    const std::string end = "(err=" + std::to_string(code) + ").\n";
    if (code == kStatusOutOfMemory) return {start + "Memory error, could not allocate required memory buffer " + end};
    return {start, end};
}

// The engine with its loading wrapped: `before` runs on the worker's thread
// right before the real loading, `after` right after it.
EngineSeam WrappedLoading(
    std::function<void()> before, std::function<void()> after = [] {}) {
    EngineSeam engine = EngineFunctions();
    engine.LoadRawImage = [before, after, real = engine.LoadRawImage](auto&&... args) {
        before();
        const StatusCode code = real(args...);
        after();
        return code;
    };
    return engine;
}

thread_local std::string tCutPath;
int CutThenUnpack(libraw_data_t* raw) {
    if (truncate(tCutPath.c_str(), 4096) != 0) return LIBRAW_IO_ERROR;
    return libraw_unpack(raw);
}
constexpr LibRawCalls kCutBeforeUnpack = {libraw_init,
                                          libraw_set_memerror_handler,
                                          libraw_set_exifparser_handler,
                                          libraw_set_dataerror_handler,
                                          libraw_set_progress_handler,
                                          libraw_open_buffer,
                                          CutThenUnpack,
                                          libraw_close};

// The file cut to 8 KiB between two reads of loading's copy of it. The
// seam lives for the engine that carries it.
struct CutSeam {
    std::string path;
    FileBytesSeam seam;
};
void CutToEightKilobytes(void* context, int) { truncate(static_cast<CutSeam*>(context)->path.c_str(), 8192); }

EngineSeam CutWhileRead(const Folder& f, const std::string& raw) {
    auto cut = std::make_shared<CutSeam>();
    cut->path = (f / raw).string();
    cut->seam = FileBytesSeam{4096, CutToEightKilobytes, cut.get()};
    return WrappedLoading([cut] { SetFileBytesSeamForTesting(&cut->seam); },
                          [cut] { SetFileBytesSeamForTesting(nullptr); });
}

struct WorkerCase {
    const char* name;
    const char* item;  // of the issue's list
    // Writes the inputs into the folder; returns the raw file's name.
    std::function<std::string(const Folder&)> make;
    // The engine the worker runs; null: the real one.
    std::function<EngineSeam(const Folder&, const std::string& raw)> engine;
    std::vector<std::string> lines;  // each must be in the log, whole
    size_t dngs;
    // The jobs run as an unprivileged user (the case is about permissions).
    bool asUser = false;
};

std::string WriteCr2(const Folder& folder, const std::string& name, const std::function<void(Cr2Spec&)>& spec,
                     const std::function<void(Cr2File&)>& patch) {
    Cr2Spec s = FastSpec();
    if (spec) spec(s);
    Cr2File file = WriteCr2(s);
    if (patch) patch(file);
    EXPECT_TRUE(WriteBytes(folder / name, file.bytes));
    return name;
}

std::string Cr2With(const Folder& folder, const std::function<void(Cr2File&)>& patch) {
    return WriteCr2(folder, "IMG_0001.CR2", nullptr, patch);
}

Cr3RawFile FastCr3() {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128));
    spec.iso = 12800;
    return WriteCr3Raw(spec);
}

std::string Cr3With(const Folder& folder, const std::function<void(Cr3RawFile&)>& patch) {
    Cr3RawFile file = FastCr3();
    if (patch) patch(file);
    EXPECT_TRUE(WriteBytes(folder / "IMG_0001.CR3", file.bytes));
    return "IMG_0001.CR3";
}

std::string WriteCr3(const Folder& folder) { return Cr3With(folder, nullptr); }

// The file grown to size: sparse (ftruncate), or with bytes that are no
// structure at all.
std::string WithTail(const Folder& folder, const std::string& raw, uint64_t size, bool garbage) {
    const fs::path path = folder / raw;
    if (!garbage) {
        EXPECT_EQ(truncate(path.c_str(), off_t(size)), 0);
        return raw;
    }
    std::vector<uint8_t> tail(size - fs::file_size(path));
    uint32_t x = 0x2545f491;
    for (uint8_t& b : tail) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    FILE* f = std::fopen(path.c_str(), "ab");
    EXPECT_NE(f, nullptr);
    if (f) {
        EXPECT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
        std::fclose(f);
    }
    return raw;
}

// The real engine, whose loading may read no more of the file than bytes.
struct ReadCounter {
    std::atomic<uint64_t> read{0};
    FileBytesSeam seam{0, nullptr, nullptr, &read};
};
std::function<EngineSeam(const Folder&, const std::string&)> ReadsAtMost(uint64_t bytes) {
    return [bytes](const Folder&, const std::string&) {
        auto counter = std::make_shared<ReadCounter>();
        return WrappedLoading([counter] { SetFileBytesSeamForTesting(&counter->seam); },
                              [counter, bytes] {
                                  SetFileBytesSeamForTesting(nullptr);
                                  EXPECT_LE(counter->read, bytes) << "loading read the tail";
                              });
    };
}
uint64_t WholePages(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// LibRaw must never be handed the file: its box walk would spin or run
// astray where a box does not fit.
int OpenNever(libraw_data_t*, void*, size_t) {
    ADD_FAILURE() << "LibRaw was handed a box tree that does not fit";
    return LIBRAW_FILE_UNSUPPORTED;
}
constexpr LibRawCalls kNeverOpened = {libraw_init,
                                      libraw_set_memerror_handler,
                                      libraw_set_exifparser_handler,
                                      libraw_set_dataerror_handler,
                                      libraw_set_progress_handler,
                                      OpenNever,
                                      libraw_unpack,
                                      libraw_close};
EngineSeam LibRawNeverOpens(const Folder&, const std::string&) {
    return WrappedLoading([] { UseLibRawCallsForTesting(&kNeverOpened); }, [] { UseLibRawCallsForTesting(nullptr); });
}

// The fixture CR3 with one box's 32-bit size, and the 64 bits after it, set:
// the "mdat" box (64-bit already), or Canon's thumbnail box, the last in the
// metadata box after everything loading reads there.
void SetMdatSize(Cr3RawFile& f, uint64_t largeSize) {
    const size_t at = f.At("jpeg") - 16;
    PutBe32(f.bytes, at, 1);
    PutBe32(f.bytes, at + 8, uint32_t(largeSize >> 32));
    PutBe32(f.bytes, at + 12, uint32_t(largeSize));
}
void SetThumbnailSize(Cr3RawFile& f, uint32_t size, uint64_t largeSize = 0) {
    const char type[] = "THMB";
    const size_t at = size_t(std::search(f.bytes.begin(), f.bytes.end(), type, type + 4) - f.bytes.begin()) - 4;
    PutBe32(f.bytes, at, size);
    if (size == 1) {
        PutBe32(f.bytes, at + 8, uint32_t(largeSize >> 32));
        PutBe32(f.bytes, at + 12, uint32_t(largeSize));
    }
}

// After the colour data's record, one of 256 bytes and one of 0xffffff00,
// which takes LibRaw's walk back to the first of them, for ever.
void AppendRecordsWalkingBack(Cr3RawFile& f) {
    std::vector<uint8_t> records(256 + 12, 0);
    PutLe32(records, 0, 256);
    PutLe32(records, 256, 0xffffff00);
    AppendCtmdRecords(f, records);
}

std::vector<WorkerCase> WorkerCases() {
    const auto sound = [](const Folder& f) { return Cr2With(f, nullptr); };
    // What loading may read of a file with a tail: the file without it, and
    // what the decode reads ahead of its stream (a CR2), or the header of
    // the box that would follow (a CR3).
    const uint64_t cr2Bytes = WholePages(WriteCr2(FastSpec()).bytes.size()) + (64 << 10);
    const uint64_t cr3Bytes = WholePages(FastCr3().bytes.size()) + 4096;
    const uint64_t tebibyte = uint64_t(1) << 40, tail = uint64_t(8) << 20;
    const uint64_t walkingBack = FastCr3().bytes.size();  // the first record added
    // A CR3 box that does not fit: the CR3 code, before LibRaw sees the file;
    // the truncated-file code where it runs past the end of the file.
    const auto boxCase = [](const char* name, std::function<void(Cr3RawFile&)> patch,
                            StatusCode code = kStatusLibRawFailed) {
        return WorkerCase{name,
                          "4",
                          [patch](const Folder& f) { return Cr3With(f, patch); },
                          LibRawNeverOpens,
                          ErrorLine("IMG_0001.CR3", code),
                          0};
    };
    return {
        {"a_cr2_with_a_sparse_tail_to_1_tib",
         "1",
         [=](const Folder& f) { return WithTail(f, Cr2With(f, nullptr), tebibyte, false); },
         ReadsAtMost(cr2Bytes),
         {"[T1] IMG_0001.CR2: Success. Saved to "},
         1},
        {"a_cr2_with_a_garbage_tail",
         "1",
         [=](const Folder& f) { return WithTail(f, Cr2With(f, nullptr), tail, true); },
         ReadsAtMost(cr2Bytes),
         {"[T1] IMG_0001.CR2: Success. Saved to "},
         1},
        {"a_cr3_with_a_sparse_tail_to_1_tib",
         "1",
         [=](const Folder& f) { return WithTail(f, WriteCr3(f), tebibyte, false); },
         ReadsAtMost(cr3Bytes),
         {"[T1] IMG_0001.CR3: Success. Saved to "},
         1},
        {"a_cr3_with_a_garbage_tail",
         "1",
         [=](const Folder& f) { return WithTail(f, WriteCr3(f), tail, true); },
         ReadsAtMost(cr3Bytes),
         {"[T1] IMG_0001.CR3: Success. Saved to "},
         1},
        boxCase("an_mdat_of_64_bit_size_0", [](Cr3RawFile& c) { SetMdatSize(c, 0); }),
        boxCase("an_mdat_of_64_bit_size_8", [](Cr3RawFile& c) { SetMdatSize(c, 8); }),
        boxCase(
            "an_mdat_past_the_end_of_the_file",
            [](Cr3RawFile& c) { SetMdatSize(c, c.bytes.size() - (c.At("jpeg") - 16) + 1); }, kStatusShortRawRead),
        boxCase("a_nested_box_of_size_4", [](Cr3RawFile& c) { SetThumbnailSize(c, 4); }),
        boxCase("a_nested_box_of_size_0", [](Cr3RawFile& c) { SetThumbnailSize(c, 0); }),
        boxCase("a_nested_box_of_64_bit_size_0", [](Cr3RawFile& c) { SetThumbnailSize(c, 1, 0); }),
        boxCase("a_nested_box_past_its_parent", [](Cr3RawFile& c) { SetThumbnailSize(c, 1 << 16); }),
        // The colour data's record read, the decode would never end: refused
        // with its cause before the decode.
        {"a_timed_metadata_record_walking_back",
         "4",
         [](const Folder& f) { return Cr3With(f, AppendRecordsWalkingBack); },
         LibRawNeverOpens,
         {"[T1] IMG_0001.CR3: the CR3's timed-metadata record at byte " + std::to_string(walkingBack + 256) +
              " gives a size of 4294967040 bytes, which would take the raw library (LibRaw 0.20) back to byte " +
              std::to_string(walkingBack) + ", round its records for ever\n",
          ErrorLine("IMG_0001.CR3", kStatusLibRawFailed)[0], ErrorLine("IMG_0001.CR3", kStatusLibRawFailed)[1]},
         0},
        {"a_fifo_as_the_raw_file", "1",
         [](const Folder& f) {
             EXPECT_EQ(mkfifo((f / "IMG_0001.CR2").c_str(), 0644), 0);
             return std::string("IMG_0001.CR2");
         },
         nullptr, ErrorLine("IMG_0001.CR2", kStatusOpenFailed), 0},
        {"a_device_as_the_raw_file", "1",
         [](const Folder& f) {
             EXPECT_EQ(symlink("/dev/zero", (f / "IMG_0001.CR2").c_str()), 0);
             return std::string("IMG_0001.CR2");
         },
         nullptr, ErrorLine("IMG_0001.CR2", kStatusOpenFailed), 0},
        {"a_fifo_as_the_sidecar",
         "1",
         [sound](const Folder& f) {
             EXPECT_EQ(mkfifo((f / "IMG_0001.CR2.xmp").c_str(), 0644), 0);
             return sound(f);
         },
         nullptr,
         {"[T1] IMG_0001.CR2: WARNING: the sidecar \"IMG_0001.CR2.xmp\" is not a regular file: not read\n",
          "[T1] IMG_0001.CR2: Success. Saved to "},
         1},
        {"a_cr2_cut_while_it_is_read", "2", sound, CutWhileRead, ErrorLine("IMG_0001.CR2", kStatusShortRawRead), 0},
        {"a_cr3_cut_while_it_is_read", "2", WriteCr3, CutWhileRead, ErrorLine("IMG_0001.CR3", kStatusShortRawRead), 0},
        // Cut before its decode, which may read further: a CR2 is not read
        // whole until the decode is done.
        {"a_cr2_cut_before_its_decode", "2", sound,
         [](const Folder& f, const std::string& raw) {
             const fs::path path = f / raw;
             return WrappedLoading([path] {
                 CallBeforeDecodeInNextLoad([path](const RawImageContext&) { truncate(path.c_str(), 8192); });
             });
         },
         ErrorLine("IMG_0001.CR2", kStatusShortRawRead), 0},
        // LibRaw decodes the copy loading read whole: the file as it was.
        {"a_cr3_cut_while_libraw_decodes_it",
         "2",
         WriteCr3,
         [](const Folder& f, const std::string& raw) {
             const std::string path = (f / raw).string();
             return WrappedLoading(
                 [path] {
                     tCutPath = path;
                     UseLibRawCallsForTesting(&kCutBeforeUnpack);
                 },
                 [] { UseLibRawCallsForTesting(nullptr); });
         },
         {"[T1] IMG_0001.CR3: Success. Saved to "},
         1},
        {"a_predictor_outside_1_to_7", "4",
         [](const Folder& f) { return Cr2With(f, [](Cr2File& c) { c.bytes[c.At("stream.sos") + 9] = 0; }); }, nullptr,
         ErrorLine("IMG_0001.CR2", kStatusLjpegBadScan), 0},
        {"a_precision_above_the_bodys_bits", "4",
         [](const Folder& f) { return Cr2With(f, [](Cr2File& c) { c.bytes[c.At("stream.sof") + 4] = 16; }); }, nullptr,
         ErrorLine("IMG_0001.CR2", kStatusLjpegBadFrame), 0},
        {"the_raw_data_zeroed_after_the_scan_header", "4",
         [](const Folder& f) {
             return Cr2With(f, [](Cr2File& c) {
                 std::fill(c.bytes.begin() + long(c.At("stream.data")), c.bytes.begin() + long(c.At("stream.end")), 0);
             });
         },
         nullptr, ErrorLine("IMG_0001.CR2", kStatusLjpegBadData), 0},
        {"one_byte_of_a_huffman_table_changed", "4",
         [](const Folder& f) { return Cr2With(f, [](Cr2File& c) { c.bytes[c.At("stream.dht") + 4 + 17] += 1; }); },
         nullptr, ErrorLine("IMG_0001.CR2", kStatusLjpegBadData), 0},
        {"the_slice_tag_zeroed", "4",
         [](const Folder& f) {
             return Cr2With(f, [](Cr2File& c) {
                 for (int k = 0; k < 6; ++k) c.bytes[c.At("raw.50752.data") + k] = 0;
             });
         },
         nullptr, ErrorLine("IMG_0001.CR2", kStatusLjpegBadFrame), 0},
        {"levels_a_few_steps_apart", "5",
         [](const Folder& f) {
             return WriteCr2(
                 f, "IMG_0001.CR2", [](Cr2Spec& s) { s.white = 700; }, nullptr);
         },
         nullptr, ErrorLine("IMG_0001.CR2", kStatusUnsupportedModel), 0},
        {"no_colour_data", "5",
         [](const Folder& f) { return Cr2With(f, [](Cr2File& c) { c.Put32(c.At("makernote.16385") + 4, 0); }); },
         nullptr, ErrorLine("IMG_0001.CR2", kStatusUnsupportedModel), 0},
        {"no_white_balance",
         "5",
         [](const Folder& f) {
             return Cr2With(f, [](Cr2File& c) {
                 const size_t asShot = c.At("makernote.16385.data") + FindCr2Body("EOS 6D")->asShotAt;
                 for (int k = 0; k < 8; ++k) c.bytes[asShot + k] = 0;
             });
         },
         nullptr,
         {"[T1] IMG_0001.CR2: no white balance in the file: neutral used\n", "[T1] IMG_0001.CR2: Success. Saved to "},
         1},
        {"no_memory_in_a_stage", "6", sound,
         [](const Folder&, const std::string&) {
             EngineSeam engine = EngineFunctions();
             engine.DemosaicRawImage = [](RawImageContext&, int32_t) -> StatusCode { throw std::bad_alloc(); };
             return engine;
         },
         ErrorLine("IMG_0001.CR2", kStatusOutOfMemory), 0},
        {"no_memory_in_the_dng_layer", "6", sound,
         [](const Folder&, const std::string&) {
             EngineSeam engine = EngineFunctions();
             engine.DemosaicRawImage = [](RawImageContext&, int32_t) -> StatusCode { ThrowDngError(kDngErrorMemory); };
             return engine;
         },
         ErrorLine("IMG_0001.CR2", kStatusOutOfMemory), 0},
    };
}

class HostileJobs : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(HostileJobs, EndWithTheirLineAndLeaveNothingBehind) {
    const WorkerCase& c = GetParam();
    SCOPED_TRACE(std::string("item ") + c.item);
    Folder folder;
    const std::string raw = c.make(folder);
    auto run = [&] {
        const EngineSeam engine = c.engine ? c.engine(folder, raw) : EngineFunctions();
        const std::string log = RunJobs({folder / raw}, engine);
        for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    };
    if (c.asUser) {
        GiveFolderToUnprivilegedUser(folder.path());
        AsUnprivilegedUser(run);
    } else {
        run();
    }
    ExpectFolderAfterRun(folder.path(), c.dngs);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileJobs, ::testing::ValuesIn(WorkerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Damaged TIFF structure, through the worker --------------------------------

// The fast fixture, its spec and bytes changed: the job ends with the code's
// error line and leaves no DNG.
struct StructureCase {
    const char* name;
    const char* item;                     // of the issue's list
    std::function<void(Cr2Spec&)> spec;   // null: as it is
    std::function<void(Cr2File&)> patch;  // of the written file
    StatusCode code;
};

void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.name; }

std::vector<StructureCase> StructureCases() {
    const auto sliceField = [](size_t at, uint32_t value, int bytes) {
        return [=](Cr2File& c) {
            const size_t field = c.At("raw.50752") + at;
            bytes == 2 ? c.Put16(field, uint16_t(value)) : c.Put32(field, value);
        };
    };
    const auto link = [](const char* ifd, const char* to) {
        return [=](Cr2File& c) { c.Put32(c.At(std::string(ifd) + ".next"), uint32_t(c.At(to))); };
    };
    const auto entryCount = [](const char* ifd) { return [=](Cr2File& c) { c.Put16(c.At(ifd), 0xffff); }; };
    return {
        // Sliced data without a layout to lay it out would convert to a
        // picture of mis-coloured tiles.
        {"slice_tag_absent_on_frame_rows_of_two_sensor_rows", "5", [](Cr2Spec& s) { s.rowsPerFrameRow = 2; },
         sliceField(0, 0xc641, 2), kStatusLjpegBadFrame},
        {"slice_tag_of_type_0", "5", nullptr, sliceField(2, 0, 2), kStatusLjpegBadFrame},
        {"slice_tag_of_type_1", "5", nullptr, sliceField(2, 1, 2), kStatusLjpegBadFrame},
        {"slice_tag_of_type_4", "5", nullptr, sliceField(2, 4, 2), kStatusLjpegBadFrame},
        {"slice_tag_of_type_12", "5", nullptr, sliceField(2, 12, 2), kStatusLjpegBadFrame},
        {"slice_tag_count_0", "5", nullptr, sliceField(4, 0, 4), kStatusLjpegBadFrame},
        {"slice_tag_count_2", "5", nullptr, sliceField(4, 2, 4), kStatusLjpegBadFrame},
        {"slice_tag_count_whose_size_wraps", "5", nullptr, sliceField(4, 0x80000003, 4), kStatusLjpegBadFrame},
        {"slice_values_past_the_end_of_the_file", "5", nullptr,
         [](Cr2File& c) { c.Put32(c.At("raw.50752") + 8, uint32_t(c.bytes.size())); }, kStatusLjpegBadFrame},
        // A chain of IFDs that loops or misses the raw IFD; one past the end
        // of the file is a file cut short.
        {"ifd0_next_to_itself", "6", nullptr, link("ifd0", "ifd0"), kStatusDamagedStructure},
        {"ifd2_next_to_ifd0", "6", nullptr, link("ifd2", "ifd0"), kStatusDamagedStructure},
        {"raw_ifd_next_to_ifd1", "6", nullptr, link("raw", "ifd1"), kStatusDamagedStructure},
        {"ifd0_its_own_subifd", "6", nullptr,
         [](Cr2File& c) {
             const size_t e = c.At("ifd0.282");
             c.Put16(e, 330);
             c.Put16(e + 2, 4);
             c.Put32(e + 4, 1);
             c.Put32(e + 8, uint32_t(c.At("ifd0")));
         },
         kStatusDamagedStructure},
        {"ifd0_entry_count_65535", "6", nullptr, entryCount("ifd0"), kStatusDamagedStructure},
        {"ifd1_entry_count_65535", "6", nullptr, entryCount("ifd1"), kStatusDamagedStructure},
        {"no_link_to_the_raw_ifd", "6", nullptr, [](Cr2File& c) { c.Put32(c.At("ifd2.next"), 0); },
         kStatusDamagedStructure},
        {"exif_ifd_past_the_end_of_the_file", "6", nullptr,
         [](Cr2File& c) { c.Put32(c.At("ifd0.34665") + 8, uint32_t(c.bytes.size())); }, kStatusShortRawRead},
    };
}

class HostileStructure : public ::testing::TestWithParam<StructureCase> {};

TEST_P(HostileStructure, EndsWithItsCodeAndNoDng) {
    const StructureCase& c = GetParam();
    SCOPED_TRACE(std::string("item ") + c.item);
    Folder folder;
    const std::string raw = WriteCr2(folder, "IMG_0001.CR2", c.spec, c.patch);
    const std::string log = RunJobs({folder / raw});
    for (const std::string& line : ErrorLine(raw, c.code))
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    ExpectFolderAfterRun(folder.path(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStructure, ::testing::ValuesIn(StructureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A CR3 of 8 × 8 tiles, more than LibRaw's memory pool holds: its decode
// aborts inside the library. Handed to LibRaw past the check, it ends only
// its own file, with the raw library's code and a line saying how, and the
// batch's other files convert, one worker or one per core.
class LibRawEndingItsProcess : public ::testing::TestWithParam<int> {};

TEST_P(LibRawEndingItsProcess, EndsOnlyItsFile) {
    Folder folder;
    Cr3RawSpec tiled = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(512, 384));
    tiled.crx.tileWidth = 64;
    tiled.crx.tileHeight = 48;
    ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR3", WriteCr3Raw(tiled).bytes));
    ASSERT_TRUE(WriteBytes(folder / "IMG_0002.CR2", WriteCr2(FastSpec()).bytes));
    ASSERT_TRUE(WriteBytes(folder / "IMG_0003.CR3",
                           WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128))).bytes));
    ASSERT_TRUE(WriteBytes(folder / "IMG_0004.CR2", WriteCr2(FastSpec()).bytes));
    const EngineSeam engine =
        WrappedLoading([] { SkipCrxCheckForTesting(true); }, [] { SkipCrxCheckForTesting(false); });

    const std::string log =
        RunJobs({folder / "IMG_0001.CR3", folder / "IMG_0002.CR2", folder / "IMG_0003.CR3", folder / "IMG_0004.CR2"},
                engine, false, GetParam());
    EXPECT_NE(log.find(" IMG_0001.CR3: the raw library (LibRaw) stopped with signal "), std::string::npos) << log;
    EXPECT_NE(log.find(" IMG_0001.CR3: ERROR: Unknown error occurred while processing (err=-9292).\n"),
              std::string::npos)
        << log;
    for (const char* name : {"IMG_0002.CR2", "IMG_0003.CR3", "IMG_0004.CR2"})
        EXPECT_NE(log.find(std::string(" ") + name + ": Success. Saved to "), std::string::npos) << name << "\n" << log;
    ExpectFolderAfterRun(folder.path(), 3);
}

INSTANTIATE_TEST_SUITE_P(Workers, LibRawEndingItsProcess, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == 1 ? std::string("one_worker") : std::string("a_worker_per_core");
                         });

// A job canceled while LibRaw decodes its CR3 (the worker's flag cleared as
// a Cancel clears it, once loading has begun): LibRaw's process is stopped,
// the job's line is "Canceled." and nothing else, no process is left, and
// the next file of the batch converts.
TEST(LibRawCanceled, ItsProcessStopsAndTheJobSaysCanceled) {
    Folder folder;
    ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR3",
                           WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(1920, 1280))).bytes));
    ASSERT_TRUE(WriteBytes(folder / "IMG_0002.CR2", WriteCr2(FastSpec()).bytes));
    EngineSeam engine = EngineFunctions();
    engine.LoadRawImage = [real = engine.LoadRawImage](const wxString& path, RawImageContext& c, auto&&... rest) {
        if (path.EndsWith(".CR3") && c.mContinue) const_cast<std::atomic<bool>*>(c.mContinue)->store(false);
        return real(path, c, rest...);
    };
    const std::string log = RunJobs({folder / "IMG_0001.CR3", folder / "IMG_0002.CR2"}, engine);
    EXPECT_NE(log.find("[T1] IMG_0001.CR3: Canceled.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("IMG_0001.CR3: ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("IMG_0001.CR3: the raw library"), std::string::npos) << log;
    EXPECT_NE(log.find("[T1] IMG_0002.CR2: Success. Saved to "), std::string::npos) << log;
    ExpectFolderAfterRun(folder.path(), 1);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A converted CR3's decoder, ended once its samples were read out of its
// memory, is reaped beside the stages: the job waits for it before it ends,
// however long the reaping takes, and leaves no process, running or not.
TEST(LibRawReapedBeside, NoProcessIsLeftOnceTheJobHasEnded) {
    Folder folder;
    ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR3",
                           WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(1920, 1280))).bytes));
    static std::atomic<int> held{0};
    held.store(0);
    HoldCr3DecoderReapingForTesting([] {
        ++held;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    const std::string log = RunJobs({folder / "IMG_0001.CR3"});
    HoldCr3DecoderReapingForTesting(nullptr);
    EXPECT_NE(log.find("[T1] IMG_0001.CR3: Success. Saved to "), std::string::npos) << log;
    EXPECT_EQ(held.load(), 1) << "its decoder was not reaped beside";
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The children of `parent` named `name` (as /proc/PID/stat shows it, cut
// to 15 characters).
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string pid, comm, state;
        pid_t ppid = 0;
        if (in >> pid >> comm >> state >> ppid && ppid == parent && comm == "(" + name.substr(0, 15) + ")")
            children.push_back(pid_t(std::stol(pid)));
    }
    return children;
}

// A run killed while LibRaw decodes in its process takes that process with
// it: the decoder, handed to this test as the nearest reaper, ends by the
// kill, not by finishing its decode.
TEST(LibRawCanceled, ItsProcessEndsWithTheRunThatStartedIt) {
    Folder folder;
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), CrxTestMosaic(6000, 4000, 14, 'f'));
    spec.crx.encodingType = 3;
    spec.crx.tileWidth = 3000;
    ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR3", WriteCr3Raw(spec).bytes));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t run = fork();
    if (run == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        std::string args[] = {"zandrith", (folder / "IMG_0001.CR3").string()};
        char* argv[] = {args[0].data(), args[1].data(), nullptr};
        _exit(RunZandrith(2, argv, FrontEndConfig{}));
    }
    pid_t decoder = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::vector<pid_t> seen; !decoder && std::chrono::steady_clock::now() < giveUp; usleep(1000))
        if (!(seen = ChildrenNamed(run, "zandrith-cr3-decoder")).empty()) decoder = seen[0];
    kill(run, SIGKILL);
    int status = 0;
    waitpid(run, &status, 0);
    ASSERT_NE(decoder, 0) << "no decoder process was seen";
    ASSERT_EQ(waitpid(decoder, &status, 0), decoder);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Killed with the run, or, where the run ended before the decoder could
    // ask to be, ended by its own check of who started it.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 3))
        << status;
}

// A decoder whose run ended before it could ask to end with it (its parent
// is another process by then) ends at once, without decoding.
TEST(LibRawCanceled, ADecoderWhoseRunHasEndedDecodesNothing) {
    const Cr3RawFile file = FastCr3();
    const int input = memfd_create("cr3", 0);
    ASSERT_GE(input, 0);
    ASSERT_EQ(write(input, file.bytes.data(), file.bytes.size()), ssize_t(file.bytes.size()));
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    // Not its parent: the run that named itself is gone.
    const std::string gone = std::to_string(getppid());
    const pid_t decoder = fork();
    if (decoder == 0) {
        dup2(input, 3);
        dup2(answer[1], 4);
        execl(CR3_DECODER, CR3_DECODER, "--decode", "192", "128", gone.c_str(), nullptr);
        _exit(127);
    }
    close(answer[1]);
    close(input);
    int status = 0;
    ASSERT_EQ(waitpid(decoder, &status, 0), decoder);
    char byte;
    EXPECT_EQ(read(answer[0], &byte, 1), 0) << "it answered";
    close(answer[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

// ---- The decoder's process, against stand-ins that misbehave -------------------------

// The stand-in runs in place of the decoder for as long as this lives, doing
// what `mode` names (tests/e2e/cr3_decoder_stand_in.cpp).
class StandIn {
public:
    explicit StandIn(const char* mode, const char* program = CR3_DECODER_STAND_IN) {
        setenv("ZANDRITH_STAND_IN", mode, 1);
        setenv("ZANDRITH_STAND_IN_REAL", CR3_DECODER, 1);
        UseCr3DecoderProgramForTesting(program);
    }
    ~StandIn() {
        UseCr3DecoderProgramForTesting(nullptr);
        LimitCr3DecoderTimeForTesting(0);
        for (const char* name : {"ZANDRITH_STAND_IN", "ZANDRITH_STAND_IN_REAL", "ZANDRITH_STAND_IN_TEXT"})
            unsetenv(name);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
};

constexpr const char* kStandInName = "cr3_decoder_stand_in";

// No process of this one is left, running or unreaped.
void ExpectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The decoder of the file loading ahead, as its run first looks at it.
std::atomic<pid_t> gAheadDecoder{0};

// One file at a time, a CR3 loads while the CR2 before it saves: a Cancel
// or a Stop then kills and reaps the CR3's decoder (a stand-in that would
// sleep for ever), says nothing of the CR3, and leaves no temporary file and
// only the CR2's DNG.
TEST(LoadAhead, StopOrCancelEndsTheDecoderOfTheFileLoadingAhead) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "cancel");
        Folder folder;
        ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR2", WriteCr2(FastSpec()).bytes));
        ASSERT_TRUE(WriteBytes(folder / "IMG_0002.CR3",
                               WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128))).bytes));
        StandIn standIn("sleep");
        gAheadDecoder = 0;
        WatchCr3DecoderStepsForTesting([](const char* what, pid_t pid) {
            if (std::string(what) == "look") gAheadDecoder.store(pid);
        });
        const auto decoderSeen = [] {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (gAheadDecoder.load() == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return gAheadDecoder.load() != 0;
        };
        AppDelegate* running = nullptr;
        std::atomic<uint64_t> dropped{0};
        EngineSeam engine = EngineFunctions();
        // The CR2's save waits for the CR3's decoder; a Cancel comes from
        // there, a Stop from the test's thread, which the save waits for.
        engine.BuildAndWriteDng = [&, real = engine.BuildAndWriteDng](const wxString& in, wxString& out,
                                                                      RawImageContext& c, auto&&... rest) {
            if (in.EndsWith("IMG_0001.CR2")) {
                EXPECT_TRUE(decoderSeen());
                if (!stop) dropped = running->cancelJobs();
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (c.mContinue->load() && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return real(in, out, c, rest...);
        };
        MainQueue mainQueue;
        NotificationCenter center;
        UserDefaults defaults{std::string()};
        for (const auto& [key, value] : kFastOptions) defaults.setRunValue(key, value);
        LogDisplay display;
        AppServices services;
        services.mainQueue = &mainQueue;
        services.notificationCenter = &center;
        services.display = &display;
        services.defaults = &defaults;
        services.engine = &engine;
        {
            AppDelegate app(services);
            running = &app;
            app.applicationWillFinishLaunching();
            ASSERT_TRUE(app.applicationDidFinishLaunching());
            for (const char* name : {"IMG_0001.CR2", "IMG_0002.CR3"}) {
                auto* job = new ZandrithProcessingJob;
                job->mOptions = app.mConversionOptions;
                job->mInputFileName = wxFileName(wxString::FromUTF8((folder / name).string()));
                job->mOutputFileName = wxFileName(wxString::FromUTF8(folder.path().string()),
                                                  wxString::FromUTF8(fs::path(name).stem().string()), "dng");
                app.addJobToProcessingQueue(job);
            }
            if (stop) {
                EXPECT_TRUE(decoderSeen());
                app.stopProcessing();
            } else {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                while (app.jobsInHand() != 0 && std::chrono::steady_clock::now() < giveUp) {
                    mainQueue.Drain();
                    mainQueue.WaitForBlocks(20);
                }
                EXPECT_EQ(dropped.load(), 1u);
            }
            mainQueue.Drain();
            EXPECT_EQ(app.jobsInHand(), 0u);
            app.applicationWillTerminate();
            mainQueue.Drain();
        }
        WatchCr3DecoderStepsForTesting(nullptr);
        EXPECT_NE(display.log.find("[T1] IMG_0001.CR2: Success."), std::string::npos) << display.log;
        EXPECT_EQ(display.log.find("IMG_0002.CR3"), std::string::npos) << display.log;
        ExpectNoChildLeft();
        ExpectFolderAfterRun(folder.path(), 1);
    }
}

// Beside a file's load the pages of its image to come are faulted into the
// pool; under a limit of the address space (the soft one, as `ulimit -Sv`
// sets it alone) they are not, or which of them and the load's own buffers
// got the room would be left to timing. What the pool caches as the
// demosaic begins tells (a prefault takes 16 MiB at least). In a process of
// its own, which the limit leaves the tests' process as it was.
TEST(Prefault, NoneBesideTheLoadUnderAnAddressSpaceLimit) {
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer reserves more than such a limit";
#endif
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the pool faults no pages ahead here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Folder folder;
    ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR2", WriteCr2(FastSpec()).bytes));
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "limited" : "unlimited");
        const auto run = [&] {
            // The child runs the test again from its start, in a folder of
            // its own, which its _exit would leave behind.
            const auto end = [&folder](int code) {
                fs::remove_all(folder.path());
                _exit(code);
            };
            if (limited) {
                const rlimit space{rlim_t(256) << 30, RLIM_INFINITY};
                if (setrlimit(RLIMIT_AS, &space) != 0) end(3);
            }
            primReleaseCachedMemory();
            std::atomic<size_t> cached{0};
            EngineSeam engine = EngineFunctions();
            engine.DemosaicRawImage = [&, real = engine.DemosaicRawImage](RawImageContext& c, int32_t method) {
                cached = prim_pool::GetFigures().cachedBytes;
                return real(c, method);
            };
            const std::string log = RunJobs({folder / "IMG_0001.CR2"}, engine);
            if (log.find("IMG_0001.CR2: Success.") == std::string::npos) end(2);
            end(cached.load() >= (size_t(8) << 20) ? 1 : 0);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(limited ? 0 : 1), "");
    }
}

struct AnswerCase {
    const char* name;
    const char* mode;
    std::vector<std::string> lines;  // each must be in the log, whole
    bool converts;
    const char* program = CR3_DECODER_STAND_IN;
    const char* says = nullptr;  // what it writes to standard error
};

// Whatever comes back, only a whole answer and a clean end make a picture;
// anything else ends the file with a line saying what came back. What the
// process writes to its standard error is logged with the file's name, a
// few KiB of it.
class DecoderAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DecoderAnswer, IsBelievedOnlyWhole) {
    const AnswerCase& c = GetParam();
    Folder folder;
    const std::string raw = WriteCr3(folder);
    StandIn standIn(c.mode, c.program);
    if (c.says) setenv("ZANDRITH_STAND_IN_TEXT", c.says, 1);
    // A descriptor some other part of the program left open across exec:
    // the decoder gets its own five only.
    const int null = ::open("/dev/null", O_RDONLY);
    const int open = fcntl(null, F_DUPFD, 10);
    close(null);
    std::string errors;
    const std::string log = RunJobs({folder / raw}, EngineFunctions(), false, 1, {}, &errors);
    close(open);
    // What the process said, and what came back, is why the file failed, an
    // error line; beside a picture it is a note.
    for (const std::string& line : c.lines)
        EXPECT_EQ(errors.find(line) != std::string::npos, !c.converts) << line << "\nin\n" << errors;
    std::vector<std::string> lines = c.lines;
    if (c.converts) {
        lines.push_back("[T1] IMG_0001.CR3: Success. Saved to ");
    } else {
        const StatusCode code = std::string(c.mode) == "no-memory" ? kStatusOutOfMemory : kStatusLibRawFailed;
        for (const std::string& line : ErrorLine(raw, code)) lines.push_back(line);
        EXPECT_EQ(log.find("Success"), std::string::npos) << log;
    }
    for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    ExpectFolderAfterRun(folder.path(), c.converts ? 1 : 0);
    ExpectNoChildLeft();
}

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const std::string kAnswerLine = "[T1] IMG_0001.CR3: the raw library";

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderAnswer,
    ::testing::Values(
        AnswerCase{"short", "short", {kAnswerLine + "'s samples fell short by 100 bytes (exit status 0)\n"}, false},
        AnswerCase{"no_samples",
                   "no-samples",
                   {kAnswerLine + "'s samples fell short by 49152 bytes (exit status 0)\n"},
                   false},
        AnswerCase{"long", "long", {kAnswerLine + "'s process sent 100 bytes past the end of its answer\n"}, false},
        AnswerCase{"of_another_size",
                   "other-size",
                   {kAnswerLine + "'s answer is for an image of another size: 194 × 128, not 192 × 128\n"},
                   false},
        AnswerCase{"then_exit_status_3",
                   "exit-3",
                   {kAnswerLine + "'s process ended with exit status 3 after its answer\n"},
                   false},
        AnswerCase{"a_signal",
                   "segv",
                   {kAnswerLine + " (LibRaw) stopped with signal 11 (Segmentation fault) while decoding\n"},
                   false},
        AnswerCase{"no_memory", "no-memory", {}, false},
        AnswerCase{"no_program",
                   "real",
                   {kAnswerLine + "'s process could not be started (/nonexistent/zandrith-cr3-decoder: No such file or "
                                  "directory)\n"},
                   false,
                   "/nonexistent/zandrith-cr3-decoder"},
        AnswerCase{"words_on_standard_error",
                   "say",
                   {kAnswerLine + "'s process wrote: LibRaw: a warning / and a second line\n"},
                   true,
                   CR3_DECODER_STAND_IN,
                   "LibRaw: a warning\nand\ta second\x01line\n"},
        AnswerCase{"a_flood_on_standard_error",
                   "say-a-lot",
                   {kAnswerLine + "'s process wrote: " + std::string(4096, 'x') + " (and 1044480 bytes more)\n"},
                   true},
        // Its standard input, output and error, the file and the answer's pipe.
        AnswerCase{
            "its_descriptors", "descriptors", {kAnswerLine + "'s process wrote: descriptors 0 1 2 3 4\n"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What loading assumed before the process failed stays a note; only what
// the process said, the file's cause, is an error line.
TEST(DecoderAnswerAfterANote, LeavesTheNoteBeforeItANote) {
    Folder folder;
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128));
    spec.iso = 12800;
    for (uint16_t& level : spec.asShot) level = 0;
    ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR3", WriteCr3Raw(spec).bytes));
    StandIn standIn("exit-3");
    std::string errors;
    const std::string log = RunJobs({folder / "IMG_0001.CR3"}, EngineFunctions(), false, 1, {}, &errors);
    const std::string note = "[T1] IMG_0001.CR3: no white balance in the file: neutral used\n";
    const std::string cause = kAnswerLine + "'s process ended with exit status 3 after its answer\n";
    EXPECT_NE(log.find(note + cause), std::string::npos) << log;
    EXPECT_EQ(errors.find(note), std::string::npos) << errors;
    EXPECT_NE(errors.find(cause), std::string::npos) << errors;
}

// The process named by its pid, still running (not ended, nor unreaped).
bool Running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return in >> id >> comm >> state && state != "Z" && state != "X";
}

// A decoder that outstays its time limit is killed with what it started;
// its file ends with a line saying so, and the batch goes on.
TEST(LibRawOverstaying, IsKilledWithWhatItStartedAndTheBatchGoesOn) {
    Folder folder;
    const std::string raw = WriteCr3(folder);
    ASSERT_TRUE(WriteBytes(folder / "IMG_0002.CR2", WriteCr2(FastSpec()).bytes));
    StandIn standIn("sleep-child");
    LimitCr3DecoderTimeForTesting(1000);
    const std::string log = RunJobs({folder / raw, folder / "IMG_0002.CR2"});
    EXPECT_NE(log.find("[T1] IMG_0001.CR3: the raw library (LibRaw) took longer than 1 s to decode; it was stopped\n"),
              std::string::npos)
        << log;
    for (const std::string& line : ErrorLine(raw, kStatusLibRawFailed))
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    EXPECT_NE(log.find("[T1] IMG_0002.CR2: Success. Saved to "), std::string::npos) << log;
    const std::string said = "[T1] IMG_0001.CR3: the raw library's process wrote: child ";
    const size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t child = pid_t(std::stol(log.substr(at + said.size())));
    // A kill takes a moment to land; a survivor never ends.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Running(child) && std::chrono::steady_clock::now() < giveUp) usleep(1000);
    EXPECT_FALSE(Running(child)) << "the decoder's child outlived it";
    if (Running(child)) kill(child, SIGKILL);
    ExpectFolderAfterRun(folder.path(), 1);
    ExpectNoChildLeft();
}

// The decoder of each CR3 in a batch is told its job's share of the thread
// budget, up to the four planes: the whole of it one at a time, the budget
// over the workers side by side, one thread when that leaves less or a
// limit on processes leaves too little room for a whole team beside each
// file (a user's own limit, far out of reach, takes nothing); the files
// convert.
TEST(LibRawProcess, IsGivenItsJobsShareOfTheThreads) {
    struct Case {
        int budget, workers;
        uint64_t processRoom;  // kNoLimit: none
        const char* threads;
    };
    const Case cases[] = {
        {6, 1, kNoLimit, "4"}, {2, 1, kNoLimit, "2"}, {1, 1, kNoLimit, "1"}, {6, 2, kNoLimit, "3"},
        {6, 3, kNoLimit, "2"}, {6, 6, kNoLimit, "1"}, {3, 4, kNoLimit, "1"}, {6, 1, 10000, "4"},
        {6, 2, 10000, "3"},    {6, 1, 16, "1"},       {6, 1, 17, "4"},       {6, 2, 30, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "budget " << c.budget << ", " << c.workers << " workers, room for "
                                        << c.processRoom << " processes");
        Folder folder;
        const std::string raw = WriteCr3(folder);
        StandIn standIn("threads");
        SetThreadBudgetOverrideForTesting(c.budget);
        RunLimits limits;
        limits.processRoom = c.processRoom;
        limits.processLimit = c.processRoom;
        const std::string log =
            RunJobs({folder / raw}, EngineFunctions(), false, c.workers, [limits] { return limits; });
        SetThreadBudgetOverrideForTesting(0);
        EXPECT_NE(log.find(": the raw library's process wrote: threads " + std::string(c.threads) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" IMG_0001.CR3: Success. Saved to "), std::string::npos) << log;
    }
}

// A number of threads this process's environment names for the decoder is
// never what it is told: its job's share is. Every other variable reaches it,
// those that come after that one in the environment too (the stand-in's own
// follow it when it is set first).
TEST(LibRawProcess, IsGivenItsShareWhateverTheEnvironmentSays) {
    struct Case {
        const char* inherited;
        int budget;
        const char* threads;
        bool setFirst;
    };
    for (const Case& c : {Case{"4", 1, "1", false}, Case{"1", 2, "2", false}, Case{"3", 2, "2", true}}) {
        SCOPED_TRACE(std::string("inherited ") + c.inherited + (c.setFirst ? ", set first" : ""));
        Folder folder;
        const std::string raw = WriteCr3(folder);
        if (c.setFirst) setenv(cr3_decoder::kThreadsVariable, c.inherited, 1);
        StandIn standIn("threads");
        setenv(cr3_decoder::kThreadsVariable, c.inherited, 1);
        SetThreadBudgetOverrideForTesting(c.budget);
        const std::string log = RunJobs({folder / raw});
        SetThreadBudgetOverrideForTesting(0);
        unsetenv(cr3_decoder::kThreadsVariable);
        EXPECT_NE(log.find(": the raw library's process wrote: threads " + std::string(c.threads) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" IMG_0001.CR3: Success. Saved to "), std::string::npos) << log;
    }
}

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

// A cancel in the middle of a long decode ends the job at once, with
// "Canceled." alone.
TEST(LibRawCanceled, DuringALongDecodeTheJobEndsAtOnce) {
    Folder folder;
    const std::string raw = WriteCr3(folder);
    StandIn standIn("sleep");
    std::atomic<std::atomic<bool>*> flag{nullptr};
    std::atomic<int64_t> loaded{0};
    EngineSeam engine = EngineFunctions();
    engine.LoadRawImage = [&, real = engine.LoadRawImage](const wxString& path, RawImageContext& c, auto&&... rest) {
        flag.store(const_cast<std::atomic<bool>*>(c.mContinue));
        const StatusCode code = real(path, c, rest...);
        loaded.store(std::chrono::steady_clock::now().time_since_epoch().count());
        return code;
    };
    std::atomic<int64_t> canceled{0};
    bool ownGroup = false;
    std::thread canceler([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<pid_t> seen;
        while ((seen = ChildrenNamed(getpid(), kStandInName)).empty() && std::chrono::steady_clock::now() < giveUp)
            usleep(1000);
        // A group of its own: Ctrl-C, sent to the run's, is the run's to
        // take, and a kill of the group takes what the decoder started.
        if (!seen.empty()) ownGroup = getpgid(seen[0]) == seen[0];
        canceled.store(std::chrono::steady_clock::now().time_since_epoch().count());
        if (std::atomic<bool>* f = flag.load()) f->store(false);
    });
    const std::string log = RunJobs({folder / raw}, engine);
    canceler.join();
    ASSERT_NE(canceled.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::duration(loaded.load() - canceled.load()), std::chrono::seconds(1));
    EXPECT_TRUE(ownGroup);
    EXPECT_NE(log.find("[T1] IMG_0001.CR3: Canceled.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("IMG_0001.CR3: ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("IMG_0001.CR3: the raw library"), std::string::npos) << log;
    ExpectNoChildLeft();
}

// What the run holds of a decoder while it runs (its pipes, its pidfd) no
// program started meanwhile inherits, also where they were first made at 3
// and 4, the descriptors the decoder's are copied to (a program started
// with only its standard three open).
TEST(LibRawProcess, NoProgramStartedMeanwhileInheritsItsDescriptors) {
    std::map<int, int> aside;
    for (int fd : {3, 4}) {
        if (fcntl(fd, F_GETFD) < 0) continue;
        aside[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 100);
        close(fd);
    }
    const std::map<int, std::string> before = OpenDescriptors();
    StandIn standIn("sleep");
    const Cr3RawFile file = FastCr3();
    std::vector<uint16_t> samples(192 * 128);
    std::atomic<bool> continuing{true};
    RawImageContext c;
    c.mSensorWidth = 192;
    c.mSensorHeight = 128;
    c.mCfa = samples.data();
    c.mContinue = &continuing;
    std::vector<std::string> inherited;
    {
        Cr3DecoderRun run(c, ByteView(file.bytes.data(), file.bytes.size()));
        for (const auto& [fd, what] : OpenDescriptors())
            if (!before.count(fd) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
                inherited.push_back(std::to_string(fd) + " " + what);
        continuing.store(false);
        EXPECT_EQ(run.Finish(), kStatusCanceled);
    }
    c.mCfa = nullptr;
    for (const auto& [fd, moved] : aside) {
        dup2(moved, fd);
        close(moved);
    }
    EXPECT_EQ(inherited, std::vector<std::string>{});
    ExpectNoChildLeft();
}

// Refused by the walk while the decoder has more to answer than the pipe
// holds: the decoder, waiting to write, is killed and reaped.
TEST(LibRawRefused, ItsProcessIsKilledAndReaped) {
    Folder folder;
    Cr3RawFile file = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(1024, 768)));
    const size_t data = file.At("raw.data");
    std::fill(file.bytes.begin() + ptrdiff_t(data), file.bytes.begin() + ptrdiff_t(data + 64), uint8_t(0xff));
    ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR3", file.bytes));
    StandIn standIn("whole");
    const auto start = std::chrono::steady_clock::now();
    const std::string log = RunJobs({folder / "IMG_0001.CR3"});
    // A decoder left blocked on the pipe ends only by its own alarm.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the decoder was not killed";
    EXPECT_NE(log.find("[T1] IMG_0001.CR3: the raw data is damaged: "), std::string::npos) << log;
    ExpectFolderAfterRun(folder.path(), 0);
    ExpectNoChildLeft();
}

// Started with SIGCHLD ignored (kept across exec from whatever started the
// program), a CR3 still converts: the decoder's end is not the kernel's to
// reap.
TEST(LibRawProcess, ConvertsWithSigchldIgnored) {
    Folder folder;
    const std::string raw = WriteCr3(folder);
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &before);
    const std::string log = RunJobs({folder / raw});
    sigaction(SIGCHLD, &before, nullptr);
    EXPECT_NE(log.find("[T1] IMG_0001.CR3: Success. Saved to "), std::string::npos) << log;
}

// Each CR3 gives back every descriptor its decoder took: many of them under
// a low limit of open files all convert, and the run holds as many
// descriptors after them as before.
TEST(LibRawProcess, LeavesNoDescriptorBehind) {
    Folder folder;
    const std::string raw = WriteCr3(folder);
    std::vector<fs::path> inputs;
    for (int i = 0; i < 24; ++i) {
        const fs::path copy = folder / ("IMG_" + std::to_string(1000 + i) + ".CR3");
        fs::copy_file(folder / raw, copy);
        inputs.push_back(copy);
    }
    RunJobs({folder / raw});  // what the first run sets up for good
    for (const fs::path& dng : Dngs(folder.path())) fs::remove(dng);
    const std::map<int, std::string> before = OpenDescriptors();
    rlimit limit{}, low{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    low = limit;
    low.rlim_cur = rlim_t(before.rbegin()->first + 24);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const std::string log = RunJobs(inputs);
    const std::map<int, std::string> after = OpenDescriptors();
    setrlimit(RLIMIT_NOFILE, &limit);
    for (const fs::path& input : inputs)
        EXPECT_NE(log.find("[T1] " + input.filename().string() + ": Success. Saved to "), std::string::npos)
            << input << "\n"
            << log;
    EXPECT_EQ(after, before);
}

// A limit on processes that leaves none for the decoder is named, and the
// batch goes on.
TEST(LibRawProcess, AProcessLimitIsNamed) {
    Folder folder;
    const std::string raw = WriteCr3(folder);
    ASSERT_TRUE(WriteBytes(folder / "IMG_0002.CR2", WriteCr2(FastSpec()).bytes));
    GiveFolderToUnprivilegedUser(folder.path());
    const std::string log = TextAsUnprivilegedUser([&] {
        EngineSeam engine = EngineFunctions();
        engine.LoadRawImage = [real = engine.LoadRawImage](const wxString& path, RawImageContext& c, auto&&... rest) {
            rlimit limit{};
            getrlimit(RLIMIT_NPROC, &limit);
            // Fewer than this user runs already: no new process or thread.
            rlimit none = limit;
            none.rlim_cur = 1;
            if (path.EndsWith(".CR3")) setrlimit(RLIMIT_NPROC, &none);
            const StatusCode code = real(path, c, rest...);
            setrlimit(RLIMIT_NPROC, &limit);
            return code;
        };
        return RunJobs({folder / raw, folder / "IMG_0002.CR2"}, engine);
    });
    EXPECT_NE(log.find("[T1] IMG_0001.CR3: the raw library's process could not be started ("), std::string::npos)
        << log;
    EXPECT_NE(log.find("zandrith-cr3-decoder: the limit on the number of processes was reached)\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Memory error"), std::string::npos) << log;
    EXPECT_NE(log.find("[T1] IMG_0002.CR2: Success. Saved to "), std::string::npos) << log;
}

// Without /dev/null (a bare container), the line names it, not the decoder.
TEST(LibRawProcess, NoDevNullIsNamed) {
    Folder folder;
    const std::string raw = WriteCr3(folder);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // /dev hidden under an empty file system of this process's own.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
            _exit(77);
        const std::string log = RunJobs({folder / raw});
        const bool sent = cr3_decoder::WriteAll(out[1], log.data(), log.size());
        _exit(sent ? 0 : 1);
    }
    close(out[1]);
    std::string log;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) log.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(log.find("[T1] IMG_0001.CR3: the raw library's process could not be started (/dev/null: No such file or "
                       "directory)\n"),
              std::string::npos)
        << log;
}

// `zandrith` on the files in a forked child with the real engine, the log
// into the folder's "log" (standard error to /dev/null), workers as given:
// the child's pid.
pid_t StartFrontEnd(const Folder& folder, const std::vector<std::string>& files, int workers) {
    const fs::path config = folder / "config";
    fs::create_directories(config);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int log = open((folder / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::vector<std::string> args = {"zandrith"};
    for (const auto& [key, value] : kFastOptions) args.push_back(std::string("--set=") + key + "=" + value);
    args.push_back(std::string("--set=batchImagesOneByOne=") + (workers == 1 ? "YES" : "NO"));
    for (const std::string& f : files) args.push_back((folder / f).string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FrontEndConfig frontEnd;
    frontEnd.services.physicalCoreCount = [workers] { return workers; };
    const int status = RunZandrith(int(args.size()), argv.data(), frontEnd);
    std::fflush(stdout);
    _exit(status);
}

// The child's exit status once it has ended within the minute; else it is
// killed and the test fails.
int EndOf(pid_t child) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << "the run hangs";
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        usleep(2000);
    }
    return status;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// SIGTERM to the run and to each of its decoders (a service manager or a
// batch system stopping a job signals each of its processes in turn), the
// decoders first: every job the stop reached says "Canceled." and nothing
// else, one worker or one per core.
class LibRawStoppedWithTheRun : public ::testing::TestWithParam<int> {};

TEST_P(LibRawStoppedWithTheRun, EveryJobEndsWithOneLine) {
    const int workers = GetParam();
    Folder folder;
    const std::string raw = WriteCr3(folder);
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back("IMG_" + std::to_string(1000 + i) + ".CR3");
        fs::copy_file(folder / raw, folder / files.back());
    }
    StandIn standIn("sleep");
    const pid_t run = StartFrontEnd(folder, files, workers);
    std::vector<pid_t> decoders;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (int(decoders.size()) < workers && std::chrono::steady_clock::now() < giveUp) {
        usleep(1000);
        decoders = ChildrenNamed(run, kStandInName);
    }
    // The run reaps its decoders before the stop reaches it: it has seen
    // them end before it knows why.
    for (pid_t decoder : decoders) kill(decoder, SIGTERM);
    for (pid_t decoder : decoders)
        while (kill(decoder, 0) == 0 && std::chrono::steady_clock::now() < giveUp) usleep(200);
    kill(run, SIGTERM);
    EndOf(run);
    ASSERT_EQ(int(decoders.size()), workers) << "not every worker's decoder was seen";
    const std::string log = ReadText(folder / "log");
    int canceled = 0;
    for (const std::string& file : files) {
        const std::string prefix = "] " + file + ": ";
        int closing = 0;
        for (const char* end : {"Canceled.\n", "Success.", "ERROR"})
            for (size_t at = log.find(prefix + end); at != std::string::npos; at = log.find(prefix + end, at + 1))
                ++closing;
        EXPECT_LE(closing, 1) << file << "\n" << log;
        if (log.find(prefix + "Canceled.\n") != std::string::npos) ++canceled;
    }
    EXPECT_GE(canceled, workers) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("the raw library"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Workers, LibRawStoppedWithTheRun, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == 1 ? std::string("one_worker") : std::string("a_worker_per_core");
                         });

// In a terminal that stops background writers (`stty tostop`), a decoder
// that writes to its standard error never stops: the run converts, and what
// it wrote is in the log.
TEST(LibRawProcess, ItsWordsNeverReachTheTerminal) {
    Folder folder;
    const std::string raw = WriteCr3(folder);
    const fs::path config = folder / "config";
    fs::create_directories(config);
    StandIn standIn("say");
    setenv("ZANDRITH_STAND_IN_TEXT", "terminate called after throwing\n", 1);
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string side = ptsname(terminal);
    const pid_t run = fork();
    if (run == 0) {
        // A session of its own, the terminal its controlling one, the run
        // in its foreground.
        setsid();
        const int tty = open(side.c_str(), O_RDWR);
        termios modes{};
        tcgetattr(tty, &modes);
        modes.c_lflag |= TOSTOP;
        tcsetattr(tty, TCSANOW, &modes);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(tty, fd);
        close(terminal);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        std::vector<std::string> args = {"zandrith"};
        for (const auto& [key, value] : kFastOptions) args.push_back(std::string("--set=") + key + "=" + value);
        args.push_back((folder / raw).string());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int status = RunZandrith(int(args.size()), argv.data(), FrontEndConfig{});
        std::fflush(stdout);
        _exit(status);
    }
    std::string shown;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < giveUp) {
        pollfd wait{terminal, POLLIN, 0};
        if (poll(&wait, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n > 0) shown.append(buffer, size_t(n));
        }
        ended = waitpid(run, &status, WNOHANG) == run;
    }
    if (!ended) {
        kill(run, SIGKILL);
        waitpid(run, &status, 0);
    }
    close(terminal);
    EXPECT_TRUE(ended) << "the run hangs\n" << shown;
    EXPECT_NE(shown.find("IMG_0001.CR3: the raw library's process wrote: terminate called after throwing"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("IMG_0001.CR3: Success. Saved to "), std::string::npos) << shown;
}

// A job canceled between its stages (status 0, no DNG) leaves the next job
// none of the pool's cached blocks, as any job that did not convert.
TEST(CanceledJob, LeavesThePoolNoCachedMemory) {
    Folder folder;
    Cr2Spec spec = SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(1920, 1280));
    spec.iso = 12800;
    ASSERT_TRUE(WriteBytes(folder / "IMG_0001.CR2", WriteCr2(spec).bytes));
    ASSERT_TRUE(WriteBytes(folder / "IMG_0002.CR2", WriteCr2(FastSpec()).bytes));
    std::atomic<size_t> cached{~size_t(0)};
    EngineSeam engine = EngineFunctions();
    engine.DemosaicRawImage = [real = engine.DemosaicRawImage](RawImageContext& c, int32_t method) {
        const StatusCode code = real(c, method);
        if (c.mContinue) const_cast<std::atomic<bool>*>(c.mContinue)->store(false);
        return code;
    };
    engine.LoadRawImage = [&, real = engine.LoadRawImage](const wxString& path, RawImageContext& c, auto&&... rest) {
        if (path.EndsWith("IMG_0002.CR2")) cached.store(prim_pool::GetFigures().cachedBytes);
        return real(path, c, rest...);
    };
    const std::string log = RunJobs({folder / "IMG_0001.CR2", folder / "IMG_0002.CR2"}, engine);
    EXPECT_NE(log.find("[T1] IMG_0001.CR2: Canceled.\n"), std::string::npos) << log;
    EXPECT_EQ(cached.load(), 0u) << log;
}

// The run's last file gives what the pool caches back to the system as its
// save starts, but for what the save takes (a rendered copy of the image
// and its encoders' buffers: the image's size and 16 MiB, which are made of
// those pages rather than faulted afresh), and the rest with its image once
// the image is in the file, before the DNG is synced: the save, held at its
// start, and the sync, held too, find them gone. With another file after
// it, loading ahead or queued, both stay for that file; in a process that
// ends with it (the command), for the end to free, but under a memory
// cgroup's limit, where a run after it would find them still held.
TEST(LastJob, ItsMemoryGoesBackBeforeItsDngIsSynced) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool maps no pages of its own";
    struct Case {
        const char* name;
        int files;
        bool loadAhead;
        bool givenBack;
        bool endsWithLastJob = false;
        // The memory cgroup's limits the run finds; the system's where empty.
        std::function<RunLimits()> limits{};
    };
    // No limit, whatever limits the machine running the test.
    const auto none = [] { return RunLimits(); };
    const auto hardLimit = [] {
        RunLimits l;
        l.memoryRoom = l.killRoom = l.memoryLimit = l.killLimit = uint64_t(64) << 30;
        l.memoryBound = MemoryBound::kCgroup;
        return l;
    };
    // Past memory.high the group is only throttled: no kill limit.
    const auto highOnly = [] {
        RunLimits l;
        l.memoryRoom = l.memoryLimit = uint64_t(64) << 30;
        l.memoryBound = MemoryBound::kCgroupHigh;
        return l;
    };
    const auto unreadable = [] {
        RunLimits l;
        l.memoryUnknown = "its limit not readable";
        return l;
    };
    const Case cases[] = {
        {"alone", 1, true, true},
        {"another loading ahead", 2, true, false},
        {"another queued", 2, false, false},
        {"alone in a process that ends with it", 1, true, false, true, none},
        {"alone in a process that ends with it, under a limit", 1, true, true, true, hardLimit},
        {"alone in a process that ends with it, under memory.high", 1, true, true, true, highOnly},
        {"alone in a process that ends with it, its group's limit unread", 1, true, true, true, unreadable}};
    // A block keeps its first (huge) page.
    constexpr size_t kKept = size_t(2) << 20;
    struct Seen {
        std::atomic<const void*> rgb{nullptr};
        std::atomic<size_t> rgbBytes{0}, saveTakes{0}, faultsInSave{0};
        std::atomic<bool> first{true}, synced{false};
        std::atomic<size_t> cachedAtSave{0}, rgbAtSync{0}, cachedAtSync{0};
        bool expectGone = false;
        // Until the memory has gone, or, where it must stay, long enough for
        // a give-back to have gone through.
        void await(bool (*gone)()) const {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(expectGone ? 20 : 1);
            while (!(expectGone && gone()) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    static Seen seen;
    for (const Case& c : cases) {
        Folder folder;
        std::vector<fs::path> inputs;
        for (int i = 1; i <= c.files; ++i) {
            Cr2Spec spec = SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(1920, 1280));
            inputs.push_back(folder / ("IMG_000" + std::to_string(i) + ".CR2"));
            ASSERT_TRUE(WriteBytes(inputs.back(), WriteCr2(spec).bytes));
        }
        seen.rgb = nullptr;
        seen.first = true;
        seen.synced = false;
        seen.expectGone = c.givenBack;
        seen.cachedAtSave = seen.rgbAtSync = seen.cachedAtSync = SIZE_MAX;
        EngineSeam engine = EngineFunctions();
        engine.BuildAndWriteDng = [real = engine.BuildAndWriteDng](const wxString& in, wxString& out,
                                                                   RawImageContext& ctx, auto&&... rest) {
            if (!seen.first.exchange(false)) return real(in, out, ctx, rest...);
            seen.rgb = ctx.mRgb;
            seen.rgbBytes = size_t(ctx.mOutputWidth) * ctx.mOutputHeight * 3 * sizeof(uint16_t);
            seen.saveTakes = seen.rgbBytes + (size_t(16) << 20);
            seen.await([] { return prim_pool::GetFigures().cachedBytes <= seen.saveTakes; });
            seen.cachedAtSave = prim_pool::GetFigures().cachedBytes;
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            const StatusCode code = real(in, out, ctx, rest...);
            getrusage(RUSAGE_SELF, &after);
            seen.faultsInSave = size_t(after.ru_minflt - before.ru_minflt);
            return code;
        };
        static const DngOutputFileSeam seam{[](void*, const std::string&) {
                                                if (seen.synced.exchange(true)) return;
                                                const auto look = [] {
                                                    seen.rgbAtSync = ResidentBytes(seen.rgb, seen.rgbBytes);
                                                    seen.cachedAtSync = prim_pool::GetFigures().cachedBytes;
                                                    return seen.rgbAtSync <= kKept && seen.cachedAtSync == 0;
                                                };
                                                seen.await(look);
                                                look();
                                            },
                                            nullptr};
        SetDngOutputFileSeamForTesting(&seam);
        // Every stage: the float planes are cached as the save starts.
        const std::string log = RunJobs(inputs, engine, true, 1, c.limits, nullptr, c.loadAhead, c.endsWithLastJob);
        SetDngOutputFileSeamForTesting(nullptr);
        for (const fs::path& input : inputs)
            EXPECT_NE(log.find("[T1] " + input.filename().string() + ": Success."), std::string::npos) << c.name << "\n"
                                                                                                       << log;
        ASSERT_NE(seen.rgb.load(), nullptr) << c.name;
        // The save's blocks were made of cached pages, not fresh ones.
        EXPECT_LT(seen.faultsInSave.load(), seen.rgbBytes.load() / size_t(sysconf(_SC_PAGESIZE)) / 2) << c.name;
        if (c.givenBack) {
            EXPECT_LE(seen.cachedAtSave, seen.saveTakes.load()) << c.name << ": the pool kept its cache into the save";
            EXPECT_LE(seen.rgbAtSync, kKept) << c.name << ": the image kept its pages";
            EXPECT_EQ(seen.cachedAtSync, 0u) << c.name << ": the pool kept its cache";
        } else {
            EXPECT_GT(seen.cachedAtSave, seen.saveTakes.load()) << c.name << ": the cache went back";
            EXPECT_GE(seen.rgbAtSync, seen.rgbBytes.load()) << c.name << ": the image lost its pages";
            EXPECT_GT(seen.cachedAtSync, 0u) << c.name << ": the cache went back";
        }
    }
}

// A window's worker that goes idle after the run's last file gives what
// the pool still keeps (the blocks the job let go as it ended) back to the
// system, where the window would hold it until its next file; a process
// that ends with its last file leaves it to its end.
TEST(LastJob, TheIdleWorkerGivesThePoolsMemoryBack) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool maps no pages of its own";
    for (const bool endsWithIt : {false, true}) {
        SCOPED_TRACE(endsWithIt ? "a process that ends with it" : "the window");
        Folder folder;
        const fs::path input = folder / "IMG_0001.CR2";
        ASSERT_TRUE(WriteBytes(input, WriteCr2(SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(1920, 1280))).bytes));
        size_t cached = SIZE_MAX;
        // No limit, whatever limits the machine running the test.
        const auto none = [] { return RunLimits(); };
        const std::string log = RunJobs({input}, EngineFunctions(), true, 1, none, nullptr, true, endsWithIt, [&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(endsWithIt ? 1 : 20);
            while (prim_pool::GetFigures().cachedBytes != 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cached = prim_pool::GetFigures().cachedBytes;
        });
        EXPECT_NE(log.find("[T1] IMG_0001.CR2: Success."), std::string::npos) << log;
        if (endsWithIt)
            EXPECT_GT(cached, 0u) << "the pool gave its memory back in a process that ends with the file";
        else
            EXPECT_EQ(cached, 0u) << "the idle worker left the pool's memory cached";
    }
}

// ---- XMP packets and sidecars -------------------------------------------------------

std::string XmpPacketOf(const std::string& body, const std::string& attributes = "") {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"" +
           attributes + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

std::string Repeated(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The packet as the sidecar of a sound CR2, as a CR2's own packet or in a
// CR3's first metadata block; the raw file's name.
std::string SidecarBeside(const Folder& folder, const std::string& packet) {
    EXPECT_TRUE(WriteBytes(folder / "IMG_0001.CR2.xmp", {packet.begin(), packet.end()}));
    return Cr2With(folder, nullptr);
}

std::string Cr2WithPacket(const Folder& folder, const std::string& packet) {
    return WriteCr2(
        folder, "IMG_0001.CR2", [&](Cr2Spec& s) { s.xmpPacket = packet; }, nullptr);
}

std::string Cr3WithPacket(const Folder& folder, const std::string& packet) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128));
    spec.iso = 12800;
    spec.xmpPacket = packet;
    EXPECT_TRUE(WriteBytes(folder / "IMG_0001.CR3", WriteCr3Raw(spec).bytes));
    return "IMG_0001.CR3";
}

struct PacketCarrier {
    const char* name;
    std::string (*write)(const Folder&, const std::string& packet);
    const char* raw;
    const char* what;   // in the warning
    const char* named;  // the file the warning names
};
const PacketCarrier kSidecar{"a_sidecar_", SidecarBeside, "IMG_0001.CR2", "sidecar", "IMG_0001.CR2.xmp"};

// The file converts, its packet skipped with a warning naming it and why.
WorkerCase SkippedPacket(const std::string& name, const PacketCarrier& carrier, const std::string& packet,
                         const std::string& reason) {
    static std::deque<std::string> names;  // the cases keep pointers to them
    names.push_back(name);
    const std::string raw = carrier.raw;
    return {names.back().c_str(),
            "2",
            [carrier, packet](const Folder& f) { return carrier.write(f, packet); },
            nullptr,
            {"[T1] " + raw + ": WARNING: the XMP " + carrier.what + " \"",
             "/" + std::string(carrier.named) + "\" cannot be read (" + reason + "); it was skipped\n",
             "[T1] " + raw + ": Success. Saved to "},
            1};
}

// Each packet past one limit (the nesting that overflowed the toolkit's
// stack among them) as the sidecar, as a CR2's own packet and in a CR3's
// metadata; a namespace the toolkit would write back unescaped, leaving the
// DNG's whole packet unreadable; a sidecar the process may not read, and
// one that is a link to itself.
std::vector<WorkerCase> XmpCases() {
    const auto nested = [](size_t levels) {
        return XmpPacketOf(Repeated("<xmp:S rdf:parseType=\"Resource\">", levels - 4) + "<xmp:S>v</xmp:S>" +
                           Repeated("</xmp:S>", levels - 4));
    };
    std::string wide;
    for (int i = 0; i < 1024; ++i) wide += "<xmp:P" + std::to_string(i) + ">v</xmp:P" + std::to_string(i) + ">";
    std::string huge = XmpPacketOf(
        "<xmp:L><rdf:Bag>" + Repeated("<rdf:li>" + std::string(200, 'x') + "</rdf:li>", 19000) + "</rdf:Bag></xmp:L>");
    huge.append((size_t(4) << 20) + 1 - huge.size(), ' ');
    std::string laughs = "<!ENTITY l0 \"ha\">";
    for (int i = 1; i < 10; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + Repeated("&l" + std::to_string(i - 1) + ";", 10) + "\">";
    const std::string rating = XmpPacketOf("<xmp:Rating>5</xmp:Rating>");
    std::string utf32 = std::string("\xff\xfe\0\0", 4);
    for (char ch : rating) utf32 += std::string{ch, '\0', '\0', '\0'};
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } packets[] = {
        {"nested_65_deep", nested(65), "elements nested deeper than 64"},
        {"nested_30000_deep", nested(30000), "elements nested deeper than 64"},
        {"of_1025_properties", XmpPacketOf(wide), "more than 1024 properties at the top level"},
        {"of_4_mib_and_a_byte", huge, "larger than 4 MiB"},
        {"with_a_doctype", "<!DOCTYPE x:xmpmeta>" + rating, "a DOCTYPE, which XMP does not allow"},
        {"with_a_billion_laughs", "<!DOCTYPE x:xmpmeta [" + laughs + "]>" + XmpPacketOf("<xmp:Label>&l9;</xmp:Label>"),
         "a DOCTYPE, which XMP does not allow"},
        {"with_an_external_entity",
         "<!DOCTYPE x:xmpmeta [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + XmpPacketOf("<xmp:Label>&e;</xmp:Label>"),
         "a DOCTYPE, which XMP does not allow"},
        {"in_utf_32", utf32, "text in UTF-32"},
        {"declaring_utf_16_in_utf_8", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + rating,
         "an encoding declaration its bytes do not match"},
    };
    const PacketCarrier carriers[] = {
        kSidecar,
        {"a_cr2_packet_", Cr2WithPacket, "IMG_0001.CR2", "packet in", "IMG_0001.CR2"},
        {"a_cr3_packet_", Cr3WithPacket, "IMG_0001.CR3", "packet in", "IMG_0001.CR3"},
    };
    std::vector<WorkerCase> cases;
    for (const auto& p : packets)
        for (const PacketCarrier& c : carriers)
            cases.push_back(SkippedPacket(c.name + std::string(p.name), c, p.bytes, p.reason));

    cases.push_back(SkippedPacket("a_sidecar_with_a_namespace_holding_a_less_than", kSidecar,
                                  XmpPacketOf("<u:Label xmlns:u=\"http://example.com/&lt;/\">v</u:Label>"),
                                  "a namespace or rdf:about holding <, &, \" or a tab or line break"));

    WorkerCase unreadable = SkippedPacket("an_unreadable_sidecar", kSidecar, "", "Permission denied");
    unreadable.item = "3";
    unreadable.make = [](const Folder& f) {
        const std::string raw = SidecarBeside(f, XmpPacketOf("<xmp:Rating>5</xmp:Rating>"));
        EXPECT_EQ(chmod((f / "IMG_0001.CR2.xmp").c_str(), 0), 0);
        return raw;
    };
    unreadable.asUser = true;
    cases.push_back(unreadable);

    WorkerCase loop = SkippedPacket("a_sidecar_link_that_loops", kSidecar, "", "Too many levels of symbolic links");
    loop.make = [](const Folder& f) {
        EXPECT_EQ(symlink("IMG_0001.CR2.xmp", (f / "IMG_0001.CR2.xmp").c_str()), 0);
        return Cr2With(f, nullptr);
    };
    cases.push_back(loop);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Xmp, HostileJobs, ::testing::ValuesIn(XmpCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Small pictures ------------------------------------------------------------------

// Sound files of few rows, where the stages' bands and tiles begin, and CR3s
// around the narrowest picture LibRaw opens (22 pixels as it measures the
// visible area: from its left edge rounded up to even to its right border):
// each converts through every stage (at ISO 400), or ends with its line.
struct SmallCase {
    std::string name;
    bool cr3;
    uint32_t width, height;
    std::array<uint16_t, 4> borders = {};  // all 0: the writers' own
    std::vector<std::string> lines = {};   // none: it converts
};

void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.name; }

std::vector<SmallCase> SmallCases() {
    std::vector<SmallCase> cases;
    for (uint32_t rows = 40; rows <= 48; ++rows)
        cases.push_back({"cr2_512_by_" + std::to_string(rows), false, 512, rows});
    // A CR3's planes need 22 rows of their own: its sensor of 64 rows holds
    // a visible area of so many rows at its foot.
    for (const uint16_t rows : {24, 27, 29, 40, 41, 42, 43, 44, 45, 46, 47, 48})
        cases.push_back({"cr3_" + std::to_string(rows) + "_visible_rows", true, 512, 64,
                         std::array<uint16_t, 4>{42, uint16_t(62 - rows), 509, 61}});
    // The least sensor a CR2 may have, and its pictures of one column, one
    // row and one pixel (more than LibRaw reads back in a DNG).
    cases.push_back({"cr2_1_by_1", false, 8, 8, {5, 5, 5, 5}});
    cases.push_back({"cr2_1_by_508", false, 8, 512, {5, 2, 5, 509}});
    cases.push_back({"cr2_508_by_1", false, 512, 8, {2, 5, 509, 5}});
    cases.push_back({"cr3_22_pixels_wide_for_libraw", true, 66, 128, {40, 14, 62, 125}});
    // Refused before LibRaw is tried, with the picture as LibRaw measures it.
    const auto refused = [](const char* name, uint32_t width, uint32_t height, std::array<uint16_t, 4> borders,
                            const std::string& measured) {
        return SmallCase{name,
                         true,
                         width,
                         height,
                         borders,
                         {"[T1] IMG_0001.CR3: this kind of CR3 cannot be converted: its picture is " + measured +
                              " pixels as the raw library (LibRaw 0.20) measures it, which opens none narrower or "
                              "lower than 22\n",
                          ErrorLine("IMG_0001.CR3", kStatusCrxKindUnsupported)[1]}};
    };
    cases.push_back(refused("cr3_21_pixels_wide_for_libraw", 66, 128, {40, 14, 61, 125}, "21 x 111"));
    cases.push_back(refused("cr3_21_pixels_high_for_libraw", 512, 48, {42, 24, 509, 45}, "467 x 21"));
    // 22 wide from an odd left edge, which LibRaw rounds up: 21 to it.
    cases.push_back(refused("cr3_22_wide_from_an_odd_left_edge", 66, 128, {41, 14, 63, 125}, "21 x 111"));
    // A sensor lower than LibRaw's least tile of 44 rows: a picture LibRaw
    // would open, refused with its size, as sound.
    cases.push_back({"cr3_sensor_38_rows_high",
                     true,
                     68,
                     38,
                     {42, 14, 66, 36},
                     {"[T1] IMG_0001.CR3: this kind of CR3 cannot be converted: its sensor is 68 x 38 pixels (its "
                      "picture 24 x 22 as the raw library measures it), narrower or lower than the 44 the raw library "
                      "(LibRaw 0.20) decodes\n",
                      ErrorLine("IMG_0001.CR3", kStatusCrxKindUnsupported)[1]}});
    return cases;
}

class SmallPictures : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SmallPictures, ConvertOrEndWithTheirLine) {
    const SmallCase& c = GetParam();
    Folder folder;
    const std::string raw = c.cr3 ? "IMG_0001.CR3" : "IMG_0001.CR2";
    const Mosaic mosaic = TestMosaic(c.width, c.height);
    if (c.cr3) {
        Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), mosaic);
        std::copy(c.borders.begin(), c.borders.end(), spec.borders);
        ASSERT_TRUE(WriteBytes(folder / raw, WriteCr3Raw(spec).bytes));
    } else {
        Cr2Spec spec = SpecForBody(*FindCr2Body("EOS 6D"), mosaic);
        std::copy(c.borders.begin(), c.borders.end(), spec.borders);
        ASSERT_TRUE(WriteBytes(folder / raw, WriteCr2(spec).bytes));
    }
    const std::string log = RunJobs({folder / raw}, EngineFunctions(), true);
    const std::vector<std::string> lines =
        c.lines.empty() ? std::vector<std::string>{"[T1] " + raw + ": Success. Saved to "} : c.lines;
    for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    if (c.width < 32 || c.height < 32) {
        EXPECT_EQ(TemporaryFiles(folder.path()), std::vector<std::string>{});
        EXPECT_EQ(Dngs(folder.path()).size(), c.lines.empty() ? 1u : 0u);
    } else {
        ExpectFolderAfterRun(folder.path(), c.lines.empty() ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallPictures, ::testing::ValuesIn(SmallCases()),
                         [](const auto& info) { return info.param.name; });

// Every aligned allocation of a job, one after the other, fails once: each
// such job ends with the memory error, the first that meets no failure
// converts. With the float-plane stages off, and with every stage on (at
// ISO 400: the lens correction, noise reduction and sharpening).
class EveryAllocation : public ::testing::TestWithParam<bool> {};

TEST_P(EveryAllocation, FailsWithTheMemoryError) {
    const bool everyStage = GetParam();
    Folder folder;
    WriteCr2(
        folder, "IMG_0001.CR2", [everyStage](Cr2Spec& s) { s.iso = everyStage ? 400 : 12800; }, nullptr);
    const std::string memoryLine = ErrorLine("IMG_0001.CR2", kStatusOutOfMemory)[0];
    int allowed = 0;
    for (;; ++allowed) {
        SCOPED_TRACE(allowed);
        ASSERT_LT(allowed, 400) << "no run without a failure";
        primTestFailAlignedMallocAfter(allowed);
        const std::string log = RunJobs({folder / "IMG_0001.CR2"}, EngineFunctions(), everyStage);
        const bool failed = primTestAlignedMallocFailurePending() == 0;
        primTestFailAlignedMallocAfter(-1);
        if (!failed) {
            EXPECT_NE(log.find(": Success. Saved to "), std::string::npos) << log;
            break;
        }
        // A failure where nothing needed the block (a cache, a look-ahead)
        // may still convert; any error is the memory error.
        if (log.find(": ERROR: ") != std::string::npos) {
            EXPECT_NE(log.find(memoryLine), std::string::npos) << log;
        }
        ExpectFolderAfterRun(folder.path(), log.find(": Success. Saved to ") != std::string::npos ? 1 : 0);
        for (const fs::path& dng : Dngs(folder.path())) fs::remove(dng);
    }
    EXPECT_GT(allowed, 3);
}

INSTANTIATE_TEST_SUITE_P(Paths, EveryAllocation, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "every_stage" : "stages_off"); });

// ---- Signals and limits at the saving stage, through the front end ------------------

// What the parent does once the child's job has reached its commit, the
// temporary file written and still under its temporary name.
enum class AtSaving { kNothing, kHangUp, kTerminate, kTwoInterrupts, kKill, kCloseLog };

struct ChildRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    std::vector<std::string> temporaries;  // in the folder at the saving stage
};

// Seams of the child, each waiting for a byte of the parent's: the first
// commit sends the temporary file's path first; the second loading only
// waits, so that the job it belongs to is still running when the parent has
// seen the run cancel.
struct SavingGate {
    int report = -1;
    int proceed = -1;
    std::atomic<int> commits{0};
    std::atomic<int> loads{0};
};
void WaitForParent(const SavingGate& gate) {
    char byte;
    ssize_t got;
    while ((got = read(gate.proceed, &byte, 1)) < 0 && errno == EINTR) {
    }
    (void)got;
}
void AtCommit(void* context, const std::string& temporaryPath) {
    auto* gate = static_cast<SavingGate*>(context);
    if (gate->commits++ != 0) return;  // only the first commit stops
    const std::string line = temporaryPath + "\n";
    const ssize_t ignored = write(gate->report, line.data(), line.size());
    (void)ignored;
    WaitForParent(*gate);
}

// What the child sets besides: more settings (KEY=VALUE), and the front
// end's services.
struct ChildExtras {
    std::vector<std::string> settings;
    std::function<void(FrontEndConfig&)> configure;
};

// `zandrith` on the files in a forked child with the real engine; the child
// stops as its first job commits, and the parent acts. fileSizeLimit: the
// child's RLIMIT_FSIZE, 0 none.
ChildRun RunFrontEnd(const Folder& folder, const std::vector<std::string>& files, AtSaving action,
                     rlim_t fileSizeLimit = 0, const ChildExtras& extras = {}) {
    const fs::path config = folder / "config";
    fs::create_directories(config);
    int out[2], err[2], report[2], proceed[2];
    if (pipe(out) || pipe(err) || pipe(report) || pipe(proceed)) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1], report[0], proceed[1], null}) close(fd);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        if (fileSizeLimit) {
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        static SavingGate gate;
        gate.report = report[1];
        gate.proceed = proceed[0];
        static const DngOutputFileSeam seam{AtCommit, &gate};
        if (action != AtSaving::kNothing) SetDngOutputFileSeamForTesting(&seam);
        // The worker takes the next job while the log line that meets the
        // closed stream is still on its way: that job is held in its loading
        // until the run has cancelled, so its next stage is the one that
        // must stop it, on any machine.
        static const EngineSeam heldSecondLoad = WrappedLoading([] {
            if (gate.loads++ == 1) WaitForParent(gate);
        });
        FrontEndConfig frontEnd;
        // The job held is the one the worker takes once the first has ended,
        // not one loading ahead while the first is saving.
        if (action == AtSaving::kCloseLog) {
            frontEnd.services.engine = &heldSecondLoad;
            frontEnd.services.loadAhead = false;
        }
        std::vector<std::string> args = {"zandrith"};
        for (const auto& [key, value] : kFastOptions) args.push_back(std::string("--set=") + key + "=" + value);
        args.push_back("--set=batchImagesOneByOne=YES");
        for (const std::string& setting : extras.settings) args.push_back("--set=" + setting);
        for (const std::string& f : files) args.push_back((folder / f).string());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (extras.configure) extras.configure(frontEnd);
        const int status = RunZandrith(int(args.size()), argv.data(), frontEnd);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    for (int fd : {out[1], err[1], report[1], proceed[0]}) close(fd);
    // A byte for a gate the child has passed by may find it gone.
    struct sigaction ignorePipe = {};
    struct sigaction previousPipe = {};
    ignorePipe.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignorePipe, &previousPipe);
    ChildRun run;
    std::string reported;
    bool acted = false, outOpen = true, errOpen = true, reportOpen = true;
    bool cancelSeen = false;
    // Only a child that hangs meets this.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (outOpen || errOpen) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << "the child hangs";
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd fds[3] = {{out[0], short(outOpen ? POLLIN : 0), 0},
                                {err[0], short(errOpen ? POLLIN : 0), 0},
                                {report[0], short(reportOpen ? POLLIN : 0), 0}};
        if (poll(fds, 3, 100) < 0 && errno != EINTR) break;
        char buffer[4096];
        for (int i = 0; i < 3; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            std::string& into = i == 0 ? run.out : i == 1 ? run.err : reported;
            if (n > 0) {
                into.append(buffer, size_t(n));
            } else {
                (i == 0 ? outOpen : i == 1 ? errOpen : reportOpen) = false;
            }
        }
        const auto go = [&] {
            const ssize_t ignored = write(proceed[1], "g", 1);
            (void)ignored;
        };
        if (!acted && reported.find('\n') != std::string::npos) {
            acted = true;
            run.temporaries = TemporaryFiles(folder.path());
            switch (action) {
                case AtSaving::kNothing: break;
                case AtSaving::kHangUp: kill(pid, SIGHUP); break;
                case AtSaving::kTerminate: kill(pid, SIGTERM); break;
                case AtSaving::kTwoInterrupts: kill(pid, SIGINT); break;
                case AtSaving::kKill: kill(pid, SIGKILL); break;
                case AtSaving::kCloseLog:
                    close(out[0]);
                    outOpen = false;
                    go();  // the saving job's result line meets the closed stream
                    break;
            }
        }
        // What follows the cancel: the saving job goes on (its queued
        // successor has been dropped), the second Ctrl-C, or the loading held
        // for the closed log goes on.
        if (acted && !cancelSeen && run.err.find("Canceling...") != std::string::npos) {
            cancelSeen = true;
            switch (action) {
                case AtSaving::kHangUp:
                case AtSaving::kTerminate:
                case AtSaving::kCloseLog: go(); break;
                case AtSaving::kTwoInterrupts:
                    // From another process: one process's SIGINTs close
                    // together are one stop.
                    if (const pid_t other = fork(); other == 0) {
                        kill(pid, SIGINT);
                        _exit(0);
                    } else if (other > 0) {
                        waitpid(other, nullptr, 0);
                    }
                    break;
                default: break;
            }
        }
    }
    for (int fd : {out[0], err[0], report[0], proceed[1]})
        if (fd != out[0] || action != AtSaving::kCloseLog) close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    sigaction(SIGPIPE, &previousPipe, nullptr);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fs::remove_all(config);
    // The lines that say a job failed and why are on standard error.
    EXPECT_EQ(ErrorsWithoutCause(run.err), std::vector<std::string>{}) << run.err;
    return run;
}

struct SignalCase {
    const char* name;
    AtSaving action;
    rlim_t fileSizeLimit;
    int status;            // the child's exit status, or 128 + signal
    const char* line;      // in its log; null: none asked for
    size_t dngs;           // complete DNGs afterwards
    bool failure = false;  // `line` says a file failed: on standard error
};

const SignalCase kSignalCases[] = {
    // The saving job completes; the file queued after it is dropped.
    {"sighup_as_sigterm", AtSaving::kHangUp, 0, kExitFailure, "[T1] IMG_0001.CR2: Success. Saved to ", 1},
    {"sigterm", AtSaving::kTerminate, 0, kExitFailure, "[T1] IMG_0001.CR2: Success. Saved to ", 1},
    // The second Ctrl-C ends the run at once, and takes the saving job's
    // temporary file with it.
    {"two_ctrl_c", AtSaving::kTwoInterrupts, 0, kExitInterrupted, nullptr, 0},
    // A closed log stream cancels the run like Ctrl-C instead of ending it by
    // SIGPIPE.
    {"log_reader_gone", AtSaving::kCloseLog, 0, kExitFailure, nullptr, 1},
    // A write past the file size limit fails (no SIGXFSZ): the job's error,
    // its temporary file removed.
    {"file_size_limit", AtSaving::kNothing, 16 * 1024, kExitFailure,
     "[T1] IMG_0001.CR2: ERROR: File save failed. Check disk space, permissions and ensure save to location exists "
     "(err=-1090).\n",
     0, true},
};

class HostileSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(HostileSignals, LeaveNoTemporaryFileAndOnlyCompleteDngs) {
    const SignalCase& c = GetParam();
    Folder folder;
    Cr2With(folder, nullptr);
    WriteCr2(folder, "IMG_0002.CR2", nullptr, nullptr);
    const ChildRun run = RunFrontEnd(folder, {"IMG_0001.CR2", "IMG_0002.CR2"}, c.action, c.fileSizeLimit);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.action != AtSaving::kNothing) {
        EXPECT_EQ(run.temporaries.size(), 1u) << "the seam never stopped the job";
    }
    if (c.line) {
        EXPECT_NE((c.failure ? run.err : run.out).find(c.line), std::string::npos) << run.out << run.err;
        EXPECT_EQ((c.failure ? run.out : run.err).find(c.line), std::string::npos) << run.out << run.err;
    }
    ExpectFolderAfterRun(folder.path(), c.dngs);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileSignals, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The cause a message gives is the one the system gave ---------------------------

int NoSpaceForTheFolder(const char*, mode_t) {
    errno = ENOSPC;
    return -1;
}

// Loading's open finds no descriptor free, as under a low `ulimit -n`: the
// limit is the lowest free descriptor while loading runs.
EngineSeam LoadingWithoutDescriptors() {
    static rlimit saved;
    return WrappedLoading(
        [] {
            // What the run posted before the load (the job's first status,
            // the settings' store) runs first: the limit binds every
            // thread, and the sanitizers' first check of an object's type
            // reads it through a pipe, which no descriptor would be left for.
            std::promise<void> ran;
            MainQueue::Main().Post([&ran] { ran.set_value(); });
            ran.get_future().wait();
            getrlimit(RLIMIT_NOFILE, &saved);
            const int lowest = dup(STDIN_FILENO);
            close(lowest);
            const rlimit none{rlim_t(lowest), saved.rlim_max};
            setrlimit(RLIMIT_NOFILE, &none);
        },
        [] { setrlimit(RLIMIT_NOFILE, &saved); });
}

struct CauseCase {
    const char* name;
    std::vector<std::string> files;  // written as sound CR2s
    ChildExtras extras;
    // In the log, after the job's error line; $ stands for the folder.
    std::string error, cause;
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

std::string InFolder(std::string text, const Folder& folder) {
    for (size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, folder.path().string());
    return text;
}

const std::string kSaveFailed =
    ": ERROR: File save failed. Check disk space, permissions and ensure save to location exists ";
const std::string kLongName(251, 'A');

std::vector<CauseCase> CauseCases() {
    return {
        // Bytes or inodes: mkdir says ENOSPC either way.
        {"the_subfolder_on_a_full_disk",
         {"IMG_0001.CR2"},
         {{"saveToOptions_saveToLocation=1"},
          [](FrontEndConfig&) {
              static const OutputFolderSeam seam{NoSpaceForTheFolder};
              SetOutputFolderSeamForTesting(&seam);
          }},
         "[T1] IMG_0001.CR2" + kSaveFailed + "(err=-1095).\n",
         "[T1] IMG_0001.CR2: Cannot save to \"$/ZandrithExports\": No space left on device.\n"},
        // The second needs "-2": 257 bytes, where the folder takes 255.
        {"a_255_byte_name_given_twice",
         {"a/" + kLongName + ".CR2", "b/" + kLongName + ".CR2"},
         {{"saveToOptions_saveToLocation=2", "saveToOptions_folderPath=$/out"}, nullptr},
         "[T1] b/" + kLongName + ".CR2" + kSaveFailed + "(err=-1090).\n",
         "[T1] b/" + kLongName + ".CR2: Cannot save to \"$/out/" + kLongName + "-2.dng\": File name too long.\n"},
        {"no_file_descriptor_left",
         {"IMG_0001.CR2"},
         {{},
          [](FrontEndConfig& config) {
              static const EngineSeam engine = LoadingWithoutDescriptors();
              config.services.engine = &engine;
          }},
         "[T1] IMG_0001.CR2: ERROR: Unknown error occurred while processing (err=-1010).\n",
         "[T1] IMG_0001.CR2: Cannot read \"$/IMG_0001.CR2\": Too many open files.\n"},
    };
}

class HostileCauses : public ::testing::TestWithParam<CauseCase> {};

TEST_P(HostileCauses, TheLineAfterTheErrorSaysTheSystemsReason) {
    const CauseCase& c = GetParam();
    Folder folder;
    fs::create_directory(folder / "out");
    for (const std::string& file : c.files) {
        fs::create_directories((folder / file).parent_path());
        WriteCr2(folder, file, nullptr, nullptr);
    }
    ChildExtras extras = c.extras;
    for (std::string& setting : extras.settings) setting = InFolder(setting, folder);
    const ChildRun run = RunFrontEnd(folder, c.files, AtSaving::kNothing, 0, extras);
    EXPECT_EQ(run.status, kExitFailure);
    const std::string pair = InFolder(c.error + c.cause, folder);
    EXPECT_NE(run.err.find(pair), std::string::npos) << pair << "\nin\n" << run.err;
    for (const fs::path& where : {folder.path(), folder / "out"})
        EXPECT_EQ(TemporaryFiles(where), std::vector<std::string>{}) << where;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileCauses, ::testing::ValuesIn(CauseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGKILL while saving leaves the temporary file; the next run that writes
// into that folder removes it, and converts.
TEST(HostileSignals, WhatAKilledRunLeftGoesWithTheNextRun) {
    Folder folder;
    Cr2With(folder, nullptr);
    const ChildRun killed = RunFrontEnd(folder, {"IMG_0001.CR2"}, AtSaving::kKill);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_EQ(TemporaryFiles(folder.path()).size(), 1u);
    EXPECT_EQ(Dngs(folder.path()).size(), 0u);

    WriteCr2(folder, "IMG_0002.CR2", nullptr, nullptr);
    const ChildRun next = RunFrontEnd(folder, {"IMG_0002.CR2"}, AtSaving::kNothing);
    EXPECT_EQ(next.status, kExitSuccess) << next.out << next.err;
    ExpectFolderAfterRun(folder.path(), 1);
}

}  // namespace
