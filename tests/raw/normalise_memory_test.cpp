// Level normalisation when memory runs out inside the thread runner: through
// an operator new of this program's own, in a program of its own so that no
// other test allocates through it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/raw_image_context.h"
#include "platform/os/thread_budget.h"
#include "prims/core/prim_core.h"
#include "raw/raw_loader.h"
#include "tests/support/failing_new.h"

namespace {

uint16_t NormalisedSample(uint16_t s, uint16_t black, uint16_t white) {
    const float f = float(65535.0 / double(white - black));
    const float v = float(s > black ? s - black : 0) * f;
    const float r = std::floor(v + 0.5f);
    return uint16_t(r > 65535.0f ? 65535.0f : r);
}

// The runner's list of results not had (the runner throws before any thread
// starts): every block is still mapped once, on the calling thread, and the
// load goes on.
TEST(NormaliseRawLevelsOutOfMemory, TheRunnersListNotHadMapsEveryBlockHere) {
    constexpr int kThreads = 37;  // the results' list is then no other allocation's in the call
    RawImageContext c;
    c.mSensorWidth = 512;
    c.mSensorHeight = 300;  // 38 blocks of 4096 samples
    const size_t n = size_t(c.mSensorWidth) * c.mSensorHeight;
    c.mCfa = static_cast<uint16_t*>(primAlignedMalloc(int32_t(2 * n)));
    ASSERT_NE(c.mCfa, nullptr);
    std::vector<uint16_t> before(n);
    for (size_t i = 0; i < n; ++i) before[i] = c.mCfa[i] = uint16_t((i * 37) % 17000);
    for (int i = 0; i < 4; ++i) {
        c.mBlackLevels[i] = 2048;
        c.mWhiteLevels[i] = 15000;
    }
    SetThreadBudgetOverrideForTesting(kThreads);
    tFailingSize = kThreads * sizeof(int);
    StatusCode normalised = -1;
    EXPECT_NO_THROW(normalised = NormaliseRawLevels(c));
    const bool listFailed = tFailingSize == 0;
    tFailingSize = 0;
    SetThreadBudgetOverrideForTesting(0);
    ASSERT_TRUE(listFailed);
    EXPECT_EQ(normalised, 0);
    size_t differ = 0;
    for (size_t i = 0; i < n; ++i) differ += c.mCfa[i] != NormalisedSample(before[i], 2048, 15000);
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(c.mWhiteLevels[0], 65535);
}

}  // namespace
