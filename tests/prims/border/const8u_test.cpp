// The 8-bit constant-border kernels, every build, against the geometry model,
// swept over the widths, margins and alignments where their paths change.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/prims/border/border_model.h"
#include "tests/support/prim_build_test.h"

namespace {

class BorderConst8uTest : public PrimBuildTest {
protected:
    // One kernel call against the model; every byte of both buffers compared.
    void Check(int ch, const BorderGeometry& g, int32_t srcOffset, int32_t dstOffset, int64_t dstSpare, uint32_t seed) {
        static const uint8_t kValues[3][4] = {{0xA5}, {10, 20, 30}, {1, 2, 3, 4}};
        const uint8_t* value = kValues[ch == 1 ? 0 : ch == 3 ? 1 : 2];
        GuardedImage src(int64_t(g.srcWidth) * ch, g.srcHeight, 3, srcOffset, seed);
        GuardedImage dst(int64_t(g.dstWidth) * ch, g.dstHeight, dstSpare, dstOffset, seed + 7);
        GuardedImage expected = dst;
        ModelBorder(src, g, expected, ConstFrame(value));
        const int b = build();
        if (ch == 1) {
            PRIM_VARIANTS(primBorderConstKernel8uC1)
            [b](src.data(), src.step(), g.srcWidth, g.srcHeight, dst.data(), dst.step(), g.dstWidth, g.dstHeight, g.top,
                g.left, value[0]);
        } else if (ch == 3) {
            PRIM_VARIANTS(primBorderConstKernel8uC3)
            [b](src.data(), src.step(), g.srcWidth, g.srcHeight, dst.data(), dst.step(), g.dstWidth, g.dstHeight, g.top,
                g.left, value);
        } else {
            PRIM_VARIANTS(primBorderConstKernel8uC4)
            [b](src.data(), src.step(), g.srcWidth, g.srcHeight, dst.data(), dst.step(), g.dstWidth, g.dstHeight, g.top,
                g.left, value);
        }
        ASSERT_EQ(FirstDifference(dst.bytes(), expected.bytes()), -1)
            << "C" << ch << " dstWidth " << g.dstWidth << " left " << g.left << " right " << g.right() << " top "
            << g.top << " bottom " << g.bottom() << " src offset " << srcOffset << " dst offset " << dstOffset
            << " step " << dst.step();
    }
};

// Narrow rows and margins up to 10 pixels: every margin case and every short
// and long fill, with row starts at every residue mod 16 across the sweep
// (odd spare bytes move each row's start).
TEST_P(BorderConst8uTest, NarrowRowsAndMargins) {
    for (int ch : {1, 3, 4}) {
        for (int32_t left = 0; left <= 10; ++left) {
            for (int32_t right = 0; right <= 10; ++right) {
                for (int32_t dstWidth = left + right + 1; dstWidth <= 30; ++dstWidth) {
                    BorderGeometry g;
                    g.left = left;
                    g.srcWidth = dstWidth - left - right;
                    g.dstWidth = dstWidth;
                    g.top = dstWidth % 2;
                    g.srcHeight = 2;
                    g.dstHeight = g.top + g.srcHeight + (dstWidth / 2) % 2;
                    g.pixelBytes = ch;
                    const int32_t dstOffset = (left + 3 * right + 5 * dstWidth) % 16;
                    Check(ch, g, (left + right) % 16, dstOffset, 1 + 2 * (dstWidth % 5),
                          uint32_t(dstWidth * 121 + left * 11 + right));
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// Wider rows, where fills run on 64-byte blocks and margins loop.
TEST_P(BorderConst8uTest, WideRowsAndMargins) {
    for (int ch : {1, 3, 4}) {
        for (int32_t left : {0, 5, 6, 9, 17, 40}) {
            for (int32_t right : {0, 5, 6, 9, 17, 40}) {
                for (int32_t srcWidth : {1, 2, 21, 22, 80, 150}) {
                    for (int32_t off = 0; off < 8; ++off) {
                        BorderGeometry g{srcWidth, 2, left + srcWidth + right, 4, 1, left, ch};
                        Check(ch, g, off * 2, off, 8 + off, uint32_t(srcWidth + left * 3 + off));
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Spans of 63 and 64 bytes from every source to every destination offset:
// the short copy, the aligned blocks and both assembled loads.
TEST_P(BorderConst8uTest, SpanCopyAlignments) {
    for (int32_t span : {63, 64, 130}) {
        for (int32_t srcOffset = 0; srcOffset < 16; ++srcOffset) {
            for (int32_t dstOffset = 0; dstOffset < 16; ++dstOffset) {
                BorderGeometry g{span, 1, span + 9, 1, 0, 0, 1};
                Check(1, g, srcOffset, dstOffset, 0, uint32_t(srcOffset * 16 + dstOffset));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// The operations' own bytes for two narrow one-channel rows.
TEST_P(BorderConst8uTest, OneChannelBytes) {
    const int b = build();
    const uint8_t src[1] = {0x42};
    uint8_t dst[16];
    std::memset(dst, 0, sizeof dst);
    ASSERT_EQ(PRIM_VARIANTS(primBorderConst8uC1)[b](src, 1, {1, 1}, dst, 16, {7, 1}, 0, 3, 0xEE), kPrimOk);
    const uint8_t seven[8] = {0xEE, 0xEE, 0xEE, 0x42, 0xEE, 0xEE, 0xEE, 0};
    EXPECT_EQ(std::memcmp(dst, seven, 8), 0);

    std::memset(dst, 0, sizeof dst);
    ASSERT_EQ(PRIM_VARIANTS(primBorderConst8uC1)[b](src, 1, {1, 1}, dst, 16, {11, 1}, 0, 0, 0xEE), kPrimOk);
    const uint8_t eleven[12] = {0x42, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0};
    EXPECT_EQ(std::memcmp(dst, eleven, 12), 0);
}

PRIM_INSTANTIATE_BUILDS(BorderConst8uTest);

}  // namespace
