#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "prims/prims.h"

namespace {

TEST(AlignedMemory, AlignedBlocksAndRefusals) {
    for (int len : {1, 63, 64, 65, 4096, 1 << 20}) {
        void* p = primAlignedMalloc(len);
        ASSERT_NE(p, nullptr) << len;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        std::memset(p, 0xAB, size_t(len));  // the whole length is usable (ASan checks)
        primAlignedFree(p);
    }
    for (int len : {0, -5, 0x7FFFFFB8, 0x7FFFFFFF}) EXPECT_EQ(primAlignedMalloc(len), nullptr) << len;
    primAlignedFree(nullptr);
}

struct ImageCase {
    int32_t width, height;
    int32_t step;
    bool allocated;
};

class Malloc32fTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(Malloc32fTest, StepAndResult) {
    const ImageCase& c = GetParam();
    int32_t step = -123;
    float* p = primMalloc32fC1(c.width, c.height, &step);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(p != nullptr, c.allocated);
    if (p) {
        for (int32_t r = 0; r < c.height; ++r) {
            float* row = primRow(p, step, r);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(row) % 64, 0u);
            std::memset(row, 0, size_t(step));
        }
        primFree(p);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Malloc32fTest,
                         ::testing::Values(ImageCase{1, 1, 64, true}, ImageCase{100, 2, 448, true},
                                           ImageCase{16, 5, 64, true}, ImageCase{0, 1, 0, false},
                                           ImageCase{1, 0, 0, false}, ImageCase{0x1FFFFFF1, 1, 0, false},
                                           ImageCase{0x20000000, 1, 0, false}, ImageCase{1024, 0x7FFFFF, 4096, false}));

TEST(Malloc32f, NullStepPointer) { EXPECT_EQ(primMalloc32fC1(4, 4, nullptr), nullptr); }

}  // namespace
