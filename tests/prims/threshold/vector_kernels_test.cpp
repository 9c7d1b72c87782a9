// The vector threshold kernels: every member of every build against a scalar
// model of its element rule, over lengths and offsets, in place and copying,
// with canaries around the vectors and the level inside the vector it
// overwrites; then rows of worked cases.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/prims/threshold/threshold_test_util.h"
#include "tests/support/fenced_block.h"
#include "tests/support/prim_build_test.h"

namespace {

// The arguments of every kernel: integers by value, float levels and values
// by address.
struct Args {
    // The integer kernels read these fields directly. A 16-bit member is handed the whole 32-bit
    // level, and the models narrow it to the low 16 bits. What mode means depends on the kernel:
    // the 32f level kernels take 1 alone as the upper bound, while the 16s, 64f, 16sc and 64fc
    // ones take any nonzero mode as upper.
    int32_t level = 0, value = 0, levelLT = 0, valueLT = 0, levelGT = 0, valueGT = 0, mode = 0;
    // Null for a kernel whose level is an integer. The models that serve both kinds test the
    // pointer they are given to choose between it and `level`.
    const void* levelp = nullptr;
    const void* valuep = nullptr;
};
using Kernel = void (*)(const void* src, void* dst, int32_t n, const Args& a);

// The type of one part. A complex element has two parts of this type, so its size comes from
// elemBytes() and not from the base alone.
enum class Base { k16s, k32s, k32f, k64f };

// The element rule: y from x (bytes of one element), with the float level
// and value given as read on entry.
using Model =
    std::function<void(const uint8_t* x, uint8_t* y, const Args& a, const uint8_t* level, const uint8_t* value)>;

// One row of the kernel table: how to call a kernel in each build, how its vectors and constants
// are laid out, and the scalar rule that predicts its result. The sweep needs nothing else, so a
// new kernel is covered by adding a row.
struct VecKernel {
    const char* name;
    Base base;
    int parts;       // 1, or 2 for complex elements
    bool inPlace;    // takes one vector
    // When nonzero this equals the size of one part, which lets the sweep store the level inside
    // the vector itself.
    int levelBytes;  // bytes at levelp (0: none)
    int valueBytes;  // bytes at valuep
    // Makes the sweep draw a level above zero. The magnitude floor rows set it, so their models
    // are compared for positive levels only.
    bool positiveLevel;
    // Indexed by build(), so the order must stay ssse3, sse4, avx, avx2, avx512. A null entry
    // means that the build has no such member, and callers test for it before calling.
    std::array<Kernel, 5> fn;
    Model model;
    // For example 16sc gives 2 * 2 = 4 bytes and 64fc gives 2 * 8 = 16.
    int elemBytes() const { return parts * (base == Base::k16s ? 2 : base == Base::k64f ? 8 : 4); }
};

// Wraps one member in a lambda without captures, which converts to a plain Kernel pointer. `expr`
// is written once per kernel and calls the member through the local name F, with s, d, n and a in
// scope. In-place expressions leave s unused, hence the cast to void.
#define VT_L_(b, expr)                                     \
    [](const void* s, void* d, int32_t n, const Args& a) { \
        auto F = b;                                        \
        (void)s;                                           \
        expr;                                              \
    }
// Pastes the build suffixes onto the name in the order that build() indexes. Swapping two entries
// would still compile, but would test one build under the name of another.
#define VT_ALL(name, expr)                                                                                      \
    {                                                                                                           \
        VT_L_(name##_ssse3, expr), VT_L_(name##_sse4, expr), VT_L_(name##_avx, expr), VT_L_(name##_avx2, expr), \
            VT_L_(name##_avx512, expr)                                                                          \
    }
// For kernels with members in the first two builds only. The nulls make the sweep skip the other
// three and make RunKernel return an empty row.
#define VT_SSE(name, expr) \
    { VT_L_(name##_ssse3, expr), VT_L_(name##_sse4, expr), nullptr, nullptr, nullptr }
// The opposite gap: the first slot is null, so the remaining members keep their index.
#define VT_NOT_SSSE3(name, expr) \
    { nullptr, VT_L_(name##_sse4, expr), VT_L_(name##_avx, expr), VT_L_(name##_avx2, expr), VT_L_(name##_avx512, expr) }

// Copies element bits: the model picks among x, the level and the value.
void Take(uint8_t* y, const void* from, int bytes) { std::memcpy(y, from, size_t(bytes)); }

// Model builders. Floats go through the operand order of the lane rules.
template <class N>
Model ToLevelModel(bool floatMode1) {
    // An element survives only when it lies strictly on the kept side. A NaN fails both
    // comparisons and so becomes the level, and an element equal to the level takes the level's
    // bits: -0 against a level of +0 gives +0.
    return [floatMode1](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t* lp, const uint8_t*) {
        const N v = Get<N>(x);
        const N l = lp ? Get<N>(lp) : N(a.level);
        // Mode 2 tells the two readings apart. With level 1 the row {0.5, 2} becomes {1, 2} where
        // only mode 1 is upper, and {0.5, 1} where any nonzero mode is.
        const bool upper = floatMode1 ? a.mode == 1 : a.mode != 0;
        if (upper ? v < l : v > l)
            Take(y, x, sizeof(N));
        else if (lp)
            Take(y, lp, sizeof(N));
        else
            Put<N>(y, l);
    };
}
template <class N>
Model FixedToLevelModel(bool upper) {
    // Used for integers only, where equal values have equal bits and there is no NaN, so the order
    // of the operands does not matter. The direction is fixed per kernel instead of coming from
    // a.mode.
    return [upper](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t*, const uint8_t*) {
        const N v = Get<N>(x), l = N(a.level);
        Put<N>(y, upper ? (v > l ? l : v) : (v < l ? l : v));
    };
}
template <class N>
Model ToValueModel(bool upper) {
    return [upper](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t* lp, const uint8_t* vp) {
        const N v = Get<N>(x);
        const N l = lp ? Get<N>(lp) : N(a.level);
        // The two directions treat NaN differently on purpose of the rule: `!(l < v)` keeps the
        // element when either side is NaN, while `l <= v` fails and replaces it. Both keep an
        // element equal to the level, so -0 survives a level of 0 either way.
        const bool keep = upper ? !(l < v) : l <= v;
        if (keep)
            Take(y, x, sizeof(N));
        else if (vp)
            Take(y, vp, sizeof(N));
        else
            Put<N>(y, N(a.value));
    };
}
template <class N>
Model TwoSidedModel() {
    return [](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t*, const uint8_t*) {
        const N v = Get<N>(x);
        // The upper side is tested first, which decides the result when the levels are reversed.
        // With levelLT 200 and levelGT 100, the element 150 meets both conditions and gets
        // valueGT.
        Put<N>(y, v > N(a.levelGT) ? N(a.valueGT) : v < N(a.levelLT) ? N(a.valueLT) : v);
    };
}
template <class N>
Model ClampModel() {
    // Limits v to the range from -level to level, as a minimum with the level followed by a
    // maximum with its negation. The sequence also defines the result for negative and NaN levels,
    // where the range is empty or undefined.
    return [](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t* lp, const uint8_t*) {
        const N v = Get<N>(x);
        N l, lo;
        if constexpr (std::is_floating_point_v<N>) {
            l = Get<N>(lp);
            // Subtracting from zero is not the same as a sign flip: for a level of +0 or -0 it
            // gives +0, where `-l` would turn +0 into -0 and change the result's bits.
            lo = N(0) - l;
        } else {
            l = N(a.level);
            // Negation in unsigned arithmetic wraps instead of overflowing, so the lowest value of
            // the type stays as it is: -32768 remains -32768 in 16 bits.
            lo = N(std::make_unsigned_t<N>(0) - std::make_unsigned_t<N>(l));
        }
        // The operand order settles the special cases. A NaN element fails `v < l` and becomes the
        // level. A NaN level makes both m and lo NaN, so the whole row turns NaN. With level -5, m
        // is at most -5 and lo is 5, so the result is 5 for any input.
        const N m = v < l ? v : l;
        Put<N>(y, m > lo ? m : lo);
    };
}
template <class N>
Model FloorIntModel() {
    // Pushes values away from zero until their magnitude reaches the level. Zero counts as
    // positive: with level 5, 0 becomes 5 and -1 becomes -5, while 7 stays.
    return [](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t*, const uint8_t*) {
        const N v = Get<N>(x), l = N(a.level);
        // Comparing with the negated level avoids taking the absolute value of v, which has no
        // representation for the lowest integer.
        const N nl = N(std::make_unsigned_t<N>(0) - std::make_unsigned_t<N>(l));
        Put<N>(y, v >= 0 ? (v > l ? v : l) : (v < nl ? v : nl));
    };
}
template <class N>
Model FloorFloatModel() {
    return [](const uint8_t* x, uint8_t* y, const Args&, const uint8_t* lp, const uint8_t*) {
        const N v = Get<N>(x), l = Get<N>(lp);
        const N mag = std::fabs(v);
        // A NaN magnitude fails the comparison and yields the level. The sign bit is put back
        // afterwards, so -NaN and -0 with level 5 both give -5.
        N b = mag > l ? mag : l;
        Put<N>(y, std::copysign(b, v));
    };
}
// Complex replacements: r = the element is replaced.
template <class N>
Model ReplaceComplexModel(bool below) {
    // Decides on the squared magnitude and then replaces both parts together or neither. Squaring
    // drops the sign of the level, so -2 acts as 2.
    return [below](const uint8_t* x, uint8_t* y, const Args&, const uint8_t* lp, const uint8_t* vp) {
        const N re = Get<N>(x), im = Get<N>(x + sizeof(N)), l = Get<N>(lp);
        N m = re * re;
        m = m + im * im;
        const N l2 = l * l;
        // The negated form is deliberate: a NaN magnitude is not below the level and is kept
        // there, but it is replaced in the other direction. An element at exactly the level, such
        // as (2, 0) with level 2, has m = l2 = 4 and is kept by both.
        const bool r = below ? m < l2 : !(m <= l2);
        Take(y, r ? vp : x, 2 * sizeof(N));
    };
}
Model Replace16scModel(bool below) {
    return [below](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t*, const uint8_t* vp) {
        // The sum needs 64 bits: two parts of -32768 give 2 * 2^30 = 2^31, one more than a signed
        // 32-bit integer holds.
        const int64_t re = Get<int16_t>(x), im = Get<int16_t>(x + 2), l = int16_t(a.level);
        const int64_t m = re * re + im * im, l2 = l * l;
        Take(y, (below ? m < l2 : m > l2) ? vp : x, 4);
    };
}
Model Limit16scModel() {
    // Scales an element to the level's magnitude and keeps its direction, rounding each part on
    // its magnitude. Mode nonzero shortens elements that are too long, and mode 0 lengthens those
    // that are too short.
    return [](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t*, const uint8_t*) {
        const int16_t level = int16_t(a.level);
        const bool upper = a.mode != 0;
        const int64_t re = Get<int16_t>(x), im = Get<int16_t>(x + 2);
        const int64_t m = re * re + im * im, l2 = int64_t(level) * level;
        // Copies the element first, so the early return leaves it unchanged and the zero case
        // below needs to write only the real part.
        Take(y, x, 4);
        if (!(upper ? m > l2 : m < l2)) return;
        // Reached only when raising, since no squared level is below zero. A zero element has no
        // direction, so the level goes to the real part with its own sign: level -5 gives (-5, 0).
        if (m == 0) {
            Put<int16_t>(y, level);
            return;
        }
        // The conversion to integer below truncates, so c sets the rounding. For the upper bound
        // it is tiny: (3, 4) at level 3 scales to 1.8 and 2.4 and gives (1, 2). For raising it is
        // just under one, which rounds up: (1, 1) at level 5 scales to about 3.54 and gives (4,
        // 4), while an exact 6 stays 6.
        const double f = std::sqrt(double(l2) / double(m)), c = upper ? 1.25e-11 : 0.9999999999582077;
        for (int k = 0; k < 2; ++k) {
            const int64_t p = k ? im : re;
            // Working on the absolute value makes the rounding symmetric around zero; the sign
            // returns when the part is stored.
            double t = double(p < 0 ? -p : p) * f;
            t = t + c;
            // Level -32768 has magnitude 32768, which a positive 16-bit part cannot hold. Raising
            // (1, 0) to it gives 32768 before this limit and 32767 after it.
            const int64_t r = std::min<int64_t>(32767, int64_t(t));
            Put<int16_t>(y + 2 * k, int16_t(p < 0 ? -r : r));
        }
    };
}
// The 64fc limit by the formula (the sweep keeps magnitudes in range).
Model Limit64fcModel() {
    // The direct formula holds only while the squares neither overflow nor vanish. Inputs beyond
    // that are checked with worked numbers in WorkedRowsComplex.
    return [](const uint8_t* x, uint8_t* y, const Args& a, const uint8_t* lp, const uint8_t*) {
        const double level = Get<double>(lp), re = Get<double>(x), im = Get<double>(x + 8);
        const double l2 = level * level;
        double m = re * re;
        m = m + im * im;
        Take(y, x, 16);
        const bool upper = a.mode != 0;
        // Both comparisons are false when m is NaN, so such an element stays as copied.
        if (!(upper ? l2 < m : m < l2)) return;
        // Only the real part is written, so an imaginary -0 keeps its sign.
        if (m == 0) {
            Put<double>(y, level);
            return;
        }
        // For (3, 4) and level 2.5 this is sqrt(6.25 / 25) = 0.5, giving (1.5, 2). The factor is
        // never negative, so a negative level works by its magnitude here.
        const double f = std::sqrt(l2 / m);
        Put<double>(y, re * f);
        Put<double>(y + 8, im * f);
    };
}

// Each row must agree with its call expression: levelBytes and valueBytes decide whether levelp
// and valuep are set at all, and an in-place row must use d alone. The names are keys for Find,
// and the sweep also recognises the 64fc limit by its name.
const VecKernel kKernels[] = {
    {"ToLevelKernel32f", Base::k32f, 1, true, 4, 0, false,
     VT_SSE(primVecThresholdToLevelKernel32f, F((const float*)a.levelp, (float*)d, n, a.mode)),
     ToLevelModel<float>(true)},
    {"ToLevelCopyKernel32f", Base::k32f, 1, false, 4, 0, false,
     VT_SSE(primVecThresholdToLevelCopyKernel32f, F((const float*)a.levelp, (const float*)s, (float*)d, n, a.mode)),
     ToLevelModel<float>(true)},
    {"ToLevelCopyKernel16s", Base::k16s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdToLevelCopyKernel16s, F(a.level, (const int16_t*)s, (int16_t*)d, n, a.mode)),
     ToLevelModel<int16_t>(false)},
    {"ToLevelCopyKernel64f", Base::k64f, 1, false, 8, 0, false,
     VT_ALL(primVecThresholdToLevelCopyKernel64f, F((const double*)a.levelp, (const double*)s, (double*)d, n, a.mode)),
     ToLevelModel<double>(false)},
    {"ToLevelKernel64f", Base::k64f, 1, true, 8, 0, false,
     VT_ALL(primVecThresholdToLevelKernel64f, F((const double*)a.levelp, (double*)d, n, a.mode)),
     ToLevelModel<double>(false)},
    {"BelowToLevelKernel32s", Base::k32s, 1, true, 0, 0, false,
     VT_ALL(primVecThresholdBelowToLevelKernel32s, F((int32_t*)d, n, a.level)), FixedToLevelModel<int32_t>(false)},
    {"BelowToLevelCopyKernel32s", Base::k32s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdBelowToLevelCopyKernel32s, F((const int32_t*)s, (int32_t*)d, n, a.level)),
     FixedToLevelModel<int32_t>(false)},
    {"AboveToLevelKernel32s", Base::k32s, 1, true, 0, 0, false,
     VT_ALL(primVecThresholdAboveToLevelKernel32s, F((int32_t*)d, n, a.level)), FixedToLevelModel<int32_t>(true)},
    {"AboveToLevelCopyKernel32s", Base::k32s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdAboveToLevelCopyKernel32s, F((const int32_t*)s, (int32_t*)d, n, a.level)),
     FixedToLevelModel<int32_t>(true)},
    {"BelowCopyKernel32f", Base::k32f, 1, false, 4, 4, false,
     VT_NOT_SSSE3(primVecThresholdBelowCopyKernel32f,
                  F((const float*)s, (float*)d, n, (const float*)a.levelp, (const float*)a.valuep)),
     ToValueModel<float>(false)},
    {"AboveCopyKernel32f", Base::k32f, 1, false, 4, 4, false,
     VT_SSE(primVecThresholdAboveCopyKernel32f,
            F((const float*)s, (float*)d, n, (const float*)a.levelp, (const float*)a.valuep)),
     ToValueModel<float>(true)},
    {"BelowCopyKernel64f", Base::k64f, 1, false, 8, 8, false,
     VT_ALL(primVecThresholdBelowCopyKernel64f,
            F((const double*)s, (double*)d, n, (const double*)a.levelp, (const double*)a.valuep)),
     ToValueModel<double>(false)},
    {"AboveCopyKernel64f", Base::k64f, 1, false, 8, 8, false,
     VT_ALL(primVecThresholdAboveCopyKernel64f,
            F((const double*)s, (double*)d, n, (const double*)a.levelp, (const double*)a.valuep)),
     ToValueModel<double>(true)},
    {"BelowKernel64f", Base::k64f, 1, true, 8, 8, false,
     VT_ALL(primVecThresholdBelowKernel64f, F((double*)d, n, (const double*)a.levelp, (const double*)a.valuep)),
     ToValueModel<double>(false)},
    {"AboveKernel64f", Base::k64f, 1, true, 8, 8, false,
     VT_ALL(primVecThresholdAboveKernel64f, F((double*)d, n, (const double*)a.levelp, (const double*)a.valuep)),
     ToValueModel<double>(true)},
    {"BelowCopyKernel16s", Base::k16s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdBelowCopyKernel16s, F((const int16_t*)s, (int16_t*)d, n, a.level, a.value)),
     ToValueModel<int16_t>(false)},
    {"AboveCopyKernel16s", Base::k16s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdAboveCopyKernel16s, F((const int16_t*)s, (int16_t*)d, n, a.level, a.value)),
     ToValueModel<int16_t>(true)},
    {"TwoSidedKernel16s", Base::k16s, 1, true, 0, 0, false,
     VT_ALL(primVecThresholdTwoSidedKernel16s, F((int16_t*)d, n, a.levelLT, a.valueLT, a.levelGT, a.valueGT)),
     TwoSidedModel<int16_t>()},
    {"TwoSidedCopyKernel16s", Base::k16s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdTwoSidedCopyKernel16s,
            F((const int16_t*)s, (int16_t*)d, n, a.levelLT, a.valueLT, a.levelGT, a.valueGT)),
     TwoSidedModel<int16_t>()},
    {"TwoSidedKernel32s", Base::k32s, 1, true, 0, 0, false,
     VT_ALL(primVecThresholdTwoSidedKernel32s, F((int32_t*)d, n, a.levelLT, a.valueLT, a.levelGT, a.valueGT)),
     TwoSidedModel<int32_t>()},
    {"TwoSidedCopyKernel32s", Base::k32s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdTwoSidedCopyKernel32s,
            F((const int32_t*)s, (int32_t*)d, n, a.levelLT, a.valueLT, a.levelGT, a.valueGT)),
     TwoSidedModel<int32_t>()},
    {"MagnitudeAboveCopyKernel16s", Base::k16s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdMagnitudeAboveCopyKernel16s, F((const int16_t*)s, (int16_t*)d, n, a.level)),
     ClampModel<int16_t>()},
    {"MagnitudeAboveCopyKernel32s", Base::k32s, 1, false, 0, 0, false,
     VT_ALL(primVecThresholdMagnitudeAboveCopyKernel32s, F((const int32_t*)s, (int32_t*)d, n, a.level)),
     ClampModel<int32_t>()},
    {"MagnitudeAboveCopyKernel32f", Base::k32f, 1, false, 4, 0, false,
     VT_SSE(primVecThresholdMagnitudeAboveCopyKernel32f, F((const float*)s, (float*)d, n, (const float*)a.levelp)),
     ClampModel<float>()},
    {"MagnitudeAboveCopyKernel64f", Base::k64f, 1, false, 8, 0, false,
     VT_SSE(primVecThresholdMagnitudeAboveCopyKernel64f, F((const double*)s, (double*)d, n, (const double*)a.levelp)),
     ClampModel<double>()},
    {"MagnitudeBelowCopyKernel16s", Base::k16s, 1, false, 0, 0, true,
     VT_ALL(primVecThresholdMagnitudeBelowCopyKernel16s, F((const int16_t*)s, (int16_t*)d, n, a.level)),
     FloorIntModel<int16_t>()},
    {"MagnitudeBelowCopyKernel32s", Base::k32s, 1, false, 0, 0, true,
     VT_ALL(primVecThresholdMagnitudeBelowCopyKernel32s, F((const int32_t*)s, (int32_t*)d, n, a.level)),
     FloorIntModel<int32_t>()},
    {"MagnitudeBelowCopyKernel32f", Base::k32f, 1, false, 4, 0, true,
     VT_ALL(primVecThresholdMagnitudeBelowCopyKernel32f, F((const float*)s, (float*)d, n, (const float*)a.levelp)),
     FloorFloatModel<float>()},
    {"MagnitudeBelowCopyKernel64f", Base::k64f, 1, false, 8, 0, true,
     VT_ALL(primVecThresholdMagnitudeBelowCopyKernel64f, F((const double*)s, (double*)d, n, (const double*)a.levelp)),
     FloorFloatModel<double>()},
    {"BelowCopyKernel16sc", Base::k16s, 2, false, 0, 4, false,
     VT_ALL(primVecThresholdBelowCopyKernel16sc,
            F((const Prim16sc*)s, (Prim16sc*)d, n, int16_t(a.level), (const Prim16sc*)a.valuep)),
     Replace16scModel(true)},
    {"AboveCopyKernel16sc", Base::k16s, 2, false, 0, 4, false,
     VT_ALL(primVecThresholdAboveCopyKernel16sc,
            F((const Prim16sc*)s, (Prim16sc*)d, n, int16_t(a.level), (const Prim16sc*)a.valuep)),
     Replace16scModel(false)},
    {"BelowCopyKernel32fc", Base::k32f, 2, false, 4, 8, false,
     VT_ALL(primVecThresholdBelowCopyKernel32fc,
            F((const Prim32fc*)s, (Prim32fc*)d, n, (const float*)a.levelp, (const Prim32fc*)a.valuep)),
     ReplaceComplexModel<float>(true)},
    {"AboveCopyKernel32fc", Base::k32f, 2, false, 4, 8, false,
     VT_ALL(primVecThresholdAboveCopyKernel32fc,
            F((const Prim32fc*)s, (Prim32fc*)d, n, (const float*)a.levelp, (const Prim32fc*)a.valuep)),
     ReplaceComplexModel<float>(false)},
    {"BelowKernel64fc", Base::k64f, 2, true, 8, 16, false,
     VT_ALL(primVecThresholdBelowKernel64fc, F((Prim64fc*)d, n, (const double*)a.levelp, (const Prim64fc*)a.valuep)),
     ReplaceComplexModel<double>(true)},
    {"AboveKernel64fc", Base::k64f, 2, true, 8, 16, false,
     VT_ALL(primVecThresholdAboveKernel64fc, F((Prim64fc*)d, n, (const double*)a.levelp, (const Prim64fc*)a.valuep)),
     ReplaceComplexModel<double>(false)},
    {"BelowCopyKernel64fc", Base::k64f, 2, false, 8, 16, false,
     VT_ALL(primVecThresholdBelowCopyKernel64fc,
            F((const Prim64fc*)s, (Prim64fc*)d, n, (const double*)a.levelp, (const Prim64fc*)a.valuep)),
     ReplaceComplexModel<double>(true)},
    {"AboveCopyKernel64fc", Base::k64f, 2, false, 8, 16, false,
     VT_ALL(primVecThresholdAboveCopyKernel64fc,
            F((const Prim64fc*)s, (Prim64fc*)d, n, (const double*)a.levelp, (const Prim64fc*)a.valuep)),
     ReplaceComplexModel<double>(false)},
    {"MagnitudeCopyKernel16sc", Base::k16s, 2, false, 0, 0, false,
     VT_ALL(primVecThresholdMagnitudeCopyKernel16sc, F(a.level, (const Prim16sc*)s, (Prim16sc*)d, n, a.mode)),
     Limit16scModel()},
    {"MagnitudeCopyKernel64fc", Base::k64f, 2, false, 8, 0, false,
     VT_ALL(primVecThresholdMagnitudeCopyKernel64fc,
            F((const double*)a.levelp, (const Prim64fc*)s, (Prim64fc*)d, n, a.mode)),
     Limit64fcModel()},
};

