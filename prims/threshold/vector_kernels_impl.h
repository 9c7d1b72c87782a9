// The vector threshold kernels: each is the vector frame run with its row
// and a rule built from the shared lane rules, or from a complex rule here.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/threshold/prim_threshold.h"
#include "prims/threshold/threshold_frame.h"
#include "prims/threshold/threshold_lanes.h"
#include "prims/threshold/vector_frame.h"

namespace PRIM_NS {
namespace threshold {

// Runs threshold kernels over vectors of real or complex elements. An entry point copies its level
// and values into a rule, which maps 16 bytes of elements to 16 bytes of results, and picks a row
// that fixes unit size, peel, step and store policy. RunVec hands both to the frame, which calls
// the rule's Apply on blocks and on shorter peel and tail pieces alike, so a rule may not depend
// on an element's position in the array. The kernels return no status, and a length below 1 leaves
// the data untouched. In-place kernels pass the same pointer as source and destination.
template <class T>
static inline __m128i Splat(T v) {
    // The lane count follows from T: 8 for int16_t, 4 for float, 2 for double. The array must be
    // 16-byte aligned because the load below requires it.
    alignas(16) T lanes[16 / sizeof(T)];
    for (auto& l : lanes) l = v;
    return _mm_load_si128((const __m128i*)lanes);
}

// Copying the bytes puts no alignment demand on p and lets Replace16sc fetch a pair of 16-bit
// parts as one 32-bit value without an aliasing access.
template <class T>
static inline T Read(const T* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// A lane rule with its argument vectors, each spread over all lanes.
template <class Op>
struct SpreadRule {
    // Four vectors suffice for the largest kind, TwoSidedOp; a kind with fewer arguments leaves
    // the rest zero and does not read them.
    __m128i a[4];
    // The lane width comes from the type of each argument, so callers must cast to the element
    // type first. An int32_t 5 given to a 16-bit rule would spread as 5, 0, 5, 0 instead of 5 in
    // all lanes.
    template <class... T>
    explicit SpreadRule(T... v) : a{Splat(v)...} {}
    __m128i Apply(__m128i x) const { return Op::Apply(x, a); }
};

template <class P, class Rule>
static inline void RunVec(const void* src, void* dst, int32_t length, const Rule& rule) {
    VecFrame<P, Rule>::Run(src, dst, length, rule);
    // Runs after the frame has returned, for an empty vector too, so a new kernel should go
    // through RunVec rather than call the frame directly.
    LeaveVectorState();
}

// kChanged has an effect only when source and destination are the same address; otherwise the
// frame stores everything.
constexpr VecStore kAll = VecStore::kAlways, kChanged = VecStore::kIfChanged;

// Rows: unit bytes, peel on the source, peel mask, at most one, main units,
// block and edge store policies in place, tails.
template <VecStore B = kAll, VecStore E = kAll>
using Row16s = VecRow<2, false, 14, false, 16, B, E, 8, 4, 2, 1>;
using Row16sOne = VecRow<2, false, 14, false, 8, kAll, kAll, 4, 2, 1>;
// The peel steps single elements until destination address bits 4 and 8 are clear, so an address
// ending in 4 takes three steps. An address that is no multiple of 4 stays unaligned, and the
// frame then picks unaligned stores. After the blocks at most 7 elements remain, which the tails
// cover as 4 + 2 + 1.
template <VecStore B = kAll, VecStore E = kAll>
using Row32 = VecRow<4, false, 12, false, 8, B, E, 4, 2, 1>;
// With one vector per step at most 3 elements remain, covered as 2 + 1.
template <VecStore B = kAll, VecStore E = kAll>
using Row32One = VecRow<4, false, 12, false, 4, B, E, 2, 1>;
using Row64 = VecRow<8, false, 8, true, 4, kAll, kAll, 2, 1>;
using Row64One = VecRow<8, false, 8, true, 2, kAll, kAll, 1>;
// There is no peel because stepping one 16-byte element leaves the address modulo 16 as it was. A
// block is two elements, so at most one is left for the tail.
template <VecStore B = kAll, VecStore E = kAll>
using Row128 = VecRow<16, false, 0, false, 2, B, E, 1>;

// To the level on the side the flag chooses.
template <class Ln, class P, class T>
static inline void ToLevel(const T* src, T* dst, int32_t length, T level, bool upper) {
    // The side becomes a template argument here, so it is tested once per call and not per vector.
    // The upper side clips with the minimum, the lower side with the maximum.
    if (upper)
        RunVec<P>(src, dst, length, SpreadRule<ToLevelOp<Ln, true>>(level));
    else
        RunVec<P>(src, dst, length, SpreadRule<ToLevelOp<Ln, false>>(level));
}

// Magnitude floor, one rule per element type.
struct Floor16s {
    // Both vectors are read as unsigned 16-bit numbers in Apply, where negative values lie above
    // all the positive ones; for level 5, negLevel is 65531.
    __m128i level, negLevel;
    explicit Floor16s(int16_t l) : level(Splat(l)), negLevel(Splat(int16_t(0 - l))) {}
    // Unsigned maximum with the level, then unsigned minimum with -level.
    __m128i Apply(__m128i x) const {
        // The saturating subtract leaves 0 for x up to the level, so adding the level back gives
        // the larger of the two. With level 5, 3 becomes 5, while -3, which reads as 65533, passes
        // unchanged.
        const __m128i a = _mm_adds_epu16(_mm_subs_epu16(x, level), level);
        // Subtracting the saturated excess over negLevel gives the smaller of the two: 65533 drops
        // to 65531, which is -5, while -9, read as 65527, stays. The whole scheme relies on a
        // positive level.
        return _mm_sub_epi16(a, _mm_subs_epu16(a, negLevel));
    }
};
struct Floor32s {
    __m128i level, negLevel;
    // Negating as unsigned avoids signed overflow: INT32_MIN wraps back to itself.
    explicit Floor32s(int32_t l) : level(Splat(l)), negLevel(Splat(int32_t(0u - uint32_t(l)))) {}
    __m128i Apply(__m128i x) const {
        const __m128i hi = Select(_mm_cmpgt_epi32(x, level), x, level);
        const __m128i lo = Select(_mm_cmpgt_epi32(negLevel, x), x, negLevel);
        // Comparing with -1 puts zero on the positive side. With level 5, 0 and 3 become 5, -3
        // becomes -5 and -9 stays.
        return Select(_mm_cmpgt_epi32(x, _mm_set1_epi32(-1)), hi, lo);
    }
};
// The sign mask is bits(0 - L) XOR bits(L); the magnitude first in the
// maximum, so a NaN magnitude gives the level.
template <class Ln>
struct FloorFloat {
    using T = typename Ln::T;
    __m128i level, sign;
    // For a level that is a non-zero number, L and 0 - L differ in the sign bit alone, so the XOR
    // leaves just that bit in each lane.
    explicit FloorFloat(T l) : level(Splat(l)), sign(_mm_xor_si128(Splat(T(0) - l), Splat(l))) {}
    __m128i Apply(__m128i x) const {
        // The maximum runs on the magnitude and the element's own sign bit is put back afterwards.
        // With level 2, -1.5 becomes -2, -3 stays, and -0.0 becomes -2 while +0.0 becomes 2.
        return _mm_or_si128(Ln::Max(_mm_andnot_si128(sign, x), level), _mm_and_si128(x, sign));
    }
};

// Complex replacements by squared magnitude. 16sc: exact in 32 bits, the one
// wrapped square (2^31) moved into order by subtracting 1 with wrap-around.
template <bool kBelow>
struct Replace16sc {
    __m128i l2, value;
    // The square is at most 2^30 and fits in 32 bits; the sign of the level is lost in it. The
    // value is spread as one 32-bit unit so that its real and imaginary parts stay side by side.
    Replace16sc(int16_t level, const Prim16sc* v)
        : l2(_mm_set1_epi32(int32_t(level) * int32_t(level))),
          value(Splat(Read(reinterpret_cast<const int32_t*>(v)))) {}
    __m128i Apply(__m128i x) const {
        // The multiply-add yields re*re + im*im per element. With both parts at -32768 the sum
        // wraps to INT32_MIN, and subtracting 1 turns it into INT32_MAX, the largest value, as it
        // should rank.
        const __m128i m1 = _mm_sub_epi32(_mm_madd_epi16(x, x), _mm_set1_epi32(1));
        const __m128i keep =
            kBelow ? _mm_cmpgt_epi32(m1, _mm_sub_epi32(l2, _mm_set1_epi32(2))) : _mm_cmpgt_epi32(l2, m1);
        // Both tests keep a magnitude equal to the level. With level 5, (3, 4) gives m1 = 24,
        // which is above 23 for the lower side and below 25 for the upper, so it is kept; (3, 3)
        // gives 17 and is replaced on the lower side.
        return Select(keep, x, value);
    }
};
// 32fc: m = re*re + im*im in both lanes of an element; ordered tests, so a
// NaN m is kept below and replaced above.
template <bool kBelow>
struct Replace32fc {
    __m128 l2;
    __m128i value;
    Replace32fc(const float* level, const Prim32fc* v) : l2(_mm_set1_ps(Read(level) * Read(level))) {
        // The two floats travel as raw 64-bit contents, so the replacement is written bit for bit,
        // whatever it holds.
        uint64_t bits;
        std::memcpy(&bits, v, 8);
        value = _mm_set1_epi64x(int64_t(bits));
    }
    __m128i Apply(__m128i x) const {
        const __m128 sq = _mm_mul_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(x));
        // The shuffle swaps the two squares within each element, so both lanes hold the same sum
        // and the mask can never replace just one part.
        const __m128 m = _mm_add_ps(sq, _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(2, 3, 0, 1)));
        // Equality keeps the element on both sides. A NaN level replaces nothing below and
        // everything above.
        const __m128 replace = kBelow ? _mm_cmplt_ps(m, l2) : _mm_cmpnle_ps(m, l2);
        return Select(_mm_castps_si128(replace), value, x);
    }
};
template <bool kBelow>
struct Replace64fc {
    __m128d l2;
    __m128i value;
    // The value is loaded without an alignment demand; it fills the vector with one complex
    // element.
    Replace64fc(const double* level, const Prim64fc* v)
        : l2(_mm_set1_pd(Read(level) * Read(level))), value(_mm_loadu_si128((const __m128i*)v)) {}
    __m128i Apply(__m128i x) const {
        const __m128d sq = _mm_mul_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(x));
        // Swapping the halves puts the same sum in both lanes, so the element is kept or replaced
        // whole. The comparisons then treat NaN and equality as Replace32fc does.
        const __m128d m = _mm_add_pd(sq, _mm_shuffle_pd(sq, sq, 1));
        const __m128d replace = kBelow ? _mm_cmplt_pd(m, l2) : _mm_cmpnle_pd(m, l2);
        return Select(_mm_castpd_si128(replace), value, x);
    }
};

