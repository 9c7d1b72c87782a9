// Image arithmetic of every build, bit for bit against scalar models: IEEE
// single precision per element, the composition's double terms, and the fused
// products of the AVX2 and AVX-512 builds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/prim_build_test.h"

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// Comparing bit patterns tells -0 from +0 and lets a NaN equal itself, neither of which == on
// floats does. Going through memcpy reads the bits without breaking the aliasing rules.
uint32_t Bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// The composition of one pixel: the operator table, with the second source's
// term fused onto the first where the build fuses.
float ModelComposite(int op, float s1, float s2, float a1, float a2, bool fused) {
    // 1 - a is taken in double, and the terms that use it stay double until one conversion to
    // float at the end. A model that rounded to float after each step could miss the last bit, and
    // the tests compare every bit.
    const double oma1 = 1.0 - double(a1), oma2 = 1.0 - double(a2);
    // Rounded to float on its own, so s1 * a12 is s1 * (a1 * a2) and not (s1 * a1) * a2, which can
    // round differently.
    const float a12 = a1 * a2;
    // x1 and x2 are float parameters, so a product such as s2 * a2 is rounded to float before it
    // enters the double sum x1 + x2 * (1 - a1). The fused form leaves out only the rounding of the
    // double product.
    auto two = [&](float x1, float x2) {
        return fused ? float(std::fma(double(x2), oma1, double(x1))) : float(double(x1) + double(x2) * oma1);
    };
    // Both terms carry a factor here. The first product is rounded as a double in either form and
    // only the second is fused onto it, so exchanging the terms could change the result.
    auto xorTerms = [&](float x1, float x2) {
        const double first = double(x1) * oma2;
        return fused ? float(std::fma(double(x2), oma1, first)) : float(first + double(x2) * oma1);
    };
    switch (op) {
        case 0: return two(s1 * a1, s2 * a2);
        case 1: return s1 * a12;
        case 2: return float(double(s1 * a1) * oma2);
        case 3: return two(s1 * a12, s2 * a2);
        case 4: return xorTerms(s1 * a1, s2 * a2);
        // This sum of two products stays in float throughout. s1 * a1 is rounded first, and the
        // fused form then adds s2 * a2 with a single rounding.
        case 5: {
            const float x1 = s1 * a1;
            return fused ? std::fma(s2, a2, x1) : x1 + s2 * a2;
        }
        // Operators 6 to 11 repeat the forms of 0 to 5 without multiplying a source by its own
        // alpha: operator 3 combines s1 * a1 * a2 with s2 * a2, operator 9 combines s1 * a2 with
        // s2.
        case 6: return two(s1, s2);
        case 7: return s1 * a2;
        case 8: return float(double(s1) * oma2);
        case 9: return two(s1 * a2, s2);
        case 10: return xorTerms(s1, s2);
        case 11: return s1 + s2;
    }
    // Reached only for an operator outside 0 to 11, which the tests do not pass to the model.
    return 0;
}

// The seed fixes the data, so a failing case comes back with the same numbers on the next run.
std::vector<float> Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

class ArithTest : public PrimBuildTest {
protected:
    // Builds 3 and 4, AVX2 and AVX-512, round a product and its sum once, so the model has to
    // follow the build under test.
    bool fused() const { return build() >= 3; }
};

// The expected values are exact in float, so fused and unfused builds must agree on them. Operator
// 11 gives 1 + 2 = 3 whatever the alphas, operator 6 gives 1 + 2 * (1 - 0.25) = 2.5, and operator
// 1 gives 4 * (0.5 * 0.5) = 1.
TEST_P(ArithTest, CompositionNamedValues) {
    auto comp = PRIM_VARIANTS(primAlphaCompositeConst32fC1)[build()];
    struct Case {
        int op;
        float s1, s2, a1, a2, want;
    };
    for (const Case& c :
         {Case{11, 1, 2, 0.3f, 0.7f, 3.0f}, Case{6, 1, 2, 0.25f, 0.9f, 2.5f}, Case{1, 4, 9, 0.5f, 0.5f, 1.0f}}) {
        float d = 0;
        ASSERT_EQ(comp(&c.s1, 4, &c.s2, 4, &d, 4, PrimSize{1, 1}, c.op, c.a1, c.a2), kPrimOk);
        EXPECT_EQ(d, c.want) << c.op;
    }
}

