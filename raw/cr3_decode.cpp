#include "raw/cr3_decode.h"

#include "core/byte_view.h"
#include "core/exception_status.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/core/block_pool.h"
#include "raw/cr3_decoder_process.h"
#include "raw/crx_check.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>

namespace {

constexpr LibRawCalls kSystemLibRawCalls = {
    libraw_init,
    libraw_set_memerror_handler,
    libraw_set_exifparser_handler,
    libraw_set_dataerror_handler,
    libraw_set_progress_handler,
    libraw_open_buffer,
    libraw_unpack,
    libraw_close,
};

thread_local const LibRawCalls* tCalls = nullptr;
thread_local bool tSkipCheck = false;
thread_local bool tReapBeside = false;
std::atomic<void (*)()> gHoldFaulting{nullptr};

// LibRaw reports missing or damaged raw data only through this handler and
// still unpacks with success, leaving an image of zeros. Its CRX decoder
// reports a buffer it could not allocate the same way: errno, which the
// failed allocation left at ENOMEM, tells the two apart.
struct DataError {
    bool seen = false;
    bool noMemory = false;
};

void MarkDataError(void* data, const char*, const int) {
    auto* error = static_cast<DataError*>(data);
    error->noMemory = error->noMemory || errno == ENOMEM;
    error->seen = true;
}

// Owns one LibRaw handle for the length of a decode.
struct Handle {
    Handle(const LibRawCalls& c, libraw_data_t* r) : calls(c), raw(r) {}
    ~Handle() {
        if (!raw) return;
        try {
            calls.close(raw);
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing more to release
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;

    const LibRawCalls& calls;
    libraw_data_t* raw;
};

}  // namespace

void UseLibRawCallsForTesting(const LibRawCalls* calls) { tCalls = calls; }
void SkipCrxCheckForTesting(bool skip) { tSkipCheck = skip; }
void ReapCr3DecodersBesideOnThisThread(bool beside) { tReapBeside = beside; }
void HoldCfaFaultingForTesting(void (*hold)()) { gHoldFaulting.store(hold); }

namespace {

StatusCode DecodeWithLibRaw(const RawImageContext& c, const ByteView& file, const LibRawCalls& calls, Handle& handle,
                            const Cr3SampleSink& deliver, bool onItsTeam) {
    libraw_data_t* raw = handle.raw;
    // LibRaw's handle is all it allocates when it starts.
    if (!raw) return kStatusOutOfMemory;

    DataError dataError;
    calls.setMemoryErrorHandler(raw, nullptr, nullptr);
    calls.setExifParserHandler(raw, nullptr, nullptr);
    calls.setDataErrorHandler(raw, MarkDataError, &dataError);
    calls.setProgressHandler(raw, nullptr, nullptr);

    // LibRaw only reads the buffer, for as long as the handle lives.
    if (!file.Data() || file.Size() == 0) return kStatusLibRawFailed;
    // Its OpenMP build decodes the planes on a team of threads; each plane's
    // buffers come from the C library, and its reads of the bytes are taken
    // one at a time (LibRaw 0.20). Threads it would start on its own lie
    // outside the budget, and a thread it cannot start ends the process: the
    // team is started beforehand, or this thread decodes alone.
    if (!onItsTeam) KeepOpenMpTeamsOnThisThread();
    // An allocation that fails inside LibRaw ends as a data or I/O error
    // where its C++ part throws std::bad_alloc, and as a data error where its
    // CRX decoder's malloc returns null; each leaves errno at ENOMEM.
    errno = 0;
    int result = calls.openBuffer(raw, const_cast<uint8_t*>(file.Data()), size_t(file.Size()));
    if (result == 0) result = calls.unpack(raw);
    const bool noMemory = errno == ENOMEM || dataError.noMemory;
    if (result == LIBRAW_UNSUFFICIENT_MEMORY || ((result != 0 || dataError.seen) && noMemory))
        return kStatusOutOfMemory;
    if (result != 0 || dataError.seen) return kStatusLibRawFailed;

    const libraw_image_sizes_t& sizes = raw->sizes;
    const uint16_t* image = raw->rawdata.raw_image;
    if (!image || sizes.raw_width != c.mSensorWidth || sizes.raw_height != c.mSensorHeight ||
        uint64_t(sizes.raw_pitch) != 2 * uint64_t(sizes.raw_width))
        return kStatusLibRawFailed;
    return deliver(image, uint64_t(sizes.raw_pitch) * sizes.raw_height);
}

}  // namespace

StatusCode DecodeCr3WithLibRaw(const RawImageContext& c, const ByteView& file, const Cr3SampleSink& deliver,
                               bool onItsTeam) {
    const LibRawCalls& calls = tCalls ? *tCalls : kSystemLibRawCalls;
    try {
        Handle handle{calls, calls.init(0)};
        return DecodeWithLibRaw(c, file, calls, handle, deliver, onItsTeam);
    } catch (...) {
        return StatusOfCurrentException(kStatusLibRawFailed);
    }
}

namespace {

// LibRaw 0.20 takes a CR3's picture from the makernote's borders of the
// visible area, its left and top edges rounded up to even, and opens none
// narrower or lower than 22 pixels.
constexpr uint32_t kLibRawLeastSide = 22;

StatusCode CheckLibRawOpens(const RawImageContext& c, std::string* cause) {
    uint32_t width = 0, height = 0;
    MeasureLibRawPicture(c, &width, &height);
    if (width >= kLibRawLeastSide && height >= kLibRawLeastSide) return 0;
    *cause = "its picture is " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels as the raw library (LibRaw 0.20) measures it, which opens none narrower or lower than " +
             std::to_string(kLibRawLeastSide);
    return kStatusCrxKindUnsupported;
}

}  // namespace

StatusCode DecodeCr3RawData(RawImageContext& c, const ByteView& file) {
    if (!c.mCfa) return kStatusLibRawFailed;
    // No exception leaves this reader.
    try {
        // LibRaw decodes damaged CRX data without a word: our own walk of
        // it names what it found. LibRaw decodes in a process of its own,
        // since what it does wrong may end its process, started once the
        // headers are known sound: it decodes while the walk of the planes
        // runs here, and what it makes of data the walk refuses is never
        // used. A stand-in for it runs here, after the walk.
        std::string cause;
        std::unique_ptr<Cr3DecoderRun> run;
        StatusCode r = tSkipCheck ? 0 : CheckCrxHeaders(c, file, &cause);
        if (r == 0) r = CheckLibRawOpens(c, &cause);
        // A kind LibRaw decodes to another picture is never handed to it,
        // and is refused once the walk has found no damage in it.
        std::string wrongCause;
        const StatusCode wrong = r == 0 && !tSkipCheck ? CheckLibRawDecodesCrx(c, file, &wrongCause) : 0;
        // The planes on this job's share of the processors. LibRaw's list of
        // the buffers it frees at the end is kept without a lock: two planes
        // may take one place in it, and one buffer drops off, freed with its
        // plane all the same. Only a file the check has passed fits the list
        // whatever drops off; another decodes on one thread, as before.
        const int threads = tSkipCheck ? 1 : HelperProcessThreads(cr3_decoder::kMostThreads);
        if (r == 0 && wrong == 0 && !tCalls) run = std::make_unique<Cr3DecoderRun>(c, file, threads);
        // The samples come back into pages of mCfa that the system has yet
        // to give: an idle thread takes them while the decoder decodes.
        // (Its length changes the time alone: the samples fault what it leaves.)
        AheadThread faulting;
        if (run)
            faulting.start(
                [cfa = static_cast<void*>(c.mCfa), bytes = size_t(2 * uint64_t(c.mSensorWidth) * c.mSensorHeight)] {
                    if (void (*hold)() = gHoldFaulting.load()) hold();
                    primTouchPages(cfa, bytes);
                });
        if (r == 0 && !tSkipCheck) r = CheckCrxData(c, file, &cause);
        faulting.join();
        if (r == 0 && wrong != 0) {
            r = wrong;
            cause = std::move(wrongCause);
        }
        if (r != 0) {
            const char* kind = r == kStatusCrxDataDamaged       ? "the raw data is damaged: "
                               : r == kStatusCrxKindUnsupported ? "this kind of CR3 cannot be converted: "
                                                                : nullptr;
            if (kind) c.mLogNotes.push_back(kind + cause);
            c.mCauseNoted = kind != nullptr;
            c.mCauseNotesFrom = c.mLogNotes.size() - (kind ? 1 : 0);
            return r;
        }
        if (run) {
            // The process's note, where it left one, says how LibRaw failed.
            const size_t notes = c.mLogNotes.size();
            if (tReapBeside) {
                // The system frees its memory meanwhile (some 7 ms for a
                // small frame) while the stages go on.
                r = run->Finish(Cr3DecoderRun::Reaping::kLater);
                ReapCr3DecoderBeside(std::move(run));
            } else {
                r = run->Finish();
            }
            c.mCauseNoted = r != 0 && c.mLogNotes.size() > notes;
            c.mCauseNotesFrom = notes;
            return r;
        }
        return DecodeCr3WithLibRaw(c, file, [&c](const uint16_t* samples, uint64_t bytes) {
            std::memcpy(c.mCfa, samples, size_t(bytes));
            return StatusCode(0);
        });
    } catch (...) {
        return StatusOfCurrentException(kStatusLibRawFailed);
    }
}
