// Fixtures of the bilateral tests: memory that faults outside what a routine
// may touch, canaries around outputs, specs from each build's Init, and the
// per-build members by build index.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "prims/prims.h"
#include "tests/prims/bilateral/bilateral_model.h"
#include "tests/support/prim_build_test.h"

namespace bilateral_test {

using bilateral_model::Bits;

inline size_t PageSize() { return size_t(sysconf(_SC_PAGESIZE)); }

class Pages {
public:
    explicit Pages(size_t count) : size_(count * PageSize()) {
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Pages() {
        if (base_) munmap(base_, size_);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    uint8_t* page(size_t i) { return base_ + i * PageSize(); }
    void Guard(size_t i) { mprotect(page(i), PageSize(), PROT_NONE); }
    void GuardRange(size_t first, size_t count) { mprotect(page(first), count * PageSize(), PROT_NONE); }

private:
    size_t size_;
    uint8_t* base_ = nullptr;
};

// `bytes` bytes that end at an inaccessible page, with canary bytes before
// them from an inaccessible page on; `misalign` bytes past a 64-byte boundary.
class GuardedBlock {
public:
    GuardedBlock(size_t bytes, size_t misalign = 0)
        : count_((bytes + 64 + PageSize() - 1) / PageSize() + 2), pages_(count_), bytes_(bytes) {
        pages_.Guard(0);
        pages_.Guard(count_ - 1);
        first_ = pages_.page(1);
        std::memset(first_, 0xA5, (count_ - 2) * PageSize());
        const uintptr_t end = reinterpret_cast<uintptr_t>(pages_.page(count_ - 1));
        uintptr_t start = (end - bytes - misalign) & ~uintptr_t(63);
        data_ = reinterpret_cast<uint8_t*>(start + misalign);
        if (data_ + bytes_ > reinterpret_cast<uint8_t*>(end)) data_ -= 64;
    }
    uint8_t* data() { return data_; }
    // No byte before the block has changed.
    bool HeadIntact() const {
        for (const uint8_t* p = first_; p < data_; ++p)
            if (*p != 0xA5) return false;
        return true;
    }

private:
    size_t count_;
    Pages pages_;
    size_t bytes_;
    uint8_t* first_;
    uint8_t* data_;
};

// Image rows, each alone on a page between inaccessible pages, rows two pages
// apart. Rows `firstRow` to `lastRow` hold `firstCol` to `lastCol` readable
// pixels of `nc` floats, at the end of their page (atEnd) or at its start;
// the rest of their page is NaN, every other row inaccessible.
class GuardedImage {
public:
    static constexpr int kSpare = 8;
    GuardedImage(int firstRow, int lastRow, int firstCol, int lastCol, int nc, bool atEnd)
        : firstRow_(firstRow),
          firstCol_(firstCol),
          nc_(nc),
          rows_(lastRow - firstRow + 1),
          pages_(2 * size_t(rows_ + 2 * kSpare) + 1) {
        pages_.GuardRange(0, 2 * size_t(kSpare) + 1);
        const size_t pageFloats = PageSize() / 4;
        const size_t rowFloats = size_t(lastCol - firstCol + 1) * size_t(nc);
        for (int i = 0; i < rows_; ++i) {
            float* page = reinterpret_cast<float*>(pages_.page(2 * size_t(kSpare + i) + 1));
            for (size_t f = 0; f < pageFloats; ++f) page[f] = std::nanf("");
            float* start = atEnd ? page + pageFloats - rowFloats : page;
            if (i == 0) origin_ = start;
            pages_.Guard(2 * size_t(kSpare + i) + 2);
        }
        pages_.GuardRange(2 * size_t(kSpare + rows_) + 1, 2 * size_t(kSpare));
    }
    int32_t step() const { return int32_t(2 * PageSize()); }
    int64_t stepFloats() const { return int64_t(2 * PageSize() / 4); }
    // Pixel (y, x) of the image coordinates.
    float* at(int y, int x) { return origin_ + int64_t(y - firstRow_) * stepFloats() + int64_t(x - firstCol_) * nc_; }
    bilateral_model::Img img() { return {at(0, 0), stepFloats(), nc_}; }

private:
    int firstRow_, firstCol_, nc_, rows_;
    Pages pages_;
    float* origin_ = nullptr;
};

constexpr uint32_t kCanary = 0x7FC0DEADu;

// Output rows with canary floats between and around them.
struct Destination {
    Destination(int w, int h, int nc) : w(w), h(h), nc(nc), stride(nc * w + 5), data(size_t(stride * h + 10)) {
        for (auto& f : data) std::memcpy(&f, &kCanary, 4);
    }
    float* first() { return data.data() + 5; }
    int32_t step() const { return int32_t(4 * stride); }
    float at(int y, int x, int c = 0) { return first()[int64_t(y) * stride + int64_t(x) * nc + c]; }
    bool CanariesIntact() const {
        for (size_t i = 0; i < data.size(); ++i) {
            const int64_t j = int64_t(i) - 5;
            const bool inside = j >= 0 && j / stride < h && j % stride < nc * w;
            if (!inside && Bits(data[i]) != kCanary) return false;
        }
        return true;
    }
    int w, h, nc, stride;
    std::vector<float> data;
};

// A spec from a build's own Init, at a chosen misalignment.
struct Spec {
    Spec(int build, int radius, PrimDataType type, int channels, float sigmaValue, float sigmaPosition,
         size_t misalign = 0) {
        int32_t specSize = 0, bufferSize = 0;
        EXPECT_EQ(kPrimOk, PRIM_VARIANTS(primBilateralGetSize)[build](100, PrimSize{8, 8}, radius, type, channels, 2,
                                                                      &specSize, &bufferSize));
        size = size_t(specSize);
        block = std::make_unique<GuardedBlock>(size, misalign);
        EXPECT_EQ(kPrimOk, PRIM_VARIANTS(primBilateralInit)[build](100, PrimSize{8, 8}, radius, type, channels, 2,
                                                                   sigmaValue, sigmaPosition, block->data()));
    }
    uint8_t* data() { return block->data(); }
    const PrimBilateralSpec* header() { return reinterpret_cast<const PrimBilateralSpec*>(data() + data()[0]); }
    float* tables() { return reinterpret_cast<float*>(data() + data()[0] + 32); }
    size_t size;
    std::unique_ptr<GuardedBlock> block;
};

inline int32_t BufferSize(int build, PrimSize roi, int radius, PrimDataType type = kPrimType32f, int channels = 1) {
    int32_t specSize = 0, bufferSize = 0;
    EXPECT_EQ(kPrimOk,
              PRIM_VARIANTS(primBilateralGetSize)[build](100, roi, radius, type, channels, 2, &specSize, &bufferSize));
    return bufferSize;
}

// Photo-like values: a smooth gradient plus noise, in [0, 1].
inline float PhotoValue(std::mt19937& gen, int y, int x, float noise) {
    std::normal_distribution<float> n(0.0f, noise);
    const float base = 0.5f + 0.3f * std::sin(0.21f * float(x) + 0.13f * float(y));
    return std::fmin(1.0f, std::fmax(0.0f, base + n(gen)));
}

// Relative tolerance of the float members against the double model and of
// members against each other: a few units in the last place of the largest
// value in the image.
constexpr float kUlps = 8.0f;
inline float Tolerance(float maxMagnitude) { return kUlps * std::ldexp(1.0f, -23) * std::fmax(maxMagnitude, 1e-30f); }

}  // namespace bilateral_test
