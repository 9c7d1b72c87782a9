// Conversions to 8-, 16- and 32-bit integers, every build that has each
// kernel: the named values and scales, extreme scales, independence from the
// caller's MXCSR (and leaving it as found), every path against an exact
// model, counts below 1; the 64-bit integer narrowing; the public 32f to 16s
// and 8u conversions; the SSSE3 widening kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/prims/vector/vec_test_support.h"
#include "tests/support/prim_build_test.h"

namespace {

using vectest::Bits;
using vectest::FromBits;
using vectest::Placed;
using vectest::ScopedMxcsr;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The sign bit is set as well as the quiet bit. The sign matters because the half-away float to
// 32-bit kernels send this NaN to the lower bound and a positive one to the upper.
const float kNegNaN = FromBits(0xFFC00001u);

// kNearest sends ties to the even neighbour (2.5 to 2, 3.5 to 4), kHalfAway sends them away from
// zero (2.5 to 3, -2.5 to -3). The kind also decides the NaN result in Model.
enum Kind { kTrunc, kNearest, kHalfAway };

// One kernel of one build, with its element rule.
struct Kernel {
    // Tests pick kernels by comparing this text, so a renamed kernel drops out of its named cases
    // and of the 8u checks in ExtremeScales.
    std::string name;
    bool doubleSource;
    int dstBytes;
    bool dstSigned;
    Kind kind;
    // The pointers lose their types here: the caller must pass doubles when doubleSource is set,
    // floats otherwise, and a destination with dstBytes bytes per element. A rounding mode, where
    // the kernel takes one, is already bound inside the closure.
    std::function<void(const void*, void*, int32_t, int32_t)> run;  // src, dst, len, scale

    // A signed byte gives -(1 << 7) = -128, an unsigned type 0. The 1 is 64 bits wide because the
    // four-byte case shifts by 31, and 2^31 does not fit a 32-bit int.
    int64_t lo() const { return dstSigned ? -(int64_t{1} << (8 * dstBytes - 1)) : 0; }
    // The signed case gives up one bit for the sign: for one byte, (1 << 7) - 1 = 127 signed and
    // (1 << 8) - 1 = 255 unsigned.
    int64_t hi() const { return (int64_t{1} << (8 * dstBytes - (dstSigned ? 1 : 0))) - 1; }

    // The exact rule for a source value (given in long double, its sign bit
    // apart for NaNs).
    int64_t Model(long double x, bool signBit, int scale) const {
        // NaN compares false with both bounds, so without this branch it would reach the integer
        // cast at the end, which is undefined for it. Truncating and nearest kernels give 0.
        // Half-away kernels give the upper bound, except that float to 32-bit gives the lower one
        // when the sign bit is set.
        if (std::isnan(x)) {
            if (kind != kHalfAway) return 0;
            if (dstBytes == 4 && !doubleSource && signBit) return lo();
            return hi();
        }
        // A positive scale divides and a negative one multiplies: 5 at scale 1 becomes 2.5, 100 at
        // scale -1 becomes 200.
        const long double y = std::ldexp(x, -scale);
        long double r;
        // Infinity skips the rounding and is caught by the bounds below. nearbyint follows the
        // rounding mode in force, so ties go to even only under the default mode. The half-away
        // branch rounds the magnitude and puts the sign back: -2.5 gives floor(3.0) = 3, then -3.
        if (std::isinf(y))
            r = y;
        else if (kind == kTrunc)
            r = std::trunc(y);
        else if (kind == kNearest)
            r = std::nearbyint(y);
        else
            r = std::copysign(std::floor(std::fabs(y) + 0.5L), y);
        // The bounds are tested before the cast, because converting an out-of-range floating value
        // to an integer is undefined.
        if (r <= lo()) return lo();
        if (r >= hi()) return hi();
        return static_cast<int64_t>(r);
    }
    int64_t ModelF(float x, int scale) const { return Model(x, std::signbit(x), scale); }
    int64_t ModelD(double x, int scale) const { return Model(x, std::signbit(x), scale); }

