// The high- and low-accuracy x^c kernels (slots 10 and 11): their exponent
// paths and hand-overs, the rows of special values, the low member's general
// path against a model of its steps, and the accuracy of both.
#include <gtest/gtest.h>

#include <cmath>

#include "power_test_util.h"
#include "tests/support/prim_build_test.h"

using namespace power_test;

namespace {

constexpr uint32_t kAnyNan = 0xFFFFFFFFu;
constexpr uint32_t kInf = 0x7F800000u, kNegInf = 0xFF800000u;

using ScalarPow = int32_t (*)(const float*, const float*, float*);
const ScalarPow kScalarPow[5] = {primPowSpecialLane32f_ssse3, primPowSpecialLane32f_sse4, primPowSpecialLane32f_avx,
                                 primPowSpecialLane32f_avx2, primPowSpecialLane32f_avx512};

struct Case {
    float c;
    std::vector<float> x;
    std::vector<uint32_t> result;
    PrimStatus status;
};

void CheckCases(PrimPowConstKernelFn fn, std::initializer_list<Case> cases) {
    for (const Case& row : cases) {
        std::vector<float> out(row.x.size());
        EXPECT_EQ(fn(row.x.data(), out.data(), int32_t(out.size()), row.c), row.status) << "c " << row.c;
        for (size_t i = 0; i < out.size(); ++i) {
            if (row.result[i] == kAnyNan)
                EXPECT_TRUE(std::isnan(out[i])) << "c " << row.c << " x " << row.x[i];
            else
                EXPECT_EQ(Bits(out[i]), row.result[i])
                    << "c " << row.c << " x " << row.x[i] << " gave 0x" << std::hex << Bits(out[i]);
        }
    }
}

// A hand-over gives exactly the named slot's results and status, argument
// errors and work in place included.
void CheckHandOver(int build, PrimPowConstKernelFn fn, float c, int slot) {
    const PrimPowKernelFn target = primPowSlotKernel(build, slot);
    const float x[9] = {2.0f, 0.0f, -8.0f, 1e-40f, INFINITY, 3.5f, -0.0f, 1e30f, 0.25f};
    float want[9], got[9], inPlace[9];
    const PrimStatus status = target(x, want, 9);
    EXPECT_EQ(fn(x, got, 9, c), status) << c;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Bits(got[i]), Bits(want[i])) << c << " element " << i;
    std::copy(x, x + 9, inPlace);
    EXPECT_EQ(fn(inPlace, inPlace, 9, c), status) << c;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Bits(inPlace[i]), Bits(want[i])) << c << " in place " << i;
    EXPECT_EQ(fn(x, got, 0, c), target(x, want, 0));
    EXPECT_EQ(fn(nullptr, got, 1, c), target(nullptr, want, 1));
}

float Pow1(PrimPowConstKernelFn fn, float x, float c, PrimStatus* status = nullptr) {
    float out;
    const PrimStatus s = fn(&x, &out, 1, c);
    if (status) *status = s;
    return out;
}

// The rows both members share.
void CheckSharedRows(PrimPowConstKernelFn fn) {
    const float inf = INFINITY, nan = NAN;
    CheckCases(fn, {
                       {0.0f,
                        {nan, inf, -inf, -3.0f, 0.0f},
                        {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u},
                        kPrimOk},
                       {-0.0f, {nan, inf, 2.0f}, {0x3F800000u, 0x3F800000u, 0x3F800000u}, kPrimOk},
                       {1.0f,
                        {F32(0x7F800001u), F32(0xFFC12345u), -0.0f, F32(1u)},
                        {0x7F800001u, 0xFFC12345u, 0x80000000u, 1u},
                        kPrimOk},
                       {2.0f, {1e20f, -3.0f}, {kInf, Bits(9.0f)}, kPrimOk},
                       {2.5f, {-4.0f, 0.0f}, {kAnyNan, 0u}, kPrimWarnDomain},
                       {-2.5f, {0.0f}, {kInf}, kPrimWarnDomain},
                       {-5.0f, {-0.0f}, {kNegInf}, kPrimWarnDomain},
                       {2.5f, {-0.0f}, {0u}, kPrimOk},
                       {10.0f, {-2.0f}, {Bits(1024.0f)}, kPrimOk},
                       {-5.0f, {-2.0f}, {Bits(-0.03125f)}, kPrimOk},
                       {nan, {1.0f, 2.0f, -1.0f, 0.0f}, {0x3F800000u, kAnyNan, kAnyNan, kAnyNan}, kPrimOk},
                       {inf, {0.5f, 2.0f, -1.0f}, {0u, kInf, 0x3F800000u}, kPrimOk},
                       {-inf, {0.5f, 2.0f}, {kInf, 0u}, kPrimOk},
                       {-inf, {0.0f}, {kInf}, kPrimWarnDomain},
                       {127.0f, {2.0f}, {Bits(0x1p127f)}, kPrimOk},
                   });
}

