#include "raw/least_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

struct SolvableCase {
    const char* name;
    int n;
    std::vector<double> a, b, x;
};

// Every expected solution is representable and reached without rounding, so
// the comparison is exact; a wrong pivot choice or a moved row breaks it.
const SolvableCase kSolvable[] = {
    {"Identity", 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {"OneUnknown", 1, {4}, {2}, {0.5}},
    // Column 0's largest entry is in the last row; a solver that pivots on
    // row 0 meets a zero pivot at once.
    {"LargestInLastRow", 3, {0, 1, 1, 1, 0, 1, 4, 0, 0}, {3, 2, 4}, {1, 2, 1}},
    // Rows 0 and 2 tie in column 0; pivoting on row 2 first leaves a
    // rounding error in x[2].
    {"TieTakesEarliestRow", 3, {4, 0, 2, -1, 5, 3, -4, -5, 1}, {14, 10, -21}, {3, 2, 1}},
};

class SolveNormalEquationsSolvable : public ::testing::TestWithParam<SolvableCase> {};

TEST_P(SolveNormalEquationsSolvable, ExactSolutionAndInputsUnchanged) {
    const SolvableCase& c = GetParam();
    const std::vector<double> a = c.a, b = c.b;
    std::vector<double> x(c.n, -99.0);
    ASSERT_TRUE(SolveNormalEquations(c.n, a.data(), b.data(), x.data()));
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
}

INSTANTIATE_TEST_SUITE_P(Systems, SolveNormalEquationsSolvable, ::testing::ValuesIn(kSolvable),
                         [](const auto& info) { return std::string(info.param.name); });

struct SingularCase {
    const char* name;
    int n;
    std::vector<double> a, b;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const SingularCase kSingular[] = {
    {"ZeroColumn", 3, {1, 0, 2, 3, 0, 1, 4, 0, 5}, {1, 2, 3}},
    {"AllZero", 4, std::vector<double>(16, 0.0), {0, 0, 0, 0}},
    {"RankDeficient", 2, {1, 2, 2, 4}, {3, 6}},
    {"NaNInMatrix", 2, {1, 0, 0, kNaN}, {1, 1}},
    {"NaNOnRightSide", 2, {2, 0, 0, 2}, {1, kNaN}},
    {"InfiniteEntry", 2, {kInf, 1, 1, 1}, {1, 1}},
    {"NoUnknowns", 0, {}, {}},
    {"NegativeCount", -1, {}, {}},
    {"BeyondLocalStorage", kMaxNormalEquations + 1,
     std::vector<double>((kMaxNormalEquations + 1) * (kMaxNormalEquations + 1), 1.0),
     std::vector<double>(kMaxNormalEquations + 1, 1.0)},
};

class SolveNormalEquationsRefuses : public ::testing::TestWithParam<SingularCase> {};

TEST_P(SolveNormalEquationsRefuses, FalseAndOutputUntouched) {
    const SingularCase& c = GetParam();
    std::vector<double> x(16, 7.0);
    EXPECT_FALSE(SolveNormalEquations(c.n, c.a.data(), c.b.data(), x.data()));
    EXPECT_EQ(x, std::vector<double>(16, 7.0));
}

INSTANTIATE_TEST_SUITE_P(Systems, SolveNormalEquationsRefuses, ::testing::ValuesIn(kSingular),
                         [](const auto& info) { return std::string(info.param.name); });

// A full-rank system at the largest size the solver takes: a plain reference
// (the Hilbert-like matrix plus a diagonal) within rounding.
TEST(SolveNormalEquations, LargestSystemMatchesReference) {
    const int n = kMaxNormalEquations;
    std::vector<double> a(n * n), xTrue(n), b(n, 0.0);
    for (int i = 0; i < n; ++i) {
        xTrue[i] = i - 2.5;
        for (int j = 0; j < n; ++j) a[i * n + j] = 1.0 / (i + j + 1) + (i == j ? 1.0 : 0.0);
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) b[i] += a[i * n + j] * xTrue[j];
    std::vector<double> x(n);
    ASSERT_TRUE(SolveNormalEquations(n, a.data(), b.data(), x.data()));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], xTrue[i], 1e-12) << i;
}

}  // namespace