// 16sc magnitude limit, exact in integers: the four squared magnitudes
// (2^31 included) compared unsigned with level squared; only selected
// elements take the double fix-up.
class Limit16sc {
public:
    // The level is narrowed first and squared from the narrowed member, which relies on mLevel
    // being declared before mL2.
    Limit16sc(int32_t level, bool upper)
        : mLevel(int16_t(level)), mUpper(upper), mL2(uint32_t(int32_t(mLevel) * int32_t(mLevel))) {}

    __m128i Apply(__m128i x) const {
        // Flipping the top bit makes a signed comparison order the values as unsigned. A square
        // sum of 2^31 becomes 0 and ranks above the largest level square, 2^30, which becomes
        // -2^30.
        const __m128i bias = _mm_set1_epi32(INT32_MIN);
        const __m128i m = _mm_xor_si128(_mm_madd_epi16(x, x), bias);
        const __m128i l = _mm_xor_si128(_mm_set1_epi32(int32_t(mL2)), bias);
        const int selected = _mm_movemask_ps(_mm_castsi128_ps(mUpper ? _mm_cmpgt_epi32(m, l) : _mm_cmpgt_epi32(l, m)));
        // Bit k stands for element k. With none selected the input goes back bit for bit, which
        // lets an in-place block skip its store.
        if (!selected) return x;
        alignas(16) int16_t e[8];
        _mm_store_si128((__m128i*)e, x);
        for (int k = 0; k < 4; ++k)
            if (selected & (1 << k)) Fix(e[2 * k], e[2 * k + 1]);
        return _mm_load_si128((const __m128i*)e);
    }

private:
    void Fix(int16_t& re, int16_t& im) const {
        const int64_t m = int64_t(re) * re + int64_t(im) * im;
        // An upper selection needs m above a square that is at least 0, so m is non-zero there. A
        // raised zero has no direction to scale along and would divide by zero, so it goes on the
        // real axis with the level's own sign.
        if (m == 0) {  // only in the raise mode
            re = mLevel;
            return;
        }
        const double f = std::sqrt(double(mL2) / double(m));
        // The constant is added before truncation. Lowering rounds down, with a nudge for products
        // a hair under an integer; raising rounds up unless the fraction is tiny. Lowering (6, 8)
        // to level 5 gives f = 0.5 and (3, 4); raising (3, 3) to 5 gives about 3.54 per part and
        // so (4, 4).
        const double c = mUpper ? 1.25e-11 : 0.9999999999582077;
        re = Part(re, f, c);
        im = Part(im, f, c);
    }
    static int16_t Part(int16_t x, double f, double c) {
        // Widening before the negation keeps -32768 representable as 32768.
        const double mag = double(x < 0 ? -int32_t(x) : int32_t(x));
        double t = mag * f;
        t = t + c;
        int64_t r = int64_t(t);
        // Raising can pass the 16-bit range: level -32768 scales (1, 0) to 32768, which is cut to
        // 32767. Since the sign is applied afterwards, results lie within -32767 to 32767.
        if (r > 32767) r = 32767;
        return int16_t(x < 0 ? -r : r);
    }

