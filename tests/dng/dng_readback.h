// Reading the DNGs the tests write with tools nobody here wrote: exiftool
// (tags and its validation), LibRaw's raw-identify and dcraw_emu (pixels).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/fixture_support.h"

inline bool HaveDngReaders() {
    return !RunCommand("exiftool -ver 2>/dev/null").empty() && !RunCommand("command -v dcraw_emu").empty() &&
           !RunCommand("command -v raw-identify").empty();
}

inline std::string Quoted(const std::string& path) {
    std::string q = "'";
    for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// "Group:Tag" -> value as exiftool prints it with -n (numbers unformatted,
// lists space-separated), with its validation and warnings; a tag that
// occurs again with another value is kept as "Group:Tag#2", ...
inline std::map<std::string, std::string> ReadDngTags(const std::string& path) {
    std::map<std::string, std::string> tags;
    const std::string text = RunCommand("exiftool -a -G1 -s -n -u -validate -warning -all " + Quoted(path) + " 2>&1");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() < 3 || line[0] != '[') continue;
        const size_t close = line.find(']');
        const size_t colon = line.find(": ", close);
        if (close == std::string::npos || colon == std::string::npos) continue;
        std::string name = line.substr(close + 1, colon - close - 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        std::string key = line.substr(1, close - 1) + ":" + name;
        const std::string value = line.substr(colon + 2);
        // Asked for by name and again by -all, some come twice.
        const auto same = tags.find(key);
        if (same != tags.end() && same->second == value) continue;
        if (tags.count(key)) {
            int copy = 2;
            while (tags.count(key + "#" + std::to_string(copy))) ++copy;
            key += "#" + std::to_string(copy);
        }
        tags[key] = value;
    }
    return tags;
}

// A tag's value as exiftool gives it with -b (a long list of numbers as
// text), for values it otherwise summarises as binary data.
inline std::string ExiftoolValue(const std::string& path, const std::string& tag) {
    return RunCommand("exiftool -b -" + tag + " " + Quoted(path) + " 2>/dev/null");
}

// The bytes of an entry of IFD0 of a little-endian TIFF file, read
// directly (exiftool shows some blocks only as what it parses out of them).
inline std::string Ifd0EntryBytes(const std::string& path, uint16_t wanted) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string result;
    auto read = [&](uint64_t at, void* out, size_t n) {
        return std::fseek(f, long(at), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
    };
    uint8_t header[8];
    if (read(0, header, 8) && header[0] == 'I' && header[1] == 'I') {
        const uint32_t ifd =
            uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
        uint8_t n[2];
        if (read(ifd, n, 2)) {
            for (uint32_t i = 0; i < uint32_t(n[0] | n[1] << 8); ++i) {
                uint8_t e[12];
                if (!read(ifd + 2 + 12 * i, e, 12)) break;
                if (uint16_t(e[0] | e[1] << 8) != wanted) continue;
                static const uint32_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
                const uint32_t type = uint32_t(e[2] | e[3] << 8);
                const uint32_t count =
                    uint32_t(e[4]) | uint32_t(e[5]) << 8 | uint32_t(e[6]) << 16 | uint32_t(e[7]) << 24;
                const uint64_t size = uint64_t(type < 13 ? kSizes[type] : 0) * count;
                const uint32_t at =
                    uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
                result.resize(size);
                if (size <= 4) {
                    std::memcpy(result.data(), e + 8, size);
                } else if (!read(at, result.data(), size)) {
                    result.clear();
                }
                break;
            }
        }
    }
    std::fclose(f);
    return result;
}

inline std::string TagOr(const std::map<std::string, std::string>& tags, const std::string& key,
                         const std::string& absent = "<absent>") {
    const auto it = tags.find(key);
    return it == tags.end() ? absent : it->second;
}

// exiftool's complaints about the file: every warning but its note on large
// arrays it does not decode, and a validation that finds errors or more
// warnings than it listed.
inline std::vector<std::string> ExiftoolComplaints(const std::map<std::string, std::string>& tags) {
    std::vector<std::string> complaints;
    unsigned listed = 0;
    for (const auto& [key, value] : tags) {
        if (key.rfind("ExifTool:Warning", 0) != 0) continue;
        ++listed;
        if (value.find("Not decoding some large array") == std::string::npos) complaints.push_back(value);
    }
    const auto validate = tags.find("ExifTool:Validate");
    unsigned errors = 0, warnings = 0;
    if (validate == tags.end() || std::sscanf(validate->second.c_str(), "%u %u", &errors, &warnings) != 2) {
        complaints.push_back("no validation result");
    } else if (errors != 0 || warnings != listed) {
        complaints.push_back("Validate " + validate->second);
    }
    return complaints;
}

// raw-identify's "Image size:  W x H" of the file, or "" when it cannot open it.
inline std::string RawIdentifySize(const std::string& path) {
    const std::string text = RunCommand("raw-identify -v " + Quoted(path) + " 2>/dev/null");
    const size_t at = text.find("Image size:");
    if (at == std::string::npos) return "";
    std::string size = text.substr(at + 11, text.find('\n', at) - at - 11);
    size.erase(0, size.find_first_not_of(' '));
    size.erase(size.find_last_not_of(" \r") + 1);
    return size;
}

// dcraw_emu's 16-bit image of the file in raw colour, unit white balance,
// black 0, saturation 65535, no brightening: the stored samples mapped only
// through the file's LinearizationTable. Empty when it cannot decode it.
struct DecodedDng {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint16_t> samples;  // R, G, B per pixel
};

inline DecodedDng DecodeWithDcrawEmu(const std::string& path) {
    DecodedDng d;
    const std::string ppm =
        RunCommand("dcraw_emu -4 -o 0 -r 1 1 1 1 -k 0 -S 65535 -c 0 -j -t 0 -Z - " + Quoted(path) + " 2>/dev/null");
    unsigned w = 0, h = 0, max = 0;
    int consumed = 0;
    if (std::sscanf(ppm.c_str(), "P6 %u %u %u%n", &w, &h, &max, &consumed) != 3 || max != 65535) return d;
    const size_t start = size_t(consumed) + 1;
    if (ppm.size() < start + size_t(w) * h * 6) return d;
    d.samples.resize(size_t(w) * h * 3);
    for (size_t i = 0; i < d.samples.size(); ++i)
        d.samples[i] = uint16_t(uint8_t(ppm[start + 2 * i]) << 8 | uint8_t(ppm[start + 2 * i + 1]));
    d.width = w;
    d.height = h;
    return d;
}
