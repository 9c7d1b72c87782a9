// x^c: the exponent's short paths and hand-overs, the general path against a
// model of its steps in each build, the builds against one another, and the
// accuracy of the gamma exponents; through the slot-9 kernel and the entry.
#include <gtest/gtest.h>

#include <cmath>

#include "power_test_util.h"
#include "prims/power/power_tables.h"
#include "tests/support/prim_build_test.h"

using namespace power_test;

namespace {

using ScalarPow = int32_t (*)(const float*, const float*, float*);
const ScalarPow kScalarPow[5] = {primPowSpecialLane32f_ssse3, primPowSpecialLane32f_sse4, primPowSpecialLane32f_avx,
                                 primPowSpecialLane32f_avx2, primPowSpecialLane32f_avx512};

// The general path's steps for one lane, with the fused steps of a build:
// AVX2 fuses the logarithm's products as well; AVX-512 only q, w_lo and the
// exponential.
struct Model {
    bool fuseLog, fuseRest;
    explicit Model(int build) : fuseLog(build == kPrimTargetAvx2), fuseRest(build >= kPrimTargetAvx2) {}

    static float Fma(float a, float b, float c) { return std::fma(a, b, c); }
    float MulAdd(bool fused, float a, float b, float c) const { return fused ? Fma(a, b, c) : a * b + c; }