// Every operator on random data with alphas inside and outside [0, 1], at
// row lengths and alignments that exercise the vector loops and their edges.
TEST_P(ArithTest, CompositionMatchesTheModel) {
    auto comp = PRIM_VARIANTS(primAlphaCompositeConst32fC1)[build()];
    auto inPlace = PRIM_VARIANTS(primAlphaCompositeConstInPlace32fC1)[build()];
    // The pair {1, 0} makes 1 - a1 zero and 1 - a2 one, where a term vanishes or passes whole. The
    // last two pairs lie outside [0, 1], so a build that clamped its alphas would fail.
    const std::pair<float, float> kAlphas[] = {{0.3f, 0.8f}, {1.0f, 0.0f}, {-0.5f, 1.75f}, {2.5f, -3.0f}};
    for (int op = 0; op < 12; ++op) {
        for (auto [a1, a2] : kAlphas) {
            for (int32_t w : {1, 3, 7, 8, 9, 17, 33, 100}) {
                // off moves the first source and the destination by 0, 4 or 12 bytes while the
                // second source stays at 8, so the two sources start at different distances into
                // their buffers.
                for (int off : {0, 1, 3}) {
                    // Five floats of padding follow each row, and the eight spare floats per
                    // buffer leave room for the offsets after the last row.
                    const int32_t h = 3, step = 4 * (w + 5);
                    std::vector<float> s1 = Random(size_t(h) * (w + 5) + 8, uint32_t(op * 131 + w)),
                                       s2 = Random(size_t(h) * (w + 5) + 8, uint32_t(op * 7 + w + 1)),
                                       d(size_t(h) * (w + 5) + 8, -7.0f);
                    ASSERT_EQ(comp(s1.data() + off, step, s2.data() + 2, step, d.data() + off, step, PrimSize{w, h}, op,
                                   a1, a2),
                              kPrimOk);
                    // The in-place form overwrites its second source, so it gets a copy and s2
                    // stays whole for the model.
                    std::vector<float> inplace = s2;
                    ASSERT_EQ(inPlace(s1.data() + off, step, inplace.data() + 2, step, PrimSize{w, h}, op, a1, a2),
                              kPrimOk);
                    for (int32_t r = 0; r < h; ++r)
                        for (int32_t x = 0; x < w; ++x) {
                            // i leaves out the starting offset, which differs between the buffers:
                            // s1 and d add off, s2 and inplace add 2.
                            const size_t i = size_t(r) * (w + 5) + size_t(x);
                            const float want = ModelComposite(op, s1[i + size_t(off)], s2[i + 2], a1, a2, fused());
                            ASSERT_EQ(Bits(d[i + size_t(off)]), Bits(want)) << "op " << op << " w " << w << " a " << a1;
                            ASSERT_EQ(Bits(inplace[i + 2]), Bits(want)) << "in place op " << op;
                        }
                    // Nothing between the rows.
                    for (int32_t r = 0; r < h; ++r)
                        for (int32_t x = w; x < w + 5 && size_t(r) * (w + 5) + size_t(x + off) < d.size(); ++x)
                            ASSERT_EQ(d[size_t(r) * (w + 5) + size_t(x + off)], -7.0f);
                }
            }
        }
    }
}

