#include "app/job_processor.h"
#include "core/wx_helpers.h"

#include <wx/filename.h>
#include <wx/time.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/engine_seam.h"
#include "app/job_processor_testing.h"
#include "app/output_folder.h"
#include "app/post_save.h"
#include "app/processing_job.h"
#include "app/status_causes.h"
#include "core/exception_status.h"
#include "core/job_warnings.h"
#include "core/test_seams.h"
#include "core/raw_image_context.h"
#include "app/stage_parameters.h"
#include "dng/dng_negative_builder.h"
#include "app/worker_platform.h"
#include "platform/os/main_queue.h"
#include "platform/os/notification_center.h"
#include "platform/os/power_assertion.h"
#include "platform/os/shown_name.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/core/block_pool.h"
#include "raw/cr3_decode.h"
#include "raw/cr3_decoder_process.h"
#include "raw/raw_loader.h"
#include "raw/xmp_metadata.h"

namespace {
constexpr int32_t kUnitsPerJob = 12;

TestSeamSlot<JobProcessorSeam> gSeam;

// Copies the UTF-8 text into a 64-byte zero-terminated field, cut after the
// last whole character that fits in 63 bytes.
void StoreOverride(char (&field)[64], const wxString& text) {
    const std::string utf8 = WxStringToStdString(text, wxConvUTF8);
    size_t n = std::min(utf8.size(), sizeof field - 1);
    while (n > 0 && n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    std::memset(field, 0, sizeof field);
    std::memcpy(field, utf8.data(), n);
}

wxString ErrorMessage(StatusCode status) {
    const char* format;
    switch (status) {
        case kStatusOutOfMemory:
            format = ": ERROR: Memory error, could not allocate required memory buffer (err=%d).\n";
            break;
        case kStatusUnsupportedModel: format = ": ERROR: Unsupported model or file format (err=%d).\n"; break;
        case kStatusOutputCreateFailed:
        case kStatusOutputWriteFailed:
            format =
                ": ERROR: File save failed. Check disk space, permissions and ensure save to "
                "location exists (err=%d).\n";
            break;
        default: format = ": ERROR: Unknown error occurred while processing (err=%d).\n"; break;
    }
    return wxString::Format(format, static_cast<int>(status));
}

// A failure the run's other files may have caused by holding what it
// wanted: memory, a process or a descriptor.
bool ShortOfResources(StatusCode status, const RawImageContext& context) {
    return status == kStatusOutOfMemory || status == kStatusXmpNoMemory || context.mShortOfResources;
}

// The record's stage times as lines for kLogStageTimes.
std::string StageTimeLines(const wxString& prefix, const RawImageContext& context) {
    std::string lines;
    const std::string name = WxStringToStdString(prefix, wxConvUTF8);
    for (const StageTime& t : context.mStageTimes) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.3f s\n", t.seconds);
        lines += name + ": time of " + t.stage + ": " + figure;
    }
    return lines;
}

// One job on its way through the stages: what the steps read, and what they
// hand on to the steps after them.
struct JobRun {
    const EngineSeam& engine;
    const ZandrithConversionOptionsObject& o;
    RawImageContext& context;
    const wxString& prefix;
    const wxString& inputPath;
    const wxString& outputPath;
    bool isExternalEdit;
    std::function<void(const wxString& line, int32_t type)> post;
    // A result line of the job, with the record's stage times.
    std::function<void(const wxString& line, int32_t type)> postResult;
    std::function<void(int32_t units)> credit;
    std::function<bool()> continuing;
    // Whether a failure for want of resources is tried again alone; what
    // the try said meanwhile of the file waits for its outcome.
    std::function<bool()> mayRetry{};
    // Called once the load step has run (with whether the job goes on):
    // false ends the steps there, unsaid.
    std::function<bool(bool goOn)> afterLoad{};
    // Called once the demosaic has gone through: the stages have begun.
    std::function<void()> stagesBegun{};
    // Whether no other job is queued, running or loading ahead: the memory
    // this one leaves goes back to the system as soon as it is dead.
    std::function<bool()> lastInHand{};
    bool endsWithLastJob = false;
    // Loaded while another job is in its stages: no pages are faulted or
    // trimmed for it, which that job's stages use.
    bool loadingAhead = false;
    std::vector<wxString> heldNotes{};
    // Whether a try before said the load's notes, and whether this one did.
    bool notesShown = false;
    bool postedNotes = false;
    const WorkerPlatform* platform = nullptr;
    bool createOutputFolder = false;
    // The name asked for a sequence number and none could be given out.
    NumberFailure numberFailure{};
    // The settings file could not be used: said first.
    std::string settingsNote{};

    wxString makeText{}, modelText{}, keywordText{};
    StatusCode status = 0;
    wxLongLong start{};
    int32_t outputBits = 0;
    float wb[3] = {0.0f, 0.0f, 0.0f};
    StageParameters params{};
    bool written = false;
    wxString writtenName{};
    bool resultPosted = false;
    // Where and why the raw file could not be read or the DNG not saved,
    // when the system says so; said after the error line.
    const char* problemAction = "Cannot save to";
    SaveProblem problem{};
    // Declared first, so that it outlives the thread that reads it.
    std::atomic<bool> prefaultStop{false};
    AheadThread prefault{};
    // Set when the job starts beside or before others: the pages its planes
    // and buffers leave go to those jobs' blocks, which then take no fault,
    // instead of back to the system to keep this job's peak low.
    bool keepPages = false;
    // Clear where the job keeps its pages, runs alone, and its planes come
    // from blocks an earlier job left, whose pages a move would only throw
    // away. Beside other jobs the moves stay: they keep the jobs' sum of
    // peaks, which fresh pages must cover, lower.
    bool movePages = true;

