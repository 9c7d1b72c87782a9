/*
 * Takes conversion jobs from the application's queue and runs each through loading, demosaicing,
 * optional corrections and saving, calling the stages through the engine table. One context
 * carries the image from stage to stage, and a status code or a cleared mContinueJob stops the
 * sequence between stages. Progress is counted in a fixed number of units per job, and whatever a
 * stopped job has not credited is credited at its end. Log lines and status changes are posted to
 * the main queue instead of being delivered on the worker's thread.
 */
#include "pipeline/job_processor.h"

#include <wx/filename.h>
#include <wx/time.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/app_delegate.h"
#include "pipeline/engine_seam.h"
#include "pipeline/post_save.h"
#include "pipeline/processing_job.h"
#include "pipeline/raw_image_context.h"
#include "pipeline/stage_parameters.h"
#include "pipeline/worker_platform.h"
#include "platform/os/main_queue.h"
#include "platform/os/notification_center.h"
#include "platform/os/power_assertion.h"

// Gives an empty string both for empty text and for text the converter cannot represent. The
// length is passed on explicitly, so a zero byte inside the text does not cut it short.
std::string WxStringToStdString(const wxString& text, const wxMBConv& converter) {
    if (text.empty()) return std::string();
    const wxScopedCharBuffer bytes = text.mb_str(converter);
    if (!bytes.data() || bytes.length() == 0) return std::string();
    return std::string(bytes.data(), bytes.length());
}

