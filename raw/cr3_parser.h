// The box tree of a CR3 file: the Canon metadata blocks CMT1 to CMT4, the
// makernote records of the timed-metadata track, and where the raw data of
// track 3 lies (LibRaw decodes it later). Reports nothing: what it cannot use
// it leaves unset, and the loader's checks turn that into a status.
#pragma once

#include <cstdint>
#include <string>

#include "core/byte_view.h"
#include "core/raw_image_context.h"

// Walks the boxes of context.mFileBytes from start up to end, in file order.
// Runs with mByteOrder 0x4d4d and gives the caller's back on return. All
// per-file state (the current track, the sample table) lives in the call, so
// several files can be parsed at once. A chunk of timed-metadata records past
// the end of the file (mFileSize) sets mFileEndsEarly.
void ParseCr3Boxes(RawImageContext& context, uint64_t start, uint64_t end);

// Boxes nested deeper than this are skipped (real files use five levels).
inline constexpr int kMaxCr3BoxDepth = 8;
// Records read from one timed-metadata chunk at most.
inline constexpr uint32_t kMaxCtmdRecordsPerChunk = 1024;
// Records and sub-entries one file may have read from all its timed-metadata
// chunks together. Real files hold a handful; without a bound, a crafted file
// of many sample tables naming one chunk of many small sub-entries would walk
// that chunk again for each of them, for hours. A file whose chunks LibRaw
// would walk through more is refused (CheckCr3BoxTree).
inline constexpr uint32_t kMaxCtmdEntriesPerFile = 16384;
// TIFF blocks (CMT1, CMT2, CMT3 and makernote records) one file may have
// parsed. Real files carry four to six; each pass may read thousands of
// entries anywhere in the file, so a crafted file of many small blocks would
// otherwise keep a worker busy for many minutes.
inline constexpr uint32_t kMaxCr3MetadataPasses = 64;

// The box tree as LibRaw walks it when it opens the file, checked before
// LibRaw sees it: from the file's first box, every level LibRaw enters, each
// box at least its header and inside its parent and the file (a size of 0,
// "to the end of the file", only at the top). The top level ends before the
// first box a CR3 does not hold there, such as a tail the file was given, or
// after kMaxCr3TopLevelBoxes: LibRaw is given the file up to that end only.
// Every chunk of timed-metadata records LibRaw walks as it opens the file
// (a "meta" track's "CTMD" chunk) is walked as LibRaw 0.20 walks it: no
// record or entry may take it back, round the chunk for ever, nor be one it
// refuses, and kMaxCtmdEntriesPerFile records and entries at most in all.
// What LibRaw reads of the boxes it parses is fetched into the file's copy.
struct Cr3BoxTree {
    uint64_t end = 0;   // where the top level ends
    bool fits = false;  // no box of the tree breaks the rule above
    // A top-level box runs past the end of the file, or the file ends before
    // its "moov" box: it was cut short or is still being copied.
    bool cut = false;
    // Where it does not fit for its timed-metadata records: what LibRaw
    // would walk round for ever or refuse (empty otherwise).
    std::string cause;
};
Cr3BoxTree CheckCr3BoxTree(const ByteView& file);

// Boxes at the top of a CR3 (Canon writes five or six).
inline constexpr int kMaxCr3TopLevelBoxes = 64;