    bool keywordsWanted() const { return !keywordText.empty(); }
    // The short path: every noise reduction and the sharpening off at the
    // highest ISO speeds; only the bit depth changes.
    bool shortPath() const {
        return o.mLuminanceNoiseReductionLevel == 1 && o.mColorNoiseReductionLevel == 1 && o.mSharpeningLevel == 1 &&
               context.mIso > 12799;
    }
};

struct JobStage;
// A step: false when the job ends here (a failure, or a cleared continue
// flag).
using JobStep = bool (*)(JobRun& run, const JobStage& stage);

enum class JobPath : uint8_t { kEvery, kShort, kFull };

struct JobStage {
    JobStep run;
    JobPath path;
    // The progress line the step posts when it does its work; null for none.
    const char* logText;
    // Progress units the step credits, done or skipped.
    int32_t units;
};

void Log(JobRun& r, const JobStage& stage) { r.post(r.prefix + stage.logText, kLogTypeProgress); }

// For a block written again within the job: its pages serve the blocks
// taken meanwhile, and TakePagesBack brings them back before it is written,
// instead of a fresh fault of as many.
void LendPages(const JobRun& r, void* block) {
    if (!r.keepPages) primLendPages(block);
}

// Before a lent block is written again; false where a refused move left it
// with a hole (the job ends as out of memory before anything writes it).
bool TakePagesBack(JobRun& r, void* block) {
    if (primTakeBackPages(block) == 0) return true;
    r.status = kStatusOutOfMemory;
    return false;
}

void ReleaseCachedMemory(const JobRun& r) {
    if (!r.keepPages) primReleaseCachedMemory();
}

// The settings the job has, when they are not the file's, come first; a
// name that asked for a sequence number none could be given for ends the
// job before anything else.
bool NumberStep(JobRun& r, const JobStage&) {
    if (!r.continuing()) return false;
    if (!r.settingsNote.empty()) AddJobWarning(r.settingsNote);
    if (r.numberFailure.status == 0) return true;
    r.problemAction =
        r.numberFailure.status == kStatusNoSequenceNumber ? "Cannot lock" : "Cannot save the sequence number to";
    r.problem = r.numberFailure.file;
    r.status = r.numberFailure.status;
    return false;
}

// Before anything is loaded: a folder that cannot take the DNG ends the job
// at once, as its save would after all the work.
bool SaveFolderStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    r.credit(stage.units);
    if (!r.platform || !r.platform->saveFolderProblem) return true;
    SaveProblem problem = r.platform->saveFolderProblem(FolderOfPath(r.outputPath.utf8_string()), r.createOutputFolder);
    if (problem.reason.empty()) return true;
    r.problem = std::move(problem);
    r.status = kStatusOutputCreateFailed;
    return false;
}

bool LoadStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    Log(r, stage);
    const ZandrithConversionOptionsObject& o = r.o;
    const bool metadataWanted = r.keywordsWanted() || o.mPreserveIptcXmp || o.mPreserveExif;
    // The decode runs on one core: meanwhile idle threads fault in the
    // pages of the demosaic's 16-bit RGB image and, on the full path, set
    // A's three float planes, and the pool makes those blocks of them.
    // Fresh memory costs a thread some 0.6 s a gigabyte to fault (more
    // where the host has to back it anew): on one thread the faulting took
    // longer than the decode, and the stages met the rest.
    // Not for a load ahead, where the trim and the faults would only slow
    // the stages of the job before.
    if (!r.loadingAhead)
        CallBeforeDecodeInNextLoad([&r](const RawImageContext& c) {
            const uint64_t pixels = uint64_t(c.mOutputWidth) * c.mOutputHeight;
            const uint64_t bytes = pixels * (r.shortPath() ? 6 : 6 + 3 * 4);
            // Of what earlier jobs left, a job that keeps nothing for others
            // keeps what it would fault here: the rest would only add to its
            // peak, which is then the same as the job's alone.
            // Held against emptying the pool by bench/pool_trim_bench.cpp.
            if (!r.keepPages) primTrimCachedMemory(size_t(bytes));
            // Under a limit of the address space the blocks it takes, as many as
            // the limit lets it have, are taken while the load allocates its
            // image: which of them gets the room would be left to timing.
            if (AddressSpaceLimited()) return;
            // The count changes how soon the pages are there, not the image
            // or the peak: measured in docs/performance.md, not held by a test.
            // A CR3's decoder team decodes meanwhile: on cores of its own.
            const int team = c.mIsCr3 ? HelperProcessThreads(cr3_decoder::kMostThreads) : 0;
            const int threads = std::clamp(int(GetThreadBudget()) - 1 - team, 1, 4);
            r.prefault.start([bytes, threads, stop = &r.prefaultStop] {
                primPrefaultMemoryOnThreads(size_t(bytes), stop, threads);
            });
        });
    // Its decoder, once ended, is reaped beside the stages, before the job ends.
    // (The load's decode only: no other decode runs on a worker's thread.)
    struct ReapingBeside {
        ReapingBeside() { ReapCr3DecodersBesideOnThisThread(true); }
        ~ReapingBeside() { ReapCr3DecodersBesideOnThisThread(false); }
        ReapingBeside(const ReapingBeside&) = delete;
        ReapingBeside& operator=(const ReapingBeside&) = delete;
        ReapingBeside(ReapingBeside&&) = delete;
        ReapingBeside& operator=(ReapingBeside&&) = delete;
    } reapingBeside;
    r.status = r.engine.LoadRawImage(
        r.inputPath, r.context, metadataWanted, o.mPreserveMakernote, o.mPreserveExif, r.makeText, r.modelText,
        o.mPreserveIptcXmp, o.mPreserveAdobeCameraRawSettings, r.keywordsWanted(), r.keywordText, true, true,
        o.mDisableLightroomSharpening, o.mDisableLightroomLuminanceNR, o.mDisableLightroomColorNR,
        o.mUseLensChromaticAberrationCorrection && o.mLensCorrectionsType != 2,
        o.mUseLensVignettingCorrection && o.mLensCorrectionsType != 2, o.mTranslateFilmSimulationToCameraProfile);
    CallBeforeDecodeInNextLoad(nullptr);  // an engine that never took it
    if (r.status == kStatusOpenFailed && !r.context.mFileFailure.reason.empty()) {
        r.problemAction = "Cannot read";
        r.problem = r.context.mFileFailure;
    }
    // What loading skipped or assumed, before the job's result line; held
    // back while the load may be tried again.
    const bool hold = r.status != 0 && ShortOfResources(r.status, r.context) && r.mayRetry && r.mayRetry();
    // Held notes are said only where a cancel ended the try (else it is
    // tried again, and says them then): the job ends canceled, and none of
    // them says why it failed.
    const std::vector<std::string>& notes = r.context.mLogNotes;
    for (size_t i = 0; !r.notesShown && i < notes.size(); ++i) {
        const wxString line = r.prefix + ": " + wxString::FromUTF8(notes[i]) + "\n";
        if (hold) {
            r.heldNotes.push_back(line);
            continue;
        }
        // A note that says why the load failed is an error line, as the
        // cause's own line would be.
        const bool cause = r.context.mCauseNoted && i >= r.context.mCauseNotesFrom;
        r.post(line, cause ? kLogTypeError : kLogTypeInfo);
        r.postedNotes = true;
    }
    // The demosaic faults what is left on every core, in blocks made of the
    // parts the pool now caches.
    r.prefaultStop.store(true, std::memory_order_relaxed);
    r.prefault.join();
    if (r.status == 0) {
        if (!r.makeText.empty()) StoreOverride(r.context.mMakeOverride, r.makeText);
        if (!r.modelText.empty()) StoreOverride(r.context.mModelOverride, r.modelText);
    }
    r.outputBits = o.mBitsPerSample != 0 ? o.mBitsPerSample : r.context.mRawBitsPerSample;
    std::copy(r.context.mAsShotWhiteBalance, r.context.mAsShotWhiteBalance + 3, r.wb);
    r.credit(stage.units);
    return r.status == 0;
}