namespace {
// Must equal the sum of the credits on a full run. Loading, demosaicing, lens correction and
// saving give 4, and the processing between them gives 8 on either branch.
constexpr int32_t kUnitsPerJob = 12;

// Copies the UTF-8 text into a 64-byte zero-terminated field, cut after the
// last whole character that fits in 63 bytes.
void StoreOverride(char (&field)[64], const wxString& text) {
    const std::string utf8 = WxStringToStdString(text, wxConvUTF8);
    // For 62 ASCII bytes followed by a three-byte character, n starts at 63, in the middle of that
    // character; stepping back over the continuation byte leaves 62.
    size_t n = std::min(utf8.size(), sizeof field - 1);
    while (n > 0 && n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    // Clearing the whole field supplies the terminator and removes the rest of any longer earlier
    // text.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, utf8.data(), n);
}

// The texts begin with a colon because they are appended to the job's prefix. Each format must
// keep exactly one %d for the status.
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
}  // namespace

std::unique_ptr<JobProcessorOperation> JobProcessorOperation::initWithApp(AppDelegate* app) {
    return std::unique_ptr<JobProcessorOperation>(new JobProcessorOperation(app));
}

// The loop in main looks at isCancelled only between jobs, so the job already running has to be
// stopped separately.
void JobProcessorOperation::cancel() {
    Operation::cancel();
    cancelCurrentJob();
}

void JobProcessorOperation::postStatusUpdateEvent() {
    NotificationCenter* center = &appDelegate->notificationCenter();
    const void* sender = this;
    // The closure holds plain pointers. The sender serves only as an identity in the notification
    // and is not dereferenced here, but the notification center must still exist when the main
    // queue runs this.
    appDelegate->mainQueue().Post([center, sender] {
        Notification n;
        n.name = kJobProcessorStatusNotification;
        n.object = sender;
        center->post(n);
    });
}

void JobProcessorOperation::postLogEvent(const std::string& line, int32_t type) {
    NotificationCenter* center = &appDelegate->notificationCenter();
    const void* sender = this;
    // The line is captured by value, since the caller's string may be gone by the time the main
    // queue gets here.
    appDelegate->mainQueue().Post([center, sender, line, type] {
        Notification n;
        n.name = kJobProcessorLogNotification;
        n.object = sender;
        n.userInfo[kLogMessage] = line;
        // Stored as int64_t, so a reader of the notification has to ask for that type and not
        // int32_t.
        n.userInfo[kLogMessageType] = static_cast<int64_t>(type);
        center->post(n);
    });
}

void JobProcessorOperation::main() {
    while (!isCancelled()) {
        ZandrithProcessingJob* job = appDelegate->removeJobFromProcessingQueue();
        if (!job) continue;
        runJob(job);
    }
}

// Owns the job from here on and works in phases: set-up, the steps, reporting, post-save work and
// clean-up. The flags declared before the try record how far reporting got, so the outer handler
// adds just what is still missing.
void JobProcessorOperation::runJob(ZandrithProcessingJob* job) {
    std::unique_ptr<ZandrithProcessingJob> owned(job);  // released once the job has ended
    const uint64_t generation = job->mGeneration;
    const WorkerPlatform& platform = appDelegate->workerPlatform();
    const EngineSeam& engine = appDelegate->engine();

    PowerAssertionId assertionId = 0;
    bool assertionCreated = false;
    int32_t unitsLeft = kUnitsPerJob;  // of this job's units, those not yet credited
    bool resultPosted = false;
    bool completed = false;

    // Clamping to the units left keeps a job from reporting more than its share: a request for 8
    // with 3 left credits 3, and with none left nothing is sent. The count is lowered after the
    // delegate call, so if that call throws, the units still count as owed.
    auto credit = [&](int32_t units) {
        units = std::min(units, unitsLeft);
        if (units <= 0) return;
        appDelegate->updateProcessingJobTaskStatus(units, generation);
        unitsLeft -= units;
        postStatusUpdateEvent();
    };
    auto post = [&](const wxString& line, int32_t type) { postLogEvent(WxStringToStdString(line, wxConvUTF8), type); };
    auto continuing = [&] { return mContinueJob.load(); };

    try {
        // A platform without this function leaves assertionCreated false, and the release at the
        // end is then skipped too.
        assertionCreated = platform.createPowerAssertion &&
                           platform.createPowerAssertion(kPowerAssertionNoIdleSleep, kPowerAssertionLevelOn,
                                                         kPowerAssertionName, &assertionId);
        mContinueJob.store(true);
        // A Cancel between taking the job and this point cleared a flag that
        // was then set again; the job's generation still tells.
        if (!appDelegate->isCurrentGeneration(generation)) mContinueJob.store(false);

        // Set-up.
        const wxString prefix =
            wxString::Format("[T%d] ", static_cast<int>(mThreadNumber)) + job->mInputFileName.GetFullName();
        const wxString inputPath = job->mInputFileName.GetFullPath();
        const wxString outputPath = job->mOutputFileName.GetFullPath();
        RawImageContext context;
        const ZandrithConversionOptionsObject& o = job->mOptions;
        context.mCombinePixelShiftFrames = o.mCombinePixelShift;

        // An override counts only when its option is on and its text is not empty; a ticked option
        // with an empty text behaves as if it were off.
        const wxString makeText = o.mOverwriteMake ? o.mMake : wxString();
        const wxString modelText = o.mOverwriteModel ? o.mModel : wxString();
        const wxString keywordText = o.mAppendXmpKeywords ? o.mKeywords : wxString();
        const bool makeWanted = !makeText.empty();
        const bool modelWanted = !modelText.empty();
        const bool keywordsWanted = !keywordText.empty();
        const bool metadataWanted = keywordsWanted || o.mPreserveIptcXmp || o.mPreserveExif;

        StatusCode status = 0;
        // Kept outside the steps because the post-save work needs the final name after they have
        // returned.
        wxString writtenName;
        bool written = false;

        // Every step; a non-zero status or a cleared mContinueJob ends them.
        auto steps = [&] {
            // The clock starts before loading, so the time in the success line covers the whole
            // job.
            const wxLongLong start = wxGetUTCTimeMillis();
            int32_t outputBits = 0;
            float wb[3] = {0.0f, 0.0f, 0.0f};

            if (!continuing()) return;
            post(prefix + ": Loading RAW image...\n", kLogTypeProgress);
            status = engine.LoadRawImage(inputPath, context, metadataWanted, o.mPreserveMakernote, o.mPreserveExif,
                                         makeText, modelText, o.mPreserveIptcXmp, o.mPreserveAdobeCameraRawSettings,
                                         keywordsWanted, keywordText, true, true, o.mDisableLightroomSharpening,
                                         o.mDisableLightroomLuminanceNR, o.mDisableLightroomColorNR,
                                         o.mUseLensChromaticAberrationCorrection && o.mLensCorrectionsType != 2,
                                         o.mUseLensVignettingCorrection && o.mLensCorrectionsType != 2,
                                         o.mTranslateFilmSimulationToCameraProfile);
            if (status == 0) {
                if (makeWanted) StoreOverride(context.mMakeOverride, makeText);
                if (modelWanted) StoreOverride(context.mModelOverride, modelText);
            }
            // Zero bits means keeping the depth of the raw file, which is known only after
            // loading. If loading failed, the values read here go unused, because the status is
            // tested right after the credit.
            outputBits = o.mBitsPerSample != 0 ? o.mBitsPerSample : context.mRawBitsPerSample;
            // One copy of the white balance serves both the gamma encoding and the decoding, so
            // the two use the same factors whatever the stages between them do to the context.
            std::copy(context.mAsShotWhiteBalance, context.mAsShotWhiteBalance + 3, wb);
            // The credit comes before the status test, so a step that failed still counts as done.
            credit(1);
            if (status != 0) return;

            if (!continuing()) return;
            post(prefix + ": RAW processing...\n", kLogTypeProgress);
            status = engine.DemosaicRawImage(context, o.mRawProcessType);
            credit(1);
            if (status != 0) return;

            if (!continuing()) return;
            // Type 1 corrects the pixels here. Type 0 instead hands the same switches to the DNG
            // writer, and type 2 does neither; the loader's two lens switches are off for type 2
            // as well.
            if (o.mLensCorrectionsType == 1) {
                post(prefix + ": Lens correction...\n", kLogTypeProgress);
                status = engine.ApplyLensCorrections(context, o.mUseLensDistortionCorrection,
                                                     o.mUseLensChromaticAberrationCorrection,
                                                     o.mUseLensVignettingCorrection);
            }
            // Credited even when the stage was skipped; otherwise the total would depend on the
            // options.
            credit(1);
            if (status != 0) return;

            if (!continuing()) return;
            // With all three levels at 1, the long branch would run neither noise reduction nor,
            // above ISO 12799, any sharpening, so the trip through gamma encoding and back is left
            // out. ISO 12800 takes the short path, ISO 12799 does not.
            const bool shortPath = o.mLuminanceNoiseReductionLevel == 1 && o.mColorNoiseReductionLevel == 1 &&
                                   o.mSharpeningLevel == 1 && context.mIso > 12799;
            if (shortPath) {
                // At 16 bits the RGB data goes to saving as the earlier stages left it.
                if (outputBits != 16) {
                    post(prefix + ": Bit depth conversion...\n", kLogTypeProgress);
                    status = engine.ConvertRgbToFloatPlanes(context, true, 1.0f);
                    if (status == 0) status = engine.ConvertToOutputBitDepth(context, outputBits);
                }
                // Stands for the eight units of the long branch: one for the float planes, two for
                // the encoding and one for each of the five steps after it.
                credit(8);
                if (status != 0) return;
            } else {
                status = engine.ConvertRgbToFloatPlanes(context, true, 1.0f);
                credit(1);
                if (status != 0) return;

                const StageParameters params =
                    ComputeStageParameters(context.mIso, o.mLuminanceNoiseReductionLevel, o.mColorNoiseReductionLevel);

                if (!continuing()) return;
                status = engine.EncodeGammaColorDifference(context, 1.0f / 2.2f, wb[0], wb[1], wb[2]);
                credit(1);
                // The encoding is worth two units. After a cancel the second one stays open and is
                // credited during reporting.
                if (continuing()) credit(1);
                if (status != 0) return;

                if (!continuing()) return;
                if (o.mLuminanceNoiseReductionLevel != 1) {
                    post(prefix + ": Luminance noise reduction stage 1...\n", kLogTypeProgress);
                    status = engine.LuminanceNoiseReductionStage1(context, context.mIso,
                                                                  std::max(params.mLumaStrength, 0.0f));
                }
                credit(1);
                if (status != 0) return;

                if (!continuing()) return;
                if (o.mColorNoiseReductionLevel != 1) {
                    post(prefix + ": Color noise reduction...\n", kLogTypeProgress);
                    status = engine.ColorNoiseReduction(context, params.mColorStrength, params.mColorRadius);
                }
                credit(1);
                if (status != 0) return;

                if (!continuing()) return;
                // Level 1 does not mean no sharpening: up to ISO 12799 it selects capture
                // sharpening, and above that the image is left alone. Any other level goes to
                // SharpenImage.
                if (o.mSharpeningLevel != 1) {
                    post(prefix + ": Sharpening...\n", kLogTypeProgress);
                    status = engine.SharpenImage(context, o.mSharpeningLevel, context.mIso);
                } else if (context.mIso <= 12799) {
                    status = engine.ApplyCaptureSharpening(context, context.mIso);
                }
                credit(1);
                if (status != 0) return;

                if (!continuing()) return;
                if (o.mLuminanceNoiseReductionLevel != 1) {
                    post(prefix + ": Luminance noise reduction stage 2 ...\n", kLogTypeProgress);
                    // The first stage raises a strength below zero to 0 and still runs, whereas
                    // this stage is passed over when the strength is zero or less.
                    if (params.mLumaStrength > 0.0f) {
                        // The views borrow the context's planes; mOwnsBuffer is false because the
                        // memory stays with the context.
                        auto view = [&](float* plane) {
                            PlaneView v;
                            v.mData = plane;
                            v.mWidth = context.mOutputWidth;
                            v.mHeight = context.mOutputHeight;
                            v.mStep = context.mPlaneStep;
                            v.mOwnsBuffer = false;
                            return v;
                        };
                        status = engine.WienerDenoiseBlend(view(context.mPlanesA[0]), view(context.mPlanesB[0]),
                                                           view(context.mPlanesB[1]), 0.0f, params.mLumaStage2Weight,
                                                           params.mLumaStage2NoiseFactor);
                    }
                }
                credit(1);
                if (status != 0) return;

                if (!continuing()) return;
                // Undoes the earlier encoding, hence the inverse exponent and the same white
                // balance. The bit depth conversion has to wait for it and is skipped if it fails.
                status = engine.DecodeGammaColorDifference(context, 2.2f, wb[0], wb[1], wb[2]);
                if (status == 0) status = engine.ConvertToOutputBitDepth(context, outputBits);
                credit(1);
                if (status != 0) return;
            }

            if (!continuing()) return;
            post(prefix + ": Saving...\n", kLogTypeProgress);
            // The last unit is credited before the file is written. From here on unitsLeft is 0,
            // so a cancel during the write brings no canceled line and the job ends by the
            // writer's status.
            credit(1);
            // The placeholders are filled from the loaded context, so the final name cannot be
            // settled before loading. The success line and the post-save work use this name, not
            // outputPath.
            wxString outputName = engine.FillDatePlaceholders(outputPath, context, o.mDateFormatString);
            const bool lensOpcodes = o.mLensCorrectionsType == 0;
            status = engine.BuildAndWriteDng(
                inputPath, outputName, context, o.mCameraProfileType, outputBits, o.mCompressionType,
                lensOpcodes && o.mUseLensDistortionCorrection, lensOpcodes && o.mUseLensChromaticAberrationCorrection,
                lensOpcodes && o.mUseLensVignettingCorrection, o.mBaselineSharpnessFlag, o.mBaselineNoiseFlag,
                (o.mDisableLightroomLuminanceNR && o.mDisableLightroomColorNR) ? 1 : 0, o.mPreserveExif,
                o.mPreserveMakernote, keywordsWanted || o.mPreserveIptcXmp, o.mPreviewSize, o.mPreviewQuality,
                job->mIsExternalEdit);
            if (status == 0) {
                const wxLongLong end = wxGetUTCTimeMillis();
                const double seconds = (end - start).ToDouble() / 1000.0;
                written = true;
                writtenName = outputName;
                post(prefix + ": Success. Saved to \"" + outputName + "\"" +
                         wxString::Format(" (%.2fs total).\n", seconds),
                     kLogTypeSuccess);
                resultPosted = true;
            }
        };

        try {
            steps();
        } catch (...) {
            // Turning the exception into a status lets the normal reporting below handle it like a
            // failed stage.
            status = kStatusStageException;
        }

        // Reporting.
        if (unitsLeft > 0) {
            // Reached after a cancel or an early failure. A job canceled right after demosaicing
            // has credited 2 units and gets the other 10 here. A stage that fails while a cancel
            // is pending yields both the canceled line and the error line.
            credit(unitsLeft);
            if (!continuing()) {
                post(prefix + ": Canceled.\n", kLogTypeCanceled);
                resultPosted = true;
            }
        }
        if (status != 0) {
            post(prefix + ErrorMessage(status), kLogTypeError);
            resultPosted = true;
        }
        // Set before the delegate is told, so that if the update or the event throws, the outer
        // handler does not count the job a second time.
        completed = true;
        appDelegate->updateProcessingJobStatus(generation);
        postStatusUpdateEvent();

        // Runs after the job has been reported and counted. An exception from here finds the
        // result posted, the units used up and the job completed, so the handler below adds
        // nothing.
        if (status == 0 && written) ApplyPostSaveSteps(writtenName, inputPath, o, job->mIsExternalEdit, platform);
    } catch (...) {
        // Whatever escaped, the job still ends: one line, all its units, counted
        // as completed; then the worker takes the next job.
        try {
            // The prefix with the file name is out of scope here, so the line names just the
            // thread. Each of the three actions has its own try, so one that throws does not keep
            // the others from running.
            if (!resultPosted)
                postLogEvent(WxStringToStdString(wxString::Format("[T%d]: ERROR: Unknown exception thrown during "
                                                                  "image processing.\n",
                                                                  static_cast<int>(mThreadNumber)),
                                                 wxConvUTF8),
                             kLogTypeError);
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

    // Both the normal end and the handler come through here. The job is freed first and the power
    // assertion released last, so it covers all of the job's work.
    owned.reset();
    if (assertionCreated && platform.releasePowerAssertion) {
        try {
            platform.releasePowerAssertion(assertionId);
        } catch (...) {
        }
    }
}