// Throws on an unknown name, so a misspelt kernel fails the test. It is different from a kernel
// that exists but has no member in the current build, which callers skip silently.
const VecKernel& Find(const std::string& name) {
    for (const VecKernel& k : kKernels)
        if (name == k.name) return k;
    throw std::runtime_error("no kernel " + name);
}

// Size of one part, half of elemBytes() for complex rows.
int BaseBytes(Base b) { return b == Base::k16s ? 2 : b == Base::k64f ? 8 : 4; }

// A random part of the base type, salted with the given numbers, the
// extremes and the float specials; `tame` keeps floats in a moderate range.
void RandomPart(Base b, uint8_t* p, const std::vector<double>& salt, bool tame, std::mt19937& rng) {
    // Eight equally likely kinds: 0 to 2 give an ordinary number, 3 to 5 a salt value or a close
    // neighbour, 6 and 7 an extreme. Without salt, kinds 3 to 5 fall through to the extremes.
    const int kind = int(rng() % 8);
    const int bytes = BaseBytes(b);
    if (b == Base::k32f || b == Base::k64f) {
        double v;
        if (kind < 3 || (tame && kind >= 6)) {
            // Multiples of 1/64 between -31.25 and 31.25, which both float and double hold
            // exactly.
            v = double(int(rng() % 4001) - 2000) / 64.0;
        } else if (kind < 6 && !salt.empty()) {
            v = salt[rng() % salt.size()];
            // Takes the salt value itself or the next representable number on either side, which
            // is where a wrong strict or non-strict comparison shows. For float the step is made
            // in float, because one double step would be lost when the value is narrowed.
            const int nudge = int(rng() % 3) - 1;
            if (nudge)
                v = b == Base::k32f ? double(std::nextafter(float(v), nudge > 0 ? INFINITY : -INFINITY))
                                    : std::nextafter(v, nudge > 0 ? INFINITY : -INFINITY);
        } else {
            // Includes both zeros, both signs of NaN, and values that are tiny in one type: -1e-40
            // is subnormal as a float, and 1e-310 is subnormal as a double but zero as a float.
            static const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN, 1e-310, -1e-40, 3e38, -1e300};
            v = specials[rng() % 10];
        }
        if (b == Base::k32f)
            Put<float>(p, float(v));
        else
            Put<double>(p, v);
        // Changes the low byte of a NaN, which on x86 lies at the end of the mantissa. The number
        // stays a NaN but its bits differ, so a kernel that returns some other NaN is noticed. The
        // `| 1` makes sure that at least one bit flips.
        if (!tame && kind == 7 && std::isnan(v)) p[0] ^= uint8_t(rng() | 1);  // a payload
        return;
    }
    int64_t v;
    if (kind < 3) {
        v = int64_t(rng());
    } else if (kind < 6 && !salt.empty()) {
        // The salt value, one less or one more, so elements fall on both sides of a level and on
        // it.
        v = int64_t(salt[rng() % salt.size()]) + int64_t(rng() % 3) - 1;
    } else {
        // Narrowed to 16 bits, the two 32-bit extremes become 0 and -1; the 16-bit extremes are
        // therefore listed separately.
        static const int64_t ext[] = {INT32_MIN, INT32_MAX, -32768, 32767, 0, -1, 1};
        v = ext[rng() % 7];
    }
    if (bytes == 2)
        Put<int16_t>(p, int16_t(v));
    else
        Put<int32_t>(p, int32_t(v));
}