bool DemosaicStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    Log(r, stage);
    r.status = r.engine.DemosaicRawImage(r.context, r.o.mRawProcessType);
    r.credit(stage.units);
    return r.status == 0;
}

bool LensCorrectionStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    if (r.o.mLensCorrectionsType == 1) {
        Log(r, stage);
        r.status =
            r.engine.ApplyLensCorrections(r.context, r.o.mUseLensDistortionCorrection,
                                          r.o.mUseLensChromaticAberrationCorrection, r.o.mUseLensVignettingCorrection);
    }
    r.credit(stage.units);
    return r.status == 0;
}

bool BitDepthOnlyStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    if (r.outputBits != 16) {
        Log(r, stage);
        r.status = r.engine.ConvertRgbToFloatPlanes(r.context, true, 1.0f);
        if (r.status == 0) r.status = r.engine.ConvertToOutputBitDepth(r.context, r.outputBits);
    }
    r.credit(stage.units);
    return r.status == 0;
}

// Pages of blocks whose content is dead go where the next write needs them
// (the pool moves them) or back to the system (recently freed pages come
// back cheaply), so that no stage has more than the six planes in memory.
// Set B holds nothing a later stage reads between float-plane stages: each
// writes it before reading it. A move the pool could not undo left a block
// with a hole: the job ends as out of memory before anything writes it.
void MovePages(JobRun& r, std::initializer_list<void*> from, std::initializer_list<void*> to) {
    if (r.movePages &&
        primMovePages(from.begin(), int(from.size()), to.begin(), int(to.size())) == prim_pool::kMoveFailed)
        r.status = kStatusOutOfMemory;
}

bool FloatPlanesStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    r.status = r.engine.ConvertRgbToFloatPlanes(r.context, true, 1.0f);
    // The image's rows served as scratch and the output bit depth rewrites
    // them all: until then its pages serve set B's first writes.
    const RawImageContext& c = r.context;
    if (r.status == 0) MovePages(r, {c.mRgb}, {c.mPlanesB[0], c.mPlanesB[1], c.mPlanesB[2]});
    // What the pool still caches has no plane left to go to (set B's rest
    // is faulted where it is written): kept, it would only add to the six
    // planes.
    ReleaseCachedMemory(r);
    r.credit(stage.units);
    if (r.status != 0) return false;
    r.params = ComputeStageParameters(r.context.mIso, r.o.mLuminanceNoiseReductionLevel, r.o.mColorNoiseReductionLevel);
    return true;
}

bool GammaStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    r.status = r.engine.EncodeGammaColorDifference(r.context, 1.0f / 2.2f, r.wb[0], r.wb[1], r.wb[2]);
    // One unit for the step, the rest only while the job goes on.
    r.credit(1);
    if (r.continuing()) r.credit(stage.units - 1);
    return r.status == 0;
}

bool LuminanceStage1Step(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    if (r.o.mLuminanceNoiseReductionLevel != 1) {
        Log(r, stage);
        r.status =
            r.engine.LuminanceNoiseReductionStage1(r.context, r.context.mIso, std::max(r.params.mLumaStrength, 0.0f));
    }
    r.credit(stage.units);
    return r.status == 0;
}