class PowerConstMembersTest : public PrimBuildTest {
protected:
    PrimPowConstKernelFn High() const { return primPowSlotConstKernel(build(), 10); }
    PrimPowConstKernelFn Low() const { return primPowSlotConstKernel(build(), 11); }
};

TEST_P(PowerConstMembersTest, HighExponentPaths) {
    CheckSharedRows(High());
    const float inf = INFINITY;
    CheckCases(High(), {
                           {3.0f, {2.0f, 10.0f, -2.0f}, {Bits(8.0f), Bits(1000.0f), Bits(-8.0f)}, kPrimOk},
                           {-3.0f, {-0.0f}, {kNegInf}, kPrimWarnDomain},
                           // The general path and the scalar routine, not the reciprocal kernel.
                           {-2.0f, {0.0f}, {kInf}, kPrimWarnDomain},
                           {-2.0f, {4.0f}, {Bits(0.0625f)}, kPrimOk},
                           {130.0f, {2.0f}, {kInf}, kPrimOk},
                           {-140.0f, {2.0f}, {Bits(0x1p-140f)}, kPrimOk},
                           {-149.0f, {2.0f}, {1u}, kPrimOk},
                           {2.5f, {2.3538526e17f}, {kInf}, kPrimOk},
                           {2.6f, {2.3538526e17f}, {kInf}, kPrimOk},
                           {1.6f, {1e-30f}, {0u}, kPrimOk},
                           {inf, {0.5f}, {0u}, kPrimOk},
                       });
    for (const auto& h : {std::pair{-1.0f, 4}, {0.5f, 19}, {-0.5f, 7}, {1.5f, 22}})
        CheckHandOver(build(), High(), h.first, h.second);
    PrimStatus status;
    EXPECT_EQ(Pow1(High(), 0.0f, -1.0f, &status), INFINITY);
    EXPECT_EQ(status, kPrimWarnDivByZero);
    const float cube = Pow1(High(), 1.1f, 3.0f);
    EXPECT_LT(double(fabsq(quad(cube) - powq(quad(1.1f), 3)) / quad(std::nextafter(cube, INFINITY) - cube)), 0.62);
    EXPECT_NEAR(Pow1(High(), 1e-30f, 1.45f), 3.2e-44f, 0.1e-44f);
    EXPECT_NEAR(Pow1(High(), 1e-40f, 0.25f), 1e-10f, 0.001e-10f);
    EXPECT_NEAR(Pow1(High(), F32(0x7F7FFFFFu), 0.25f), 4.29e9f, 0.01e9f);
}