class VecThresholdTest : public PrimBuildTest {};

// Every kernel, against its model: lengths 1 to 40 and 70 at source and
// destination offsets 0 to 31 bytes, copying and in place, the float level
// inside the vector at an element the call overwrites.
TEST_P(VecThresholdTest, EveryKernelMatchesItsModel) {
    for (const VecKernel& k : kKernels) {
        // Skips a kernel that the current build lacks, without failing.
        const Kernel fn = k.fn[size_t(build())];
        if (!fn) continue;
        SCOPED_TRACE(k.name);
        // Seeded again for each kernel, so adding or reordering table rows does not change the
        // data that another kernel sees.
        std::mt19937 rng(3);
        const int eb = k.elemBytes(), pb = BaseBytes(k.base);
        // The model for this kernel is the plain formula, so its levels and elements are kept
        // where squaring is harmless.
        const bool limit64 = std::string(k.name) == "MagnitudeCopyKernel64fc";
        // The size is raised to at least 1 because integer kernels have no level or value bytes
        // and would otherwise ask for an empty block.
        FencedBlock levelBlock(size_t(std::max(k.levelBytes, 1))), valueBlock(size_t(std::max(k.valueBytes, 1)));
        // Holds 0, 1 and three other values, including a negative one and the lowest integer, to
        // separate kernels that test for 1 from those that test for nonzero.
        static const int32_t kModes[] = {0, 1, -1, 2, INT_MIN};
        // Counts over lengths and offsets together. Since 32 and 5 have no common factor, each
        // offset meets all five modes as the length changes.
        int config = 0;
        for (int len = 1; len <= 71; ++len) {
            // Jumps from 40 straight to 70; the loop's own increment then adds 71 before it ends.
            if (len == 41) len = 70;
            for (int off = 0; off < 32; ++off, ++config) {
                Args a;
                a.mode = kModes[config % 5];
                // Levels and values.
                std::vector<double> salt;
                // Draws one level or value in the kernel's base type and returns it as a double,
                // which holds a 32-bit integer or a float exactly. One draw can then serve both
                // the integer fields and the bytes behind the pointers.
                auto number = [&](bool positive) {
                    uint8_t tmp[8];
                    RandomPart(k.base, tmp, {}, limit64, rng);
                    double v = pb == 2                ? Get<int16_t>(tmp)
                               : k.base == Base::k32s ? Get<int32_t>(tmp)
                               : pb == 4              ? double(Get<float>(tmp))
                                                      : Get<double>(tmp);
                    // Makes a positive level out of any draw: NaN, zero and infinity become 5, and
                    // other negative numbers change sign.
                    if (positive && !(v > 0)) v = std::isnan(v) || v == 0 || std::isinf(v) ? 5 : -v;
                    // Keeps magnitudes between 0.001 and 1000 for the 64fc limit. The test is
                    // written so that NaN fails it too and becomes 2.5.
                    if (limit64 && !(std::fabs(v) > 1e-3 && std::fabs(v) < 1e3)) v = 2.5;
                    if (positive && v < 0) v = 5;
                    return v;
                };
                const double lv = number(k.positiveLevel), vv = number(false);
                const double lt = number(false), gt = number(false);
                a.level = int32_t(int64_t(lv));
                a.value = int32_t(int64_t(vv));
                a.levelLT = int32_t(int64_t(lt));
                a.levelGT = int32_t(int64_t(gt));
                a.valueLT = int32_t(int64_t(number(false)));
                a.valueGT = int32_t(int64_t(number(false)));
                // The sign change can leave the range of the type: -32768 becomes 32768, which is
                // -32768 again in 16 bits. Such a level is replaced here, after the narrowing.
                if (k.positiveLevel && (a.level <= 0 || (pb == 2 && int16_t(a.level) <= 0))) a.level = 5;
                // The negated level is included because the clamps and floors have a second edge
                // there.
                salt = {lv, vv, lt, gt, -lv};
                uint8_t levelBytes[8], valueBytes[16];
                // This local copy is what the models read. It keeps the level as it was on entry,
                // even when the kernel overwrites the place its pointer refers to.
                if (pb == 4 && k.levelBytes) Put<float>(levelBytes, float(lv));
                if (pb == 8) Put<double>(levelBytes, lv);
                // Values are drawn part by part and may be NaN with unusual bits, so a replaced
                // element has to match as bytes.
                for (int p = 0; p < k.valueBytes / pb; ++p) RandomPart(k.base, valueBytes + p * pb, salt, false, rng);
                std::memcpy(levelBlock.data(), levelBytes, size_t(k.levelBytes));
                std::memcpy(valueBlock.data(), valueBytes, size_t(k.valueBytes));
                a.levelp = k.levelBytes ? levelBlock.data() : nullptr;
                a.valuep = k.valueBytes ? valueBlock.data() : nullptr;

                // Vectors with canaries.
                const int bytes = len * eb;
                // Aligning takes at most 31 bytes and the offset at most 31 more, so at least 34
                // of the 96 extra bytes remain behind the vector. They are filled with random
                // data, and a store past the end shows up in the comparison.
                std::vector<uint8_t> srcMem(size_t(bytes) + 96), dstMem(size_t(bytes) + 96);
                for (auto& b : srcMem) b = uint8_t(rng());
                for (auto& b : dstMem) b = uint8_t(rng());
                // Rounds up to a 32-byte boundary before adding the offset, so the tested
                // misalignment does not depend on where the allocator placed the memory.
                auto at = [](std::vector<uint8_t>& m, int o) {
                    const uintptr_t base = reinterpret_cast<uintptr_t>(m.data());
                    return m.data() + (((base + 31) & ~uintptr_t(31)) - base) + o;
                };
                uint8_t* src = at(srcMem, off);
                // Since 7 and 32 have no common factor, each length runs through all 32
                // destination offsets, mostly different from the source's. For length 1 and source
                // offset 5 it is (35 + 1) % 32 = 4.
                uint8_t* dst = at(dstMem, (off * 7 + len) % 32);
                for (int e = 0; e < len * k.parts; ++e) RandomPart(k.base, src + e * pb, salt, limit64, rng);

                // Takes the buffer by value and writes the model's elements into that copy, at the
                // distance that `out` has from the start of the real buffer. The returned image
                // includes the surrounding bytes, so one comparison checks both the results and
                // the canaries.
                auto expect = [&](const uint8_t* in, std::vector<uint8_t> mem, uint8_t* out,
                                  std::vector<uint8_t>& outMem) {
                    for (int e = 0; e < len; ++e)
                        k.model(in + e * eb, &mem[size_t(out + e * eb - outMem.data())], a,
                                k.levelBytes ? levelBytes : nullptr, k.valueBytes ? valueBytes : nullptr);
                    return mem;
                };
                if (!k.inPlace) {
                    // Both images are taken before the call; the second one proves that a copying
                    // kernel leaves its source alone.
                    const std::vector<uint8_t> want = expect(src, dstMem, dst, dstMem), srcBefore = srcMem;
                    fn(src, dst, len, a);
                    ASSERT_EQ(dstMem, want) << "copy, length " << len << ", offset " << off << ", mode " << a.mode;
                    ASSERT_EQ(srcMem, srcBefore);
                }
                // In place, the level (where it is an address) at an element
                // the call may overwrite.
                const std::vector<uint8_t> want = expect(src, srcMem, src, srcMem);
                // Puts the level into the last element, or into its real part for complex data. A
                // kernel that read the level again after storing there would work with a result
                // instead of the level.
                if (k.levelBytes && (k.levelBytes == eb || k.levelBytes == pb)) {
                    std::memcpy(src + (len - 1) * eb, levelBytes, size_t(k.levelBytes));
                    std::vector<uint8_t> inPlaceWant = srcMem;
                    const std::vector<uint8_t> before = srcMem;
                    // The vector has just changed, so the expected image is computed again from
                    // the current bytes. The earlier `want` applies only to the branch without a
                    // level address.
                    inPlaceWant = expect(src, before, src, srcMem);
                    // A copy of the arguments, so the pointer into the vector stays limited to
                    // this call.
                    Args b = a;
                    b.levelp = src + (len - 1) * eb;
                    fn(src, src, len, b);
                    ASSERT_EQ(srcMem, inPlaceWant) << "in place, level inside, length " << len << ", offset " << off;
                } else {
                    // Integer levels travel by value and cannot be overwritten, so an ordinary
                    // in-place call is enough.
                    fn(src, src, len, a);
                    ASSERT_EQ(srcMem, want) << "in place, length " << len << ", offset " << off;
                }
            }
        }
    }
}