bool ColorNoiseStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    if (r.o.mColorNoiseReductionLevel != 1) {
        Log(r, stage);
        // Its passes and tile buffers work beside set B's other two planes,
        // the buffers made of the first's pages; the second luminance stage
        // writes it again.
        LendPages(r, r.context.mPlanesB[0]);
        r.status = r.engine.ColorNoiseReduction(r.context, r.params.mColorStrength, r.params.mColorRadius);
        if (!TakePagesBack(r, r.context.mPlanesB[0])) return false;
        // Its tile buffers, kept by the pool, would sit beside the second
        // luminance stage's plane-sized ones.
        ReleaseCachedMemory(r);
    }
    r.credit(stage.units);
    return r.status == 0;
}

bool SharpeningStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    if (r.o.mSharpeningLevel != 1) {
        Log(r, stage);
        r.status = r.engine.SharpenImage(r.context, r.o.mSharpeningLevel, r.context.mIso);
    } else if (r.context.mIso <= 12799) {
        r.status = r.engine.ApplyCaptureSharpening(r.context, r.context.mIso);
    }
    // The second luminance stage and its buffers work beside set B's first
    // two planes; the decode back to RGB writes the third again.
    if (r.status == 0) LendPages(r, r.context.mPlanesB[2]);
    r.credit(stage.units);
    return r.status == 0;
}

bool LuminanceStage2Step(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    if (r.o.mLuminanceNoiseReductionLevel != 1) {
        Log(r, stage);
        if (r.params.mLumaStrength > 0.0f) {
            const RawImageContext& c = r.context;
            auto view = [&](float* plane) {
                PlaneView v;
                v.mData = plane;
                v.mWidth = c.mOutputWidth;
                v.mHeight = c.mOutputHeight;
                v.mStep = c.mPlaneStep;
                v.mOwnsBuffer = false;
                return v;
            };
            r.status = r.engine.WienerDenoiseBlend(view(c.mPlanesA[0]), view(c.mPlanesB[0]), view(c.mPlanesB[1]), 0.0f,
                                                   r.params.mLumaStage2Weight, r.params.mLumaStage2NoiseFactor);
        }
    }
    r.credit(stage.units);
    return r.status == 0;
}

bool BackToRgbStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    // The decode writes all of set B: the third plane takes its pages back,
    // and the buffers the pool keeps from the noise-reduction stages go back
    // to the system, so they do not add to the six planes.
    if (!TakePagesBack(r, r.context.mPlanesB[2])) return false;
    ReleaseCachedMemory(r);
    r.status = r.engine.DecodeGammaColorDifference(r.context, 2.2f, r.wb[0], r.wb[1], r.wb[2]);
    // Set B's pages serve the image's rewrite.
    const RawImageContext& c = r.context;
    if (r.status == 0) MovePages(r, {c.mPlanesB[0], c.mPlanesB[1], c.mPlanesB[2]}, {c.mRgb});
    if (r.status != 0) {
        r.credit(stage.units);
        return false;
    }
    // Nothing reads the float planes after this: their memory serves the
    // previews and the DNG's images instead of adding to them. Set A's pages
    // stay for those and the next job's planes; set B's go back to the
    // system, so the cached planes and the DNG's images together stay below
    // the six planes. They go beside the bit depth's conversion, which reads
    // set A and writes the image only; the blocks stay the job's until both
    // are done, so no block is made of pages still being given back.
    const std::array<float*, 3> setB{c.mPlanesB[0], c.mPlanesB[1], c.mPlanesB[2]};
    const JobProcessorSeam* seam = gSeam.Get();
    auto discardSetB = [setB, seam] {
        if (seam && seam->discardingSetB) seam->discardingSetB(seam->context);
        for (float* plane : setB) primDiscardContents(plane);
    };
    AheadThread discard;
    const bool beside = !r.keepPages && discard.start(discardSetB);
    r.status = r.engine.ConvertToOutputBitDepth(r.context, r.outputBits);
    // Before the release: a block back in the pool must not lose the pages
    // a later one writes to this discard.
    discard.join();
    if (r.status == 0) {
        if (!beside && !r.keepPages) discardSetB();
        ReleaseFloatPlanes(r.context);
    }
    r.credit(stage.units);
    return r.status == 0;
}

