// What a DNG this engine writes holds, read apart for comparison: every
// directory's entries with their values, and each directory's image decoded
// to its samples (uncompressed strips, lossless-JPEG tiles, baseline-JPEG
// previews). Only the little-endian layout the writer produces is read; a
// file that does not fit it gives an error, never a partial reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DngEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // as stored, byte for byte
};

struct DngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;              // per sample, as stored (8 for a JPEG preview)
    std::vector<uint16_t> samples;  // row by row, channels interleaved
};

struct DngDirectory {
    std::string name;  // "IFD0", "SubIFD1", "ExifIFD", ...
    std::vector<DngEntry> entries;
    DngImage image;  // empty for a directory without one

    const DngEntry* Find(uint16_t tag) const;
};

struct DngContents {
    std::string error;  // empty when the whole file was read
    std::vector<DngDirectory> directories;
};

DngContents ReadDngContents(const std::vector<uint8_t>& file);

// Tags whose values say where the data lies and how long it came out: they
// follow the compressed sizes, which the image contents decide.
bool IsDataLayoutTag(uint16_t tag);