// A length of 0 or -1 at an address the peel would take touches nothing.
TEST_P(VecThresholdTest, LengthsBelowOneTouchNothing) {
    for (const VecKernel& k : kKernels) {
        const Kernel fn = k.fn[size_t(build())];
        if (!fn) continue;
        alignas(64) uint8_t mem[128];
        std::memset(mem, 0xA5, sizeof mem);
        // Two doubles make 16 bytes, the largest replacement in the table, that of the 64fc
        // kernels.
        const double level = 1.0, value[2] = {2.0, 3.0};
        Args a;
        a.levelp = &level;
        a.valuep = value;
        // The two-sided levels are reversed on purpose: any integer is above 100 or below 200, so
        // a two-sided kernel would replace whatever element it touched.
        a.level = 100;
        a.levelGT = 100;
        a.levelLT = 200;
        // The first call uses separate source and destination addresses, the second the same one
        // for both. In-place kernels look at the destination alone, so they are simply tried at
        // two addresses.
        for (int32_t n : {0, -1}) fn(mem + 2, mem + 66 + 8, n, a), fn(mem + 8, mem + 8, n, a);
        for (uint8_t b : mem) ASSERT_EQ(b, 0xA5) << k.name;
    }
}

// Runs a kernel on `in` (in place for in-place kernels) and returns the
// result; empty when the build has no such member.
template <class N>
std::vector<N> RunKernel(int build, const char* name, std::vector<N> in, Args a) {
    // The row is taken by value, so an in-place kernel can overwrite it and the caller's data
    // remains available as the expected result.
    const VecKernel& k = Find(name);
    const Kernel fn = k.fn[size_t(build)];
    if (!fn) return {};
    std::vector<N> out(in.size());
    // Counts elements and not numbers: ten doubles are five 64fc elements, and the kernel gets n =
    // 5.
    const int32_t n = int32_t(in.size() * sizeof(N)) / k.elemBytes();
    if (k.inPlace) {
        fn(in.data(), in.data(), n, a);
        return in;
    }
    fn(in.data(), out.data(), n, a);
    return out;
}