bool SaveStep(JobRun& r, const JobStage& stage) {
    if (!r.continuing()) return false;
    Log(r, stage);
    r.credit(stage.units);
    // The run's last job: what the pool caches (the float planes and the
    // buffers of the stages) goes back to the system beside the save, while
    // its encoders work, but for as much as the save takes (its rendered
    // image and the encoders' buffers are made of those pages instead of
    // fresh ones); once the rows are in the file, the rest goes, with the
    // image and the save's own blocks, while the disk catches up: not after
    // the job, between the DNG's sync and the next file's start or the
    // program's end.
    AheadThread cacheBack, imageBack;
    if (!r.endsWithLastJob && r.lastInHand && r.lastInHand()) {
        // Only the save's speed rests on this figure, no file or message.
        const size_t saveTakes = size_t(r.context.mOutputWidth) * r.context.mOutputHeight * 6 + (size_t(16) << 20);
        cacheBack.start([saveTakes] { primTrimCachedMemory(saveTakes); });
        CallOnceImageWrittenInNextSave([&imageBack, rgb = static_cast<void*>(r.context.mRgb)] {
            imageBack.start([rgb] {
                primDiscardContents(rgb);
                primReleaseCachedMemory();
            });
        });
    }
    const ZandrithConversionOptionsObject& o = r.o;
    wxString outputName = r.engine.FillDatePlaceholders(r.outputPath, r.context, o.mDateFormatString);
    const bool lensOpcodes = o.mLensCorrectionsType == 0;
    OutputFolderUse folder(FolderOfPath(outputName.utf8_string()), r.createOutputFolder);
    r.status = r.engine.BuildAndWriteDng(
        r.inputPath, outputName, r.context, o.mCameraProfileType, r.outputBits, o.mCompressionType,
        lensOpcodes && o.mUseLensDistortionCorrection, lensOpcodes && o.mUseLensChromaticAberrationCorrection,
        lensOpcodes && o.mUseLensVignettingCorrection, o.mBaselineSharpnessFlag, o.mBaselineNoiseFlag,
        (o.mDisableLightroomLuminanceNR && o.mDisableLightroomColorNR) ? 1 : 0, o.mPreserveExif, o.mPreserveMakernote,
        r.keywordsWanted() || o.mPreserveIptcXmp, o.mPreviewSize, o.mPreviewQuality, r.isExternalEdit);
    CallOnceImageWrittenInNextSave(nullptr);  // an engine that never took it
    cacheBack.join();
    imageBack.join();
    folder.finish(r.status == 0);
    const bool saveFailed = r.status == kStatusOutputCreateFailed || r.status == kStatusOutputWriteFailed;
    // What the system said at the time comes first; else what it tells now.
    if (saveFailed && folder.makeError() != 0) {
        r.problem = {FolderOfPath(outputName.utf8_string()), std::strerror(folder.makeError())};
    } else if (saveFailed && !r.context.mFileFailure.reason.empty()) {
        r.problem = r.context.mFileFailure;
    } else if (saveFailed && r.platform && r.platform->saveFailureReason) {
        // The image's samples, uncompressed: what the DNG may need at most,
        // previews aside.
        const uint64_t bytes =
            uint64_t(r.context.mOutputWidth) * r.context.mOutputHeight * 3 * ((r.outputBits + 7) / 8);
        r.problem = r.platform->saveFailureReason(outputName.utf8_string(), bytes);
    }
    if (r.status != 0) return false;
    const wxLongLong end = wxGetUTCTimeMillis();
    const double seconds = (end - r.start).ToDouble() / 1000.0;
    r.written = true;
    r.writtenName = outputName;
    r.postResult(r.prefix + ": Success. Saved to \"" + wxString::FromUTF8(ShownName(outputName.utf8_string())) + "\"" +
                     wxString::Format(" (%.2fs total).\n", seconds),
                 kLogTypeSuccess);
    r.resultPosted = true;
    return true;
}

// A job's stages in the order they run. A new stage is a row here and an
// entry in the engine seam; the units of each path add up to kUnitsPerJob.
constexpr JobStage kJobStages[] = {
    {NumberStep, JobPath::kEvery, nullptr, 0},
    {SaveFolderStep, JobPath::kEvery, nullptr, 0},
    {LoadStep, JobPath::kEvery, ": Loading RAW image...\n", 1},
    {DemosaicStep, JobPath::kEvery, ": RAW processing...\n", 1},
    {LensCorrectionStep, JobPath::kEvery, ": Lens correction...\n", 1},
    {BitDepthOnlyStep, JobPath::kShort, ": Bit depth conversion...\n", 8},
    {FloatPlanesStep, JobPath::kFull, nullptr, 1},
    {GammaStep, JobPath::kFull, nullptr, 2},
    {LuminanceStage1Step, JobPath::kFull, ": Luminance noise reduction stage 1...\n", 1},
    {ColorNoiseStep, JobPath::kFull, ": Color noise reduction...\n", 1},
    {SharpeningStep, JobPath::kFull, ": Sharpening...\n", 1},
    {LuminanceStage2Step, JobPath::kFull, ": Luminance noise reduction stage 2 ...\n", 1},
    {BackToRgbStep, JobPath::kFull, nullptr, 1},
    {SaveStep, JobPath::kEvery, ": Saving...\n", 1},
};

constexpr int32_t UnitsOfPath(JobPath path) {
    int32_t units = 0;
    for (const JobStage& stage : kJobStages)
        if (stage.path == JobPath::kEvery || stage.path == path) units += stage.units;
    return units;
}
static_assert(UnitsOfPath(JobPath::kShort) == kUnitsPerJob && UnitsOfPath(JobPath::kFull) == kUnitsPerJob);

// Every step in order; a non-zero status or a cleared continue flag ends
// them. The path is chosen when the first step of one is reached.
void RunJobStages(JobRun& run) {
    run.start = wxGetUTCTimeMillis();
    TakeJobWarnings();  // none of an earlier job's
    for (const JobStage& stage : kJobStages) {
        if (stage.path != JobPath::kEvery && (stage.path == JobPath::kShort) != run.shortPath()) continue;
        const bool goOn = stage.run(run, stage);
        for (const std::string& warning : TakeJobWarnings())
            run.post(run.prefix + ": WARNING: " + wxString::FromUTF8(warning) + "\n", kLogTypeInfo);
        if (stage.run == LoadStep && run.afterLoad && !run.afterLoad(goOn)) return;
        if (!goOn) return;
        if (stage.run == DemosaicStep && run.stagesBegun) run.stagesBegun();
    }
}

}  // namespace

// A job taken ahead waits here, once loaded, until the job before it has
// ended: then it goes on (its lines said in their order), or goes back to
// the queue as it was, where the job before it is tried again alone.
struct JobProcessorOperation::Ahead {
    enum class Turn : uint8_t { kWaiting, kGo, kGiveWay };

    ZandrithProcessingJob* job = nullptr;
    uint64_t ticket = 0;
    std::atomic<bool> continueJob{true};
    std::thread thread;
    // The job this one took ahead in turn; read once the thread has ended.
    std::unique_ptr<Ahead> next;