    // The lane's result, or false when the lane is special.
    bool Lane(float x, float c, float& out) const {
        const float t4097 = 4097.0f * c;
        const float yHi = t4097 - (t4097 - c), yLo = c - yHi;
        const uint32_t b = Bits(x);
        if ((Bits(c) & 0x7FFFFFFFu) >= 0x7F800000u) return false;
        if (int32_t(b - 0x80800000u) >= int32_t(0xFEFFFFFFu)) return false;
        const uint32_t i = ((b & 0x007F0000u) + 0x00010000u) >> 17;
        const float e = float(int32_t(b >> 23) - 127);
        const float m = F32((b & 0x007FFFFFu) | 0x3F800000u);
        const float mHi = F32(Bits(m) & 0x7FFFC000u), mLo = m - mHi;
        const float A = PrimPowLnTable[i][0], B = PrimPowLnTable[i][1], C = PrimPowLnTable[i][2];
        const float rHi = MulAdd(fuseLog, mHi, C, -1.0f);
        const float rLo = C * mLo;
        const float r = rHi + rLo;
        float hi = MulAdd(fuseLog, e, 0.693115234375f, A + rHi);
        const float q = MulAdd(fuseRest, MulAdd(fuseRest, -0.25f, r, F32(0x3EAAAAABu)), r, -0.5f);
        float lo = MulAdd(fuseLog, q, r * r, MulAdd(fuseLog, e, F32(0x3805FDF4u), B));
        if (int32_t(b + 0x407E0000u) > 0x7FFC0000)
            hi = hi + rLo;
        else
            lo = lo + rLo;
        const float s = hi + lo;
        const float s4097 = s * 4097.0f;
        const float sHi = (s + s4097) - s4097;
        const float sLo = lo + (hi - sHi);
        const float wHi = yHi * sHi;
        const float wLo = MulAdd(fuseRest, sLo, yHi, MulAdd(fuseRest, yLo, sLo, sHi * yLo));
        if ((Bits(wHi) & 0x7FFFFFFFu) > 0x42819F00u) return false;
        const float g = MulAdd(fuseRest, wHi, F32(0x3FB8AA3Bu), 12582912.0f);
        const float k = g - 12582912.0f;
        const float t = MulAdd(fuseRest, -k, F32(0x35BFBE8Eu), MulAdd(fuseRest, -k, F32(0x3F317200u), wHi)) + wLo;
        float p = MulAdd(fuseRest, F32(0x3C07D9FEu), t, F32(0x3D2B8392u));
        p = MulAdd(fuseRest, p, t, F32(0x3E2AACACu));
        p = MulAdd(fuseRest, p, t, F32(0x3EFFFF34u));
        p = MulAdd(fuseRest, p, t, F32(0x3F7FFFFEu));
        p = MulAdd(fuseRest, p, t, 1.0f);
        out = F32(Bits(p) + (Bits(g) << 23));
        return true;
    }
};

class PowerConstTest : public PrimBuildTest {
protected:
    PrimPowConstKernelFn KernelFn() const { return primPowSlotConstKernel(build(), 9); }
    PrimPowConstKernelFn Variant() const { return primPowDispatchVariant(build()); }
    // The kernel and the entry's variant of this build give the same.
    template <typename Check>
    void Both(Check check) const {
        check(KernelFn());
        check(Variant());
    }
};

constexpr uint32_t kAnyNan = 0xFFFFFFFFu;

TEST_P(PowerConstTest, ExponentTable) {
    const float inf = INFINITY, nan = NAN;
    const struct {
        float c;
        std::vector<float> x;
        std::vector<uint32_t> result;
        PrimStatus status;
    } rows[] = {
        {0.0f,
         {nan, inf, -inf, -3.0f, 0.0f},
         {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u},
         kPrimOk},
        {-0.0f, {nan, inf, 2.0f}, {0x3F800000u, 0x3F800000u, 0x3F800000u}, kPrimOk},
        {1.0f, {F32(0x7F800001u), -0.0f, F32(1u)}, {0x7F800001u, 0x80000000u, 1u}, kPrimOk},
        {3.0f, {-2.0f, -0.0f}, {Bits(-8.0f), 0x80000000u}, kPrimOk},
        {9.0f, {2.0f}, {Bits(512.0f)}, kPrimOk},
        {3.0000002f, {-2.0f}, {0xFFC00000u}, kPrimWarnDomain},
        {-2.0f, {0.0f}, {0x7F800000u}, kPrimWarnDivByZero},
        {-3.0f, {-0.0f}, {0xFF800000u}, kPrimWarnDivByZero},
        {-2.5f, {0.0f}, {0x7F800000u}, kPrimWarnDomain},
        {-5.0f, {-0.0f}, {0xFF800000u}, kPrimWarnDomain},
        {5.0f, {-0.0f}, {0x80000000u}, kPrimOk},
        {0.25f, {-0.0f}, {0x00000000u}, kPrimOk},
        {nan, {1.0f, 2.0f, -1.0f, 0.0f}, {0x3F800000u, kAnyNan, kAnyNan, kAnyNan}, kPrimOk},
        {inf, {0.5f, 1.0f, -1.0f, 2.0f}, {0x00000000u, 0x3F800000u, 0x3F800000u, 0x7F800000u}, kPrimOk},
        {200.0f, {2.0f, 0.5f}, {0x7F800000u, 0x00000000u}, kPrimOk},
        {140.0f, {0.5f}, {Bits(0x1p-140f)}, kPrimOk},
        {1e35f, {1.0f, 2.0f}, {0x3F800000u, 0x7F800000u}, kPrimOk},
        {10.0f, {-2.0f}, {Bits(1024.0f)}, kPrimOk},
        {2.5f, {-2.0f}, {0xFFC00000u}, kPrimWarnDomain},
    };
    for (const auto& row : rows)
        Both([&](PrimPowConstKernelFn fn) {
            std::vector<float> out(row.x.size());
            EXPECT_EQ(fn(row.x.data(), out.data(), int32_t(out.size()), row.c), row.status) << "c " << row.c;
            for (size_t i = 0; i < out.size(); ++i) {
                if (row.result[i] == kAnyNan)
                    EXPECT_TRUE(std::isnan(out[i])) << "c " << row.c << " x " << row.x[i];
                else
                    EXPECT_EQ(Bits(out[i]), row.result[i]) << "c " << row.c << " x " << row.x[i];
            }
        });
    // 1 raised to any finite exponent is exactly 1 on the vector path.
    for (float c : {2.2f, 0.45454544f, -3.7f, 10.0f, 1e-3f}) {
        const float one[3] = {1.0f, 1.0f, 1.0f};
        float out[3];
        KernelFn()(one, out, 3, c);
        for (float v : out) EXPECT_EQ(v, 1.0f) << c;
    }
    // 0.4 on a denormal base: the base is raised, not flushed.
    const float tiny = 1e-40f;
    float out;
    KernelFn()(&tiny, &out, 1, 0.4f);
    EXPECT_LT(RelativeError(out, powq(quad(tiny), quad(0.4f))), 1e-6);
    EXPECT_GT(out, 0.99e-16f);
}

// Exponents handed to the fixed-power kernels give exactly their results and
// statuses, argument errors included, in place too.
TEST_P(PowerConstTest, HandOversMatchTheirSlots) {
    const struct {
        float c;
        int slot;
    } handOvers[] = {{-1.0f, 3}, {-0.5f, 6}, {0.5f, 18}, {1.5f, 21}};
    const float x[9] = {2.0f, 0.0f, -1.0f, 1e-40f, INFINITY, 3.5f, -0.0f, 1e30f, 0.25f};
    for (const auto& h : handOvers) {
        const PrimPowKernelFn slot = primPowSlotKernel(build(), h.slot);
        float want[9];
        const PrimStatus status = slot(x, want, 9);
        Both([&](PrimPowConstKernelFn fn) {
            float got[9];
            EXPECT_EQ(fn(x, got, 9, h.c), status) << h.c;
            for (int i = 0; i < 9; ++i) EXPECT_EQ(Bits(got[i]), Bits(want[i])) << h.c << " element " << i;
            float inPlace[9];
            std::copy(x, x + 9, inPlace);
            EXPECT_EQ(fn(inPlace, inPlace, 9, h.c), status);
            for (int i = 0; i < 9; ++i) EXPECT_EQ(Bits(inPlace[i]), Bits(want[i])) << h.c << " in place " << i;
            EXPECT_EQ(fn(x, got, 0, h.c), slot(x, want, 0));
            EXPECT_EQ(fn(nullptr, got, 1, h.c), slot(nullptr, want, 1));
        });
    }
    // The reciprocal after the integer power, in place on the destination; a
    // power that underflows to zero ends as the reciprocal's infinity.
    const float base[2] = {2.0f, -0.5f}, cubes[2] = {8.0f, -0.125f}, small = 1e-30f;
    float out[2], want[2];
    EXPECT_EQ(KernelFn()(base, out, 2, -3.0f), kPrimOk);
    primPowSlotKernel(build(), 3)(cubes, want, 2);
    EXPECT_EQ(Bits(out[0]), Bits(want[0]));
    EXPECT_EQ(Bits(out[1]), Bits(want[1]));
    EXPECT_EQ(KernelFn()(&small, out, 1, -3.0f), kPrimWarnDivByZero);
    EXPECT_EQ(out[0], INFINITY);
}

// Lanes on the vector path equal the model of this build's steps bit for bit;
// the others equal this build's scalar routine.
TEST_P(PowerConstTest, GeneralPathMatchesItsModel) {
    const Model model(build());
    Rng rng(build() + 21);
    const float exponents[] = {0.45454544f, 2.2f, 0.7f, 10.0f, -3.7f, 1.0f / 3.0f, 2.02f, 2.03f, -0.3f, 7.5f};
    std::vector<float> x(20000), y(x.size());
    for (float c : exponents) {
        for (float& v : x) v = F32(0x00800000u + uint32_t(rng.Next() % (0x7F7FFFFFu - 0x00800000u)));
        x[0] = F32(0x7F7FFFFEu);
        x[1] = F32(0x7F7FFFFFu);
        x[2] = 7.9e13f;
        KernelFn()(x.data(), y.data(), int32_t(x.size()), c);
        for (size_t i = 0; i < x.size(); ++i) {
            float want;
            if (!model.Lane(x[i], c, want)) kScalarPow[build()](&x[i], &c, &want);
            ASSERT_EQ(Bits(y[i]), Bits(want)) << x[i] << " ^ " << c;
        }
        // The largest float always goes to the scalar routine; one below it
        // stays on the vector path for 0.7.
        float vectorPath;
        EXPECT_EQ(model.Lane(x[0], 0.7f, vectorPath), true);
        EXPECT_EQ(model.Lane(x[1], c, vectorPath), false);
    }
    // c ln x on either side of the vector path's limit.
    float v;
    EXPECT_TRUE(model.Lane(7.9e13f, 2.02f, v));
    EXPECT_FALSE(model.Lane(7.9e13f, 2.03f, v));
    for (float c : {2.02f, 2.03f}) {
        const float x0 = 7.9e13f;
        float out;
        KernelFn()(&x0, &out, 1, c);
        EXPECT_LT(RelativeError(out, powq(quad(x0), quad(c))), 1e-6) << c;
    }
}

// SSSE3, SSE4 and AVX compute the same bits; the fused builds stay within one
// unit of them.
TEST(PowerConst, BuildsAgree) {
    Rng rng(77);
    std::vector<float> x(50000);
    for (float& v : x) v = F32(0x00800000u + uint32_t(rng.Next() % (0x7F7FFFFFu - 0x00800000u)));
    for (float c : {0.45454544f, 2.2f, -1.7f, 0.123f}) {
        std::vector<std::vector<float>> out(5, std::vector<float>(x.size()));
        for (int b = 0; b < 5; ++b)
            if (primTestBuildAvailable(b)) primPowDispatchVariant(b)(x.data(), out[b].data(), int32_t(x.size()), c);
        for (int b = 1; b < 5; ++b) {
            if (!primTestBuildAvailable(b)) continue;
            for (size_t i = 0; i < x.size(); ++i) {
                if (b <= kPrimTargetAvx)
                    ASSERT_EQ(Bits(out[b][i]), Bits(out[0][i])) << "build " << b << " " << x[i] << " ^ " << c;
                else
                    ASSERT_LE(UlpDistance(out[b][i], out[0][i]), 1) << "build " << b << " " << x[i] << " ^ " << c;
            }
        }
    }
}

// The gamma exponents over twenty decades either side of one.
TEST_P(PowerConstTest, GammaExponentsWithinOneMillionth) {
    Rng rng(build() + 5);
    std::vector<float> x(50000), y(x.size());
    for (float& v : x) v = float(std::exp(rng.Uniform(std::log(1e-30), std::log(1e30))));
    for (float c : {0.45454544f, 2.2f}) {
        ASSERT_EQ(Variant()(x.data(), y.data(), int32_t(x.size()), c), kPrimOk);
        for (size_t i = 0; i < x.size(); ++i) {
            const quad exact = powq(quad(x[i]), quad(c));
            if (exact > quad(3.4e38f) || exact < quad(0x1p-126f)) continue;  // beyond the normal floats
            ASSERT_LT(RelativeError(y[i], exact), 1e-6) << x[i] << " ^ " << c;
        }
    }
}

PRIM_INSTANTIATE_BUILDS(PowerConstTest);

}  // namespace