TEST_P(PowerConstMembersTest, LowExponentPaths) {
    CheckSharedRows(Low());
    const float nan = NAN;
    // ((x x) x) x differs from (x x)(x x) here.
    float x = 1.0f;
    for (float v = 1.001f; v < 2.0f; v += 0.0001f)
        if (((v * v) * v) * v != (v * v) * (v * v)) {
            x = v;
            break;
        }
    ASSERT_NE(x, 1.0f);
    float nine = x;
    for (int k = 1; k < 9; ++k) nine *= x;
    CheckCases(Low(), {
                          {4.0f, {x}, {Bits(((x * x) * x) * x)}, kPrimOk},
                          {9.0f, {x}, {Bits(nine)}, kPrimOk},
                          {3.0f, {-2.0f, 3e13f, nan}, {Bits(-8.0f), kInf, kAnyNan}, kPrimOk},
                          {-2.0f, {0.0f, 1e-30f}, {kInf, kInf}, kPrimWarnDivByZero},
                          {-3.0f, {0.0f, 1e-30f}, {kInf, kInf}, kPrimWarnDivByZero},
                          {-3.0f, {-0.0f}, {kNegInf}, kPrimWarnDivByZero},
                          {F32(0x3EAAAAAAu), {-8.0f}, {0xFFC00000u}, kPrimWarnDomain},
                          {-130.0f, {2.0f}, {Bits(0x1p-130f)}, kPrimOk},
                          {2.3f, {2.3538526e17f}, {kInf}, kPrimOk},
                      });
    const struct {
        uint32_t c;
        int slot;
    } handOvers[] = {{0x3EAAAAABu, 2}, {0xBEAAAAABu, 17}, {0x3F2AAAABu, 14}, {0x3F000000u, 20},
                     {0xBF000000u, 8}, {0xBF800000u, 5},  {0x3FC00000u, 23}};
    for (const auto& h : handOvers) CheckHandOver(build(), Low(), F32(h.c), h.slot);
    EXPECT_NEAR(Pow1(Low(), -8.0f, F32(0x3EAAAAABu)), -2.0f, 1e-3f);
    PrimStatus status;
    EXPECT_NEAR(Pow1(Low(), -8.0f, F32(0x3F2AAAABu), &status), 4.0f, 1e-3f);
    EXPECT_EQ(status, kPrimOk);
    EXPECT_NEAR(Pow1(Low(), 2.3538526e17f, 2.2f, &status), 1.65e38f, 0.01e38f);
    EXPECT_EQ(status, kPrimOk);
    EXPECT_NEAR(Pow1(Low(), F32(0x7F7FFFFFu), 0.25f), 4.29e9f, 0.01e9f);
    EXPECT_NEAR(Pow1(Low(), F32(0x7F7FFFFEu), 0.25f), 4.29e9f, 0.01e9f);
}

// The low member's steps for one lane, with the fused steps of a build.
struct LowModel {
    bool fused, fusedHead;
    explicit LowModel(int build) : fused(build >= kPrimTargetAvx2), fusedHead(build == kPrimTargetAvx2) {}
    float MulAdd(bool f, float a, float b, float c) const { return f ? std::fma(a, b, c) : a * b + c; }

    // The lane's result, or false when the lane goes to the scalar routine.
    bool Lane(float x, float c, float& out) const {
        const uint32_t b = Bits(x);
        if ((Bits(c) & 0x7FFFFFFFu) >= 0x7F800000u) return false;
        if (int32_t(b - 0x80800000u) >= int32_t(0xFEFFFFFFu)) return false;
        const uint32_t v = b - 0x3F2AAAABu;
        const float k = float(int32_t(v) >> 23);
        const float f = F32((v & 0x007FFFFFu) + 0x3F2AAAABu) - 1.0f;
        float p = MulAdd(fused, F32(0x3E2B350Cu), f, F32(0xBE424B46u));
        for (uint32_t coefficient : {0x3E4B62C0u, 0xBE7F0F0Fu, 0x3EAAAD03u, 0xBF000000u})
            p = MulAdd(fused, p, f, F32(coefficient));
        const float r = MulAdd(fused, p * f, f, f);
        const float ln = MulAdd(fusedHead, k, F32(0x3F317200u), MulAdd(fused, k, F32(0x35BFBE8Eu), r));
        const float y = ln * c;
        if ((Bits(y) & 0x7FFFFFFFu) > 0x42AE9A00u) return false;
        const float t = MulAdd(fused, y, F32(0x3FB8AA3Bu), 12582912.0f);
        const float n = t - 12582912.0f;
        const float s = fused ? std::fma(-n, F32(0x3F317218u), y) : y - n * F32(0x3F317218u);
        float q = MulAdd(fused, F32(0x3E2963ACu), s, F32(0x3F00F2D6u));
        q = MulAdd(fused, q, s, F32(0x3F8003DEu));
        q = MulAdd(fused, q, s, 1.0f);
        out = F32(Bits(q) + (Bits(t) << 23));
        return true;
    }
};