// Operation 5 in place with a1 = w and a2 = 1 - w: the blend of the
// noise-reduction stage.
TEST_P(ArithTest, BlendOfTwoPlanes) {
    auto inPlace = PRIM_VARIANTS(primAlphaCompositeConstInPlace32fC1)[build()];
    const std::vector<float> src = Random(300, 5);
    std::vector<float> srcDst = Random(300, 6);
    const std::vector<float> before = srcDst;
    const float w = 0.37f, v = 1.0f - w;
    ASSERT_EQ(inPlace(src.data(), 4 * 100, srcDst.data(), 4 * 100, PrimSize{100, 3}, 5, w, v), kPrimOk);
    // The step of 400 bytes equals the row length of 100 floats, so the three rows can be checked
    // as one run of 300.
    for (size_t i = 0; i < 300; ++i) {
        // The fused form rounds src * w to float and then fuses before * v onto it. Fusing the
        // other product instead could change the last bit.
        const float want = fused() ? std::fma(before[i], v, src[i] * w) : src[i] * w + before[i] * v;
        ASSERT_EQ(Bits(srcDst[i]), Bits(want)) << i;
    }
}

// A destination that overlaps its source shifted by one pixel: the pixels are
// computed one at a time from the left in every build.
TEST_P(ArithTest, OverlappingCompositionGoesLeftToRight) {
    auto inPlace = PRIM_VARIANTS(primAlphaCompositeConstInPlace32fC1)[build()];
    for (int op : {0, 5, 6, 11}) {
        std::vector<float> buf = Random(80, 9), want = buf;
        for (int32_t r = 0; r < 2; ++r)
            for (int32_t x = 0; x < 36; ++x) {
                const size_t i = size_t(r) * 40 + size_t(x);
                // want[i] already holds the result of the previous step, so each pixel feeds the
                // next. With operator 11 a row becomes a running sum: b0, b0 + b1, b0 + b1 + b2. A
                // build that loaded several source pixels before storing would use old values.
                want[i + 1] = ModelComposite(op, want[i], want[i + 1], 0.6f, 0.45f, fused());
            }
        // Row 0 writes elements 1 to 36 and row 1 reads from element 40 on, so the dependence
        // stays within a row.
        ASSERT_EQ(inPlace(buf.data(), 160, buf.data() + 1, 160, PrimSize{36, 2}, op, 0.6f, 0.45f), kPrimOk);
        // The whole buffer is compared, so elements 0, 37 to 40 and 77 to 79 must also be
        // unchanged.
        for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(Bits(buf[i]), Bits(want[i])) << "op " << op << " @" << i;
    }
}

// Calls with two errors at once fix the order of the checks: null pointers first, then the size,
// then the operator or the step. With a width of 0 and operator 12 the composition must report the
// size.
TEST_P(ArithTest, ChecksInOrder) {
    const int b = build();
    float a[4] = {1, 2, 3, 4}, c[4] = {5, 6, 7, 8}, d[4] = {9, 9, 9, 9};
    const PrimSize one{1, 1}, none{0, 1};
    auto comp = PRIM_VARIANTS(primAlphaCompositeConst32fC1)[b];
    EXPECT_EQ(comp(a, 4, nullptr, 4, d, 4, one, 1, 0.5f, 0.5f), kPrimErrNullPointer);
    EXPECT_EQ(comp(a, 4, c, 4, d, 4, none, 12, 0.5f, 0.5f), kPrimErrSize);
    EXPECT_EQ(comp(a, 4, c, 4, d, 4, one, 12, 0.5f, 0.5f), kPrimErrAlphaOp);
    EXPECT_EQ(comp(a, 4, c, 4, d, 4, one, -1, 0.5f, 0.5f), kPrimErrAlphaOp);
    EXPECT_EQ(PRIM_VARIANTS(primAlphaCompositeConstInPlace32fC1)[b](a, 4, d, 4, PrimSize{1, 0}, 0, 1, 1), kPrimErrSize);
    EXPECT_EQ(PRIM_VARIANTS(primSub32fC1)[b](a, 4, c, 4, nullptr, 4, none), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primSub32fC1)[b](a, 4, c, 4, d, 4, none), kPrimErrSize);
    EXPECT_EQ(PRIM_VARIANTS(primAddInPlace32fC1)[b](nullptr, 4, d, 4, none), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primAddInPlace32fC1)[b](a, 4, d, 4, PrimSize{2, -1}), kPrimErrSize);
    EXPECT_EQ(PRIM_VARIANTS(primAddConstInPlace32fC1)[b](nullptr, 4, none, 1.0f), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primAddConstInPlace32fC1)[b](d, 4, none, 1.0f), kPrimErrSize);
    EXPECT_EQ(PRIM_VARIANTS(primMulConstInPlace32fC1)[b](d, 4, PrimSize{1, 0}, 1.0f), kPrimErrSize);
    EXPECT_EQ(PRIM_VARIANTS(primMulConst32fC1)[b](a, 4, nullptr, 4, none, 1.0f), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primMulConst32fC1)[b](a, 4, d, 4, none, 1.0f), kPrimErrSize);
    auto square = PRIM_VARIANTS(primSquare32fC1)[b];
    // The source step of 0 is wrong in the first three calls, yet it is reported only once the
    // pointers and the size have passed.
    EXPECT_EQ(square(nullptr, 0, d, 4, none), kPrimErrNullPointer);
    EXPECT_EQ(square(a, 0, d, 4, none), kPrimErrSize);
    EXPECT_EQ(square(a, 0, d, 4, one), kPrimErrStep);
    EXPECT_EQ(square(a, 4, d, -4, one), kPrimErrStep);
    for (float x : d) EXPECT_EQ(x, 9.0f);
}