// Stores addresses only. The level and value must be variables that live until the kernel has run.
Args Level(const void* level, int32_t mode = 0, const void* value = nullptr) {
    Args a;
    a.levelp = level;
    a.valuep = value;
    a.mode = mode;
    return a;
}
Args IntLevel(int32_t level, int32_t mode = 0, int32_t value = 0) {
    Args a;
    a.level = level;
    a.mode = mode;
    a.value = value;
    return a;
}
// Takes the lower pair first, each level followed by its value, as the two-sided kernels do.
Args Sides(int32_t levelLT, int32_t valueLT, int32_t levelGT, int32_t valueGT) {
    Args a;
    a.levelLT = levelLT;
    a.valueLT = valueLT;
    a.levelGT = levelGT;
    a.valueGT = valueGT;
    return a;
}

using VF = std::vector<float>;
using VD = std::vector<double>;
using V16 = std::vector<int16_t>;
using V32 = std::vector<int32_t>;
const float kInf = INFINITY;
const float kNaN = NAN;

// Expects equal bits, or nothing where the build lacks the kernel.
#define EXPECT_BITS(got, want)                             \
    do {                                                   \
        const auto g_ = (got);                             \
        if (!g_.empty()) {                                 \
            EXPECT_EQ(Bits(g_), Bits(decltype(g_)(want))); \
        }                                                  \
    } while (0)

