// Where a real CR3 keeps its CMT1, CMT2 and CMT4 boxes: inside moov, in
// Canon's uuid box. A walk over the box headers fills the context's fields
// as the container parser does.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "pipeline/raw_image_context.h"

inline constexpr unsigned char kCanonMetadataUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                         0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

inline bool LocateCmtBlocks(const std::string& path, RawImageContext& c) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto be = [&](uint64_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
        return v;
    };
    bool found = false;
    auto walk = [&](auto&& self, uint64_t at, uint64_t end) -> void {
        while (at + 8 <= end) {
            uint64_t size = be(at, 4), header = 8;
            if (size == 1 && at + 16 <= end) {
                size = be(at + 8, 8);
                header = 16;
            } else if (size == 0) {
                size = end - at;
            }
            if (size < header || size > end - at) return;
            const std::string type = b.substr(at + 4, 4);
            if (type == "moov") {
                self(self, at + header, at + size);
            } else if (type == "uuid" && size >= header + 16 &&
                       std::memcmp(b.data() + at + header, kCanonMetadataUuid, 16) == 0) {
                self(self, at + header + 16, at + size);
            } else if (type == "CMT1" || type == "CMT2" || type == "CMT4") {
                const uint64_t offset = at + header;
                const uint32_t length = uint32_t(size - header);
                if (type == "CMT1") c.mCmt1Offset = offset, c.mCmt1Size = length;
                if (type == "CMT2") c.mCmt2Offset = offset, c.mCmt2Size = length;
                if (type == "CMT4") c.mCmt4Offset = offset, c.mCmt4Size = length;
                found = true;
            }
            at += size;
        }
    };
    walk(walk, 0, b.size());
    return found;
}
