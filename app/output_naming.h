// Output file names: the name parts with their placeholders, the sequence
// number's format, the date formats, and the worker's date filling.
#pragma once

#include <wx/string.h>

#include <cstdint>

struct RawImageContext;

// The number in the format of a digits index: 1 to 7 give 2 to 8 digits at
// least, any other index the plain number.
wxString FormatSequenceNumber(int64_t number, int32_t digitsIndex);

// The date format for the key separator x 100 + date-format index; "%Y%m%d"
// for a key outside the table.
wxString DateFormatForKey(int64_t key);

// The text in upper or lower case by rules no locale tailors, so that a name
// is the same on every machine: ASCII letters as in C, every other letter by
// Unicode's default mapping (left as it is where the system has no C.UTF-8).
wxString LocaleFreeCase(const wxString& text, bool upper);

// Upper case (1) or lower case (2), or the name as it is (any other value);
// the six date placeholders keep the form they were typed in.
wxString ApplyNameCase(const wxString& name, int32_t caseFormat);

// The date placeholders of the output path's file name, filled from the
// image's dates ("%Y:%m:%d %H:%M:%S", local time): the date with
// `dateFormat`, the time with "%H.%M.%S". A pair whose date does not parse
// stays as it is; the folders are never touched. Any thread.
wxString FillDatePlaceholders(const wxString& outputPath, const RawImageContext& context, const wxString& dateFormat);
