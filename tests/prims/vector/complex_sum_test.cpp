// The complex sums of the SSE builds: worked cases at the addresses that
// change their grouping, and random data at every offset against scalar
// models of the three summation orders; SSSE3 and SSE4 alike.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/support/prim_build_test.h"

namespace {

using SumFn = void (*)(const void* src, int32_t length, double* sum);

template <class T, void (*F)(const T*, int32_t, double*)>
void Call(const void* src, int32_t length, double* sum) {
    F(static_cast<const T*>(src), length, sum);
}

struct Kernel {
    const char* name;
    SumFn fn[2];  // SSSE3, SSE4
};
const Kernel kFast = {"fast 32fc", {Call<Prim32fc, primVecSumFast32fc_ssse3>, Call<Prim32fc, primVecSumFast32fc_sse4>}};
const Kernel kAccurate = {"accurate 32fc",
                          {Call<Prim32fc, primVecSumAccurate32fc_ssse3>, Call<Prim32fc, primVecSumAccurate32fc_sse4>}};
const Kernel kSum64 = {"64fc", {Call<Prim64fc, primVecSum64fc_ssse3>, Call<Prim64fc, primVecSum64fc_sse4>}};

float F(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}
double D(const uint8_t* p) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// The block of the fast float sum: 16 float lanes over groups of 16, then
// S = (A0 + A2) + (A1 + A3), groups of four, two, one; even and odd lanes.
void BlockModel(const uint8_t*& p, int64_t m, float out[2]) {
    float a[4][4] = {}, s[4] = {};
    const bool full = m >= 16;
    for (; m >= 16; m -= 16, p += 64)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) a[k][j] = a[k][j] + F(p + 4 * (4 * k + j));
    if (full)
        for (int j = 0; j < 4; ++j) s[j] = (a[0][j] + a[2][j]) + (a[1][j] + a[3][j]);
    for (; m >= 4; m -= 4, p += 16)
        for (int j = 0; j < 4; ++j) s[j] = s[j] + F(p + 4 * j);
    if (m >= 2) {
        s[0] = s[0] + F(p);
        s[1] = s[1] + F(p + 4);
        s[2] = s[2] + 0.f;
        s[3] = s[3] + 0.f;
        p += 8;
        m -= 2;
    }
    if (m >= 1) {
        s[0] = s[0] + F(p);
        p += 4;
    }
    out[0] = s[0] + s[2];
    out[1] = s[1] + s[3];
}

void FastModel(const uint8_t* p, int32_t length, double* sum) {
    double acc[2] = {0, 0};
    int64_t n = 2 * int64_t(length);
    int part = 0;
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 12) != 0) {
        acc[part] = acc[part] + double(F(p));
        p += 4;
        part ^= 1;
        --n;
    }
    if (n > 0) {
        float s[2];
        for (; n >= 32768; n -= 32768) {
            BlockModel(p, 32768, s);
            acc[part] = acc[part] + double(s[0]);
            acc[part ^ 1] = acc[part ^ 1] + double(s[1]);
        }
        BlockModel(p, n, s);
        acc[part] = acc[part] + double(s[0]);
        acc[part ^ 1] = acc[part ^ 1] + double(s[1]);
    }
    sum[0] = acc[0];
    sum[1] = acc[1];
}

void AccurateModel(const uint8_t* p, int32_t length, double* sum) {
    double c[4][2] = {};
    int64_t n = length;
    auto add = [&](int k, const uint8_t* e) {
        c[k][0] = c[k][0] + double(F(e));
        c[k][1] = c[k][1] + double(F(e + 4));
    };
    if (n >= 4) {
        for (; n >= 4; n -= 4, p += 32)
            for (int k = 0; k < 4; ++k) add(k, p + 8 * k);
        for (int l = 0; l < 2; ++l) {
            c[0][l] = c[0][l] + c[2][l];
            c[1][l] = c[1][l] + c[3][l];
        }
    }
    if (n >= 2) {
        add(0, p);
        add(1, p + 8);
        p += 16;
        n -= 2;
    }
    if (n >= 1) add(0, p);
    sum[0] = c[0][0] + c[1][0];
    sum[1] = c[0][1] + c[1][1];
}

void Sum64Model(const uint8_t* p, int32_t length, double* sum) {
    double u[4][2] = {};  // lanes: (first, second) double of a unit
    const bool shifted = (reinterpret_cast<uintptr_t>(p) & 8) != 0;
    int64_t units = length;
    double lastIm = 0;
    if (shifted) {
        u[0][1] = D(p);
        lastIm = D(p + 16 * int64_t(length) - 8);
        p += 8;
        units = length - 1;
    }
    auto add = [&](int k, const uint8_t* e) {
        u[k][0] = u[k][0] + D(e);
        u[k][1] = u[k][1] + D(e + 8);
    };
    if ((reinterpret_cast<uintptr_t>(p) & 15) == 0) {
        int64_t n = units;
        if (n >= 4) {
            for (; n >= 4; n -= 4, p += 64)
                for (int k = 0; k < 4; ++k) add(k, p + 16 * k);
            for (int l = 0; l < 2; ++l) {
                u[0][l] = u[0][l] + u[2][l];
                u[1][l] = u[1][l] + u[3][l];
                u[0][l] = u[0][l] + u[1][l];
            }
        }
        if (n >= 2) {
            add(0, p);
            add(0, p + 16);
            p += 32;
            n -= 2;
        }
        if (n >= 1) add(0, p);
    } else {
        for (int64_t k = 0; k < units; ++k, p += 16) add(0, p);
    }
    sum[0] = shifted ? u[0][1] : u[0][0];
    sum[1] = shifted ? u[0][0] + lastIm : u[0][1];
}

class ComplexSumTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (build() > 1) GTEST_SKIP() << "the complex sums exist in the SSSE3 and SSE4 builds only";
    }
    // Runs a kernel on `parts` placed `offset` bytes past a 64-byte boundary.
    template <class T>
    std::array<double, 2> Run(const Kernel& k, const std::vector<T>& parts, int offset) {
        std::vector<uint8_t> mem(parts.size() * sizeof(T) + 128);
        const uintptr_t base = reinterpret_cast<uintptr_t>(mem.data());
        uint8_t* p = mem.data() + (((base + 63) & ~uintptr_t(63)) - base) + offset;
        std::memcpy(p, parts.data(), parts.size() * sizeof(T));
        std::array<double, 2> s = {-1, -1};
        k.fn[build()](p, int32_t(parts.size() / 2), s.data());
        return s;
    }
};

using Sum = std::array<double, 2>;

TEST_P(ComplexSumTest, WorkedCases) {
    const float big = std::ldexp(1.f, 100);
    const std::vector<float> f = {big, 1, 1, 2, -big, 3, 1, 4};
    EXPECT_EQ(Run(kFast, f, 0), (Sum{2, 10}));
    EXPECT_EQ(Run(kFast, f, 4), (Sum{0, 10}));
    for (int off : {0, 4, 8, 12}) EXPECT_EQ(Run(kAccurate, f, off), (Sum{2, 10})) << off;
    const double b60 = std::ldexp(1.0, 60);
    const std::vector<double> d = {b60, 1, 1, 2, -b60, 3, 1, 4, 5, 5};
    EXPECT_EQ(Run(kSum64, d, 0), (Sum{7, 15}));
    EXPECT_EQ(Run(kSum64, d, 8), (Sum{0, 15}));
    EXPECT_EQ(Run(kSum64, d, 4), (Sum{6, 15}));
    // One element of (-0, -0).
    for (int off = 0; off < 16; ++off) {
        for (const Kernel* k : {&kFast, &kAccurate}) {
            const Sum s = Run(*k, std::vector<float>{-0.f, -0.f}, off);
            EXPECT_FALSE(std::signbit(s[0]) || std::signbit(s[1])) << k->name << " at " << off;
        }
        const Sum s = Run(kSum64, std::vector<double>{-0.0, -0.0}, off);
        EXPECT_EQ(std::signbit(s[0]), (off & 8) != 0) << off;
        EXPECT_FALSE(std::signbit(s[1])) << off;
    }
}

TEST_P(ComplexSumTest, EveryOffsetMatchesTheModels) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> value(-1000.f, 1000.f);
    std::vector<int32_t> lengths;
    for (int32_t n = 1; n <= 40; ++n) lengths.push_back(n);
    for (int32_t n : {16383, 16384, 16385}) lengths.push_back(n);
    for (int32_t n : lengths) {
        std::vector<float> f(2 * size_t(n));
        std::vector<double> d(2 * size_t(n));
        for (auto& x : f) x = value(rng) * float(1 << (rng() % 12));
        for (auto& x : d) x = double(value(rng)) * std::ldexp(1.0, int(rng() % 60));
        for (int off = 0; off < 16; ++off) {
            std::vector<uint8_t> mem(d.size() * 8 + 128);
            const uintptr_t base = reinterpret_cast<uintptr_t>(mem.data());
            uint8_t* p = mem.data() + (((base + 63) & ~uintptr_t(63)) - base) + off;
            Sum want;
            std::memcpy(p, f.data(), f.size() * 4);
            FastModel(p, n, want.data());
            ASSERT_EQ(Run(kFast, f, off), want) << "fast, length " << n << ", offset " << off;
            AccurateModel(p, n, want.data());
            ASSERT_EQ(Run(kAccurate, f, off), want) << "accurate, length " << n << ", offset " << off;
            std::memcpy(p, d.data(), d.size() * 8);
            Sum64Model(p, n, want.data());
            ASSERT_EQ(Run(kSum64, d, off), want) << "64fc, length " << n << ", offset " << off;
        }
    }
}

TEST_P(ComplexSumTest, LengthsBelowOneReadNothing) {
    for (const Kernel* k : {&kFast, &kAccurate, &kSum64}) {
        for (int32_t n : {0, -1}) {
            double s[2] = {-1, -1};
            k->fn[build()](nullptr, n, s);
            EXPECT_FALSE(s[0] != 0 || std::signbit(s[0]) || s[1] != 0 || std::signbit(s[1])) << k->name;
        }
    }
}

PRIM_INSTANTIATE_BUILDS(ComplexSumTest);

}  // namespace