    // Reads element i of a destination buffer.
    int64_t Get(const void* d, int64_t i) const {
        // The step is in bytes, so narrow results sit packed from the start of the buffer even
        // when its storage is declared as int32_t.
        const char* p = static_cast<const char*>(d) + i * dstBytes;
        switch (dstBytes) {
            case 1:
                return dstSigned ? int64_t{vectest::Load(reinterpret_cast<const int8_t*>(p))}
                                 : int64_t{vectest::Load(reinterpret_cast<const uint8_t*>(p))};
            // Two-byte and four-byte results are read as signed whatever dstSigned says, since the
            // kernels built below have only int16_t and int32_t at those widths. An unsigned one
            // would need its own branch, as the one-byte case has.
            case 2: return vectest::Load(reinterpret_cast<const int16_t*>(p));
            default: return vectest::Load(reinterpret_cast<const int32_t*>(p));
        }
    }
};

// S and D are deduced from the function pointer, so the widths and signedness that drive the model
// cannot disagree with the kernel's real signature. Mode 0 truncates, and any other value is
// modelled as nearest.
template <class S, class D>
Kernel MakeRound(std::string name, void (*f)(const S*, D*, int32_t, int32_t, int32_t), int mode) {
    return {name + (mode ? " nearest" : " trunc"),
            sizeof(S) == 8,
            sizeof(D),
            std::is_signed_v<D>,
            mode ? kNearest : kTrunc,
            [f, mode](const void* s, void* d, int32_t n, int32_t sc) {
                // The kernel expects the mode between length and scale. Both are int32_t, so
                // swapping them would still compile.
                f(static_cast<const S*>(s), static_cast<D*>(d), n, mode, sc);
            }};
}
// Same deduction as MakeRound, for kernels without a mode argument. The name is kept as given,
// with no suffix.
template <class S, class D>
Kernel MakeHalfAway(std::string name, void (*f)(const S*, D*, int32_t, int32_t)) {
    return {
        name,
        sizeof(S) == 8,
        sizeof(D),
        std::is_signed_v<D>,
        kHalfAway,
        [f](const void* s, void* d, int32_t n, int32_t sc) { f(static_cast<const S*>(s), static_cast<D*>(d), n, sc); }};
}

// The float kernels of a build.
std::vector<Kernel> KernelsOf(int build) {
    // The build index runs 0 SSSE3, 1 SSE4, 2 AVX, 3 AVX2, 4 AVX-512. Three half-away kernels are
    // listed for every index, and the rest only where the build has them.
    std::vector<Kernel> k;
    const bool sseAvx = build <= 2, sse = build <= 1;
    const auto add = [&k](const Kernel& x) { k.push_back(x); };
    add(MakeHalfAway("8u half-away", PRIM_VARIANTS(primVecConvert32fTo8uHalfAway)[build]));
    add(MakeHalfAway("8s half-away", PRIM_VARIANTS(primVecConvert32fTo8sHalfAway)[build]));
    add(MakeHalfAway("64f to 32s half-away", PRIM_VARIANTS(primVecConvert64fTo32sHalfAway)[build]));
    // The arrays below hold three entries, so this guard is also what keeps build 3 or 4 from
    // indexing past their end.
    if (sseAvx) {
        using R8u = void (*)(const float*, uint8_t*, int32_t, int32_t, int32_t);
        using R8s = void (*)(const float*, int8_t*, int32_t, int32_t, int32_t);
        using R16s = void (*)(const float*, int16_t*, int32_t, int32_t, int32_t);
        using R32s = void (*)(const float*, int32_t*, int32_t, int32_t, int32_t);
        const R8u r8u[3] = {primVecConvert32fTo8uRound_ssse3, primVecConvert32fTo8uRound_sse4,
                            primVecConvert32fTo8uRound_avx};
        const R8s r8s[3] = {primVecConvert32fTo8sRound_ssse3, primVecConvert32fTo8sRound_sse4,
                            primVecConvert32fTo8sRound_avx};
        const R16s r16s[3] = {primVecConvert32fTo16sRound_ssse3, primVecConvert32fTo16sRound_sse4,
                              primVecConvert32fTo16sRound_avx};
        const R32s r32s[3] = {primVecConvert32fTo32sRound_ssse3, primVecConvert32fTo32sRound_sse4,
                              primVecConvert32fTo32sRound_avx};
        using H16s = void (*)(const float*, int16_t*, int32_t, int32_t);
        using H32s = void (*)(const float*, int32_t*, int32_t, int32_t);
        const H16s h16s[3] = {primVecConvert32fTo16sHalfAway_ssse3, primVecConvert32fTo16sHalfAway_sse4,
                              primVecConvert32fTo16sHalfAway_avx};
        const H32s h32s[3] = {primVecConvert32fTo32sHalfAway_ssse3, primVecConvert32fTo32sHalfAway_sse4,
                              primVecConvert32fTo32sHalfAway_avx};
        // Each round kernel enters twice, once truncating and once to nearest, which makes two
        // Kernel entries with different names and models.
        for (int mode : {0, 1}) {
            add(MakeRound("8u round", r8u[build], mode));
            add(MakeRound("8s round", r8s[build], mode));
            add(MakeRound("16s round", r16s[build], mode));
            add(MakeRound("32s round", r32s[build], mode));
        }
        add(MakeHalfAway("16s half-away", h16s[build]));
        add(MakeHalfAway("32s half-away", h32s[build]));
    }
    // The rounding 64f kernels are listed for builds 0 and 1 only, hence two entries and a tighter
    // guard than above.
    if (sse) {
        using R64 = void (*)(const double*, int32_t*, int32_t, int32_t, int32_t);
        const R64 r64[2] = {primVecConvert64fTo32sRound_ssse3, primVecConvert64fTo32sRound_sse4};
        for (int mode : {0, 1}) add(MakeRound("64f to 32s round", r64[build], mode));
    }
    return k;
}

// Runs a kernel on float values (widened for the 64f kernels) and returns
// the results.
std::vector<int64_t> Convert(const Kernel& k, const std::vector<float>& x, int scale) {
    std::vector<double> xd(x.begin(), x.end());
    // One int32_t per element is room enough for the widest destination. The fill is not zero, so
    // an element the kernel skips reads as 0x5A (90) in a byte result and cannot pass for an
    // expected 0.
    std::vector<int32_t> out(x.size() + 1, 0x5A5A5A5A);
    // The cast on one branch gives both the common type const void*. Without it, double* and
    // float* would have no common type and the expression would not compile.
    k.run(k.doubleSource ? static_cast<const void*>(xd.data()) : x.data(), out.data(), static_cast<int32_t>(x.size()),
          scale);
    std::vector<int64_t> r;
    for (size_t i = 0; i < x.size(); ++i) r.push_back(k.Get(out.data(), static_cast<int64_t>(i)));
    return r;
}

// The build under test comes from build(), and KernelsOf turns it into the list each test loops
// over. A kernel added there is therefore checked by every test that uses the list.
class ConversionsTest : public PrimBuildTest {
protected:
    // Every kernel against its model on these values at this scale.
    void ExpectModel(const std::vector<float>& x, int scale, const char* what) {
        // ModelF serves the 64f kernels too, because widening a float to double is exact and
        // Convert feeds them the same values.
        for (const Kernel& k : KernelsOf(build())) {
            const std::vector<int64_t> got = Convert(k, x, scale);
            for (size_t i = 0; i < x.size(); ++i)
                EXPECT_EQ(got[i], k.ModelF(x[i], scale))
                    << k.name << " of " << x[i] << " (bits " << std::hex << Bits(x[i]) << std::dec << ") at scale "
                    << scale << ", " << what;
        }
    }
};

// The named values, each in the kernels of its family, and all the other
// kernels on the same values against the model.
TEST_P(ConversionsTest, NamedValuesAtScaleZero) {
    // want must hold one result for each x, since the whole vectors are compared at once.
    struct Case {
        const char* kernel;
        std::vector<float> x;
        std::vector<int64_t> want;
    };
    // Many values sit where a shortcut fails. 0.49999997f + 0.5f rounds to 1.0f in float, yet the
    // answer is 0. 8388609 is 2^23 + 1, where adding 0.5f would round up to 8388610. 2147483520 is
    // the largest float below 2^31, so it must convert without saturating.
    const Case cases[] = {
        {"8u half-away",
         {0.5f, 2.5f, 0.49999997f, 254.5f, 255.4f, 300.0f, -0.5f, -3e9f, kNaN},
         {1, 3, 0, 255, 255, 255, 0, 0, 255}},
        {"8s half-away", {2.5f, -2.5f, -0.5f, 126.5f, -128.5f, kNaN}, {3, -3, -1, 127, -128, 127}},
        {"8u round nearest", {0.5f, 1.5f, 2.5f, 3.5f, 254.5f}, {0, 2, 2, 4, 254}},
        {"8s round nearest", {-2.5f, 127.5f}, {-2, 127}},
        {"8u round trunc", {1.99f, 255.9f}, {1, 255}},
        {"8s round trunc", {127.9f, -1.7f, -129.5f}, {127, -1, -128}},
        {"16s round nearest",
         {1.5f, 2.5f, 3.5f, -2.5f, -0.5f, 32766.5f, 32767.5f, -32768.5f},
         {2, 2, 4, -2, 0, 32766, 32767, -32768}},
        {"16s round trunc", {2.7f, -2.7f, 32767.9f, -32769.5f}, {2, -2, 32767, -32768}},
        {"16s half-away",
         {0.49999997f, 0.5f, -0.5f, 2.5f, -2.5f, 32766.5f, -32768.4f, -32768.5f, kNaN},
         {0, 1, -1, 3, -3, 32767, -32768, -32768, 32767}},
        {"32s round nearest",
         {2147483520.0f, 2147483648.0f, -2147483648.0f, -0.7f},
         {2147483520, 2147483647, -2147483648LL, -1}},
        {"32s round trunc", {-0.7f, -2147483904.0f}, {0, -2147483648LL}},
        {"32s half-away", {8388609.0f, 2147483648.0f, kNaN, kNegNaN}, {8388609, 2147483647, 2147483647, -2147483648LL}},
    };
    // Counts the cases that found their kernel. A misspelled name would otherwise match nothing
    // and pass silently.
    int checked = 0;
    for (const Kernel& k : KernelsOf(build())) {
        for (const Case& c : cases) {
            if (k.name != c.kernel) continue;
            EXPECT_EQ(Convert(k, c.x, 0), c.want) << k.name;
            ++checked;
        }
    }
    // Builds 0 to 2 have a kernel for all twelve cases. The later ones match only the 8-bit
    // half-away pair, as no case names a 64f kernel.
    EXPECT_EQ(checked, build() <= 2 ? 12 : 2);
    // Every round kernel: NaN of either sign gives 0; infinities and -3e9 the
    // bounds; -0 gives 0; and all kernels on all these values by the model.
    std::vector<float> specials = {kNaN, kNegNaN, kInf, -kInf, -3e9f, 3e9f, -0.0f, 0.0f, 1e-45f, -1e-45f};
    for (const Kernel& k : KernelsOf(build())) {
        const std::vector<int64_t> got = Convert(k, specials, 0);
        // Half-away kernels are left out because their NaN results are bounds, which the model
        // comparison at the end checks.
        if (k.kind != kHalfAway) {
            EXPECT_EQ(got[0], 0) << k.name;
            EXPECT_EQ(got[1], 0) << k.name;
        }
        // Indexes follow the order of specials: 2 and 3 are the infinities, 4 is -3e9, 6 is -0.
        // Since -3e9 lies below even the 32-bit minimum, it saturates in every destination type,
        // to 0 for unsigned bytes.
        EXPECT_EQ(got[2], k.hi()) << k.name;
        EXPECT_EQ(got[3], k.lo()) << k.name;
        EXPECT_EQ(got[4], k.lo()) << k.name;
        EXPECT_EQ(got[6], 0) << k.name;
    }
    ExpectModel(specials, 0, "specials");
}

TEST_P(ConversionsTest, Scales) {
    for (const Kernel& k : KernelsOf(build())) {
        // 5 * 2^-1 = 2.5 is a tie: half-away gives 3, while truncation and ties-to-even both give
        // 2.
        EXPECT_EQ(Convert(k, {5.0f}, 1)[0], k.kind == kHalfAway ? 3 : 2) << k.name;
        // Scale -1 doubles the input. 100 becomes 200, which fits an unsigned byte but saturates a
        // signed one at 127, and 20000 becomes 40000, past the 16-bit maximum.
        const std::vector<int64_t> r = Convert(k, {100.0f, 20000.0f, 1000.3f, 1.0f}, -1);
        if (k.dstBytes == 1) {
            EXPECT_EQ(r[0], k.dstSigned ? 127 : 200) << k.name;
        }
        if (k.dstBytes == 2) {
            EXPECT_EQ(r[1], 32767) << k.name;
            // 1000.3 * 4 = 4001.2, which all three rounding rules take to 4001.
            EXPECT_EQ(Convert(k, {1000.3f}, -2)[0], 4001) << k.name;
        }
        if (k.dstBytes == 4) {
            // 2^31 is one more than the 32-bit maximum and saturates, while 2^30 on the next line
            // fits exactly.
            EXPECT_EQ(Convert(k, {1.0f}, -31)[0], 2147483647) << k.name;
            EXPECT_EQ(Convert(k, {1.0f}, -30)[0], 1073741824) << k.name;
        }
    }
    const std::vector<float> x = vectest::MixedFloats(300, 17);
    for (int scale : {-40, -17, -9, -3, -1, 1, 2, 5, 13, 24, 31, 60}) ExpectModel(x, scale, "mixed values");
}

// The exact value at every scale: infinities stay infinite, zeros zero, and
// the 64f kernels reach far beyond the float range.
TEST_P(ConversionsTest, ExtremeScales) {
    for (const Kernel& k : KernelsOf(build())) {
        // 2^-150 is too small for a float and rounds to 0, so one float multiplication would turn
        // infinity into NaN. The infinities must still reach the bounds, and 3e38 * 2^-150, about
        // 2e-7, must give 0.
        const std::vector<int64_t> big = Convert(k, {kInf, -kInf, 1.0f, -3e38f, 3e38f}, 150);
        EXPECT_EQ(big, (std::vector<int64_t>{k.hi(), k.lo(), 0, 0, 0})) << k.name;
        // 2^128 is above the float maximum, and an infinite factor would make 0 into NaN. 1e-30 *
        // 2^128 is about 3.4e8, which fits 32 bits and saturates the narrower types.
        const std::vector<int64_t> small = Convert(k, {0.0f, 1e-30f, -1e-30f}, -128);
        EXPECT_EQ(small[0], 0) << k.name;
        EXPECT_EQ(small[1], k.ModelF(1e-30f, -128)) << k.name;
        EXPECT_EQ(small[2], k.ModelF(-1e-30f, -128)) << k.name;
        if (k.name == "8u round trunc" || k.name == "8u round nearest") {
            EXPECT_EQ(Convert(k, {0x1p127f}, 127)[0], 1) << k.name;
            // The same element again with NaN and infinity beside it: its result must not depend
            // on its neighbours.
            EXPECT_EQ(Convert(k, {0x1p127f, kNaN, kInf}, 127)[0], 1) << k.name;
        }
        if (k.doubleSource) {
            // 3 * 2^200 has no float counterpart, so it is passed straight to run instead of
            // through Convert. Scale 200 brings it back to exactly 3.
            const double v = 3.0 * std::ldexp(1.0, 200);
            int32_t out = 0;
            k.run(&v, &out, 1, 200);
            EXPECT_EQ(out, 3) << k.name;
            // The smallest positive double, 2^-1074. Its factor 2^1200 is beyond the double range,
            // yet the exact product 2^126 is finite and must saturate.
            const double tiny = std::ldexp(1.0, -1074);
            k.run(&tiny, &out, 1, -1200);
            EXPECT_EQ(out, 2147483647) << k.name;
        }
    }
    const std::vector<float> x = vectest::MixedFloats(200, 23);
    // The scales crowd around the places where 2^-scale changes its nature as a float: no longer
    // normal past 126, no longer representable past 149, too large below -127. The outermost ones
    // lie far beyond any exponent.
    for (int scale :
         {-100000, -300, -200, -160, -150, -129, -128, -127, -126, 126, 127, 128, 149, 150, 151, 200, 300, 100000})
        ExpectModel(x, scale, "mixed values");
}

// The same results and the caller's word back, whatever the word holds.
TEST_P(ConversionsTest, CallersFloatingPointState) {
    // The tiny values are denormal floats, which a denormals-are-zero setting would wipe out. At
    // scale -130, 1.5e-39 becomes about 2.04 and must give 2, not 0.
    const std::vector<float> x = {0.49999997f, 0.5f,    2.5f, -2.5f, 1e-40f, -1e-40f, 8388609.0f, 2147483648.0f,
                                  kNaN,        kNegNaN, kInf, -kInf, 254.5f, -0.5f,   70000.0f,   1.5e-39f};
    // In order: default, rounding down, up, toward zero, invalid flag already raised, denormals as
    // zero, flush to zero, invalid unmasked, everything unmasked, and finally toward zero with
    // both denormal controls on. With exceptions unmasked, a kernel that computed under the
    // caller's word could trap on the NaNs.
    const uint32_t words[] = {0x1F80u, 0x3F80u, 0x5F80u, 0x7F80u, 0x1F81u, 0x1FC0u, 0x9F80u, 0x1F00u, 0x0000u, 0xFFC0u};
    for (const Kernel& k : KernelsOf(build())) {
        for (int scale : {0, 3, -130}) {
            for (uint32_t word : words) {
                // Everything but the call is prepared outside the caller's word.
                const std::vector<double> xd(x.begin(), x.end());
                std::vector<int32_t> out(x.size(), 0);
                const void* src = k.doubleSource ? static_cast<const void*>(xd.data()) : x.data();
                uint32_t after;
                {
                    ScopedMxcsr scoped(word);
                    k.run(src, out.data(), static_cast<int32_t>(x.size()), scale);
                    // Read inside the scope, while the register still holds what the kernel left
                    // there.
                    after = primMxcsrGet();
                }
                std::vector<int64_t> got;
                for (size_t i = 0; i < x.size(); ++i) got.push_back(k.Get(out.data(), static_cast<int64_t>(i)));
                // The mask keeps the control bits 6 to 15 and the invalid flag, bit 0. Bits 1 to
                // 5, the other sticky exception flags, are left out, so a kernel may raise those.
                EXPECT_EQ(after & 0xFFC1u, word & 0xFFC1u) << k.name << std::hex << " word " << word;
                for (size_t i = 0; i < x.size(); ++i)
                    EXPECT_EQ(got[i], k.ModelF(x[i], scale))
                        << k.name << " of " << x[i] << std::hex << " word " << word;
            }
        }
    }
}

// Lengths across every loop, source and destination offsets, guards.
TEST_P(ConversionsTest, EveryPathStaysInside) {
    std::vector<int32_t> lengths;
    for (int32_t n = 1; n <= 40; ++n) lengths.push_back(n);
    for (int32_t n : {2049, 2050, 4097}) lengths.push_back(n);
    const std::vector<float> pool = vectest::MixedFloats(4200, 5);
    for (const Kernel& k : KernelsOf(build())) {
        const int srcSize = k.doubleSource ? 8 : 4;
        for (int32_t n : lengths) {
            const bool big = n > 40;
            // Offsets 0 to 12 keep floats on their natural alignment. Offset 2 breaks it, so
            // stepping by whole elements never reaches a 16-byte boundary.
            for (int srcOff : {0, 4, 8, 12, 2}) {
                // Long runs use only source offset 2 and destination offset 1, which holds down
                // the number of combinations.
                if (big && srcOff != 2) continue;
                std::vector<int> dstOffs;
                for (int o = 0; o < 16; o += k.dstBytes) dstOffs.push_back(o);
                // Wider elements get offset 1, which misaligns them. The byte list already
                // contains 1, so the long runs find that offset for every width.
                dstOffs.push_back(k.dstBytes == 1 ? 3 : 1);
                for (int dstOff : dstOffs) {
                    if (big && dstOff != 1) continue;
                    Placed<unsigned char> src(int64_t{n} * srcSize, srcOff), dst(int64_t{n} * k.dstBytes, dstOff);
                    for (int32_t i = 0; i < n; ++i) {
                        // Every third value is multiplied by 1000 to mix larger inputs among
                        // ordinary ones. The checking loop below repeats this expression, and the
                        // two must stay the same.
                        const float v = pool[static_cast<size_t>(i)] * (i % 3 == 0 ? 1e3f : 1.0f);
                        if (k.doubleSource) {
                            const double d = v;
                            // Copied bytewise because the source may be misaligned for its type.
                            std::memcpy(src.data() + int64_t{i} * 8, &d, 8);
                        } else {
                            std::memcpy(src.data() + int64_t{i} * 4, &v, 4);
                        }
                    }
                    k.run(src.data(), dst.data(), n, 0);
                    ASSERT_TRUE(dst.guardsIntact()) << k.name << " length " << n << " at " << srcOff << "/" << dstOff;
                    for (int32_t i = 0; i < n; ++i) {
                        const float v = pool[static_cast<size_t>(i)] * (i % 3 == 0 ? 1e3f : 1.0f);
                        ASSERT_EQ(k.Get(dst.data(), i), k.ModelF(v, 0)) << k.name << " length " << n << " #" << i;
                    }
                }
            }
        }
        // Counts below 1 read and write nothing.
        for (int32_t n : {0, -1}) k.run(nullptr, nullptr, n, 0);
    }
}

TEST_P(ConversionsTest, DoublesToThirtyTwoBit) {
    // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 in double rounds to 1.0, so
    // a plain add-and-truncate would give 1 where 0 is right. 2147483646.5 rounds within range,
    // while 2147483647.5 saturates under both rules.
    const double x[] = {2147483646.5,
                        2147483647.5,
                        2.5,
                        -2.5,
                        0.49999999999999994,
                        -0.49999999999999994,
                        1e300,
                        -1e300,
                        std::numeric_limits<double>::quiet_NaN(),
                        -2147483648.4,
                        -0.0};
    // Both lists follow the order of x. They part at the ties 2147483646.5 and ±2.5, and at NaN,
    // which is the maximum here and 0 for nearest.
    const int32_t halfAway[] = {2147483647, 2147483647, 3, -3, 0, 0, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, 0};
    const int32_t nearest[] = {2147483646, 2147483647, 2, -2, 0, 0, INT32_MAX, INT32_MIN, 0, INT32_MIN, 0};
    constexpr int32_t kN = 11;
    // The four rounding directions. The expected values stay the same, so the result must not
    // follow the caller's.
    for (uint32_t word : {0x1F80u, 0x7F80u, 0x5F80u, 0x3F80u}) {
        int32_t d[kN];
        {
            ScopedMxcsr scoped(word);
            PRIM_VARIANTS(primVecConvert64fTo32sHalfAway)[build()](x, d, kN, 0);
        }
        for (int i = 0; i < kN; ++i) EXPECT_EQ(d[i], halfAway[i]) << x[i] << std::hex << " word " << word;
        if (build() <= 1) {
            {
                ScopedMxcsr scoped(word);
                (build() == 0 ? primVecConvert64fTo32sRound_ssse3 : primVecConvert64fTo32sRound_sse4)(x, d, kN, 1, 0);
            }
            for (int i = 0; i < kN; ++i) EXPECT_EQ(d[i], nearest[i]) << x[i] << std::hex << " word " << word;
        }
    }
}

TEST_P(ConversionsTest, SixtyFourBitIntegers) {
    using Fn = void (*)(const int64_t*, int32_t*, int32_t, int32_t);
    // Indexed by build. The names differ between builds, but signature and expected results are
    // the same.
    const Fn fns[5] = {primVecConvert64sTo32sScaledKernel_ssse3, primVecConvert64sTo32sHalfAway_sse4,
                       primVecConvert64sTo32sHalfAway_avx, primVecConvert64sTo32sScaledKernel_avx2,
                       primVecConvert64sTo32sScaledKernel_avx512};
    const Fn f = fns[build()];
    // want is x * 2^-shift rounded half away from zero and saturated to 32 bits: 40 at shift 4 is
    // 2.5 and gives 3, while 39 is 2.4375 and gives 2. A negative shift multiplies, so 5 at -3
    // gives 40. From shift 64 on the expected result is 0, even for INT64_MIN at 64, where the
    // quotient is exactly -0.5.
    struct Case {
        int64_t x;
        int shift;
        int32_t want;
    };
    const int64_t kMax = INT64_MAX, kMin = INT64_MIN;
    const Case cases[] = {
        {1, 1, 1},
        {-1, 1, -1},
        {3, 1, 2},
        {-3, 1, -2},
        {2, 1, 1},
        {-2, 1, -1},
        {4294967293LL, 1, 2147483647},
        {4294967295LL, 1, 2147483647},
        {4294967296LL, 1, 2147483647},
        {-4294967297LL, 1, INT32_MIN},
        {-4294967298LL, 1, INT32_MIN},
        {40, 4, 3},
        {-40, 4, -3},
        {39, 4, 2},
        {-24, 4, -2},
        {-23, 4, -1},
        {-5, 2, -1},
        {6, 2, 2},
        {kMax, 32, INT32_MAX},
        {kMin, 32, INT32_MIN},
        {kMax, 1, INT32_MAX},
        {kMin, 1, INT32_MIN},
        {int64_t{1} << 40, 8, INT32_MAX},
        {5, 0, 5},
        {kMax, 0, INT32_MAX},
        {-7, 0, -7},
        {kMin, 0, INT32_MIN},
        {5, -3, 40},
        {-5, -3, -40},
        {1 << 28, -3, INT32_MAX},
        {-(1 << 28), -3, INT32_MIN},
        {0, -200, 0},
        {1, -200, INT32_MAX},
        {kMax, 64, 0},
        {kMin, 64, 0},
        {kMax, 200, 0},
        {kMin, 200, 0},
        {kMin, 63, -1},
        {kMax, 63, 1},
    };
    for (const Case& c : cases) {
        // No case expects 12345, so a kernel that writes nothing fails.
        int32_t d = 12345;
        f(&c.x, &d, 1, c.shift);
        EXPECT_EQ(d, c.want) << c.x << " >> " << c.shift;
    }
    // Groups mixing in- and out-of-range elements in every arrangement.
    for (int mask = 0; mask < 16; ++mask) {
        // One group of four, then the same with one and three left over, then two groups and one.
        for (int32_t n : {4, 5, 7, 9}) {
            std::vector<int64_t> x(static_cast<size_t>(n));
            std::vector<int32_t> want(x.size());
            for (int32_t i = 0; i < n; ++i) {
                const bool out = (mask >> (i % 4)) & 1;
                // Bit i % 4 of the mask makes an element ±2^45, still far out of range after the
                // shift by 2. The others are small and of either sign.
                const int64_t v = out ? (i % 2 ? -(int64_t{1} << 45) : (int64_t{1} << 45)) : int64_t{i} * 1001 - 3000;
                x[static_cast<size_t>(i)] = v;
                // Half-away division by 4 using a shift that rounds down: add 2 for positives but
                // 1 for negatives. For v = -998 the quotient is -249.5, and (-998 + 1) >> 2 gives
                // -250, while adding 2 would give -249.
                want[static_cast<size_t>(i)] =
                    out ? (v < 0 ? INT32_MIN : INT32_MAX) : static_cast<int32_t>((v + (v < 0 ? 1 : 2)) >> 2);
            }
            std::vector<int32_t> d(x.size() + 1, 77);
            f(x.data(), d.data(), n, 2);
            for (int32_t i = 0; i < n; ++i) EXPECT_EQ(d[static_cast<size_t>(i)], want[static_cast<size_t>(i)]) << mask;
            EXPECT_EQ(d.back(), 77);
        }
    }
    for (int32_t n : {0, -1}) f(nullptr, nullptr, n, 3);
}

TEST_P(ConversionsTest, PublicSixteenAndEightBit) {
    if (build() > 1) GTEST_SKIP() << "functions of the SSE builds";
    auto to16 = build() == 0 ? primVecConvert32fTo16s_ssse3 : primVecConvert32fTo16s_sse4;
    auto to8 = build() == 0 ? primVecConvert32fTo8u_ssse3 : primVecConvert32fTo8u_sse4;
    const float x[2] = {-2.5f, 40000.0f};
    int16_t d[2];
    const int16_t want16[3] = {-2, -2, -3};
    for (int mode : {0, 1, 2, 7}) {
        ASSERT_EQ(to16(x, d, 2, mode, 0), kPrimOk);
        // Mode 7 shares the third entry: a value above 2 behaves as half away.
        EXPECT_EQ(d[0], want16[mode > 2 ? 2 : mode]) << mode;
        EXPECT_EQ(d[1], 32767);
    }
    const float y[3] = {2.5f, 254.5f, kNaN};
    uint8_t b[3];
    // The same inputs in mode 1 and then mode 2: the ties 2.5 and 254.5 move from 2 and 254 to 3
    // and 255, and NaN moves from 0 to 255.
    ASSERT_EQ(to8(y, b, 3, 1, 0), kPrimOk);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1], 254);
    EXPECT_EQ(b[2], 0);
    ASSERT_EQ(to8(y, b, 3, 2, 0), kPrimOk);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 255);
    EXPECT_EQ(b[2], 255);
    int16_t keep16 = 9;
    uint8_t keep8 = 9;
    // A null pointer is reported ahead of a bad length: both are wrong here, and the null error is
    // the one returned.
    EXPECT_EQ(to16(nullptr, &keep16, 0, 1, 0), kPrimErrNullPointer);
    EXPECT_EQ(to16(x, nullptr, 1, 1, 0), kPrimErrNullPointer);
    EXPECT_EQ(to8(nullptr, &keep8, -1, 1, 0), kPrimErrNullPointer);
    EXPECT_EQ(to16(x, &keep16, 0, 1, 0), kPrimErrSize);
    EXPECT_EQ(to8(x, &keep8, -1, 2, 0), kPrimErrSize);
    EXPECT_EQ(keep16, 9);
    EXPECT_EQ(keep8, 9);
    // A mode-2 call entered toward zero leaves the rounding control so.
    uint32_t after;
    {
        ScopedMxcsr scoped(0x7F80u);
        to16(x, d, 2, 2, 0);
        to8(y, b, 3, 2, 0);
        after = primMxcsrGet();
    }
    EXPECT_EQ(after & 0xFFC1u, 0x7F80u);
}

