// The 8-bit one-channel replicate copy and its kernel, every build: the widths
// where the span copy changes path, from every source start to every copy
// address mod 16, with an inaccessible page right after the source's last
// byte (and, for a source on a page boundary, right before its first byte).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/prims/border/border_model.h"
#include "tests/support/prim_build_test.h"

namespace {

// Pages of readable memory with an inaccessible page on each side.
class FencedPages {
public:
    explicit FencedPages(size_t bytes) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        inner_ = (bytes + page_ - 1) / page_ * page_;
        void* p = mmap(nullptr, inner_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        if (base_) {
            mprotect(base_, page_, PROT_NONE);
            mprotect(base_ + page_ + inner_, page_, PROT_NONE);
        }
    }
    ~FencedPages() {
        if (base_) munmap(base_, inner_ + 2 * page_);
    }
    bool ok() const { return base_ != nullptr; }
    uint8_t* begin() const { return base_ + page_; }
    uint8_t* end() const { return base_ + page_ + inner_; }

private:
    uint8_t* base_ = nullptr;
    size_t page_ = 0, inner_ = 0;
};

class BorderReplicate8uTest : public PrimBuildTest {
protected:
    // A two-row source placed with `place`, copied at every copy address mod
    // 16 with frames on all four sides; the destination must be the model's.
    void Sweep(int32_t width, const uint8_t* src, int32_t srcStep) {
        const auto kernel = PRIM_VARIANTS(primBorderReplicate8uC1)[build()];
        GuardedImage source(width, 2, srcStep - width, 0, 1);
        for (int32_t y = 0; y < 2; ++y) std::memcpy(source.row(y), src + y * srcStep, size_t(width));
        for (int32_t left : {0, 1, 17}) {
            for (int32_t right : {0, 1, 17}) {
                const BorderGeometry g{width, 2, left + width + right, 4, 1, left, 1};
                // A step that is a multiple of 16 keeps every row's copy address.
                const int32_t dstStep = (g.dstWidth + 15) / 16 * 16;
                for (int32_t copyAt = 0; copyAt < 16; ++copyAt) {
                    GuardedImage dst(g.dstWidth, 4, dstStep - g.dstWidth, (copyAt - left + 32) % 16,
                                     uint32_t(copyAt + 5));
                    GuardedImage expected = dst;
                    ModelBorder(source, g, expected, ReplicateFrame(source, g));
                    ASSERT_EQ(kernel(src, srcStep, g.srcSize(), dst.data(), dst.step(), g.dstSize(), g.top, g.left),
                              kPrimOk);
                    ASSERT_EQ(FirstDifference(dst.bytes(), expected.bytes()), -1)
                        << "width " << width << " source at " << (uintptr_t(src) & 15) << " copy at " << copyAt
                        << " left " << left << " right " << right;
                }
            }
        }
    }
};

TEST_P(BorderReplicate8uTest, SpanPathsNeverReadPastTheRow) {
    FencedPages pages(1 << 14);
    ASSERT_TRUE(pages.ok());
    for (int32_t width : {63, 64, 79, 80, 95, 96, 128, 200}) {
        for (int32_t start = 0; start < 16; ++start) {
            // The last row ends on the inaccessible page; the spare bytes of
            // the step put the source's first byte `start` past a boundary.
            const int32_t spare = int32_t((64 - (2 * width + start) % 16) % 16);
            const int32_t step = width + spare;
            uint8_t* src = pages.end() - step - width;
            ASSERT_EQ(int32_t(uintptr_t(src) & 15), start);
            for (int32_t i = 0; i < step + width; ++i) src[i] = uint8_t(i * 37 + width);
            Sweep(width, src, step);
            if (HasFatalFailure()) return;
        }
        // The first byte right after the inaccessible page before it.
        uint8_t* src = pages.begin();
        for (int32_t i = 0; i < 2 * width + 3; ++i) src[i] = uint8_t(i * 11 + width);
        Sweep(width, src, width + 3);
        if (HasFatalFailure()) return;
    }
}

// A one-pixel-wide source: each row is its source byte dstWidth times.
TEST_P(BorderReplicate8uTest, OnePixelWide) {
    const auto copy = PRIM_VARIANTS(primBorderReplicate8uC1)[build()];
    const uint8_t src[3 * 5] = {7, 0, 0, 0, 0, 8, 0, 0, 0, 0, 9};
    for (int32_t dstWidth : {1, 2, 17, 70}) {
        std::vector<uint8_t> dst(size_t(dstWidth + 1) * 6, 0xEE);
        ASSERT_EQ(copy(src, 5, {1, 3}, dst.data(), dstWidth + 1, {dstWidth, 6}, 2, dstWidth / 2), kPrimOk);
        const uint8_t rows[6] = {7, 7, 7, 8, 9, 9};
        for (int32_t y = 0; y < 6; ++y) {
            for (int32_t x = 0; x < dstWidth; ++x)
                ASSERT_EQ(dst[size_t(y * (dstWidth + 1) + x)], rows[y]) << dstWidth << " " << y;
            ASSERT_EQ(dst[size_t(y * (dstWidth + 1) + dstWidth)], 0xEE);
        }
    }
}

PRIM_INSTANTIATE_BUILDS(BorderReplicate8uTest);

}  // namespace
