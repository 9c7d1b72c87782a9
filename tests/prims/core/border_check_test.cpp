#include <gtest/gtest.h>

#include "prims/prims.h"

namespace {

struct BorderCase {
    PrimBorderType border;
    uint32_t kinds;
    PrimStatus expected;
};

class BorderCheckTest : public ::testing::TestWithParam<BorderCase> {};

TEST_P(BorderCheckTest, Check) {
    EXPECT_EQ(primCheckBorderType(GetParam().border, GetParam().kinds), GetParam().expected)
        << std::hex << GetParam().border;
}

constexpr uint32_t kFilterKinds = kPrimBorderKindsReplicate | kPrimBorderKindsMirror | kPrimBorderKindsConst;

INSTANTIATE_TEST_SUITE_P(
    Cases, BorderCheckTest,
    ::testing::Values(BorderCase{0xF0, kFilterKinds, kPrimOk}, BorderCase{0x100, kFilterKinds, kPrimErrBorderType},
                      BorderCase{0x1F0, kFilterKinds, kPrimErrBorderType},
                      BorderCase{0x12, kFilterKinds, kPrimErrBorderType}, BorderCase{0x11, kFilterKinds, kPrimOk},
                      BorderCase{0x13, kFilterKinds, kPrimOk}, BorderCase{0x16, kFilterKinds, kPrimOk},
                      BorderCase{0x17, kFilterKinds, kPrimErrBorderType},
                      BorderCase{0x17, kFilterKinds | kPrimBorderKindsWarpOnly, kPrimOk},
                      BorderCase{-1, kFilterKinds, kPrimErrBorderType},
                      BorderCase{0x30, kFilterKinds, kPrimErrBorderType}));

}  // namespace
