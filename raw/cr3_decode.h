// CR3 raw data through LibRaw's C interface: one handle per call, so several
// workers can decode at once. The calls sit behind a table that a test can
// replace, to make each of them fail or hand back a damaged result.
#pragma once

#include <libraw/libraw.h>

#include <functional>

#include "core/byte_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"

struct LibRawCalls {
    libraw_data_t* (*init)(unsigned int flags);
    void (*setMemoryErrorHandler)(libraw_data_t*, memory_callback, void*);
    void (*setExifParserHandler)(libraw_data_t*, exif_parser_callback, void*);
    void (*setDataErrorHandler)(libraw_data_t*, data_callback, void*);
    void (*setProgressHandler)(libraw_data_t*, progress_callback, void*);
    int (*openBuffer)(libraw_data_t*, void* buffer, size_t size);
    int (*unpack)(libraw_data_t*);
    void (*close)(libraw_data_t*);
};

// Decodes the file's bytes, `file` (a private copy with all LibRaw reads of
// it fetched, and that nothing changes meanwhile), into context.mCfa, which
// the caller has allocated for mSensorWidth × mSensorHeight samples. LibRaw
// reads the copy, never the file: its decoder throws where nothing can catch
// it when the data it reads ends early. CheckCrxData (raw/crx_check.h)
// reads the CRX headers and walks the data: its code when it fails, with a
// note in mLogNotes saying what failed (for damaged data and a kind not
// converted). LibRaw decodes in a process of its own (raw/cr3_decoder_process.h),
// so that nothing it does wrong ends this one, from when the headers are
// known sound, while the walk runs; its samples are taken only when the
// walk passes. kStatusOutOfMemory when LibRaw could not allocate what it
// needs (or its process could not start for want of memory);
// kStatusLibRawFailed when it cannot open or unpack the bytes, throws,
// reports damaged or missing data, unpacks a raw image of another size or
// layout, or its process ends without a result (with a note saying how);
// kStatusCanceled when context.mContinue was cleared meanwhile. Nothing is
// copied on failure.
StatusCode DecodeCr3RawData(RawImageContext& context, const ByteView& file);

// While set on a thread, its DecodeCr3RawData leaves the reaping of its
// decoder, once ended, to a thread of its own (ReapCr3DecoderBeside) rather
// than waiting for it before it returns: the caller then calls
// WaitForCr3DecodersReaped before its job ends.
void ReapCr3DecodersBesideOnThisThread(bool beside);

// LibRaw's decode of the bytes in this process, without the check: what the
// decoder process runs. The samples, of context.mSensorWidth ×
// mSensorHeight, go to `deliver` (LibRaw's buffer, for the length of the
// call), whose code is the result. With `onItsTeam`, LibRaw decodes the
// planes on the OpenMP team the calling thread has started
// (StartOpenMpTeam); otherwise on the calling thread alone.
using Cr3SampleSink = std::function<StatusCode(const uint16_t* samples, uint64_t bytes)>;
StatusCode DecodeCr3WithLibRaw(const RawImageContext& context, const ByteView& file, const Cr3SampleSink& deliver,
                               bool onItsTeam = false);

// Test seams, for the calling thread; the product never sets them.
// DecodeCr3RawData uses calls instead of LibRaw's own, in this process
// (null restores them).
void UseLibRawCallsForTesting(const LibRawCalls* calls);
// DecodeCr3RawData hands LibRaw what the check would refuse.
void SkipCrxCheckForTesting(bool skip);
// For every thread: DecodeCr3RawData's thread that faults the CFA's pages
// calls `hold` before it does (null: none).
void HoldCfaFaultingForTesting(void (*hold)());
