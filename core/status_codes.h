// Result of every engine step: 0 success, negative failure.
#pragma once

#include <cstdint>

using StatusCode = int32_t;

// The worker's messages and the codes that reach it.
inline constexpr StatusCode kStatusOutOfMemory = -1;
inline constexpr StatusCode kStatusUnsupportedModel = -1030;
inline constexpr StatusCode kStatusOutputCreateFailed = -1095;
inline constexpr StatusCode kStatusOutputWriteFailed = -1090;
// The output's name asks for a sequence number and none could be taken: the
// settings, which hand them out, could not be locked.
inline constexpr StatusCode kStatusNoSequenceNumber = -1097;
// The output's name asks for a sequence number and none was given out: the
// counter's next value could not be written to the settings file (a folder
// the run may not write, a file that cannot be read back).
inline constexpr StatusCode kStatusSequenceNumberNotSaved = -1098;
inline constexpr StatusCode kStatusStageException = -8899;
// A step stopped before its end because its job was canceled; the job's line
// says "Canceled." and nothing else.
inline constexpr StatusCode kStatusCanceled = -8898;
inline constexpr StatusCode kStatusUnsupportedCfa = -9902;
// Demosaic: a crop not inside the raw image with room for the neighbours, or a
// white level of 0.
inline constexpr StatusCode kStatusDemosaicBadInput = -9903;
// A stage whose code is not in this build yet.
inline constexpr StatusCode kStatusStageNotBuilt = -7000;

// Raw input.
inline constexpr StatusCode kStatusFileMissing = -99;
inline constexpr StatusCode kStatusOpenFailed = -1010;
inline constexpr StatusCode kStatusShortRawRead = -1035;
inline constexpr StatusCode kStatusUnsupportedBits = -1036;
inline constexpr StatusCode kStatusUnsupportedCompression = -1037;
// A CR2 whose directories loop back, do not fit the file, or never reach the
// raw IFD its header names.
inline constexpr StatusCode kStatusDamagedStructure = -1038;
inline constexpr StatusCode kStatusLjpegNoMemory = -2002;
inline constexpr StatusCode kStatusLjpegNoInputBuffer = -2003;
inline constexpr StatusCode kStatusLjpegBadFrame = -2004;
inline constexpr StatusCode kStatusLjpegBadScan = -2005;
inline constexpr StatusCode kStatusLjpegNoTable = -2006;
// Damaged entropy-coded data: a code longer than 16 bits, a category above
// 16, a missing or wrong restart marker, or a row that needs bits past a
// marker or past the end of the file.
inline constexpr StatusCode kStatusLjpegBadData = -2007;
inline constexpr StatusCode kStatusLibRawFailed = -9292;
// A CR3's CRX raw data that cannot be what the camera wrote: tile, plane or
// subband headers that do not add up, or a coded stream that breaks its own
// rules, yields a sample its bits cannot hold, or does not end where its
// size says.
inline constexpr StatusCode kStatusCrxDataDamaged = -9293;
// A CR3's CRX raw data, sound as far as its headers tell, of a kind this
// build does not convert: LibRaw cannot decode it, or its samples are not a
// photo's.
inline constexpr StatusCode kStatusCrxKindUnsupported = -9294;

// Lens correction.
inline constexpr StatusCode kStatusLensFailed = -9999;
inline constexpr StatusCode kStatusLensBadPlaneCount = -9901;
inline constexpr StatusCode kStatusLensNothingDone = -9900;
