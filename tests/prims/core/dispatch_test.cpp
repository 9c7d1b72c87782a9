// The dispatch mechanism through the echo entry, which reports its build.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "prims/core/dispatch_probe.h"
#include "prims/prims.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/prim_build_test.h"

namespace {

TEST(Dispatch, FirstCallEqualsLaterCallAndStubsStop) {
    primTestResetCpuState();
    const uint64_t stubsBefore = primTestStubCalls();
    int32_t first = -1, later = -1;
    const float a = primDispatchEcho32f(1.25f, &first);  // index -1: through the stub
    EXPECT_EQ(primTestStubCalls(), stubsBefore + 1);
    const float b = primDispatchEcho32f(1.25f, &later);
    EXPECT_EQ(a, 1.25f);
    EXPECT_EQ(b, 1.25f);
    EXPECT_EQ(first, later);
    EXPECT_EQ(first, gPrimTargetIndex.load());

    const uint64_t stubs = primTestStubCalls();
    for (int i = 0; i < 100; ++i) primDispatchEcho32f(float(i), nullptr);
    EXPECT_EQ(primTestStubCalls(), stubs);
}

TEST(Dispatch, RacingFirstCallsAgree) {
    primTestResetCpuState();
    constexpr int kThreads = 8;
    std::barrier sync(kThreads);
    std::vector<int32_t> builds(kThreads, -1);
    std::vector<float> results(kThreads, 0.f);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            sync.arrive_and_wait();
            results[t] = primDispatchEcho32f(float(t) + 0.5f, &builds[t]);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(builds[t], builds[0]);
        EXPECT_EQ(results[t], float(t) + 0.5f);
    }
    EXPECT_EQ(builds[0], gPrimTargetIndex.load());
}

class DispatchForcedTest : public PrimBuildTest {};

TEST_P(DispatchForcedTest, ForcingReachesThatBuild) {
    int32_t index = -1;
    primTestResetCpuState();
    primSelectTarget(kPrimBuildRequirements[build()] | kPrimFeatForce, &index);
    gPrimTargetIndex.store(index);
    int32_t reached = -1;
    EXPECT_EQ(primDispatchEcho32f(-3.5f, &reached), -3.5f);
    EXPECT_EQ(reached, build());
    // Each variant is reachable by its own name too.
    int32_t direct = -1;
    PRIM_VARIANTS(primDispatchEcho32f)[build()](0.f, &direct);
    EXPECT_EQ(direct, build());
    primTestResetCpuState();
    primCpuInit();
}

PRIM_INSTANTIATE_BUILDS(DispatchForcedTest);

TEST(Dispatch, ProcessorBuildIsTheHighestAvailable) {
    {
        // The processor's own choice, whatever build the run was lowered to.
        ScopedPrimsBuildVariable unset(nullptr);
        primTestResetCpuState();
        primCpuInit();
        int highest = 0;
        for (int b = 0; b < 5; ++b)
            if (primTestBuildAvailable(b)) highest = b;
        EXPECT_EQ(gPrimTargetIndex.load(), highest);
    }
    primTestResetCpuState();
    primCpuInit();
}

}  // namespace
