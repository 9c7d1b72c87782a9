// Column filter (AVX, AVX2, AVX-512) and one-channel row filter (AVX, AVX2)
// for 32f data. Their sums follow fixed tables: the AVX build multiplies and
// adds separately, the AVX2 and AVX-512 builds fuse in their 8-, 4- and
// 2-element steps and keep the unfused order in the single-element step.
// Shifted windows are loaded from their own address, so no step reads past
// the last element its outputs need.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET >= PRIM_TARGET_AVX

namespace PRIM_NS {
namespace {

constexpr bool kCrFused = PRIM_TARGET >= PRIM_TARGET_AVX2;

// Reads exactly 8 bytes and zeroes the upper two lanes, so a 2-element step at the end of a row
// touches nothing beyond its own two floats.
inline __m128 crLoad2(const float* p) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)); }
// Writes the low two lanes alone. Whatever a 2-element step computed in the upper lanes is dropped
// here, and the two floats after p keep their values.
inline void crStore2(float* p, __m128 v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }

// Vector access by width: 8 lanes, 4 lanes, the low 2 lanes of 4, one float.
template <int N>
struct CrVec;
// The specializations share one interface, so colStep and rowStep are written once and take the
// step width as a template argument. fma is declared just for the builds that have fused
// instructions, and the unfused sums rely on the compiler's own * and + on vector types.
template <>
struct CrVec<8> {
    typedef __m256 T;
    static T load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
    static T splat(float v) { return _mm256_set1_ps(v); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
#endif
};
template <>
struct CrVec<4> {
    typedef __m128 T;
    static T load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, T v) { _mm_storeu_ps(p, v); }
    static T splat(float v) { return _mm_set1_ps(v); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static T fma(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
#endif
};
// Uses the same register type as the 4-lane version and splats the tap to all four lanes. The
// upper lanes then work on the zeros from crLoad2, which costs nothing extra and never reaches
// memory.
template <>
struct CrVec<2> {
    typedef __m128 T;
    static T load(const float* p) { return crLoad2(p); }
    static void store(float* p, T v) { crStore2(p, v); }
    static T splat(float v) { return _mm_set1_ps(v); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static T fma(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
#endif
};
// T is a plain float here, so the same k * x and a + b expressions serve as the scalar step. There
// is no fma member: single-element steps go through the unfused sums in every build, and a fused
// call with N = 1 would not compile.
template <>
struct CrVec<1> {
    typedef float T;
    static T load(const float* p) { return *p; }
    static void store(float* p, T v) { *p = v; }
    static T splat(float v) { return v; }
};

// ---------------------------------------------------------------- column filter

// Sum of h window rows (x[r] the loaded rows, k[r] the taps); D the
// destination value when adding.
template <int h, bool add, class T>
inline T colUnfused(const T* x, const T* k, T D) {
    // Sized for the largest h, but just the first h products are filled in. Each branch below must
    // therefore name no index of h or above.
    T p[8];
#pragma GCC unroll 8
    for (int r = 0; r < h; ++r) p[r] = k[r] * x[r];
    // The brackets are part of the result, because float addition is not associative: (1e8f -
    // 1e8f) + 1 is 1, while 1e8f + (-1e8f + 1) is 0. From 7 rows on, the late products p[7] and
    // p[6] join the running sum one by one before the pair p[4] + p[5]. Regrouping for symmetry or
    // speed changes output bits.
    T s;
    if constexpr (h == 1)
        s = p[0];
    else if constexpr (h == 2)
        s = p[0] + p[1];
    else if constexpr (h == 3)
        s = (p[0] + p[1]) + p[2];
    else if constexpr (h == 4)
        s = (p[0] + p[1]) + (p[2] + p[3]);
    else if constexpr (h == 5)
        s = ((p[0] + p[1]) + (p[2] + p[3])) + p[4];
    else if constexpr (h == 6)
        s = ((p[0] + p[1]) + (p[2] + p[3])) + (p[4] + p[5]);
    else if constexpr (h == 7)
        s = (((p[0] + p[1]) + (p[2] + p[3])) + p[6]) + (p[4] + p[5]);
    else
        s = ((((p[0] + p[1]) + (p[2] + p[3])) + p[7]) + p[6]) + (p[4] + p[5]);
    // In the unfused order the old destination value comes in last, after the whole window has
    // been summed. The adding orders of colFused do the opposite and start a chain from it.
    if constexpr (add)
        return s + D;
    else
        return s;
}

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// The nested calls are read from the inside out: p(r) is a product rounded on its own, and f(r, a)
// adds tap r to a with a single rounding. So f(2, f(0, p(1))) rounds tap 1's product, fuses tap 0
// onto it, then tap 2. A plain + between two chains is one more rounded addition.
template <int h, bool add, int N>
inline typename CrVec<N>::T colFused(const typename CrVec<N>::T* x, const typename CrVec<N>::T* k,
                                     typename CrVec<N>::T D) {
    typedef CrVec<N> V;
    auto p = [&](int r) { return k[r] * x[r]; };
    auto f = [&](int r, typename V::T a) { return V::fma(k[r], x[r], a); };
    // Without a destination value, each chain has to begin with a rounded product. From 4 rows on,
    // except for 5, the taps are split over two to four chains that are joined at the end; 8 rows
    // give the pairs 6 and 2, 7 and 3, 4 and 0, 5 and 1.
    if constexpr (!add) {
        if constexpr (h == 1)
            return p(0);
        else if constexpr (h == 2)
            return f(0, p(1));
        else if constexpr (h == 3)
            return f(2, f(0, p(1)));
        else if constexpr (h == 4)
            return f(0, p(1)) + f(2, p(3));
        else if constexpr (h == 5)
            return f(4, f(0, f(1, f(2, p(3)))));
        else if constexpr (h == 6)
            return f(0, f(2, p(4))) + f(1, f(3, p(5)));
        else if constexpr (h == 7)
            return (f(0, p(3)) + f(2, p(6))) + f(1, f(4, p(5)));
        else
            return (f(2, p(6)) + f(3, p(7))) + (f(0, p(4)) + f(1, p(5)));
    } else {
        // D is the innermost operand of one chain, so the tap next to it is fused straight onto
        // the old value. These are separate orders and not the storing ones with D slipped in: for
        // 3 rows the taps go 2, 1, 0 here but 1, 0, 2 above. Change one set without assuming the
        // other follows.
        if constexpr (h == 1)
            return f(0, D);
        else if constexpr (h == 2)
            return f(0, f(1, D));
        else if constexpr (h == 3)
            return f(0, f(1, f(2, D)));
        else if constexpr (h == 4)
            return f(0, f(2, D)) + f(1, p(3));
        else if constexpr (h == 5)
            return f(4, f(0, f(1, f(2, f(3, D)))));
        else if constexpr (h == 6)
            return f(0, f(2, p(4))) + f(1, f(3, f(5, D)));
        else if constexpr (h == 7)
            return (f(0, f(3, D)) + f(2, p(6))) + f(1, f(4, p(5)));
        else
            return (f(2, f(6, D)) + f(3, p(7))) + (f(0, p(4)) + f(1, p(5)));
    }
}
#endif

// One step of N elements at column i over h rows.
template <int h, bool add, int N>
inline void colStep(const float* const* rows, float* d, ptrdiff_t i, const float* taps) {
    typedef CrVec<N> V;
    typename V::T x[8], k[8];
#pragma GCC unroll 8
    // Every row is read at the same column i, for exactly N elements, with unaligned loads. The
    // taps are splatted again in each step, which keeps the step free of state from the one
    // before.
    for (int r = 0; r < h; ++r) {
        x[r] = V::load(rows[r] + i);
        k[r] = V::splat(taps[r]);
    }
    // The destination is read just when adding. A storing pass may therefore run over memory that
    // has never been written, and D is then an unused zero.
    const typename V::T D = add ? V::load(d + i) : typename V::T{};
    // A column's rounding depends on the step that covers it. In a row of 15 on an AVX2 build,
    // columns 0 to 13 are fused and column 14 is not, so the same window can differ in its last
    // bit when the ROI width changes.
    typename V::T s;
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    if constexpr (N > 1)
        s = colFused<h, add, N>(x, k, D);
    else
#endif
        s = colUnfused<h, add>(x, k, D);
    V::store(d + i, s);
}

// n elements of one destination row from h source rows.
template <int h, bool add>
inline void colRow(const float* const* rows, float* d, int32_t n, const float* taps) {
    // For n = 15 the steps start at 0 (8 elements), 8 (4), 12 (2) and 14 (1). After the loop fewer
    // than 8 elements remain, so one test per smaller size is enough. With n zero or negative no
    // step runs.
    ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) colStep<h, add, 8>(rows, d, i, taps);
    if (i + 4 <= n) {
        colStep<h, add, 4>(rows, d, i, taps);
        i += 4;
    }
    if (i + 2 <= n) {
        colStep<h, add, 2>(rows, d, i, taps);
        i += 2;
    }
    if (i < n) colStep<h, add, 1>(rows, d, i, taps);
}

// Table entry for h rows: taps kernel[0], kernel[-1], ... for window rows 0, 1, ...
template <int h>
void colKernel(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, const float* kernel,
               int32_t storeFlag) {
    // kernel points at the tap for the top window row and the others lie at lower addresses, so
    // kernel[-(h - 1)] must be readable. Copying them into ascending order lets the steps index
    // taps and rows alike.
    float taps[h];
    for (int r = 0; r < h; ++r) taps[r] = kernel[-r];
    for (int32_t y = 0; y < roi.height; ++y) {
        const float* rows[h];
        // Steps are counted in floats here, not bytes. The window for output row y covers source
        // rows y to y + h - 1, so src must supply roi.height + h - 1 rows.
        for (int r = 0; r < h; ++r) rows[r] = src + (ptrdiff_t(y) + r) * srcStep;
        float* d = dst + ptrdiff_t(y) * dstStep;
        // A nonzero flag overwrites the destination, and zero adds to it. The adding form expects
        // an earlier pass to have written every element of the ROI.
        if (storeFlag)
            colRow<h, false>(rows, d, roi.width, taps);
        else
            colRow<h, true>(rows, d, roi.width, taps);
    }
}

}  // namespace
}  // namespace PRIM_NS

// Indexed by the number of rows. Slot 0 repeats the one-tap kernel to keep the index equal to the
// count, so looking up 0 still applies kernel[0].
extern "C" const PrimFilterColumnKernelFn PRIM_FN(primFilterColumn32fTable)[8] = {
    PRIM_NS::colKernel<1>, PRIM_NS::colKernel<1>, PRIM_NS::colKernel<2>, PRIM_NS::colKernel<3>,
    PRIM_NS::colKernel<4>, PRIM_NS::colKernel<5>, PRIM_NS::colKernel<6>, PRIM_NS::colKernel<7>};

extern "C" void PRIM_FN(primFilterColumn32f)(const float* src, int32_t srcStep, PrimSize roi, const float* kernel,
                                             int32_t kh, float* dst, int32_t dstStep) {
    // The public steps are in bytes and the kernels want floats. Both steps must be multiples of
    // 4, since the shift drops any remainder; negative steps keep their sign.
    const int32_t ss = srcStep >> 2;
    const int32_t ds = dstStep >> 2;
    if (kh < 0) return;
    if (kh < 8) {
        PRIM_FN(primFilterColumn32fTable)[kh](src, ss, dst, ds, roi, kernel, 1);
        return;
    }
    // Kernels of 8 rows or more are cut into groups of 8 and a rest. For kh = 19 there are 2
    // groups with taps 0 to 7 and 8 to 15, then a rest of 3 with taps 16 to 18.
    const int32_t groups = kh / 8;
    // All groups of a row are finished before the next row starts, but the rest runs as a second
    // sweep over the whole ROI. By then every destination row has been written, so dst must not
    // overlap source rows the sweep still reads.
    for (int32_t y = 0; y < roi.height; ++y) {
        float* d = dst + ptrdiff_t(y) * ds;
        for (int32_t g = 0; g < groups; ++g) {
            const float* rows[8];
            float taps[8];
            for (int r = 0; r < 8; ++r) {
                rows[r] = src + (ptrdiff_t(y) + 8 * g + r) * ss;
                taps[r] = kernel[-(8 * g + r)];
            }
            // The first group must store and the later ones must add. Swapping this would either
            // mix in the old contents of dst or throw away the earlier groups.
            if (g == 0)
                PRIM_NS::colRow<8, false>(rows, d, roi.width, taps);
            else
                PRIM_NS::colRow<8, true>(rows, d, roi.width, taps);
        }
    }
    const int32_t rest = kh & 7;
    if (rest != 0) {
        // Both pointers move past the taps already used: for kh = 19 the source goes down 16 rows
        // and the kernel back 16 elements. The flag 0 makes the table kernel add to the sums
        // already in dst.
        PRIM_FN(primFilterColumn32fTable)
        [rest](src + ptrdiff_t(8) * groups * ss, ss, dst, ds, roi, kernel - 8 * groups, 0);
    }
}

// ---------------------------------------------------------------- row filter

#if PRIM_TARGET <= PRIM_TARGET_AVX2

namespace PRIM_NS {
namespace {

// The kind selects both the order of summation and whether the old destination value takes part.
// kRowShort and kRowFirst8 store, for 1 to 7 and for 8 taps; kRowAcc8 and kRowRem add, for the
// same counts in turn.
enum RowKind { kRowShort, kRowFirst8, kRowAcc8, kRowRem };

// The unfused order: the 8-output column (wide) or the 4-, 2-, 1-output column
// (narrow), with the single-output variant for 3 taps.
template <RowKind kind, int n, class T>
inline T rowUnfused(const T* p, T D, bool wide, bool single) {
    if (wide) {
        // The shared start of most wide orders. It stays p[0] below 3 taps because p[1] and p[2]
        // may not have been filled in. Orders that need another start, such as 3 taps, spell their
        // sum out in full and ignore it.
        T a = p[0];
        if constexpr (n >= 3) a = (p[1] + p[2]) + p[0];
        if constexpr (kind == kRowShort) {
            if constexpr (n == 1)
                return p[0];
            else if constexpr (n == 2)
                return p[0] + p[1];
            else if constexpr (n == 3)
                return (p[0] + p[2]) + p[1];
            else if constexpr (n == 4)
                return a + p[3];
            else if constexpr (n == 5)
                return (a + p[4]) + p[3];
            else if constexpr (n == 6)
                return ((a + p[4]) + p[3]) + p[5];
            else
                return (((a + p[4]) + p[3]) + p[6]) + p[5];
        } else if constexpr (kind == kRowFirst8) {
            return (((((a + p[4]) + p[3]) + p[6]) + p[5]) + p[7]);
        } else if constexpr (kind == kRowAcc8) {
            // Here the destination value comes in just before the last product, whereas the
            // remainder orders below take it in at a place that changes with the tap count. Each
            // position is a separate rounding choice, so none can be derived from its neighbour.
            return ((((((a + p[4]) + p[3]) + p[6]) + p[5]) + D) + p[7]);
        } else {
            if constexpr (n == 1)
                return D + p[0];
            else if constexpr (n == 2)
                return (D + p[0]) + p[1];
            else if constexpr (n == 3)
                return ((p[0] + p[2]) + D) + p[1];
            else if constexpr (n == 4)
                return (((p[1] + p[2]) + D) + p[0]) + p[3];
            else if constexpr (n == 5)
                return (a + (D + p[4])) + p[3];
            else if constexpr (n == 6)
                return (((a + p[4]) + p[3]) + D) + p[5];
            else
                return ((((a + p[4]) + p[3]) + D) + p[6]) + p[5];
        }
    } else {
        // The narrow orders add taps in pairs, (p0 + p1) + (p2 + p3), where the wide ones begin
        // with p1 + p2. The guard on n keeps products that were not filled in from being read.
        T q = p[0];
        if constexpr (n >= 4) q = (p[0] + p[1]) + (p[2] + p[3]);
        if constexpr (kind == kRowShort) {
            // `single` matters for 3 taps alone, here and in the remainder orders: the one-output
            // step pairs p[0] with p[2], while the 2- and 4-output steps pair p[0] with p[1].
            if constexpr (n == 1)
                return p[0];
            else if constexpr (n == 2)
                return p[0] + p[1];
            else if constexpr (n == 3)
                return single ? (p[0] + p[2]) + p[1] : (p[0] + p[1]) + p[2];
            else if constexpr (n == 4)
                return q;
            else if constexpr (n == 5)
                return q + p[4];
            else if constexpr (n == 6)
                return (q + p[5]) + p[4];
            else
                return (q + p[5]) + (p[4] + p[6]);
        } else if constexpr (kind == kRowFirst8) {
            return ((q + p[5]) + (p[4] + p[6])) + p[7];
        } else if constexpr (kind == kRowAcc8) {
            return (((q + p[5]) + (p[4] + p[6])) + D) + p[7];
        } else {
            if constexpr (n == 1)
                return D + p[0];
            else if constexpr (n == 2)
                return (D + p[0]) + p[1];
            else if constexpr (n == 3)
                return single ? (D + p[1]) + (p[0] + p[2]) : (D + p[2]) + (p[0] + p[1]);
            else if constexpr (n == 4)
                return ((p[0] + p[1]) + D) + (p[2] + p[3]);
            else if constexpr (n == 5)
                return (q + D) + p[4];
            else if constexpr (n == 6)
                return (q + p[5]) + (D + p[4]);
            else
                return (q + p[5]) + ((D + p[4]) + p[6]);
        }
    }
}

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// The fused orders of the 8-, 4- and 2-output steps (N the step).
template <RowKind kind, int n, int N>
inline typename CrVec<N>::T rowFused(const typename CrVec<N>::T* x, const typename CrVec<N>::T* k,
                                     typename CrVec<N>::T D) {
    // Same notation as in colFused: p is a rounded product and f a fused step, evaluated from the
    // innermost call outwards. N enters the choice of order as well as the vector width, so the
    // 8-output step and the smaller ones can round the same window differently.
    typedef CrVec<N> V;
    auto p = [&](int r) { return k[r] * x[r]; };
    auto f = [&](int r, typename V::T a) { return V::fma(k[r], x[r], a); };
    if constexpr (N == 8) {
        if constexpr (kind == kRowShort) {
            if constexpr (n == 1)
                return p(0);
            else if constexpr (n == 2)
                return f(0, p(1));
            else if constexpr (n == 3)
                return f(1, f(2, p(0)));
            else if constexpr (n == 4)
                return f(3, f(0, f(2, p(1))));
            else if constexpr (n == 5)
                return f(3, f(4, f(0, f(2, p(1)))));
            else if constexpr (n == 6)
                return f(5, f(3, f(4, f(0, f(2, p(1))))));
            else
                return (f(3, p(5)) + f(4, p(6))) + f(2, f(1, p(0)));
        } else if constexpr (kind == kRowFirst8) {
            return (f(1, p(4)) + f(2, p(0))) + (f(3, p(6)) + f(5, p(7)));
        } else if constexpr (kind == kRowAcc8) {
            // Matches the storing order above except that p(6) becomes f(6, D): the old value
            // starts the chain that goes on with taps 6 and 3. The smaller steps make the same
            // substitution in their own 8-tap order.
            return (f(1, p(4)) + f(2, p(0))) + (f(3, f(6, D)) + f(5, p(7)));
        } else {
            if constexpr (n == 1)
                return f(0, D);
            else if constexpr (n == 2)
                return f(1, f(0, D));
            else if constexpr (n == 3)
                return f(1, f(2, f(0, D)));
            else if constexpr (n == 4)
                return f(3, f(0, f(2, f(1, D))));
            else if constexpr (n == 5)
                return f(2, f(1, f(3, f(0, f(4, D)))));
            else if constexpr (n == 6)
                return f(1, f(0, f(5, D))) + f(2, f(3, p(4)));
            else
                return (f(3, f(5, D)) + f(4, p(6))) + f(2, f(1, p(0)));
        }
    } else {
        // 4- and 2-output steps; they differ for 4 and 5 taps only.
        if constexpr (kind == kRowShort) {
            // For 4 taps the 4-output step adds two chains, taps 1 and 0 plus taps 3 and 2, while
            // the 2-output step runs one chain in the order 0, 3, 2, 1. For 5 taps both run one
            // chain, starting from tap 4 and from tap 0.
            if constexpr (n == 1)
                return p(0);
            else if constexpr (n == 2)
                return f(0, p(1));
            else if constexpr (n == 3)
                return f(2, f(0, p(1)));
            else if constexpr (n == 4 && N == 4)
                return f(0, p(1)) + f(2, p(3));
            else if constexpr (n == 4)
                return f(1, f(2, f(3, p(0))));
            else if constexpr (n == 5 && N == 4)
                return f(0, f(1, f(2, f(3, p(4)))));
            else if constexpr (n == 5)
                return f(4, f(1, f(2, f(3, p(0)))));
            else if constexpr (n == 6)
                return f(4, f(0, f(1, f(2, f(3, p(5))))));
            else
                return (f(2, p(4)) + f(5, p(6))) + f(0, f(1, p(3)));
        } else if constexpr (kind == kRowFirst8) {
            return (f(0, p(2)) + f(1, p(3))) + (f(4, p(7)) + f(5, p(6)));
        } else if constexpr (kind == kRowAcc8) {
            return (f(0, p(2)) + f(1, p(3))) + (f(4, p(7)) + f(5, f(6, D)));
        } else {
            // D starts a chain in all of these but one. With 5 taps in the 2-output step it is
            // added by a plain, separately rounded + to the sum of taps 0 to 3, and tap 4 is fused
            // on last.
            if constexpr (n == 1)
                return f(0, D);
            else if constexpr (n == 2)
                return f(1, f(0, D));
            else if constexpr (n == 3)
                return f(0, f(1, f(2, D)));
            else if constexpr (n == 4 && N == 4)
                return f(0, f(1, D)) + f(2, p(3));
            else if constexpr (n == 4)
                return f(1, f(3, D)) + f(2, p(0));
            else if constexpr (n == 5 && N == 4)
                return f(0, f(1, f(2, f(3, f(4, D)))));
            else if constexpr (n == 5)
                return f(4, D + f(1, f(2, f(3, p(0)))));
            else if constexpr (n == 6)
                return f(0, f(2, p(5))) + f(1, f(3, f(4, D)));
            else
                return (f(2, f(4, D)) + f(5, p(6))) + f(0, f(1, p(3)));
        }
    }
}
#endif

// One step of N outputs at x: window k starts at s + x + k.
template <RowKind kind, int n, int N>
inline void rowStep(const float* s, float* d, ptrdiff_t x, const float* taps) {
    // N neighbouring outputs are computed at once, each lane holding one output's sum. With x = 8,
    // N = 4 and n = 5 the windows start at 8 to 12 and the last read is element 15, which is the
    // last one output 11 needs.
    typedef CrVec<N> V;
    typename V::T w[8], k[8];
#pragma GCC unroll 8
    for (int t = 0; t < n; ++t) {
        w[t] = V::load(s + x + t);
        k[t] = V::splat(taps[t]);
    }
    // Must agree with the kinds whose orders use D. The storing kinds never read the destination,
    // so it may be uninitialized for them.
    constexpr bool adds = kind == kRowAcc8 || kind == kRowRem;
    const typename V::T D = adds ? V::load(d + x) : typename V::T{};
    typename V::T r;
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    if constexpr (N > 1) {
        r = rowFused<kind, n, N>(w, k, D);
    } else
#endif
    {
        // Reached in the AVX build for every step, and in the AVX2 build for the single-output
        // step alone. The two flags tell rowUnfused which step is asking, because its order
        // depends on the step size even when nothing is fused.
        typename V::T p[8];
#pragma GCC unroll 8
        for (int t = 0; t < n; ++t) p[t] = k[t] * w[t];
        r = rowUnfused<kind, n>(p, D, N == 8, N == 1);
    }
    V::store(d + x, r);
}

// One row: 8-output steps from the start when `wide`, then the 4-, 2- and
// 1-output tail (several 4-output steps when there were no 8-output steps).
template <RowKind kind, int n>
inline void rowLine(const float* s, float* d, int32_t width, const float* taps, bool wide) {
    // `wide` changes the rounding as well as the speed. For width 13 a wide row takes steps of 8,
    // 4 and 1, and a narrow one takes 4, 4, 4 and 1. After 8-output steps the 4-output loop runs
    // at most once.
    ptrdiff_t x = 0;
    if (wide)
        for (; x + 8 <= width; x += 8) rowStep<kind, n, 8>(s, d, x, taps);
    for (; x + 4 <= width; x += 4) rowStep<kind, n, 4>(s, d, x, taps);
    if (x + 2 <= width) {
        rowStep<kind, n, 2>(s, d, x, taps);
        x += 2;
    }
    if (x < width) rowStep<kind, n, 1>(s, d, x, taps);
}

template <int n>
int32_t rowShort(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height,
                 const float* kernel, int32_t, int32_t) {
    float taps[n];
    for (int t = 0; t < n; ++t) taps[t] = kernel[-t];
    // With 2 to 7 taps, rows of 8 to 15 outputs stay on the narrow path although an 8-output step
    // would fit. Lowering the limit to 8 would put those outputs under a different order of
    // addition.
    const bool wide = n == 1 ? width >= 8 : width >= 16;
    for (int32_t y = 0; y < height; ++y)
        rowLine<kRowShort, n>(src + ptrdiff_t(y) * srcStep, dst + ptrdiff_t(y) * dstStep, width, taps, wide);
    return 0;
}

// Handles one row and ignores the steps and the height, since its caller already loops over rows.
// It keeps the 16-output limit of rowShort, while the 8-tap passes go wide from 8: for width 12
// and 11 taps the first pass steps 8 and 4, and the remainder 4, 4 and 4.
template <int n>
int32_t rowRemainder(const float* src, int32_t, float* dst, int32_t, int32_t width, int32_t, const float* kernel,
                     int32_t, int32_t) {
    float taps[n];
    for (int t = 0; t < n; ++t) taps[t] = kernel[-t];
    rowLine<kRowRem, n>(src, dst, width, taps, n == 1 ? width >= 8 : width >= 16);
    return 0;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" const PrimFilterRowKernelFn PRIM_FN(primFilterRow32fC1Table)[8] = {
    PRIM_NS::rowShort<1>, PRIM_NS::rowShort<1>, PRIM_NS::rowShort<2>, PRIM_NS::rowShort<3>,
    PRIM_NS::rowShort<4>, PRIM_NS::rowShort<5>, PRIM_NS::rowShort<6>, PRIM_NS::rowShort<7>};
extern "C" const PrimFilterRowKernelFn PRIM_FN(primFilterRowRemainder32fC1Table)[8] = {
    PRIM_NS::rowRemainder<1>, PRIM_NS::rowRemainder<1>, PRIM_NS::rowRemainder<2>, PRIM_NS::rowRemainder<3>,
    PRIM_NS::rowRemainder<4>, PRIM_NS::rowRemainder<5>, PRIM_NS::rowRemainder<6>, PRIM_NS::rowRemainder<7>};

extern "C" int32_t PRIM_FN(primFilterRowLong32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                   int32_t width, int32_t height, const float* kernel,
                                                   int32_t blockTaps, int32_t remainderTaps) {
    // blockTaps has to be a multiple of 8 and at least 8. The pass j == 0 is the one that stores,
    // so with no passes the remainder would add to whatever dst held before.
    const int32_t passes = blockTaps / 8;
    for (int32_t y = 0; y < height; ++y) {
        const float* s = src + ptrdiff_t(y) * srcStep;
        float* d = dst + ptrdiff_t(y) * dstStep;
        for (int32_t j = 0; j < passes; ++j) {
            // Pass j takes taps 8j to 8j + 7 and reads the source 8j elements further on. For 19
            // taps, pass 0 stores, pass 1 adds from s + 8, and the remainder adds 3 taps from s +
            // 16.
            float taps[8];
            for (int t = 0; t < 8; ++t) taps[t] = kernel[-(8 * j + t)];
            if (j == 0)
                PRIM_NS::rowLine<PRIM_NS::kRowFirst8, 8>(s, d, width, taps, width >= 8);
            else
                PRIM_NS::rowLine<PRIM_NS::kRowAcc8, 8>(s + 8 * j, d, width, taps, width >= 8);
        }
        // Zero has to be kept out: slot 0 of the remainder table is the one-tap kernel, so a tap
        // count divisible by 8 would otherwise add one tap too many.
        if (remainderTaps > 0 && remainderTaps < 8) {
            PRIM_FN(primFilterRowRemainder32fC1Table)
            [remainderTaps](s + blockTaps, srcStep, d, dstStep, width, height, kernel - blockTaps, remainderTaps,
                            remainderTaps);
        }
    }
    return 0;
}

extern "C" PrimStatus PRIM_FN(primFilterRow32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                  int32_t width, int32_t height, const float* kernel, int32_t kw) {
    const int32_t ss = srcStep >> 2;
    const int32_t ds = dstStep >> 2;
    // An empty kernel is reported as success and leaves dst untouched. This also keeps slot 0 of
    // the table from being used through this entry.
    if (kw < 1) return kPrimOk;
    if (kw < 8)
        PRIM_FN(primFilterRow32fC1Table)[kw](src, ss, dst, ds, width, height, kernel, kw, 0);
    else
        PRIM_FN(primFilterRowLong32fC1)(src, ss, dst, ds, width, height, kernel, kw & ~7, kw & 7);
    return kPrimOk;
}

#endif  // AVX, AVX2

// ---------------------------------------------------------------- row filter, three and four channels

// Output float i of a row is the sum over taps j of K[-j] * src[i + C * j].
// Our order, the same in every section of a row: a storing pass starts with
// the rounded product of its first tap and adds the others in tap order; an
// adding pass starts from the destination's value and adds its taps in
// order. The AVX build multiplies and adds separately; AVX2 and AVX-512 fuse
// every tap after a storing pass's first. The 8-, 4-, 2- and 1-pixel
// sections of C3 use whole, whole, six-lane and three-lane masked accesses,
// so no float outside the window or the output row is touched.

namespace PRIM_NS {
namespace {

// A vector of N lanes of which the first M are used.
template <int N, int M>
struct RcVec;
template <>
struct RcVec<8, 8> {
    typedef __m256 T;
    static T load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
    static T splat(float v) { return _mm256_set1_ps(v); }
};
template <>
struct RcVec<4, 4> {
    typedef __m128 T;
    static T load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, T v) { _mm_storeu_ps(p, v); }
    static T splat(float v) { return _mm_set1_ps(v); }
};
// Six floats, which is two three-channel pixels. The masked load neither reads the last two lanes
// nor faults on them and gives zero there, and the masked store leaves those two floats in memory
// as they were.
template <>
struct RcVec<8, 6> {
    typedef __m256 T;
    static __m256i mask() { return _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0); }
    static T load(const float* p) { return _mm256_maskload_ps(p, mask()); }
    static void store(float* p, T v) { _mm256_maskstore_ps(p, mask(), v); }
    static T splat(float v) { return _mm256_set1_ps(v); }
};
template <>
struct RcVec<4, 3> {
    typedef __m128 T;
    // The sign bit of each element switches its lane on, and setr lists the lanes from the lowest
    // up, so the three floats of one pixel are used and the fourth is not.
    static __m128i mask() { return _mm_setr_epi32(-1, -1, -1, 0); }
    static T load(const float* p) { return _mm_maskload_ps(p, mask()); }
    static void store(float* p, T v) { _mm_maskstore_ps(p, mask(), v); }
    static T splat(float v) { return _mm_set1_ps(v); }
};

// Overloaded on the register type so that rcGroup can serve both widths. The AVX form rounds the
// product and then the sum; the fused form rounds once, so the two builds may differ in the last
// bit.
inline __m256 rcMulAdd(__m256 k, __m256 x, __m256 s) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    return _mm256_fmadd_ps(k, x, s);
#else
    return s + k * x;
#endif
}
inline __m128 rcMulAdd(__m128 k, __m128 x, __m128 s) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    return _mm_fmadd_ps(k, x, s);
#else
    return s + k * x;
#endif
}

// One group of floats at x: n taps, storing or adding.
template <int C, int n, bool add, class V>
inline void rcGroup(const float* s, float* d, ptrdiff_t x, const typename V::T* k) {
    // `add` is a template constant, so a storing pass never loads the destination. Its first
    // product is rounded by itself, which differs from fusing onto zero: a product of -0 stays -0
    // here, while adding it to +0 would give +0.
    typename V::T acc = add ? rcMulAdd(k[0], V::load(s + x), V::load(d + x)) : k[0] * V::load(s + x);
#pragma GCC unroll 8
    // The source moves by C floats per tap, which is the same channel one pixel on. Lanes
    // therefore need not line up with pixels: float 8 of a three-channel row, the third channel of
    // pixel 2, reads floats 8, 11, 14 and so on.
    for (int t = 1; t < n; ++t) acc = rcMulAdd(k[t], V::load(s + x + C * t), acc);
    V::store(d + x, acc);
}

// One pass of n taps over a row of `width` pixels.
template <int C, int n, bool add>
inline void rcLine(const float* s, float* d, int32_t width, const float* kernel) {
    // Each tap is splatted once per row in both widths, because the tail sections of a row can
    // need either one. kernel[-t] walks the taps towards lower addresses, as in the one-channel
    // filter.
    __m256 k8[n];
    __m128 k4[n];
#pragma GCC unroll 8
    for (int t = 0; t < n; ++t) {
        k8[t] = _mm256_set1_ps(kernel[-t]);
        k4[t] = _mm_set1_ps(kernel[-t]);
    }
    ptrdiff_t x = 0;
    // x counts floats and width counts pixels. Eight pixels are 24 or 32 floats, always whole
    // 8-float vectors, so the loop needs no masks even where a vector ends in the middle of a
    // pixel.
    const ptrdiff_t wide = ptrdiff_t(C) * (width & ~7);
    for (; x < wide; x += 8) rcGroup<C, n, add, RcVec<8, 8>>(s, d, x, k8);
    // The tail follows the bits of width. For C = 3 and width 15 the loop covers 24 floats, then
    // 12, 6 and 3 follow, 45 in all. Width must not be negative, since these tests look at single
    // bits and would still fire.
    if (width & 4) {
        rcGroup<C, n, add, RcVec<8, 8>>(s, d, x, k8);
        if constexpr (C == 3)
            rcGroup<C, n, add, RcVec<4, 4>>(s, d, x + 8, k4);
        else
            rcGroup<C, n, add, RcVec<8, 8>>(s, d, x + 8, k8);
        x += 4 * C;
    }
    if (width & 2) {
        if constexpr (C == 3)
            rcGroup<C, n, add, RcVec<8, 6>>(s, d, x, k8);
        else
            rcGroup<C, n, add, RcVec<8, 8>>(s, d, x, k8);
        x += 2 * C;
    }
    if (width & 1) {
        if constexpr (C == 3)
            rcGroup<C, n, add, RcVec<4, 3>>(s, d, x, k4);
        else
            rcGroup<C, n, add, RcVec<4, 4>>(s, d, x, k4);
    }
}

// The kernel is passed on unreversed because rcLine does the reversal. The last two parameters go
// unnamed: they are there so that the signature fits the shared function table type.
template <int C, int n>
int32_t rcShort(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height,
                const float* kernel, int32_t, int32_t) {
    for (int32_t y = 0; y < height; ++y)
        rcLine<C, n, false>(src + ptrdiff_t(y) * srcStep, dst + ptrdiff_t(y) * dstStep, width, kernel);
    return 0;
}

// Works on a single row, like rowRemainder, and always adds. The row loop and the pointer offsets
// belong to rcLong.
template <int C, int n>
int32_t rcRemainder(const float* src, int32_t, float* dst, int32_t, int32_t width, int32_t, const float* kernel,
                    int32_t, int32_t) {
    rcLine<C, n, true>(src, dst, width, kernel);
    return 0;
}

// The remainder table comes in as an argument because its name contains the channel count and is
// built by the macro below, which a template parameter cannot do.
template <int C>
int32_t rcLong(const PrimFilterRowKernelFn* remainders, const float* src, int32_t srcStep, float* dst, int32_t dstStep,
               int32_t width, int32_t height, const float* kernel, int32_t blockTaps, int32_t remainderTaps) {
    const int32_t passes = blockTaps / 8;
    for (int32_t y = 0; y < height; ++y) {
        const float* s = src + ptrdiff_t(y) * srcStep;
        float* d = dst + ptrdiff_t(y) * dstStep;
        // The first 8 taps are stored without a check on blockTaps, so callers must pass at least
        // 8. Each later pass moves 8 pixels, or C * 8 floats, along the source and 8 taps back in
        // the kernel.
        rcLine<C, 8, false>(s, d, width, kernel);
        for (int32_t j = 1; j < passes; ++j) rcLine<C, 8, true>(s + ptrdiff_t(C) * 8 * j, d, width, kernel - 8 * j);
        if (remainderTaps > 0 && remainderTaps < 8)
            remainders[remainderTaps](s + ptrdiff_t(C) * blockTaps, srcStep, d, dstStep, width, height,
                                      kernel - blockTaps, remainderTaps, remainderTaps);
    }
    return 0;
}

}  // namespace
}  // namespace PRIM_NS

