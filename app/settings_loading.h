// Loading the stored options and the DNG compression choice they select.
#pragma once

#include <cstdint>

// The compression pop-up's item (its tag; 0 when no item is selected) with
// the record's bit depth and compression kind.
struct DngCompressionChoice {
    int32_t tag;
    int32_t bitsPerSample;
    int32_t compressionType;
};

// The compression table: tags 25 to 100, any other non-zero tag as 80.
DngCompressionChoice CompressionForTag(int32_t tag);

// The stored compression option, or, when it is 0, the older bit-depth and
// compression keys. A compression kind from the older keys that the writer
// does not know becomes lossless JPEG.
DngCompressionChoice DngCompressionFromSettings(int32_t compressionOption, int32_t bitDepth, int32_t compressionType);
