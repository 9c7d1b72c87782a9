// A small lossless-JPEG decoder written for the tests from the JPEG standard
// (Huffman coding, predictor 1, point transform 0), to read back what the
// encoder writes. It checks every marker and length it meets.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

struct DecodedLosslessJPEG {
    uint32_t width = 0, height = 0, components = 0, precision = 0;
    std::vector<uint16_t> samples;  // interleaved, rows of width × components
    uint64_t category16 = 0;        // differences of 32768 met
};

inline DecodedLosslessJPEG DecodeLosslessJPEG(const std::vector<uint8_t>& data) {
    struct Table {
        int maxCode[18], valPtr[17], minCode[17];
        std::vector<uint8_t> values;
        bool present = false;
    };
    Table tables[4];
    DecodedLosslessJPEG out;
    int tableOf[4] = {};
    size_t p = 0;
    auto need = [&](size_t n) {
        if (p + n > data.size()) throw std::runtime_error("truncated");
    };
    auto u8 = [&] {
        need(1);
        return data[p++];
    };
    auto u16 = [&] {
        need(2);
        uint32_t v = uint32_t(data[p]) << 8 | data[p + 1];
        p += 2;
        return v;
    };
    if (u16() != 0xFFD8) throw std::runtime_error("no SOI");
    for (;;) {
        const uint32_t marker = u16();
        const size_t length = u16();
        const size_t end = p + length - 2;
        if (marker == 0xFFC4) {
            while (p < end) {
                const uint8_t tcth = u8();
                if ((tcth >> 4) != 0 || (tcth & 15) > 3) throw std::runtime_error("bad DHT");
                Table& t = tables[tcth & 15];
                uint8_t bits[17] = {};
                size_t total = 0;
                for (int i = 1; i <= 16; ++i) total += bits[i] = u8();
                t.values.clear();
                for (size_t i = 0; i < total; ++i) t.values.push_back(u8());
                int code = 0, k = 0;
                for (int len = 1; len <= 16; ++len) {
                    t.valPtr[len] = k;
                    t.minCode[len] = code;
                    code += bits[len];
                    k += bits[len];
                    t.maxCode[len] = bits[len] ? code - 1 : -1;
                    code <<= 1;
                }
                t.present = true;
            }
        } else if (marker == 0xFFC3) {
            out.precision = u8();
            out.height = u16();
            out.width = u16();
            out.components = u8();
            for (uint32_t c = 0; c < out.components; ++c) {
                if (u8() != c || u8() != 0x11) throw std::runtime_error("bad component");
                u8();
            }
        } else if (marker == 0xFFDA) {
            const uint32_t ns = u8();
            if (ns != out.components) throw std::runtime_error("scan must hold every component");
            for (uint32_t c = 0; c < ns; ++c) {
                if (u8() != c) throw std::runtime_error("bad scan component");
                tableOf[c] = u8() >> 4;
                if (!tables[tableOf[c]].present) throw std::runtime_error("missing table");
            }
            if (u8() != 1 || u8() != 0 || u8() != 0) throw std::runtime_error("predictor 1 only");
            break;
        } else {
            throw std::runtime_error("unexpected marker");
        }
        if (p != end) throw std::runtime_error("segment length");
    }
    // Entropy-coded data with stuffing removed, up to EOI.
    uint64_t acc = 0;
    int nbits = 0;
    bool ended = false;
    auto bit = [&]() -> int {
        if (nbits == 0) {
            need(1);
            uint8_t b = data[p++];
            if (b == 0xFF) {
                need(1);
                const uint8_t next = data[p++];
                if (next == 0xD9) {
                    ended = true;
                    throw std::runtime_error("data past EOI");
                }
                if (next != 0) throw std::runtime_error("marker inside the scan");
            }
            acc = b;
            nbits = 8;
        }
        --nbits;
        return int(acc >> nbits) & 1;
    };
    auto decode = [&](const Table& t) {
        int code = bit();
        for (int len = 1; len <= 16; ++len) {
            if (t.maxCode[len] >= 0 && code <= t.maxCode[len] && code >= t.minCode[len])
                return int(t.values.at(size_t(t.valPtr[len] + code - t.minCode[len])));
            code = (code << 1) | bit();
        }
        throw std::runtime_error("bad code");
    };
    const uint32_t n = out.width * out.components;
    out.samples.assign(size_t(n) * out.height, 0);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = i % out.components;
            const int s = decode(tables[tableOf[c]]);
            int diff = 0;
            if (s == 16) {
                diff = 32768;
                ++out.category16;
            } else if (s > 0) {
                int v = 0;
                for (int k = 0; k < s; ++k) v = (v << 1) | bit();
                diff = v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
            }
            uint32_t pred;
            if (y == 0 && i < out.components)
                pred = 1u << (out.precision - 1);
            else if (i < out.components)
                pred = out.samples[size_t(y - 1) * n + i];
            else
                pred = out.samples[size_t(y) * n + i - out.components];
            out.samples[size_t(y) * n + i] = uint16_t((pred + uint32_t(diff)) & 0xFFFF);
        }
    // The rest of the last byte is padding ones, then EOI ends the data.
    if ((acc & ((1u << nbits) - 1)) != (1u << nbits) - 1) throw std::runtime_error("bad padding");
    if (p + 2 != data.size() || data[p] != 0xFF || data[p + 1] != 0xD9) throw std::runtime_error("no EOI at the end");
    (void)ended;
    return out;
}