// The element-wise functions, one IEEE operation per pixel.
TEST_P(ArithTest, ElementWiseFunctionsMatchTheModel) {
    const int b = build();
    for (int32_t w : {1, 2, 5, 8, 15, 16, 31, 64, 257}) {
        for (int off : {0, 1, 2, 5}) {
            const int32_t h = 3, stride = w + 7, step = 4 * stride;
            const std::vector<float> x = Random(size_t(h) * stride + 8, uint32_t(w)),
                                     y = Random(size_t(h) * stride + 8, uint32_t(w + 99));
            std::vector<float> d(size_t(h) * stride + 8, 0.0f), in = y;
            // One index serves the result and both inputs because all buffers share the stride and
            // the offset. An ASSERT inside the lambda ends only the lambda, so the calls after it
            // still run.
            auto check = [&](const std::vector<float>& got, auto&& model, const char* what) {
                for (int32_t r = 0; r < h; ++r)
                    for (int32_t c = 0; c < w; ++c) {
                        const size_t i = size_t(r) * size_t(stride) + size_t(c + off);
                        ASSERT_EQ(Bits(got[i]), Bits(model(i))) << what << " w " << w << " +" << off;
                    }
            };
            const float* xs = x.data() + off;
            // in is a copy of y and is set back to y before each later in-place call, so every
            // model can start from y.
            ASSERT_EQ(PRIM_VARIANTS(primAddInPlace32fC1)[b](xs, step, in.data() + off, step, PrimSize{w, h}), kPrimOk);
            check(
                in, [&](size_t i) { return y[i] + x[i]; }, "add in place");
            in = y;
            ASSERT_EQ(PRIM_VARIANTS(primAddConstInPlace32fC1)[b](in.data() + off, step, PrimSize{w, h}, 0.7f), kPrimOk);
            check(
                in, [&](size_t i) { return y[i] + 0.7f; }, "add constant");
            in = y;
            ASSERT_EQ(PRIM_VARIANTS(primMulConstInPlace32fC1)[b](in.data() + off, step, PrimSize{w, h}, -1.3f),
                      kPrimOk);
            check(
                in, [&](size_t i) { return y[i] * -1.3f; }, "multiply in place");
            ASSERT_EQ(PRIM_VARIANTS(primMulConst32fC1)[b](xs, step, d.data() + off, step, PrimSize{w, h}, 3.1f),
                      kPrimOk);
            check(
                d, [&](size_t i) { return x[i] * 3.1f; }, "multiply");
            ASSERT_EQ(PRIM_VARIANTS(primSquare32fC1)[b](xs, step, d.data() + off, step, PrimSize{w, h}), kPrimOk);
            check(
                d, [&](size_t i) { return x[i] * x[i]; }, "square");
            // The first source is the one subtracted: dst = src2 - src1.
            ASSERT_EQ(
                PRIM_VARIANTS(primSub32fC1)[b](xs, step, y.data() + off, step, d.data() + off, step, PrimSize{w, h}),
                kPrimOk);
            check(
                d, [&](size_t i) { return y[i] - x[i]; }, "subtract");
        }
    }
}