TEST_P(VecThresholdTest, WorkedRowsReal) {
    const int b = build();
    // Named constants and not literals, because the float kernels take the level by address.
    const float one = 1.f, zero = 0.f, two = 2.f, five = 5.f, nanL = kNaN, infL = kInf, negZero = -0.f;
    const double oneD = 1.0, nanD = NAN, fiveD = 5.0, nineD = 9.0;
    for (const char* k : {"ToLevelKernel32f", "ToLevelCopyKernel32f"}) {
        // NaN becomes the level in both directions, while -infinity is kept by the upper bound and
        // raised by the lower one.
        EXPECT_BITS(RunKernel<float>(b, k, {0.5f, 1, 2, kNaN, -kInf}, Level(&one, 1)), (VF{0.5f, 1, 1, 1, -kInf}));
        EXPECT_BITS(RunKernel<float>(b, k, {0.5f, 1, 2, kNaN, -kInf}, Level(&one, 0)), (VF{1, 1, 2, 1, 1}));
        EXPECT_BITS(RunKernel<float>(b, k, {0.5f, 2}, Level(&one, 2)), (VF{1, 2}));  // mode 2 raises
    }
    // The same mode 2 lowers here, since these kernels treat any nonzero mode as the upper bound.
    EXPECT_BITS(RunKernel<double>(b, "ToLevelCopyKernel64f", {0.5, 2}, Level(&oneD, 2)), (VD{0.5, 1}));
    EXPECT_BITS(RunKernel<double>(b, "ToLevelKernel64f", {0.5, 2}, Level(&oneD, 2)), (VD{0.5, 1}));
    EXPECT_BITS(RunKernel<int16_t>(b, "ToLevelCopyKernel16s", {-3, 3}, IntLevel(1, 2)), (V16{-3, 1}));
    // Replacement by a value with level 0 and value 0.
    EXPECT_BITS(RunKernel<float>(b, "BelowCopyKernel32f", {-1, -0.f, 0, 2, kNaN}, Level(&zero, 0, &zero)),
                (VF{0, -0.f, 0, 2, 0}));
    // In this direction NaN is kept, where the row above replaces it. -0 is equal to the level and
    // keeps its sign in both.
    EXPECT_BITS(RunKernel<float>(b, "AboveCopyKernel32f", {-1, -0.f, 0, 2, kNaN}, Level(&zero, 0, &zero)),
                (VF{-1, -0.f, 0, 0, kNaN}));
    // No comparison with a NaN level holds, so the lower form finds nothing to keep and replaces
    // the whole row.
    for (const char* k : {"BelowCopyKernel64f", "BelowKernel64f"})
        EXPECT_BITS(RunKernel<double>(b, k, {1, -1e300, NAN}, Level(&nanD, 0, &nineD)), (VD{9, 9, 9}));
    // With the same NaN level the upper form finds nothing above it and keeps the whole row.
    for (const char* k : {"AboveCopyKernel64f", "AboveKernel64f"})
        EXPECT_BITS(RunKernel<double>(b, k, {1, -1e300, 1e300}, Level(&nanD, 0, &nineD)), (VD{1, -1e300, 1e300}));
    // Extremes change nothing.
    const V16 s16 = {-32768, -1, 0, 1, 32767};
    // Holds both ends of the range, so a comparison that adds or subtracts one from the level
    // would wrap and change an element.
    const V32 s32 = {INT32_MIN, -1, 0, 1, INT32_MAX};
    EXPECT_BITS(RunKernel<int16_t>(b, "ToLevelCopyKernel16s", s16, IntLevel(-32768, 0)), s16);
    EXPECT_BITS(RunKernel<int16_t>(b, "ToLevelCopyKernel16s", s16, IntLevel(32767, 1)), s16);
    EXPECT_BITS(RunKernel<int32_t>(b, "BelowToLevelKernel32s", s32, IntLevel(INT32_MIN)), s32);
    EXPECT_BITS(RunKernel<int32_t>(b, "AboveToLevelKernel32s", s32, IntLevel(INT32_MAX)), s32);
    for (const char* k : {"TwoSidedKernel16s", "TwoSidedCopyKernel16s"})
        EXPECT_BITS(RunKernel<int16_t>(b, k, s16, Sides(-32768, 5, 32767, 6)), s16);
    for (const char* k : {"TwoSidedKernel32s", "TwoSidedCopyKernel32s"})
        EXPECT_BITS(RunKernel<int32_t>(b, k, s32, Sides(INT32_MIN, 5, INT32_MAX, 6)), s32);
    // Levels in the wrong order never mix the two values.
    for (const char* k : {"TwoSidedKernel16s", "TwoSidedCopyKernel16s"})
        EXPECT_BITS(RunKernel<int16_t>(b, k, {150, 50, 250}, Sides(200, 0x0F0F, 100, 0x7070)),
                    (V16{0x7070, 0x0F0F, 0x7070}));
    for (const char* k : {"TwoSidedKernel32s", "TwoSidedCopyKernel32s"})
        EXPECT_BITS(RunKernel<int32_t>(b, k, {150, 50, 250}, Sides(200, 0x0F0F, 100, 0x7070)),
                    (V32{0x7070, 0x0F0F, 0x7070}));
    // Symmetric clamp.
    EXPECT_BITS(RunKernel<int16_t>(b, "MagnitudeAboveCopyKernel16s", s16, IntLevel(32767)),
                (V16{-32767, -1, 0, 1, 32767}));
    // The low 16 bits of 0x70000 are zero, so the level is 0 and the row clamps to zeros.
    // Saturating the level to 16 bits instead would leave most of the row unchanged.
    EXPECT_BITS(RunKernel<int16_t>(b, "MagnitudeAboveCopyKernel16s", s16, IntLevel(0x70000)), (V16{0, 0, 0, 0, 0}));
    // A negative level gives an empty range; the lower bound is applied last and wins, so each
    // element becomes 5.
    EXPECT_BITS(RunKernel<int16_t>(b, "MagnitudeAboveCopyKernel16s", s16, IntLevel(-5)), (V16{5, 5, 5, 5, 5}));
    EXPECT_BITS(RunKernel<int32_t>(b, "MagnitudeAboveCopyKernel32s", s32, IntLevel(INT32_MAX)),
                (V32{-INT32_MAX, -1, 0, 1, INT32_MAX}));
    EXPECT_BITS(RunKernel<int32_t>(b, "MagnitudeAboveCopyKernel32s", s32, IntLevel(-7)), (V32{7, 7, 7, 7, 7}));
    const VF specials = {kNaN, -0.f, kInf, -kInf, 1.5f};
    EXPECT_BITS(RunKernel<float>(b, "MagnitudeAboveCopyKernel32f", specials, Level(&two)), (VF{2, -0.f, 2, -2, 1.5f}));
    // With level -0 the lower bound is 0 - (-0) = +0, and it wins ties, so even the -0 element
    // comes out as +0.
    EXPECT_BITS(RunKernel<float>(b, "MagnitudeAboveCopyKernel32f", specials, Level(&negZero)), (VF{0, 0, 0, 0, 0}));
    // An infinite level limits nothing, and -0 passes with its sign.
    EXPECT_BITS(RunKernel<float>(b, "MagnitudeAboveCopyKernel32f", {-3e38f, 1.5f, -0.f}, Level(&infL)),
                (VF{-3e38f, 1.5f, -0.f}));
    {
        // Only the fact that the result is NaN is checked, not its bits. The loop does nothing for
        // builds that return an empty row.
        const auto got = RunKernel<float>(b, "MagnitudeAboveCopyKernel32f", specials, Level(&nanL));
        for (float f : got) EXPECT_TRUE(std::isnan(f));
    }
    // Magnitude floor, level 5.
    EXPECT_BITS(RunKernel<int16_t>(b, "MagnitudeBelowCopyKernel16s", {0, -1, 7, -32768}, IntLevel(5)),
                (V16{5, -5, 7, -32768}));
    // INT32_MIN is already further from zero than the level and must stay; taking its absolute
    // value would overflow.
    EXPECT_BITS(RunKernel<int32_t>(b, "MagnitudeBelowCopyKernel32s", {0, -1, 7, INT32_MIN}, IntLevel(5)),
                (V32{5, -5, 7, INT32_MIN}));
    EXPECT_BITS(
        RunKernel<float>(b, "MagnitudeBelowCopyKernel32f", {0.f, -0.f, 1e-40f, -1e-40f, kInf, -kNaN}, Level(&five)),
        (VF{5, -5, 5, -5, kInf, -5}));
    // Subnormal numbers are raised like zero, and -0 and -NaN show that the sign comes from the
    // sign bit and not from a comparison with zero.
    EXPECT_BITS(RunKernel<double>(b, "MagnitudeBelowCopyKernel64f", {0.0, -0.0, 1e-310, -1e-310, INFINITY, -NAN},
                                  Level(&fiveD)),
                (VD{5, -5, 5, -5, INFINITY, -5}));
}