    int16_t mLevel;
    bool mUpper;
    uint32_t mL2;
};

// 64fc magnitude limit. The formula f = sqrt(L2 / m) serves every element
// whose m, L2 and quotient are normal numbers; elsewhere (a square or a
// quotient out of range) the element is compared and rescaled through its
// parts scaled by a power of two, so that no element of finite non-zero
// magnitude turns into zero, infinity or NaN. NaN parts and a NaN level
// select nothing.
class Limit64fc {
public:
    Limit64fc(const double* level, bool upper) : mLevel(Read(level)), mL2(mLevel * mLevel), mUpper(upper) {}

    __m128i Apply(__m128i x) const {
        alignas(16) double e[2];
        _mm_store_si128((__m128i*)e, x);
        // The vector holds a single element, which is handled in scalar code. One that is not
        // selected keeps its exact bits, so an in-place block can leave it unstored.
        Element(e[0], e[1]);
        return _mm_load_si128((const __m128i*)e);
    }

private:
    void Element(double& re, double& im) const {
        double m = re * re;
        m = m + im * im;
        if (std::isnan(m) || std::isnan(mLevel)) return;
        // The parts are tested, not m, because tiny parts such as 1e-200 square to zero and still
        // have a direction.
        if (re == 0 && im == 0) {
            // Testing the level itself catches one whose square underflows, such as 1e-200. A zero
            // level changes nothing.
            if (!mUpper && (m < mL2 || mLevel != 0)) re = mLevel;
            return;
        }
        if (std::isnormal(m) && std::isnormal(mL2)) {
            if (!(mUpper ? mL2 < m : m < mL2)) return;
            // Both squares can be normal and the quotient still out of range: level 1e150 over
            // magnitude 1e-150 gives 1e600, which is infinite. The element is already selected
            // then, so Rescale is told not to compare again.
            const double q = mL2 / m;
            if (std::isnormal(q)) {
                const double f = std::sqrt(q);
                re = re * f;
                im = im * f;
                return;
            }
            Rescale(re, im, true);
            return;
        }
        Rescale(re, im, false);
    }