// Generates the two tables, the long filter and the public entry for one channel count. The tables
// come first because the functions after them refer to them by name. Slot 0 repeats the one-tap
// version, as in the one-channel tables.
#define PRIM_CONV_RC_CHANNELS(C)                                                                                    \
    extern "C" const PrimFilterRowKernelFn PRIM_FN(primFilterRow32fC##C##Table)[8] = {                              \
        PRIM_NS::rcShort<C, 1>, PRIM_NS::rcShort<C, 1>, PRIM_NS::rcShort<C, 2>, PRIM_NS::rcShort<C, 3>,             \
        PRIM_NS::rcShort<C, 4>, PRIM_NS::rcShort<C, 5>, PRIM_NS::rcShort<C, 6>, PRIM_NS::rcShort<C, 7>};            \
    extern "C" const PrimFilterRowKernelFn PRIM_FN(                                                                 \
        primFilterRowRemainder32fC##C##Table)[8] = {PRIM_NS::rcRemainder<C, 1>, PRIM_NS::rcRemainder<C, 1>,         \
                                                    PRIM_NS::rcRemainder<C, 2>, PRIM_NS::rcRemainder<C, 3>,         \
                                                    PRIM_NS::rcRemainder<C, 4>, PRIM_NS::rcRemainder<C, 5>,         \
                                                    PRIM_NS::rcRemainder<C, 6>, PRIM_NS::rcRemainder<C, 7>};        \
    extern "C" int32_t PRIM_FN(primFilterRowLong32fC##C)(                                                           \
        const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height,              \
        const float* kernel, int32_t blockTaps, int32_t remainderTaps) {                                            \
        return PRIM_NS::rcLong<C>(PRIM_FN(primFilterRowRemainder32fC##C##Table), src, srcStep, dst, dstStep, width, \
                                  height, kernel, blockTaps, remainderTaps);                                        \
    }                                                                                                               \
    extern "C" PrimStatus PRIM_FN(primFilterRow32fC##C)(const float* src, int32_t srcStep, float* dst,              \
                                                        int32_t dstStep, int32_t width, int32_t height,             \
                                                        const float* kernel, int32_t kw) {                          \
        const int32_t ss = srcStep >> 2;                                                                            \
        const int32_t ds = dstStep >> 2;                                                                            \
        if (kw < 1) return kPrimOk;                                                                                 \
        if (kw < 8)                                                                                                 \
            PRIM_FN(primFilterRow32fC##C##Table)[kw](src, ss, dst, ds, width, height, kernel, kw, 0);               \
        else                                                                                                        \
            PRIM_FN(primFilterRowLong32fC##C)(src, ss, dst, ds, width, height, kernel, kw & ~7, kw & 7);            \
        return kPrimOk;                                                                                             \
    }
// For three channels and 10 taps the entry splits kw into 8 and 2: one storing pass of 8 taps,
// then rcRemainder<3, 2> reading from s + 24 with the kernel moved back by 8.
PRIM_CONV_RC_CHANNELS(3)
PRIM_CONV_RC_CHANNELS(4)
#undef PRIM_CONV_RC_CHANNELS

#endif  // AVX builds