// Adding 0 and multiplying by 0 or 1 invite a shortcut such as returning early or filling with
// zeros. Each part holds values for which the shortcut and the arithmetic differ.
TEST_P(ArithTest, SpecialConstantsAreNotSpecial) {
    const int b = build();
    std::vector<float> v = {-0.0f, kInf, -kInf, 1.5f, -0.0f, 2.0f, kInf, 3.0f, -0.0f};
    // Of nine pixels, the last is left over after whole vectors of four or eight, so the remainder
    // is tested as well as the vector loop.
    ASSERT_EQ(PRIM_VARIANTS(primAddConstInPlace32fC1)[b](v.data(), 36, PrimSize{9, 1}, 0.0f), kPrimOk);
    EXPECT_EQ(Bits(v[0]), 0u);  // -0 + 0 is +0
    EXPECT_EQ(Bits(v[8]), 0u);
    // Infinity times 0 is NaN, so filling the row with zeros would fail here.
    v = {kInf, -kInf, 1.0f, kInf, 5.0f, -kInf, kInf, 2.0f, kInf};
    ASSERT_EQ(PRIM_VARIANTS(primMulConstInPlace32fC1)[b](v.data(), 36, PrimSize{9, 1}, 0.0f), kPrimOk);
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[8]));
    const std::vector<float> orig = Random(40, 3);
    std::vector<float> w = orig;
    w[7] = -0.0f;
    // Flushing denormals would turn this value into 0, while multiplying by 1 must give back every
    // bit.
    w[9] = 1e-40f;  // a denormal
    const std::vector<float> before = w;
    ASSERT_EQ(PRIM_VARIANTS(primMulConstInPlace32fC1)[b](w.data(), 160, PrimSize{40, 1}, 1.0f), kPrimOk);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(Bits(w[i]), Bits(before[i]));
}

// The subtraction into one of its sources: dst = src1 or dst = src2.
TEST_P(ArithTest, SubtractionInPlace) {
    const int b = build();
    const std::vector<float> x = Random(90, 1), y = Random(90, 2);
    std::vector<float> a = x;
    ASSERT_EQ(PRIM_VARIANTS(primSub32fC1)[b](a.data(), 120, y.data(), 120, a.data(), 120, PrimSize{30, 3}), kPrimOk);
    for (size_t i = 0; i < 90; ++i) ASSERT_EQ(Bits(a[i]), Bits(y[i] - x[i]));
    std::vector<float> c = y;
    ASSERT_EQ(PRIM_VARIANTS(primSub32fC1)[b](x.data(), 120, c.data(), 120, c.data(), 120, PrimSize{30, 3}), kPrimOk);
    for (size_t i = 0; i < 90; ++i) ASSERT_EQ(Bits(c[i]), Bits(y[i] - x[i]));
}

// Steps of 4 x width + 2 bytes: the SSE builds walk 4 x width, the AVX builds
// the steps as given.
TEST_P(ArithTest, SquareStepRounding) {
    const int32_t w = 10, h = 4, step = 4 * w + 2;
    std::vector<uint8_t> src(size_t(step) * h + 16), dst(size_t(step) * h + 16, 0);
    std::mt19937 rng(4);
    // The top byte is at most 0x3F, which limits the exponent field to 126 and the value to less
    // than 1, so the squares cannot overflow either.
    for (auto& byte : src) byte = uint8_t(rng() % 64);  // small exponents: finite floats at any offset
    ASSERT_EQ(PRIM_VARIANTS(primSquare32fC1)[build()](reinterpret_cast<const float*>(src.data()), step,
                                                      reinterpret_cast<float*>(dst.data()), step, PrimSize{w, h}),
              kPrimOk);
    // For builds 0 and 1 the second row starts at byte 40 instead of 42, in the source and the
    // destination alike.
    const int32_t walked = build() <= 1 ? 4 * w : step;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < w; ++x) {
            float s, d;
            std::memcpy(&s, src.data() + size_t(r) * size_t(walked) + 4 * size_t(x), 4);
            std::memcpy(&d, dst.data() + size_t(r) * size_t(walked) + 4 * size_t(x), 4);
            ASSERT_EQ(Bits(d), Bits(s * s)) << r << " " << x;
        }
}