TEST_P(VecThresholdTest, WorkedRowsComplex) {
    const int b = build();
    // 16sc limits, lower mode (1) and raise mode (0): (level, in, out).
    struct Row16 {
        // The rows hold results after rounding. Raising (1, 2) to 100 scales to about 44.7 and
        // 89.4 and gives (45, 90). Lowering (-32768, -32768) to 32767 scales to about 23169.8 and
        // gives 23169 with the sign kept.
        int32_t level, mode;
        V16 in, out;
    } rows16[] = {
        {3, 1, {3, 4, -3, 4, 3, 0, 0, 3}, {1, 2, -1, 2, 3, 0, 0, 3}},
        {5, 1, {6, 8, -6, -8, 7, 7, 5, 0, 3, 4}, {3, 4, -3, -4, 3, 3, 5, 0, 3, 4}},
        {1, 1, {-32768, -32768, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 1}},
        {0, 1, {5, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0, 0}},
        {32767, 1, {-32768, -32768, 32767, 32767, -32768, 0}, {-23169, -23169, 23169, 23169, -32767, 0}},
        {5, 0, {1, 1, -1, 1, 0, 0, 3, 4}, {4, 4, -4, 4, 5, 0, 3, 4}},
        {10, 0, {3, 4, -3, -4}, {6, 8, -6, -8}},
        {100, 0, {1, 2, 2, 1, 0, 1}, {45, 90, 90, 45, 0, 100}},
        {-5, 0, {0, 0, 1, 0, 0, -1}, {-5, 0, 5, 0, 0, -5}},
        {-32768, 0, {1, 0, -1, 0, 1, 1, 0, 0}, {32767, 0, -32767, 0, 23171, 23171, -32768, 0}},
        {0, 0, {-32768, -32768, 0, 0}, {-32768, -32768, 0, 0}},
    };
    for (const Row16& r : rows16) {
        SCOPED_TRACE("level " + std::to_string(r.level) + " mode " + std::to_string(r.mode));
        EXPECT_BITS(RunKernel<int16_t>(b, "MagnitudeCopyKernel16sc", r.in, IntLevel(r.level, r.mode)), r.out);
    }
    // 64fc limits by the formula.
    auto limit = [&](double level, int32_t mode, VD in) {
        // The level is a parameter of the lambda, so its address stays valid for the duration of
        // the call.
        return RunKernel<double>(b, "MagnitudeCopyKernel64fc", in, Level(&level, mode));
    };
    // These three modes all select the upper bound in this kernel, unlike in the 32fc one, where
    // only 1 does.
    for (int32_t mode : {1, -1, 2}) {
        EXPECT_BITS(limit(2.5, mode, {3, 4}), (VD{1.5, 2}));
        EXPECT_BITS(limit(5, mode, {3, 4}), (VD{3, 4}));
    }
    EXPECT_BITS(limit(10, 0, {3, 4}), (VD{6, 8}));
    EXPECT_BITS(limit(5, 0, {3, 4}), (VD{3, 4}));
    // The real part takes the level even where it was -0, and the imaginary part keeps its own
    // zero with its sign.
    EXPECT_BITS(limit(2, 0, {0, 0, -0.0, -0.0}), (VD{2, 0, 2, -0.0}));
    // The sign of the level shows only in the zero element. (3, 4) has magnitude 5, which is not
    // below 2, so it stays.
    EXPECT_BITS(limit(-2, 0, {0, 0, 3, 4}), (VD{-2, 0, 3, 4}));
    // Out of range squares: never zero, infinite or NaN.
    struct Mended {
        // The square of 1e200 overflows to infinity and that of 1e-200 underflows to zero, so the
        // plain formula cannot supply these results and they are written out.
        double level;
        int32_t mode;
        double re, im, wantRe, wantIm;
    } mended[] = {
        {1, 1, 1e200, 1e200, M_SQRT1_2, M_SQRT1_2},
        {1, 1, 1e308, 0, 1, 0},
        {1, 0, 1e-200, 1e-200, M_SQRT1_2, M_SQRT1_2},
        {1e200, 1, 3e200, 4e200, 6e199, 8e199},
        {1e200, 0, 3, 4, 6e199, 8e199},
        {1, 1, -1e300, 1e-300, -1, 1e-300 / 1e300},
    };
    for (const Mended& m : mended) {
        const VD got = limit(m.level, m.mode, {m.re, m.im});
        // Guards the two reads below. An empty result would be an error here, because this kernel
        // has a member in all five builds.
        ASSERT_EQ(got.size(), 2u);
        // The tolerance grows with the level, since the level is the magnitude that the result
        // should have.
        EXPECT_NEAR(got[0], m.wantRe, 4e-16 * std::fabs(m.level)) << m.re << ", " << m.im;
        EXPECT_NEAR(got[1], m.wantIm, 4e-16 * std::fabs(m.level)) << m.re << ", " << m.im;
        EXPECT_TRUE(std::isfinite(got[0]) && std::isfinite(got[1]) && (got[0] != 0 || got[1] != 0));
    }
    // 16sc replacement.
    const Prim16sc value = {7, 7};
    // Level and value reach these kernels in different ways: the level as an integer, the value
    // through a pointer to a variable in the enclosing test.
    auto rep16 = [&](const char* k, int16_t level, V16 in) {
        Args a = IntLevel(level);
        a.valuep = &value;
        return RunKernel<int16_t>(b, k, in, a);
    };
    // No magnitude is below zero, so a level of 0 replaces nothing.
    EXPECT_BITS(rep16("BelowCopyKernel16sc", 0, {0, 0, 3, 4}), (V16{0, 0, 3, 4}));
    EXPECT_BITS(rep16("AboveCopyKernel16sc", 0, {0, 0, 3, 4, 0, -1}), (V16{0, 0, 7, 7, 7, 7}));
    // The squared level is 2^30. Two parts of -32768 give 2^31, which is above it, while (32767,
    // 0) gives slightly less and stays. A sum kept in signed 32 bits would wrap and miss the first
    // one.
    EXPECT_BITS(rep16("AboveCopyKernel16sc", -32768, {-32768, -32768, 32767, 0}), (V16{7, 7, 32767, 0}));
    EXPECT_BITS(rep16("BelowCopyKernel16sc", -32768, {-32768, -32768, 1, 1}), (V16{-32768, -32768, 7, 7}));
    // The magnitude is exactly 5, and neither direction replaces an element that lies on the
    // level.
    EXPECT_BITS(rep16("BelowCopyKernel16sc", 5, {3, 4}), (V16{3, 4}));
    EXPECT_BITS(rep16("AboveCopyKernel16sc", 5, {3, 4}), (V16{3, 4}));
    // 64fc and 32fc replacement: NaN part, infinite part, m equal to L2, level -2 as 2.
    const Prim64fc v64 = {9, 9};
    const Prim32fc v32 = {9, 9};
    for (double level : {2.0, -2.0}) {
        const float lf = float(level);
        // At magnitude 2 the five elements are, in order, undefined, infinite, equal, below and
        // above. The sign of the level makes no difference to the results.
        const VD in64 = {NAN, 1, 1, INFINITY, 2, 0, 0.5, 0.5, 3, 0};
        const VF in32 = {kNaN, 1, 1, kInf, 2, 0, 0.5f, 0.5f, 3, 0};
        for (const char* k : {"BelowKernel64fc", "BelowCopyKernel64fc"})
            EXPECT_BITS(RunKernel<double>(b, k, in64, Level(&level, 0, &v64)),
                        (VD{NAN, 1, 1, INFINITY, 2, 0, 9, 9, 3, 0}));
        // The NaN element is replaced here but kept by the lower form above.
        for (const char* k : {"AboveKernel64fc", "AboveCopyKernel64fc"})
            EXPECT_BITS(RunKernel<double>(b, k, in64, Level(&level, 0, &v64)), (VD{9, 9, 9, 9, 2, 0, 0.5, 0.5, 9, 9}));
        EXPECT_BITS(RunKernel<float>(b, "BelowCopyKernel32fc", in32, Level(&lf, 0, &v32)),
                    (VF{kNaN, 1, 1, kInf, 2, 0, 9, 9, 3, 0}));
        EXPECT_BITS(RunKernel<float>(b, "AboveCopyKernel32fc", in32, Level(&lf, 0, &v32)),
                    (VF{9, 9, 9, 9, 2, 0, 0.5f, 0.5f, 9, 9}));
    }
}

// In-place kernels whose levels change nothing write nothing: they run on a
// vector mapped read-only.
TEST_P(VecThresholdTest, NothingChangedNothingWritten) {
    // A write into a read-only page faults even if it stores the value already there, so this
    // catches what a comparison of contents would miss.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(map);
    std::mt19937 rng(5);
    // Bytes below 64 leave the sign bit clear and the exponent far from its maximum, whichever
    // type the kernel reads.
    for (size_t i = 0; i < page; ++i) bytes[i] = uint8_t(rng() % 64);  // small, finite, positive numbers
    // Has to follow the fill, since the page cannot be written from here on.
    ASSERT_EQ(mprotect(map, page, PROT_READ), 0);
    const double huge = 1e300;
    const Prim64fc value = {1, 2};
    struct Case {
        const char* kernel;
        Args args;
    } cases[] = {
        {"AboveToLevelKernel32s", IntLevel(INT32_MAX)},
        {"TwoSidedKernel32s", Sides(INT32_MIN, 1, INT32_MAX, 2)},
        {"BelowKernel64fc", Level(&huge, 0, &value)},  // level 0 squared: nothing below
        {"AboveKernel64fc", Level(&huge, 0, &value)},
    };
    const double zero = 0;
    // With the huge level of the initial list, this lower kernel would replace elements. Zero
    // gives it nothing to do, and the variable outlives the loop that uses its address.
    cases[2].args.levelp = &zero;
    for (const Case& c : cases) {
        const Kernel fn = Find(c.kernel).fn[size_t(build())];
        // The longest case needs 40 * 16 + 12 = 652 bytes, which stays within the page.
        for (int off : {0, 4, 8, 12})
            for (int32_t n : {1, 2, 3, 7, 8, 9, 40}) fn(bytes + off, bytes + off, n, c.args);
    }
    munmap(map, page);
}

// The 32fc magnitude limit: its estimate is the processor's, so every build
// is checked against the SSSE3 member bit for bit, and each element against
// a double model within the refinement's accuracy.
using Limit32fcFn = void (*)(const float* level, const Prim32fc* src, Prim32fc* dst, int32_t length, int32_t mode);
using Limit32fcInPlaceFn = void (*)(const float* level, Prim32fc* data, int32_t length, int32_t mode);
// Kept out of kKernels because an estimate cannot match a scalar model bit for bit. The order
// follows build(), and entry 0 is the SSSE3 member that the others are compared with.
const Limit32fcFn kLimit32fc[] = {
    primVecThresholdMagnitudeCopyKernel32fc_ssse3, primVecThresholdMagnitudeCopyKernel32fc_sse4,
    primVecThresholdMagnitudeCopyKernel32fc_avx, primVecThresholdMagnitudeCopyKernel32fc_avx2,
    primVecThresholdMagnitudeCopyKernel32fc_avx512};
const Limit32fcInPlaceFn kLimit32fcInPlace[] = {
    primVecThresholdMagnitudeKernel32fc_ssse3, primVecThresholdMagnitudeKernel32fc_sse4,
    primVecThresholdMagnitudeKernel32fc_avx, primVecThresholdMagnitudeKernel32fc_avx2,
    primVecThresholdMagnitudeKernel32fc_avx512};

