// A minimal little-endian linear DNG for comparing renders with LibRaw's: one
// uncompressed strip of 16-bit RGB samples with its levels, XYZ-to-camera
// matrix (D65), as-shot neutral and baseline exposure.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

struct LinearDngFacts {
    uint32_t width = 0, height = 0;
    const uint16_t* pixels = nullptr;  // width × height × 3, interleaved
    uint32_t black = 0, white = 65535;
    double colorMatrix[9] = {};
    double neutral[3] = {1, 1, 1};
    double baselineExposure = 0;
};

inline std::vector<uint8_t> LinearDngFile(const LinearDngFacts& f) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> data;
    };
    std::vector<Entry> entries;
    auto put = [](std::vector<uint8_t>& v, uint32_t x, int bytes) {
        for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
    };
    auto numbers = [&](uint16_t tag, uint16_t type, std::initializer_list<uint32_t> xs) {
        Entry e{tag, type, uint32_t(xs.size()), {}};
        for (uint32_t x : xs) put(e.data, x, type == 3 ? 2 : type == 1 ? 1 : 4);
        entries.push_back(e);
    };
    auto ascii = [&](uint16_t tag, const char* text) {
        Entry e{tag, 2, uint32_t(std::strlen(text) + 1), {}};
        e.data.assign(text, text + e.count);
        entries.push_back(e);
    };
    auto rationals = [&](uint16_t tag, uint16_t type, const double* xs, uint32_t n) {
        Entry e{tag, type, n, {}};
        for (uint32_t i = 0; i < n; ++i) {
            put(e.data, uint32_t(int32_t(std::lround(xs[i] * 1e6))), 4);
            put(e.data, 1000000, 4);
        }
        entries.push_back(e);
    };
    const uint32_t stripBytes = f.width * f.height * 6;
    numbers(254, 4, {0});
    numbers(256, 4, {f.width});
    numbers(257, 4, {f.height});
    numbers(258, 3, {16, 16, 16});
    numbers(259, 3, {1});
    numbers(262, 3, {34892});
    ascii(271, "Canon");
    ascii(272, "Linear");
    numbers(273, 4, {8});  // the strip follows the header
    numbers(277, 3, {3});
    numbers(278, 4, {f.height});
    numbers(279, 4, {stripBytes});
    numbers(284, 3, {1});
    numbers(50706, 1, {1, 4, 0, 0});
    ascii(50708, "Canon Linear");
    numbers(50714, 4, {f.black, f.black, f.black});
    numbers(50717, 4, {f.white, f.white, f.white});
    rationals(50721, 10, f.colorMatrix, 9);
    rationals(50728, 5, f.neutral, 3);
    rationals(50730, 10, &f.baselineExposure, 1);
    numbers(50778, 3, {21});

    std::vector<uint8_t> out;
    out.reserve(size_t(stripBytes) + 4096);
    out.insert(out.end(), {'I', 'I', 42, 0});
    put(out, 8 + stripBytes, 4);
    for (size_t i = 0; i < size_t(f.width) * f.height * 3; ++i) put(out, f.pixels[i], 2);
    const uint32_t extra = uint32_t(out.size()) + 2 + uint32_t(entries.size()) * 12 + 4;
    std::vector<uint8_t> tail;
    put(out, uint32_t(entries.size()), 2);
    for (const Entry& e : entries) {
        put(out, e.tag, 2);
        put(out, e.type, 2);
        put(out, e.count, 4);
        if (e.data.size() <= 4) {
            std::vector<uint8_t> inline4 = e.data;
            inline4.resize(4, 0);
            out.insert(out.end(), inline4.begin(), inline4.end());
        } else {
            put(out, extra + uint32_t(tail.size()), 4);
            tail.insert(tail.end(), e.data.begin(), e.data.end());
            if (tail.size() & 1) tail.push_back(0);
        }
    }
    put(out, 0, 4);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}
