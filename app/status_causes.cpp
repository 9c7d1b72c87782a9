/*
 * Turns a job's status code into an English phrase through a single switch that keeps no state.
 * Some neighbouring codes fall through to one shared return, so a phrase cannot always be traced
 * back to its code. A code without a case of its own gets a general phrase that carries its
 * number, which means the function has an answer for whatever value it is given.
 */
#include "app/status_causes.h"

#include "dng/camera_profiles.h"
#include "dng/previews.h"
#include "raw/xmp_metadata.h"

std::string StatusCause(StatusCode status) {
    switch (status) {
        case kStatusOutOfMemory:
            return "memory ran out: a buffer for the image, or a thread to work on it, could not be had";
        // This code stands for two different failures, so the phrase names both; cutting it to one
        // would mislead whenever the other had happened.
        case kStatusFileMissing:
            return "the raw file could no longer be read, or its raw data claims more samples than the image holds";
        case kStatusXmpNoMemory:
        case kStatusXmpToolkitFailed: return "the file's XMP metadata could not be built";
        case kStatusOpenFailed: return "the raw file could not be opened for reading";
        case kStatusUnsupportedModel:
            return "not a raw file of a supported camera, or its levels or white balance cannot be what a camera "
                   "wrote";
        case kStatusShortRawRead:
            return "the file ends before its own structure says it does, or it changed while it was read";
        case kStatusUnsupportedBits: return "packed raw data of a bit depth that is not read";
        case kStatusUnsupportedCompression: return "a raw compression that is not read (sRAW, mRAW)";
        case kStatusDamagedStructure:
            return "the CR2's directories loop back, hold more entries than a directory has, or never reach its raw "
                   "data";
        case kStatusOutputWriteFailed: return "the DNG could not be written";
        case kStatusOutputCreateFailed: return "the DNG could not be created in its folder";
        case kStatusNoSequenceNumber:
            return "the name asks for a sequence number and the settings could not be locked to give one out";
        case kStatusSequenceNumberNotSaved:
            return "the name asks for a sequence number and the next could not be saved to the settings file";
        case kStatusNoCameraProfile: return "no camera profile of this build fits the camera";
        case kStatusLjpegNoMemory:
        case kStatusLjpegNoInputBuffer: return "the lossless-JPEG raw data has no input to decode";
        // This code and the three after it open with the same words, then name the part at fault:
        // frame header or slice layout, scan header, Huffman table, coded data.
        case kStatusLjpegBadFrame:
            return "the raw data is damaged: its lossless-JPEG frame header or slice layout cannot be what the "
                   "camera wrote";
        case kStatusLjpegBadScan:
            return "the raw data is damaged: its lossless-JPEG scan header cannot be what the camera wrote";
        case kStatusLjpegNoTable: return "the raw data is damaged: a Huffman table it uses is missing or invalid";
        case kStatusLjpegBadData:
            return "the raw data is damaged: its lossless-JPEG coded data breaks its rules or ends early";
        case kStatusPreviewFailed:
        case kStatusNeedsProcessedRaw: return "the DNG's preview could not be rendered";
        case kStatusStageNotBuilt: return "a stage that is not in this build";
        case kStatusStageException: return "an unexpected failure inside a stage";
        case kStatusLibRawFailed:
            return "a box of the CR3 does not fit, or the raw library (LibRaw) could not decode its raw data";
        case kStatusCrxDataDamaged: return "the raw data is damaged";
        case kStatusCrxKindUnsupported: return "this kind of CR3 cannot be converted";
        // A lens step that did nothing is reported in the same words as one that failed.
        case kStatusLensFailed:
        case kStatusLensBadPlaneCount:
        case kStatusLensNothingDone: return "the lens correction could not be applied";
        case kStatusUnsupportedCfa: return "the sensor's colour layout cannot be demosaiced";
        case kStatusDemosaicBadInput: return "the sensor's crop or white level cannot be demosaiced";
        case kStatusCanceled: return "the job was canceled";
        // A status added without a case lands here, and because a default exists the compiler's
        // usual switch warning will not point it out. The number is then the only clue in the
        // phrase: a status of 7 without a case would end in "(code 7)".
        default: return "a processing step refused what it was given (code " + std::to_string(status) + ")";
    }
}