// Vector lanes equal the model bit for bit, the others the scalar routine;
// within the relative bounds of the member.
TEST_P(PowerConstMembersTest, LowGeneralPathMatchesItsModel) {
    const LowModel model(build());
    Rng rng(build() + 31);
    std::vector<float> x(20000), y(x.size());
    for (float c : {2.2f, 0.45454544f, -3.7f, 10.0f, 0.7f, -0.3f, 40.0f, 0.25f, F32(0x3EAAAAAAu)}) {
        for (float& v : x) v = rng.PositiveNormal();
        x[0] = F32(0x7F7FFFFEu);
        x[1] = F32(0x7F7FFFFFu);
        ASSERT_EQ(Low()(x.data(), y.data(), int32_t(x.size()), c), kPrimOk);
        for (size_t i = 0; i < x.size(); ++i) {
            float want;
            const bool vector = model.Lane(x[i], c, want);
            if (!vector) kScalarPow[build()](&x[i], &c, &want);
            ASSERT_EQ(Bits(y[i]), Bits(want)) << x[i] << " ^ " << c;
            if (vector) {
                const double bound = std::fabs(c) <= 4.0f ? 1.6e-4 : 3.2e-4;
                ASSERT_LT(RelativeError(y[i], powq(quad(x[i]), quad(c))), bound) << x[i] << " ^ " << c;
            }
        }
        float v;
        EXPECT_TRUE(c != 0.25f || model.Lane(x[0], c, v));
        EXPECT_FALSE(model.Lane(x[1], c, v));
    }
    const float one[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float out[5];
    Low()(one, out, 5, 2.2f);
    for (float v : out) EXPECT_EQ(v, 1.0f);
}

// Random positive normal elements and exponents with |c ln x| < 87: within
// one unit of the exact power; 1 stays exactly 1.
TEST_P(PowerConstMembersTest, HighAccuracy) {
    Rng rng(build() + 61);
    std::vector<float> x(4096), y(x.size());
    for (int round = 0; round < 8; ++round) {
        const float c = float(rng.Uniform(-12.0, 12.0));
        for (float& v : x) {
            do v = F32(uint32_t(rng.Uniform(double(0x00800000u), double(0x7F7FFFFEu))));
            while (std::fabs(double(c) * std::log(double(v))) >= 87.0);
        }
        x[7] = 1.0f;
        ASSERT_EQ(High()(x.data(), y.data(), int32_t(x.size()), c), kPrimOk);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_LE(UlpDistance(y[i], float(powq(quad(x[i]), quad(c)))), 1) << x[i] << " ^ " << c;
        EXPECT_EQ(y[7], 1.0f);
    }
}

PRIM_INSTANTIATE_BUILDS(PowerConstMembersTest);

// SSSE3, SSE4 and AVX give the same bits on the low member's general path.
TEST(PowerConstMembers, UnfusedLowBuildsAgree) {
    Rng rng(99);
    std::vector<float> x(20000);
    for (float& v : x) v = rng.PositiveNormal();
    for (float c : {2.2f, -1.7f, 0.123f}) {
        std::vector<float> first(x.size()), other(x.size());
        primPowSlotConstKernel(kPrimTargetSsse3, 11)(x.data(), first.data(), int32_t(x.size()), c);
        for (int b : {kPrimTargetSse4, kPrimTargetAvx}) {
            if (!primTestBuildAvailable(b)) continue;
            primPowSlotConstKernel(b, 11)(x.data(), other.data(), int32_t(x.size()), c);
            for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(Bits(other[i]), Bits(first[i])) << b << " " << x[i];
        }
    }
}

}  // namespace
