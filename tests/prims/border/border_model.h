// A plain model of the border geometry and guarded image buffers, for the
// tests of every border kind. The model knows nothing of vectors or alignment:
// destination pixel (x, y) is source pixel (x - left, y - top) inside the copy
// area and whatever the border kind puts there elsewhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "prims/core/prim_types.h"

struct BorderGeometry {
    int32_t srcWidth, srcHeight;
    int32_t dstWidth, dstHeight;
    int32_t top, left;
    int32_t pixelBytes;

    int32_t right() const { return dstWidth - left - srcWidth; }
    int32_t bottom() const { return dstHeight - top - srcHeight; }
    PrimSize srcSize() const { return {srcWidth, srcHeight}; }
    PrimSize dstSize() const { return {dstWidth, dstHeight}; }
    bool inCopy(int32_t x, int32_t y) const {
        return x >= left && x < left + srcWidth && y >= top && y < top + srcHeight;
    }
};

// Rows of an image inside one buffer with guard bytes on both sides, a chosen
// start offset from a 64-byte boundary and spare bytes after every row. Every
// byte starts from a seeded pseudo-random pattern, so any stray write shows.
class GuardedImage {
public:
    static constexpr size_t kGuard = 96;

    GuardedImage(int64_t rowBytes, int32_t rows, int64_t spare, int32_t startOffset, uint32_t seed)
        : step_(rowBytes + spare), rows_(rows) {
        const size_t body = size_t(step_) * size_t(rows > 0 ? rows : 0);
        mem_.resize(kGuard * 2 + 64 + size_t(startOffset) + body);
        uint32_t s = seed * 2654435761u + 1;
        for (auto& b : mem_) {
            s = s * 1103515245u + 12345u;
            b = uint8_t(s >> 23);
        }
        const uintptr_t raw = reinterpret_cast<uintptr_t>(mem_.data()) + kGuard;
        const uintptr_t aligned = (raw + 63) & ~uintptr_t(63);
        origin_ = size_t(aligned - reinterpret_cast<uintptr_t>(mem_.data())) + size_t(startOffset);
    }

    uint8_t* data() { return mem_.data() + origin_; }
    const uint8_t* data() const { return mem_.data() + origin_; }
    uint8_t* row(int32_t r) { return data() + int64_t(r) * step_; }
    const uint8_t* row(int32_t r) const { return data() + int64_t(r) * step_; }
    int32_t step() const { return int32_t(step_); }
    int32_t rows() const { return rows_; }
    const std::vector<uint8_t>& bytes() const { return mem_; }
    std::vector<uint8_t>& bytes() { return mem_; }

private:
    std::vector<uint8_t> mem_;
    size_t origin_ = 0;
    int64_t step_;
    int32_t rows_;
};

// The pixel a border kind puts at frame position (x, y) of the destination:
// a pointer to pixelBytes bytes.
using FramePixel = std::function<const uint8_t*(int32_t x, int32_t y)>;

// Writes the model's destination into `expected`, a copy of the destination
// buffer before the call: only the dstWidth pixels of each of the dstHeight
// rows change.
inline void ModelBorder(const GuardedImage& src, const BorderGeometry& g, GuardedImage& expected,
                        const FramePixel& frame) {
    const int32_t P = g.pixelBytes;
    for (int32_t y = 0; y < g.dstHeight; ++y) {
        uint8_t* out = expected.row(y);
        for (int32_t x = 0; x < g.dstWidth; ++x) {
            const uint8_t* px = g.inCopy(x, y) ? src.row(y - g.top) + int64_t(x - g.left) * P : frame(x, y);
            std::memcpy(out + int64_t(x) * P, px, size_t(P));
        }
    }
}

// The constant border's frame: every frame pixel is the value.
inline FramePixel ConstFrame(const uint8_t* value) {
    return [value](int32_t, int32_t) { return value; };
}

// The first byte where two buffers differ, or -1.
inline int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return int64_t(i);
    return -1;
}

// The replicate rule: an index outside 0 .. n - 1 takes the nearest edge.
inline int32_t ClampIndex(int64_t k, int32_t n) { return k < 0 ? 0 : k >= n ? n - 1 : int32_t(k); }

// The mirror rule: reflection about the edge pixels, the edge not repeated,
// with period 2n - 2; an extent of one repeats its single index.
inline int32_t ReflectIndex(int64_t k, int32_t n) {
    if (n == 1) return 0;
    const int64_t period = 2 * int64_t(n) - 2;
    int64_t m = k % period;
    if (m < 0) m += period;
    return int32_t(m < n ? m : period - m);
}

// The frame of a border kind whose frame pixels are image pixels picked by an
// index rule per axis; `image` holds the image rows (the source of a copy).
inline FramePixel IndexFrame(const GuardedImage& image, const BorderGeometry& g, int32_t (*rule)(int64_t, int32_t)) {
    return [&image, g, rule](int32_t x, int32_t y) {
        return image.row(rule(int64_t(y) - g.top, g.srcHeight)) +
               int64_t(rule(int64_t(x) - g.left, g.srcWidth)) * g.pixelBytes;
    };
}
inline FramePixel ReplicateFrame(const GuardedImage& image, const BorderGeometry& g) {
    return IndexFrame(image, g, ClampIndex);
}
inline FramePixel MirrorFrame(const GuardedImage& image, const BorderGeometry& g) {
    return IndexFrame(image, g, ReflectIndex);
}
