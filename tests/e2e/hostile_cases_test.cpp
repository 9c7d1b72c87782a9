// Hostile files and surroundings through the real engine: a FIFO or a
// device where a raw file or a sidecar should be, a file cut while it loads,
// a tail of any length, CR3 boxes that do not fit, signals and limits while
// a DNG is saved, damaged raw data, impossible or missing colour data, and
// memory running out. No case may hang, crash,
// leave a temporary file, or pass made-up samples off as a success. The jobs
// run through the worker in this process; the signal cases through the
// front end in a child process, stopped at the saving stage by a seam.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/engine_seam.h"
#include "app/processing_job.h"
#include "cli/front_end.h"
#include "core/byte_view_testing.h"
#include "dng/dng_output_file_testing.h"
#include "platform/dngsdk/dng_errors.h"
#include "prims/core/prim_testing.h"
#include "raw/cr3_decode.h"
#include "raw/raw_loader.h"
#include "tests/fixtures/cr2_writer.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/fixture_support.h"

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
    void showLogLine(const std::string& line, int32_t) override { log += line; }
    void showAlert(const AlertSheet&) override {}
    std::string log;
};

// The application with the real engine (or the one given), one worker,
// settings in memory; each path becomes a job queued as the opening step
// queues one (whatever the path names), with its DNG beside it. Returns the
// log once every job has ended.
std::string RunJobs(const std::vector<fs::path>& inputs, const EngineSeam& engine = EngineFunctions(),
                    bool everyStage = false) {
    MainQueue mainQueue;
    NotificationCenter center;
    UserDefaults defaults{std::string()};
    if (!everyStage)
        for (const auto& [key, value] : kFastOptions) defaults.setRunValue(key, value);
    LogDisplay display;
    AppServices services;
    services.mainQueue = &mainQueue;
    services.notificationCenter = &center;
    services.display = &display;
    services.defaults = &defaults;
    services.engine = &engine;
    services.physicalCoreCount = [] { return 1; };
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
    app.applicationWillTerminate();
    mainQueue.Drain();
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

std::vector<WorkerCase> WorkerCases() {
    const auto sound = [](const Folder& f) { return Cr2With(f, nullptr); };
    // What loading may read of a file with a tail: the file without it, and
    // what the decode reads ahead of its stream (a CR2), or the header of
    // the box that would follow (a CR3).
    const uint64_t cr2Bytes = WholePages(WriteCr2(FastSpec()).bytes.size()) + (64 << 10);
    const uint64_t cr3Bytes = WholePages(FastCr3().bytes.size()) + 4096;
    const uint64_t tebibyte = uint64_t(1) << 40, tail = uint64_t(8) << 20;
    // A CR3 box that does not fit: the CR3 code, before LibRaw sees the file.
    const auto boxCase = [](const char* name, std::function<void(Cr3RawFile&)> patch) {
        return WorkerCase{name,
                          "4",
                          [patch](const Folder& f) { return Cr3With(f, patch); },
                          LibRawNeverOpens,
                          ErrorLine("IMG_0001.CR3", kStatusLibRawFailed),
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
        boxCase("an_mdat_past_the_end_of_the_file",
                [](Cr3RawFile& c) { SetMdatSize(c, c.bytes.size() - (c.At("jpeg") - 16) + 1); }),
        boxCase("a_nested_box_of_size_4", [](Cr3RawFile& c) { SetThumbnailSize(c, 4); }),
        boxCase("a_nested_box_of_size_0", [](Cr3RawFile& c) { SetThumbnailSize(c, 0); }),
        boxCase("a_nested_box_of_64_bit_size_0", [](Cr3RawFile& c) { SetThumbnailSize(c, 1, 0); }),
        boxCase("a_nested_box_past_its_parent", [](Cr3RawFile& c) { SetThumbnailSize(c, 1 << 16); }),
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
         {"[T1] IMG_0001.CR2: the sidecar \"IMG_0001.CR2.xmp\" is not a regular file: not read\n",
          "[T1] IMG_0001.CR2: Success. Saved to "},
         1},
        {"a_cr2_cut_while_it_is_read", "2", sound, CutWhileRead, ErrorLine("IMG_0001.CR2", kStatusShortRawRead), 0},
        {"a_cr3_cut_while_it_is_read", "2", WriteCr3, CutWhileRead, ErrorLine("IMG_0001.CR3", kStatusShortRawRead), 0},
        // Cut once loading has read it: the file converts as it was.
        {"a_cr2_cut_before_its_decode",
         "2",
         sound,
         [](const Folder& f, const std::string& raw) {
             const fs::path path = f / raw;
             return WrappedLoading([path] {
                 CallBeforeDecodeInNextLoad([path](const RawImageContext&) { truncate(path.c_str(), 8192); });
             });
         },
         {"[T1] IMG_0001.CR2: Success. Saved to "},
         1},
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
    const EngineSeam engine = c.engine ? c.engine(folder, raw) : EngineFunctions();
    const std::string log = RunJobs({folder / raw}, engine);
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    ExpectFolderAfterRun(folder.path(), c.dngs);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileJobs, ::testing::ValuesIn(WorkerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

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

// Seam of the child: the temporary file's path to the parent, then wait for
// its byte.
struct SavingGate {
    int report = -1;
    int proceed = -1;
};
void AtCommit(void* context, const std::string& temporaryPath) {
    const auto* gate = static_cast<const SavingGate*>(context);
    const std::string line = temporaryPath + "\n";
    ssize_t ignored = write(gate->report, line.data(), line.size());
    char byte;
    while ((ignored = read(gate->proceed, &byte, 1)) < 0 && errno == EINTR) {
    }
    (void)ignored;
}

// `zandrith` on the files in a forked child with the real engine; the child
// stops as its first job commits, and the parent acts. fileSizeLimit: the
// child's RLIMIT_FSIZE, 0 none.
ChildRun RunFrontEnd(const Folder& folder, const std::vector<std::string>& files, AtSaving action,
                     rlim_t fileSizeLimit = 0) {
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
        // Only the first commit stops.
        static SavingGate gate;
        gate = {report[1], proceed[0]};
        static const DngOutputFileSeam seam{AtCommit, &gate};
        if (action != AtSaving::kNothing) SetDngOutputFileSeamForTesting(&seam);
        std::vector<std::string> args = {"zandrith"};
        for (const auto& [key, value] : kFastOptions) args.push_back(std::string("--set=") + key + "=" + value);
        args.push_back("--set=batchImagesOneByOne=YES");
        for (const std::string& f : files) args.push_back((folder / f).string());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int status = RunZandrith(int(args.size()), argv.data());
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    for (int fd : {out[1], err[1], report[1], proceed[0]}) close(fd);
    ChildRun run;
    std::string reported;
    bool acted = false, outOpen = true, errOpen = true, reportOpen = true;
    int interrupts = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < giveUp) {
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
                case AtSaving::kHangUp: kill(pid, SIGHUP), go(); break;
                case AtSaving::kTerminate: kill(pid, SIGTERM), go(); break;
                case AtSaving::kTwoInterrupts: kill(pid, SIGINT), interrupts = 1; break;
                case AtSaving::kKill: kill(pid, SIGKILL); break;
                case AtSaving::kCloseLog:
                    close(out[0]);
                    outOpen = false;
                    go();
                    break;
            }
        }
        // The second Ctrl-C once the first has been taken.
        if (interrupts == 1 && run.err.find("Canceling...") != std::string::npos) {
            kill(pid, SIGINT);
            interrupts = 2;
        }
    }
    for (int fd : {out[0], err[0], report[0], proceed[1]})
        if (fd != out[0] || action != AtSaving::kCloseLog) close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fs::remove_all(config);
    return run;
}

struct SignalCase {
    const char* name;
    AtSaving action;
    rlim_t fileSizeLimit;
    int status;        // the child's exit status, or 128 + signal
    const char* line;  // in its log; null: none asked for
    size_t dngs;       // complete DNGs afterwards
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
     0},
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
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    }
    ExpectFolderAfterRun(folder.path(), c.dngs);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileSignals, ::testing::ValuesIn(kSignalCases),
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