// Checks one result element against the double model: a selected element
// has magnitude |level| and its phase, any other is within 2^-20 of itself.
void ExpectLimited(float level, bool upper, Prim32fc in, Prim32fc out, const std::string& where) {
    // About 1.9e-6. It is applied relative to the level for a limited element, and relative to
    // each part for one that is passed through.
    const double tol = std::ldexp(1.0, -19);
    // A NaN element must come out as NaN in both parts when raising. For the upper bound nothing
    // is checked here; Limit32fcWorkedRows has a case for it.
    if (std::isnan(in.re) || std::isnan(in.im)) {
        if (!upper) {
            EXPECT_TRUE(std::isnan(out.re) && std::isnan(out.im)) << where;
        }
        return;
    }
    // The squares of float parts fit easily in a double, so the model has no range trouble of its
    // own.
    const double mag = std::hypot(double(in.re), double(in.im)), l = std::fabs(double(level));
    // This close to the level, the estimate may put the element on either side, so neither outcome
    // is counted as wrong.
    if (std::fabs(mag - l) <= tol * l) return;  // too close to call
    const bool selected = upper ? mag > l : mag < l;
    // Zero has no phase, so the result is expected on the real axis. The comparison with 0.f
    // accepts either sign of zero.
    if (selected && mag == 0) {
        EXPECT_NEAR(out.re, l, tol * l) << where;
        EXPECT_EQ(out.im, 0.f) << where;
    } else if (selected) {
        EXPECT_NEAR(out.re, in.re / mag * l, tol * l) << where;
        EXPECT_NEAR(out.im, in.im / mag * l, tol * l) << where;
    } else {
        // The tolerance is relative to each part, so a part that was zero must stay zero.
        EXPECT_NEAR(out.re, in.re, tol * std::fabs(in.re)) << where;
        EXPECT_NEAR(out.im, in.im, tol * std::fabs(in.im)) << where;
    }
}

TEST_P(VecThresholdTest, Limit32fcAgainstTheDoubleModelAndTheFirstBuild) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> part(-3.f, 3.f);
    for (int len = 1; len <= 40; ++len) {
        // Steps of 4 bytes keep the floats aligned, but place an element across an 8-byte boundary
        // at half of the offsets.
        for (int off = 0; off < 32; off += 4) {
            const float level = 0.5f + float(rng() % 8) * 0.25f;
            // Mode 2 must behave like 0: for this kernel only 1 selects the upper bound.
            const int32_t mode = int32_t(rng() % 3);  // 1 the upper bound, 0 and 2 the lower
            std::vector<Prim32fc> in(size_t(len) + 8);
            for (auto& e : in) {
                e = {part(rng), part(rng)};
                // Mixes in zeros with both signs of the imaginary part, and after that NaN in one
                // part, so that special and ordinary elements share a group.
                if (rng() % 8 == 0) e = {0.f, rng() % 2 ? -0.f : 0.f};
                if (rng() % 16 == 0) e.im = NAN;
            }
            // Alignment and offset take at most 31 + 28 = 59 of the 64 extra bytes.
            std::vector<uint8_t> srcMem(size_t(len) * 8 + 64), dstMem(srcMem.size()), refMem(srcMem.size());
            auto at = [&](std::vector<uint8_t>& m, int o) {
                const uintptr_t base = reinterpret_cast<uintptr_t>(m.data());
                return reinterpret_cast<Prim32fc*>(m.data() + (((base + 31) & ~uintptr_t(31)) - base) + o);
            };
            Prim32fc* src = at(srcMem, off);
            std::memcpy(src, in.data(), size_t(len) * 8);
            Prim32fc* dst = at(dstMem, (off + 8) % 32);
            // The reference has the same offset as the destination, so both builds meet the same
            // alignment and their results can be compared as bytes.
            Prim32fc* ref = at(refMem, (off + 8) % 32);
            const std::vector<uint8_t> dstBefore = dstMem;
            kLimit32fc[build()](&level, src, dst, len, mode);
            const std::string where = "length " + std::to_string(len) + ", offset " + std::to_string(off);
            for (int e = 0; e < len; ++e)
                ExpectLimited(level, mode == 1, src[e], dst[e], where + ", element " + std::to_string(e));
            // Elements are checked with a tolerance, so the canaries need this separate pass over
            // the bytes outside the row.
            for (size_t i = 0; i < dstMem.size(); ++i) {
                const size_t first = size_t(reinterpret_cast<uint8_t*>(dst) - dstMem.data());
                if (i < first || i >= first + size_t(len) * 8) {
                    ASSERT_EQ(dstMem[i], dstBefore[i]) << where;
                }
            }
            // The SSSE3 member is called only where that build can run; otherwise the double model
            // is the only check.
            if (primTestBuildAvailable(0)) {
                kLimit32fc[0](&level, src, ref, len, mode);
                ASSERT_EQ(std::memcmp(dst, ref, size_t(len) * 8), 0) << "against the SSSE3 member, " << where;
            }
            // In place: the copy kernel's result when the groups fall alike.
            std::vector<uint8_t> copyMem(srcMem.size());
            // Works on a fresh copy, because src is still the input that the results were computed
            // from.
            Prim32fc* self = at(copyMem, off);
            std::memcpy(self, src, size_t(len) * 8);
            kLimit32fcInPlace[build()](&level, self, len, mode);
            ASSERT_EQ(std::memcmp(self, dst, size_t(len) * 8), 0) << "in place, " << where;
        }
    }
}

TEST_P(VecThresholdTest, Limit32fcWorkedRows) {
    const auto limit = kLimit32fc[build()];
    const float one = 1.f, two = 2.f;
    const double tol = std::ldexp(1.0, -20);
    auto run = [&](float level, int32_t mode, std::vector<Prim32fc> in) {
        std::vector<Prim32fc> out(in.size());
        limit(&level, in.data(), out.data(), int32_t(in.size()), mode);
        return out;
    };
    // The allowed error is absolute, 2 * 2^-20 per part, which suits expected results of about 1.
    auto near = [&](Prim32fc z, double re, double im) {
        EXPECT_NEAR(z.re, re, tol * 2) << z.re << ", " << z.im;
        EXPECT_NEAR(z.im, im, tol * 2) << z.re << ", " << z.im;
    };
    near(run(one, 1, {{3, 4}})[0], 0.6, 0.8);
    // All four magnitudes are below 1, so nothing is selected and the first element must come back
    // bit for bit, without a trace of the scaling.
    const auto quiet = run(one, 1, {{0.3f, 0.4f}, {0.1f, 0.1f}, {-0.5f, 0.5f}, {0.f, 0.9f}});
    EXPECT_EQ(std::memcmp(&quiet[0], &(const Prim32fc&)Prim32fc{0.3f, 0.4f}, 8), 0);
    // A zero element takes the level in its real part. The sign of the imaginary zero must
    // survive, and signbit is needed to see it because 0 and -0 compare equal.
    const auto z = run(two, 0, {{0.f, 0.f}, {0.f, -0.f}});
    EXPECT_NEAR(z[0].re, 2.0, 4 * tol);
    EXPECT_EQ(std::signbit(z[0].im), false);
    EXPECT_EQ(std::signbit(z[1].im), true);
    // Modes 0, 2 and -1 give the same result: (0.3, 0.4) has magnitude 0.5 and is doubled to reach
    // 1.
    near(run(one, 0, {{0.3f, 0.4f}})[0], 0.6, 0.8);
    near(run(one, 2, {{0.3f, 0.4f}})[0], 0.6, 0.8);
    near(run(one, -1, {{0.3f, 0.4f}})[0], 0.6, 0.8);
    const auto nanLower = run(one, 0, {{NAN, 0.5f}})[0];
    EXPECT_TRUE(std::isnan(nanLower.re) && std::isnan(nanLower.im));
    // Under the upper bound a NaN element is not selected, so its ordinary part passes unchanged.
    // Raising turns both parts into NaN.
    const auto nanUpper = run(one, 1, {{NAN, 0.5f}})[0];
    EXPECT_TRUE(std::isnan(nanUpper.re));
    EXPECT_EQ(nanUpper.im, 0.5f);
    // Squares out of the float range: never zero, infinite or NaN.
    near(run(one, 1, {{3e30f, 4e30f}})[0], 0.6, 0.8);
    // The squares are near 1e-59, far below the smallest float, yet the direction must be kept and
    // not be mistaken for that of a zero element.
    near(run(one, 0, {{3e-30f, 4e-30f}})[0], 0.6, 0.8);
    // Looks at the last element to show that neighbours whose squares overflow or vanish do not
    // disturb an ordinary one in the same row.
    near(run(one, 1, {{3e30f, 4e30f}, {0.3f, 0.4f}, {3e-30f, 4e-30f}, {3, 4}})[3], 0.6, 0.8);
    near(run(one, 0, {{1e-30f, 0}, {0.3f, 0.4f}})[0], 1.0, 0.0);
}

TEST_P(VecThresholdTest, Limit32fcInPlaceSelectingNothingWritesNothing) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* e = static_cast<Prim32fc*>(map);
    // The magnitude is about 0.56, under the level of 2, so the upper bound selects no element.
    for (size_t i = 0; i < page / 8; ++i) e[i] = {0.25f, -0.5f};
    ASSERT_EQ(mprotect(map, page, PROT_READ), 0);
    const float level = 2.f;
    // Starting one element later moves the address by 8 bytes, off the 16-byte boundary that the
    // page start provides.
    for (int off : {0, 1})
        for (int32_t n : {1, 2, 3, 5, 9, 40}) kLimit32fcInPlace[build()](&level, e + off, n, 1);
    munmap(map, page);
}

PRIM_INSTANTIATE_BUILDS(VecThresholdTest);

}  // namespace