// Long rows: the SSE builds' kernels stream the multiplication and the
// subtraction, the AVX builds' square driver streams above 6 MB.
TEST_P(ArithTest, LargeImagesAreExact) {
    const int b = build();
    // One plane takes 140000 * 6 * 4 = 3360000 bytes, and a source with its destination 6720000.
    const int32_t w = 140000, h = 6;
    const std::vector<float> x = Random(size_t(w) * h, 21), y = Random(size_t(w) * h, 22);
    std::vector<float> d(size_t(w) * h);
    ASSERT_EQ(PRIM_VARIANTS(primMulConst32fC1)[b](x.data(), 4 * w, d.data(), 4 * w, PrimSize{w, h}, 0.5f), kPrimOk);
    for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(Bits(d[i]), Bits(x[i] * 0.5f));
    ASSERT_EQ(PRIM_VARIANTS(primSub32fC1)[b](x.data(), 4 * w, y.data(), 4 * w, d.data(), 4 * w, PrimSize{w, h}),
              kPrimOk);
    for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(Bits(d[i]), Bits(y[i] - x[i]));
    for (int32_t step : {4 * w, 4 * w + 64}) {
        std::vector<float> s2(size_t(step / 4) * h), d2(size_t(step / 4) * h, 0.0f);
        // The padded buffer holds 140016 * 6 = 840096 floats, more than the 840000 of x, so the
        // index wraps around.
        for (size_t i = 0; i < s2.size(); ++i) s2[i] = x[i % x.size()];
        ASSERT_EQ(PRIM_VARIANTS(primSquare32fC1)[b](s2.data(), step, d2.data(), step, PrimSize{w, h}), kPrimOk);
        // Only every 997th column is compared. 997 leaves 5 when divided by 8, so successive
        // samples move through all eight positions of an eight-float vector.
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; c += 997) {
                const size_t i = size_t(r) * size_t(step / 4) + size_t(c);
                ASSERT_EQ(Bits(d2[i]), Bits(s2[i] * s2[i]));
            }
    }
}

PRIM_INSTANTIATE_BUILDS(ArithTest);

// The calls go through the names without a build suffix, each using the result of the one before.
// b becomes {2, 3}, {3, 5}, {4, 7}, {5, 8} and {10, 16}, then a becomes {5, 8} and its square puts
// 25 and 64 into b.
TEST(ArithEntries, DispatchedCalls) {
    float a[2] = {1, 2}, b[2] = {3, 5};
    EXPECT_EQ(primSub32fC1(a, 8, b, 8, b, 8, PrimSize{2, 1}), kPrimOk);
    EXPECT_EQ(b[1], 3.0f);
    EXPECT_EQ(primAlphaCompositeConstInPlace32fC1(a, 8, b, 8, PrimSize{2, 1}, 11, 0, 0), kPrimOk);
    EXPECT_EQ(b[0], 3.0f);
    EXPECT_EQ(primAddInPlace32fC1(a, 8, b, 8, PrimSize{2, 1}), kPrimOk);
    EXPECT_EQ(primAddConstInPlace32fC1(b, 8, PrimSize{2, 1}, 1.0f), kPrimOk);
    EXPECT_EQ(primMulConstInPlace32fC1(b, 8, PrimSize{2, 1}, 2.0f), kPrimOk);
    EXPECT_EQ(primMulConst32fC1(b, 8, a, 8, PrimSize{2, 1}, 0.5f), kPrimOk);
    EXPECT_EQ(primSquare32fC1(a, 8, b, 8, PrimSize{2, 1}), kPrimOk);
    EXPECT_EQ(b[0], 25.0f);
}

}  // namespace
