// Runs a test once per build of the primitives library, through that build's
// variant by its suffixed name; builds the processor lacks are skipped.
//
//   class CopyTest : public PrimBuildTest {};
//   TEST_P(CopyTest, Exact) {
//       auto copy = PRIM_VARIANTS(primCopy32fC1)[build()];
//       ...
//   }
//   PRIM_INSTANTIATE_BUILDS(CopyTest);
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

inline const char* PrimBuildSuffix(int build) {
    static const char* const kNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
    return build >= 0 && build < 5 ? kNames[build] : "unknown";
}

class PrimBuildTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!primTestBuildAvailable(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << PrimBuildSuffix(GetParam()) << " build";
    }
    int build() const { return GetParam(); }
};

struct PrimBuildName {
    std::string operator()(const ::testing::TestParamInfo<int>& info) const { return PrimBuildSuffix(info.param); }
};

#define PRIM_VARIANTS(name) (std::array{PRIM_VARIANT_NAMES_(name)})

#define PRIM_INSTANTIATE_BUILDS(Suite) INSTANTIATE_TEST_SUITE_P(Builds, Suite, ::testing::Range(0, 5), PrimBuildName())
