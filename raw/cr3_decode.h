// CR3 raw data through LibRaw's C interface: one handle per call, so several
// workers can decode at once. The calls sit behind a table that a test can
// replace, to make each of them fail or hand back a damaged result.
#pragma once

#include <libraw/libraw.h>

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
// it when the data it reads ends early. Before LibRaw is called,
// CheckCrxData (raw/crx_check.h) reads the CRX headers and walks the data:
// its code when it fails, with a note in mLogNotes saying what failed (for
// damaged data and a kind not converted). Then kStatusOutOfMemory when
// LibRaw could not allocate what it needs; kStatusLibRawFailed when it
// cannot open or unpack the bytes, throws, reports damaged or missing data,
// or unpacks a raw image of another size or layout. Nothing is copied on
// failure.
StatusCode DecodeCr3RawData(RawImageContext& context, const ByteView& file);

// Test seam: DecodeCr3RawData on this thread uses calls instead of LibRaw's
// own (null restores them). The product never sets it.
void UseLibRawCallsForTesting(const LibRawCalls* calls);
