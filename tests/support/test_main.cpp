#include <gtest/gtest.h>

#include "platform/os/processor_check.h"

// ctest runs a suite per process: a run whose every case was skipped says so
// with this status, which the tests' SKIP_RETURN_CODE takes as skipped.
constexpr int kAllSkipped = 77;

int main(int argc, char** argv) {
    if (!CheckProcessorAtStartup(stderr)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (status == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return kAllSkipped;
    return status;
}