    Turn waitTurn() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return turn != Turn::kWaiting; });
        return turn;
    }
    void give(Turn t) {
        std::lock_guard<std::mutex> hold(lock);
        turn = t;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    Turn turn = Turn::kWaiting;
};

void SetJobProcessorSeamForTesting(const JobProcessorSeam* seam) { gSeam.Set(seam); }

std::unique_ptr<JobProcessorOperation> JobProcessorOperation::initWithApp(WorkerHost* app) {
    return std::unique_ptr<JobProcessorOperation>(new JobProcessorOperation(app));
}

void JobProcessorOperation::cancelCurrentJob() {
    mContinueJob.store(false);
    std::lock_guard<std::mutex> lock(mAheadLock);
    for (std::atomic<bool>* flag : mAheadFlags) flag->store(false);
}

void JobProcessorOperation::cancel() {
    Operation::cancel();
    cancelCurrentJob();
}

void JobProcessorOperation::postStatusUpdateEvent() {
    NotificationCenter* center = &appDelegate->notificationCenter();
    const void* sender = this;
    appDelegate->mainQueue().Post([center, sender] {
        Notification n;
        n.name = kJobProcessorStatusNotification;
        n.object = sender;
        center->post(n);
    });
}

void JobProcessorOperation::postLogEvent(const std::string& line, int32_t type, const std::string& stageTimes,
                                         bool result) {
    NotificationCenter* center = &appDelegate->notificationCenter();
    const void* sender = this;
    appDelegate->mainQueue().Post([center, sender, line, type, stageTimes, result] {
        Notification n;
        n.name = kJobProcessorLogNotification;
        n.object = sender;
        n.userInfo[kLogMessage] = line;
        n.userInfo[kLogMessageType] = static_cast<int64_t>(type);
        if (!stageTimes.empty()) n.userInfo[kLogStageTimes] = stageTimes;
        if (result) n.userInfo[kLogResultLine] = int64_t(1);
        center->post(n);
    });
}

void JobProcessorOperation::main() {
    while (!isCancelled()) {
        ZandrithProcessingJob* job = appDelegate->removeJobFromProcessingQueue();
        if (!job) continue;
        // Each job taken ahead has its turn once the one before it returns.
        for (std::unique_ptr<Ahead> ahead = runJob(job, nullptr); ahead; ahead = std::move(ahead->next))
            endAhead(*ahead, true);
    }
}

std::unique_ptr<JobProcessorOperation::Ahead> JobProcessorOperation::startAhead() {
    const WorkerHost::JobAhead taken = appDelegate->takeJobToLoadAhead();
    if (!taken.job) return nullptr;
    auto ahead = std::make_unique<Ahead>();
    ahead->job = taken.job;
    ahead->ticket = taken.ticket;
    {
        std::lock_guard<std::mutex> lock(mAheadLock);
        mAheadFlags.push_back(&ahead->continueJob);
    }
    try {
        ahead->thread = std::thread([this, a = ahead.get()] { a->next = runJob(a->job, a); });
    } catch (const std::system_error&) {
        // Without its thread the job waits in the queue for its turn.
        {
            std::lock_guard<std::mutex> lock(mAheadLock);
            std::erase(mAheadFlags, &ahead->continueJob);
        }
        appDelegate->jobEnded(taken.ticket);
        appDelegate->returnJobLoadedAhead(taken.job);
        return nullptr;
    }
    return ahead;
}

void JobProcessorOperation::endAhead(Ahead& ahead, bool turn) {
    // Going back to the queue, its load is of no use: a decoder stops now.
    if (!turn) ahead.continueJob.store(false);
    ahead.give(turn ? Ahead::Turn::kGo : Ahead::Turn::kGiveWay);
    ahead.thread.join();
    std::lock_guard<std::mutex> lock(mAheadLock);
    std::erase(mAheadFlags, &ahead.continueJob);
}