    // The element's unit vector (u, v) and magnitude r * 2^e, from parts
    // scaled by a power of two; selects by the true magnitude unless already
    // selected, and writes (u, v) * |level|.
    void Rescale(double& re, double& im, bool selected) const {
        const double level = std::fabs(mLevel);
        double u, v, r;
        int e = 0;
        bool infinite = std::isinf(re) || std::isinf(im);
        // An infinite part counts as 1 and a finite part beside it as 0, each with its sign, so
        // (inf, 3) limited to level 5 becomes (5, 0).
        if (infinite) {
            u = std::isinf(re) ? std::copysign(1.0, re) : std::copysign(0.0, re);
            v = std::isinf(im) ? std::copysign(1.0, im) : std::copysign(0.0, im);
        } else {
            // The larger part lands in [0.5, 1), so its square neither overflows nor vanishes, and
            // r lies between 0.5 and about 1.41. The caller has already dealt with zero elements,
            // so the larger part is non-zero.
            std::frexp(std::fmax(std::fabs(re), std::fabs(im)), &e);
            u = std::ldexp(re, -e);
            v = std::ldexp(im, -e);
        }
        double m = u * u;
        m = m + v * v;
        r = std::sqrt(m);
        if (!selected) {
            int cmp;  // sign of |z| - |level|
            if (infinite)
                cmp = std::isinf(level) ? 0 : 1;
            else if (level == 0)
                cmp = 1;
            else if (std::isinf(level))
                cmp = -1;
            else {
                int el;
                const double lm = std::frexp(level, &el);
                const int d = e - el;
                // The magnitude is r * 2^e and the level lm * 2^el with lm in [0.5, 1). From d = 1
                // up, r * 2^d is at least 1 and exceeds lm; from d = -2 down it is at most about
                // 0.36 and lies under lm. Just d = 0 and d = -1 need the real comparison.
                if (d >= 1)
                    cmp = 1;
                else if (d <= -2)
                    cmp = -1;
                else {
                    const double a = std::ldexp(r, d);
                    cmp = a > lm ? 1 : a < lm ? -1 : 0;
                }
            }
            if (!(mUpper ? cmp > 0 : cmp < 0)) return;
        }
        // The division comes first to keep the factor near 1 or below. Computing level / r first
        // could overflow: 1.5e308 / 0.5 is beyond the range of double.
        re = (u / r) * level;
        im = (v / r) * level;
    }