TEST_P(ConversionsTest, WideningToFloat) {
    if (build() > 1) GTEST_SKIP() << "kernels of the SSE builds";
    const bool ssse3 = build() == 0;
    auto u8 = ssse3 ? primVecConvert8uTo32fKernel_ssse3 : primVecConvert8uTo32fKernel_sse4;
    auto s8 = ssse3 ? primVecConvert8sTo32fKernel_ssse3 : primVecConvert8sTo32fKernel_sse4;
    auto s32 = ssse3 ? primVecConvert32sTo32fKernel_ssse3 : primVecConvert32sTo32fKernel_sse4;
    auto s64 = ssse3 ? primVecConvert32sTo64fKernel_ssse3 : primVecConvert32sTo64fKernel_sse4;
    std::mt19937 rng(4);
    for (int32_t n = 1; n <= 40; ++n) {
        // Steps of 4 keep floats aligned but put doubles off their 8-byte alignment at 4 and 12.
        for (int off = 0; off < 16; off += 4) {
            std::vector<uint8_t> a(static_cast<size_t>(n));
            std::vector<int32_t> c(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) {
                a[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
                c[static_cast<size_t>(i)] = static_cast<int32_t>(rng());
            }
            Placed<float> fa(n, off), fb(n, off), fc(n, off);
            Placed<double> fd(n, off);
            u8(a.data(), fa.data(), n);
            // The same bytes read as signed, so 200 must come out as -56.
            s8(reinterpret_cast<const int8_t*>(a.data()), fb.data(), n);
            s32(c.data(), fc.data(), n);
            s64(c.data(), fd.data(), n);
            ASSERT_TRUE(fa.guardsIntact() && fb.guardsIntact() && fc.guardsIntact() && fd.guardsIntact());
            for (int32_t i = 0; i < n; ++i) {
                const size_t k = static_cast<size_t>(i);
                ASSERT_EQ(fa.get(i), static_cast<float>(a[k]));
                ASSERT_EQ(fb.get(i), static_cast<float>(static_cast<int8_t>(a[k])));
                ASSERT_EQ(fc.get(i), static_cast<float>(c[k]));
                ASSERT_EQ(fd.get(i), static_cast<double>(c[k]));
            }
        }
    }
    const uint8_t u = 255;
    const int8_t m = -128;
    // 16777219 is 2^24 + 3, halfway between the floats 16777218 and 16777220. Ties-to-even picks
    // the latter.
    const int32_t big[2] = {16777219, 2147483647};
    float f[2];
    u8(&u, f, 1);
    EXPECT_EQ(f[0], 255.0f);
    s8(&m, f, 1);
    EXPECT_EQ(f[0], -128.0f);
    s32(big, f, 2);
    EXPECT_EQ(f[0], 16777220.0f);
    EXPECT_EQ(f[1], 2147483648.0f);
    {
        // Unlike the narrowing kernels, this one follows the caller's rounding: toward zero, the
        // same tie gives 16777218.
        ScopedMxcsr scoped(0x7F80u);
        s32(big, f, 1);
    }
    EXPECT_EQ(f[0], 16777218.0f);
    for (int32_t n : {0, -1}) {
        u8(nullptr, nullptr, n);
        s64(nullptr, nullptr, n);
    }
}

PRIM_INSTANTIATE_BUILDS(ConversionsTest);

}  // namespace