std::unique_ptr<JobProcessorOperation::Ahead> JobProcessorOperation::runJob(ZandrithProcessingJob* job, Ahead* ahead) {
    std::unique_ptr<ZandrithProcessingJob> owned(job);  // released once the job has ended
    const uint64_t generation = job->mGeneration;
    const WorkerPlatform& platform = appDelegate->workerPlatform();
    const EngineSeam& engine = appDelegate->engine();
    std::atomic<bool>& continueJob = ahead ? ahead->continueJob : mContinueJob;
    std::unique_ptr<Ahead> next;

    PowerAssertionId assertionId = 0;
    bool assertionCreated = false;
    // Of this job's units, those not yet credited (by this try or one before).
    int32_t unitsLeft = job->mUnitsLeft >= 0 ? std::min(job->mUnitsLeft, kUnitsPerJob) : kUnitsPerJob;
    bool resultPosted = false;
    bool completed = false;
    bool succeeded = false;
    bool retried = false;
    // A job taken ahead holds its room from the start: whatever ends it
    // gives the room back.
    bool admitted = ahead != nullptr;
    uint64_t ticket = ahead ? ahead->ticket : 0;

    // Until a job taken ahead has its turn, what it says and credits is
    // held, to be said in its order; a job that does not have it (dropped
    // by a Cancel or Stop, or back in the queue) says nothing.
    bool holding = ahead != nullptr;
    bool turnTaken = ahead == nullptr;
    bool dropped = false;
    bool backToQueue = false;
    std::vector<std::function<void()>> held;
    auto emit = [&](std::function<void()> said) {
        if (holding)
            held.push_back(std::move(said));
        else
            said();
    };
    auto credit = [&](int32_t units) {
        units = std::min(units, unitsLeft);
        if (units <= 0) return;
        unitsLeft -= units;
        emit([this, units, generation] {
            appDelegate->updateProcessingJobTaskStatus(units, generation);
            postStatusUpdateEvent();
        });
    };
    auto post = [&](const wxString& line, int32_t type) {
        emit([this, text = WxStringToStdString(line, wxConvUTF8), type] { postLogEvent(text, type); });
    };
    auto continuing = [&] { return continueJob.load(); };

    try {
        assertionCreated = platform.createPowerAssertion &&
                           platform.createPowerAssertion(kPowerAssertionNoIdleSleep, kPowerAssertionLevelOn,
                                                         kPowerAssertionName, &assertionId);
        // A job taken ahead keeps the flag it was made with: a Cancel may
        // have cleared it since.
        if (!ahead) mContinueJob.store(true);
        // A Cancel between taking the job and this point cleared a flag that
        // was then set again; the job's generation still tells.
        // For a job taken ahead it is what catches a Cancel between its
        // taking and its flag's listing (too narrow a window for a test).
        if (!appDelegate->isCurrentGeneration(generation)) continueJob.store(false);

        // Set-up.
        // A name cannot end the line or forge another one.
        const std::string input =
            job->mShownInput.empty() ? job->mInputFileName.GetFullName().utf8_string() : job->mShownInput;
        const wxString prefix =
            wxString::Format("[T%d] ", static_cast<int>(mThreadNumber)) + wxString::FromUTF8(ShownName(input));
        const wxString inputPath = job->mInputFileName.GetFullPath();
        const wxString outputPath = job->mOutputFileName.GetFullPath();
        RawImageContext context;
        const ZandrithConversionOptionsObject& o = job->mOptions;
        context.mCombinePixelShiftFrames = o.mCombinePixelShift;
        context.mContinue = &continueJob;

        // The times go with the job's first result line only, which is
        // the one that ends it.
        bool timesPosted = false;
        auto postResult = [&](const wxString& line, int32_t type) {
            const bool first = !timesPosted;
            std::string times = first ? StageTimeLines(prefix, context) : std::string();
            emit([this, text = WxStringToStdString(line, wxConvUTF8), type, times = std::move(times), first] {
                postLogEvent(text, type, times, first);
            });
            timesPosted = true;
        };
        JobRun run{engine, o,          context, prefix,    inputPath, outputPath, job->mIsExternalEdit,
                   post,   postResult, credit,  continuing};
        run.platform = &platform;
        run.createOutputFolder = job->mCreateOutputFolder;
        run.numberFailure = job->mNumberFailure;
        run.settingsNote = job->mSettingsNote;
        run.notesShown = job->mLoadNotesShown;
        run.makeText = o.mOverwriteMake ? o.mMake : wxString();
        run.modelText = o.mOverwriteModel ? o.mModel : wxString();
        run.keywordText = o.mAppendXmpKeywords ? o.mKeywords : wxString();
        run.loadingAhead = ahead != nullptr;
        // Started once its need fits beside the jobs running; a job taken
        // ahead was, with its ticket (taken before the set-up can throw).
        if (!ahead) {
            const WorkerHost::Admission admission = appDelegate->admitJob(*job, [&] { return !continuing(); });
            ticket = admission.ticket;
            admitted = admission.refusal.empty();
            if (!admitted) {
                // Started, the kernel would end the process and every file
                // with it: this one ends here, the others go on.
                postResult(prefix + ": " + wxString::FromUTF8(admission.refusal) + "\n", kLogTypeError);
                resultPosted = true;
            }
        }
        const bool alone = job->mRetryAlone;
        run.mayRetry = [&, alone] { return !alone && continuing() && appDelegate->ranBesideOthers(ticket); };
        // How the job's stages keep pages, as the jobs around it stand when
        // they start.
        auto settlePages = [&] {
            const WorkerHost::OtherJobs others = appDelegate->otherJobs();
            run.keepPages = others.running || (others.queued && others.keepPagesForQueued);
            run.movePages = !run.keepPages || !mRanAJob.load() || others.running;
            mRanAJob.store(true);
        };
        if (!ahead) settlePages();
        StatusCode& status = run.status;

        // The turn of a job taken ahead: its held lines are said, or (back
        // in the queue, or dropped) it ends here. A load that wanted
        // memory, a process or a descriptor beside the job before is done
        // again in the queue's turn, as if never tried.
        auto takeTurn = [&] {
            if (turnTaken) return !dropped && !backToQueue;
            turnTaken = true;
            const wxLongLong waitFrom = wxGetUTCTimeMillis();
            const Ahead::Turn turn = ahead->waitTurn();
            // Its time is its own work's: the wait for its turn is left out.
            run.start += wxGetUTCTimeMillis() - waitFrom;
            if (turn != Ahead::Turn::kGo || (status != 0 && ShortOfResources(status, context))) {
                backToQueue = true;
                return false;
            }
            if (!appDelegate->beginJobLoadedAhead(*job)) {
                dropped = true;
                return false;
            }
            holding = false;
            for (const std::function<void()>& said : held) said();
            held.clear();
            settlePages();
            return true;
        };
        run.afterLoad = [&](bool) { return takeTurn(); };
        // The next job loads while this one is in its stages (from the
        // demosaic on, when the raw planes have served).
        run.stagesBegun = [&] {
            if (continuing()) next = startAhead();
        };
        // (A job taken ahead is in hand, running.)
        run.lastInHand = [this] {
            const WorkerHost::OtherJobs others = appDelegate->otherJobs();
            return !others.queued && !others.running;
        };
        run.endsWithLastJob = appDelegate->endsWithLastJob();

        // A thread a stage could not start (the processes a limit allows,
        // a cgroup's tasks) fails the job as memory would: told as such.
        const uint64_t threadFailures = ThreadStartFailures();
        if (admitted) {
            try {
                RunJobStages(run);
            } catch (...) {
                status = StatusOfCurrentException(kStatusStageException);
            }
            WaitForCr3DecodersReaped();
        }
        const bool shortOfThreads = status == kStatusOutOfMemory && ThreadStartFailures() != threadFailures;
        if (run.resultPosted) resultPosted = true;
        const bool hasTurn = takeTurn();

        // A job that wanted memory, a process or a descriptor while others
        // ran is tried again alone: this try ends without a result, its
        // units left to the next. One whose result line was said (a line
        // after it threw) keeps that as its only one.
        if (hasTurn && status != 0 && !resultPosted && ShortOfResources(status, context) && run.mayRetry()) {
            post(prefix + ": " +
                     (shortOfThreads              ? "a thread could not be started"
                      : context.mShortOfResources ? "a process or a descriptor could not be had"
                                                  : "memory ran out") +
                     " beside the other files converting; it is tried again alone\n",
                 kLogTypeInfo);
            job->mRetryAlone = true;
            job->mUnitsLeft = unitsLeft;
            job->mLoadNotesShown = job->mLoadNotesShown || run.postedNotes;
            retried = true;
        }
        if (hasTurn && !retried) {
            for (const wxString& line : run.heldNotes) post(line, kLogTypeInfo);

            // Reporting: one closing line. A step that failed while the job was
            // being canceled failed by the cancel (a decoder process the same
            // stop reached first): "Canceled." says it.
            // A job tried again alone may have no units left: a cancel
            // still has its line.
            credit(unitsLeft);
            if (!continuing() && !resultPosted) {
                postResult(prefix + ": Canceled.\n", kLogTypeCanceled);
                resultPosted = true;
            }
            // A step a cancel stopped early has no error to tell: "Canceled." says it,
            // as a job's result line said before it failed says its end.
            if (status != 0 && !resultPosted && !(status == kStatusCanceled && !continuing())) {
                // What stopped the job, in a line of its own, where no note said it.
                if (shortOfThreads && !context.mCauseNoted)
                    post(prefix +
                             ": a thread to work on the image could not be started: a limit on processes, "
                             "tasks or memory was reached\n",
                         kLogTypeError);
                else if (!context.mCauseNoted)
                    post(prefix + ": " + wxString::FromUTF8(StatusCause(status)) + "\n", kLogTypeError);
                postResult(prefix + ErrorMessage(status), kLogTypeError);
                resultPosted = true;
                // The code's line stays as it is; this one says where and why.
                if (!run.problem.reason.empty())
                    post(prefix + ": " + run.problemAction + " \"" + wxString::FromUTF8(ShownName(run.problem.path)) +
                             "\": " + wxString::FromUTF8(run.problem.reason) + ".\n",
                         kLogTypeError);
            }
            completed = true;
            succeeded = status == 0 && run.written;
            appDelegate->updateProcessingJobStatus(generation);
            postStatusUpdateEvent();

            if (status == 0 && run.written)
                ApplyPostSaveSteps(run.writtenName, inputPath, o, job->mIsExternalEdit, platform);
        }
    } catch (...) {
        // Whatever escaped, the job still ends: one line, all its units, counted
        // as completed; then the worker takes the next job. One taken ahead
        // says it in its turn.
        if (!turnTaken) {
            turnTaken = true;
            if (ahead->waitTurn() != Ahead::Turn::kGo)
                backToQueue = true;
            else if (!appDelegate->beginJobLoadedAhead(*job))
                dropped = true;
        }
        const bool hasTurn = !dropped && !backToQueue;
        if (hasTurn) {
            holding = false;
            try {
                for (const std::function<void()>& said : held) said();
            } catch (...) {
            }
            try {
                if (!resultPosted)
                    postLogEvent(WxStringToStdString(wxString::Format("[T%d]: ERROR: Unknown exception thrown during "
                                                                      "image processing.\n",
                                                                      static_cast<int>(mThreadNumber)),
                                                     wxConvUTF8),
                                 kLogTypeError, std::string(), true);
            } catch (...) {
            }
            try {
                credit(unitsLeft);
            } catch (...) {
            }
            try {
                if (!completed) {
                    appDelegate->updateProcessingJobStatus(generation);
                    postStatusUpdateEvent();
                }
            } catch (...) {
            }
        }
    }
    held.clear();

    // A job that ended early (most often for memory) leaves the pool its
    // largest blocks, sized for a stage that never ran: kept, they would
    // leave the next job less than a first job has, under a limit of the
    // address space even too little to start its threads. Its record and
    // run are gone by now, their blocks with them.
    if (!succeeded) primReleaseCachedMemory();
    // The job taken ahead goes back to the queue before this one, which
    // is tried again alone ahead of it.
    if (retried && next) {
        endAhead(*next, false);
        next.reset();
    }
    if (backToQueue) {
        appDelegate->jobEnded(ticket);
        appDelegate->returnJobLoadedAhead(owned.release());
    } else if (retried) {
        if (admitted) appDelegate->jobEnded(ticket);
        if (const JobProcessorSeam* seam = gSeam.Get(); seam && seam->beforeQueuedAgain)
            seam->beforeQueuedAgain(seam->context, *this);
        appDelegate->retryJobAlone(owned.release());
    } else {
        owned.reset();
        if (admitted) appDelegate->jobEnded(ticket);
    }
    if (assertionCreated && platform.releasePowerAssertion) {
        try {
            platform.releasePowerAssertion(assertionId);
        } catch (...) {
        }
    }
    return next;
}