    double mLevel, mL2;
    bool mUpper;
};

}  // namespace threshold
}  // namespace PRIM_NS

extern "C" {

// To the level by a mode.
#if PRIM_TARGET <= PRIM_TARGET_SSE4
void PRIM_FN(primVecThresholdToLevelKernel32f)(const float* level, float* data, int32_t length, int32_t mode) {
    using namespace PRIM_NS::threshold;
    // Only mode 1 selects the upper side here, while the 16s and 64f kernels take any non-zero
    // mode as upper; mode 2 therefore clips from below here and from above there.
    ToLevel<Lanes32f, Row32<>>(data, data, length, Read(level), mode == 1);
}
void PRIM_FN(primVecThresholdToLevelCopyKernel32f)(const float* level, const float* src, float* dst, int32_t length,
                                                   int32_t mode) {
    using namespace PRIM_NS::threshold;
    ToLevel<Lanes32f, Row32<>>(src, dst, length, Read(level), mode == 1);
}
#endif
void PRIM_FN(primVecThresholdToLevelCopyKernel16s)(int32_t level, const int16_t* src, int16_t* dst, int32_t length,
                                                   int32_t mode) {
    using namespace PRIM_NS::threshold;
    // The level is cut to its low 16 bits, so 70000 acts as 4464.
    ToLevel<Lanes16s, Row16sOne>(src, dst, length, int16_t(level), mode != 0);
}
void PRIM_FN(primVecThresholdToLevelCopyKernel64f)(const double* level, const double* src, double* dst, int32_t length,
                                                   int32_t mode) {
    using namespace PRIM_NS::threshold;
    ToLevel<Lanes64f, Row64One>(src, dst, length, Read(level), mode != 0);
}
void PRIM_FN(primVecThresholdToLevelKernel64f)(const double* level, double* data, int32_t length, int32_t mode) {
    using namespace PRIM_NS::threshold;
    ToLevel<Lanes64f, Row64>(data, data, length, Read(level), mode != 0);
}

// To the level, a fixed side; in place, what does not change is not stored.
void PRIM_FN(primVecThresholdBelowToLevelKernel32s)(int32_t* data, int32_t length, int32_t level) {
    using namespace PRIM_NS::threshold;
    // Vectors in the main blocks are stored only if some element was below the level; peel and
    // tail pieces are stored regardless.
    RunVec<Row32<kChanged>>(data, data, length, SpreadRule<ToLevelOp<Lanes32s, false>>(level));
}
void PRIM_FN(primVecThresholdBelowToLevelCopyKernel32s)(const int32_t* src, int32_t* dst, int32_t length,
                                                        int32_t level) {
    using namespace PRIM_NS::threshold;
    RunVec<Row32<>>(src, dst, length, SpreadRule<ToLevelOp<Lanes32s, false>>(level));
}
void PRIM_FN(primVecThresholdAboveToLevelKernel32s)(int32_t* data, int32_t length, int32_t level) {
    using namespace PRIM_NS::threshold;
    // Unlike the lower side, the peel and tail pieces also skip stores that would change nothing.
    RunVec<Row32<kChanged, kChanged>>(data, data, length, SpreadRule<ToLevelOp<Lanes32s, true>>(level));
}
void PRIM_FN(primVecThresholdAboveToLevelCopyKernel32s)(const int32_t* src, int32_t* dst, int32_t length,
                                                        int32_t level) {
    using namespace PRIM_NS::threshold;
    RunVec<Row32<>>(src, dst, length, SpreadRule<ToLevelOp<Lanes32s, true>>(level));
}

// To a value on one side.
#if PRIM_TARGET >= PRIM_TARGET_SSE4
void PRIM_FN(primVecThresholdBelowCopyKernel32f)(const float* src, float* dst, int32_t length, const float* level,
                                                 const float* value) {
    using namespace PRIM_NS::threshold;
    // Level and value are copied into the rule before the first store, so they may lie inside the
    // destination.
    RunVec<Row32<>>(src, dst, length, SpreadRule<ToValueOp<Lanes32f, false>>(Read(level), Read(value)));
}
#endif
#if PRIM_TARGET <= PRIM_TARGET_SSE4
void PRIM_FN(primVecThresholdAboveCopyKernel32f)(const float* src, float* dst, int32_t length, const float* level,
                                                 const float* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row32<>>(src, dst, length, SpreadRule<ToValueOp<Lanes32f, true>>(Read(level), Read(value)));
}
#endif
void PRIM_FN(primVecThresholdBelowCopyKernel64f)(const double* src, double* dst, int32_t length, const double* level,
                                                 const double* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row64>(src, dst, length, SpreadRule<ToValueOp<Lanes64f, false>>(Read(level), Read(value)));
}
void PRIM_FN(primVecThresholdBelowKernel64f)(double* data, int32_t length, const double* level, const double* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row64>(data, data, length, SpreadRule<ToValueOp<Lanes64f, false>>(Read(level), Read(value)));
}
void PRIM_FN(primVecThresholdBelowCopyKernel16s)(const int16_t* src, int16_t* dst, int32_t length, int32_t level,
                                                 int32_t value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row16s<>>(src, dst, length, SpreadRule<ToValueOp<Lanes16s, false>>(int16_t(level), int16_t(value)));
}
void PRIM_FN(primVecThresholdAboveCopyKernel64f)(const double* src, double* dst, int32_t length, const double* level,
                                                 const double* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row64>(src, dst, length, SpreadRule<ToValueOp<Lanes64f, true>>(Read(level), Read(value)));
}
void PRIM_FN(primVecThresholdAboveKernel64f)(double* data, int32_t length, const double* level, const double* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row64>(data, data, length, SpreadRule<ToValueOp<Lanes64f, true>>(Read(level), Read(value)));
}
void PRIM_FN(primVecThresholdAboveCopyKernel16s)(const int16_t* src, int16_t* dst, int32_t length, int32_t level,
                                                 int32_t value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row16s<>>(src, dst, length, SpreadRule<ToValueOp<Lanes16s, true>>(int16_t(level), int16_t(value)));
}

// Two-sided, integers; the rule takes the upper pair first.
void PRIM_FN(primVecThresholdTwoSidedKernel16s)(int16_t* data, int32_t length, int32_t levelLT, int32_t valueLT,
                                                int32_t levelGT, int32_t valueGT) {
    using namespace PRIM_NS::threshold;
    // The arguments arrive lower pair first and are reordered for TwoSidedOp. Swapping the pairs
    // would still compile, as all four have the same type.
    RunVec<Row16sOne>(
        data, data, length,
        SpreadRule<TwoSidedOp<Lanes16s>>(int16_t(levelGT), int16_t(valueGT), int16_t(levelLT), int16_t(valueLT)));
}
void PRIM_FN(primVecThresholdTwoSidedCopyKernel16s)(const int16_t* src, int16_t* dst, int32_t length, int32_t levelLT,
                                                    int32_t valueLT, int32_t levelGT, int32_t valueGT) {
    using namespace PRIM_NS::threshold;
    RunVec<Row16sOne>(
        src, dst, length,
        SpreadRule<TwoSidedOp<Lanes16s>>(int16_t(levelGT), int16_t(valueGT), int16_t(levelLT), int16_t(valueLT)));
}
void PRIM_FN(primVecThresholdTwoSidedKernel32s)(int32_t* data, int32_t length, int32_t levelLT, int32_t valueLT,
                                                int32_t levelGT, int32_t valueGT) {
    using namespace PRIM_NS::threshold;
    // Both policies skip unchanged data, so an array that lies wholly between the levels is read
    // but not written.
    RunVec<Row32One<kChanged, kChanged>>(data, data, length,
                                         SpreadRule<TwoSidedOp<Lanes32s>>(levelGT, valueGT, levelLT, valueLT));
}
void PRIM_FN(primVecThresholdTwoSidedCopyKernel32s)(const int32_t* src, int32_t* dst, int32_t length, int32_t levelLT,
                                                    int32_t valueLT, int32_t levelGT, int32_t valueGT) {
    using namespace PRIM_NS::threshold;
    RunVec<Row32<>>(src, dst, length, SpreadRule<TwoSidedOp<Lanes32s>>(levelGT, valueGT, levelLT, valueLT));
}

// Symmetric clamp: the lower bound is 0 - level, wrapping for integers.
void PRIM_FN(primVecThresholdMagnitudeAboveCopyKernel16s)(const int16_t* src, int16_t* dst, int32_t length,
                                                          int32_t level) {
    using namespace PRIM_NS::threshold;
    // With level 5 the bounds are 5 and -5: 9 becomes 5, -9 becomes -5 and 3 stays.
    RunVec<Row16s<>>(src, dst, length, SpreadRule<ClampOp<Lanes16s>>(int16_t(level), int16_t(0 - level)));
}
void PRIM_FN(primVecThresholdMagnitudeAboveCopyKernel32s)(const int32_t* src, int32_t* dst, int32_t length,
                                                          int32_t level) {
    using namespace PRIM_NS::threshold;
    // The bound is negated as unsigned because 0 - INT32_MIN would overflow a signed int.
    RunVec<Row32<>>(src, dst, length, SpreadRule<ClampOp<Lanes32s>>(level, int32_t(0u - uint32_t(level))));
}
#if PRIM_TARGET <= PRIM_TARGET_SSE4
void PRIM_FN(primVecThresholdMagnitudeAboveCopyKernel32f)(const float* src, float* dst, int32_t length,
                                                          const float* level) {
    using namespace PRIM_NS::threshold;
    const float l = Read(level);
    // Writing 0 - l instead of -l gives +0 and not -0 for a zero level. A NaN element becomes the
    // level, since the minimum returns its second operand for NaN.
    RunVec<Row32<>>(src, dst, length, SpreadRule<ClampOp<Lanes32f>>(l, 0.f - l));
}
void PRIM_FN(primVecThresholdMagnitudeAboveCopyKernel64f)(const double* src, double* dst, int32_t length,
                                                          const double* level) {
    using namespace PRIM_NS::threshold;
    const double l = Read(level);
    RunVec<Row64>(src, dst, length, SpreadRule<ClampOp<Lanes64f>>(l, 0.0 - l));
}
#endif

// Magnitude floor.
void PRIM_FN(primVecThresholdMagnitudeBelowCopyKernel16s)(const int16_t* src, int16_t* dst, int32_t length,
                                                          int32_t level) {
    using namespace PRIM_NS::threshold;
    RunVec<Row16s<>>(src, dst, length, Floor16s(int16_t(level)));
}
void PRIM_FN(primVecThresholdMagnitudeBelowCopyKernel32s)(const int32_t* src, int32_t* dst, int32_t length,
                                                          int32_t level) {
    using namespace PRIM_NS::threshold;
    RunVec<Row32One<>>(src, dst, length, Floor32s(level));
}
void PRIM_FN(primVecThresholdMagnitudeBelowCopyKernel32f)(const float* src, float* dst, int32_t length,
                                                          const float* level) {
    using namespace PRIM_NS::threshold;
    RunVec<Row32<>>(src, dst, length, FloorFloat<Lanes32f>(Read(level)));
}
void PRIM_FN(primVecThresholdMagnitudeBelowCopyKernel64f)(const double* src, double* dst, int32_t length,
                                                          const double* level) {
    using namespace PRIM_NS::threshold;
    RunVec<Row64>(src, dst, length, FloorFloat<Lanes64f>(Read(level)));
}

// Complex replacements by squared magnitude.
void PRIM_FN(primVecThresholdBelowCopyKernel16sc)(const Prim16sc* src, Prim16sc* dst, int32_t length, int16_t level,
                                                  const Prim16sc* value) {
    using namespace PRIM_NS::threshold;
    // One unit is a whole complex element of 4 bytes, so neither the peel nor a tail can split a
    // real part from its imaginary part.
    RunVec<Row32<>>(src, dst, length, Replace16sc<true>(level, value));
}
void PRIM_FN(primVecThresholdBelowCopyKernel32fc)(const Prim32fc* src, Prim32fc* dst, int32_t length,
                                                  const float* level, const Prim32fc* value) {
    using namespace PRIM_NS::threshold;
    // Two complex elements share a vector, and Row64 peels at most one of them to reach alignment.
    RunVec<Row64>(src, dst, length, Replace32fc<true>(level, value));
}
void PRIM_FN(primVecThresholdBelowKernel64fc)(Prim64fc* data, int32_t length, const double* level,
                                              const Prim64fc* value) {
    using namespace PRIM_NS::threshold;
    // Changes are detected by comparing bytes, so an element already equal to the value, or a kept
    // NaN, causes no store.
    RunVec<Row128<kChanged, kChanged>>(data, data, length, Replace64fc<true>(level, value));
}
void PRIM_FN(primVecThresholdBelowCopyKernel64fc)(const Prim64fc* src, Prim64fc* dst, int32_t length,
                                                  const double* level, const Prim64fc* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row128<>>(src, dst, length, Replace64fc<true>(level, value));
}
void PRIM_FN(primVecThresholdAboveCopyKernel16sc)(const Prim16sc* src, Prim16sc* dst, int32_t length, int16_t level,
                                                  const Prim16sc* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row32<>>(src, dst, length, Replace16sc<false>(level, value));
}
void PRIM_FN(primVecThresholdAboveCopyKernel32fc)(const Prim32fc* src, Prim32fc* dst, int32_t length,
                                                  const float* level, const Prim32fc* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row64>(src, dst, length, Replace32fc<false>(level, value));
}
void PRIM_FN(primVecThresholdAboveKernel64fc)(Prim64fc* data, int32_t length, const double* level,
                                              const Prim64fc* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row128<kChanged, kChanged>>(data, data, length, Replace64fc<false>(level, value));
}
void PRIM_FN(primVecThresholdAboveCopyKernel64fc)(const Prim64fc* src, Prim64fc* dst, int32_t length,
                                                  const double* level, const Prim64fc* value) {
    using namespace PRIM_NS::threshold;
    RunVec<Row128<>>(src, dst, length, Replace64fc<false>(level, value));
}

// Complex magnitude limits; in place, unchanged blocks are not stored.
void PRIM_FN(primVecThresholdMagnitudeCopyKernel16sc)(int32_t level, const Prim16sc* src, Prim16sc* dst, int32_t length,
                                                      int32_t mode) {
    using namespace PRIM_NS::threshold;
    // The skip of unchanged blocks applies when src equals dst; peel and tail pieces are written
    // in either case.
    RunVec<Row32One<kChanged>>(src, dst, length, Limit16sc(level, mode != 0));
}
void PRIM_FN(primVecThresholdMagnitudeCopyKernel64fc)(const double* level, const Prim64fc* src, Prim64fc* dst,
                                                      int32_t length, int32_t mode) {
    using namespace PRIM_NS::threshold;
    // The two elements of a block are tested and stored separately, so one changed element does
    // not cause its neighbour to be rewritten. An odd last element is always stored.
    RunVec<Row128<kChanged>>(src, dst, length, Limit64fc(level, mode != 0));
}

}  // extern "C"
