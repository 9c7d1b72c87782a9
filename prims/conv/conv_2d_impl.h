// Two-dimensional float convolution of the AVX builds for 16s, 8u (and the
// 16u members) images of one, three or four interleaved channels: every
// output row is summed in a float row buffer, kernel row after kernel row,
// and converted by the build's float-sum output stage.
//
// One skeleton serves every family: an entry picks the routine of the kernel
// width (8 and more: the wide routine); a fixed-width routine either owns the
// ROI (each output row: kernel row 0 stored, the others added) or finishes
// one row on the sums already in the buffer; the wide routine sums 8-column
// blocks row-major and leaves the last kw mod 8 columns and the conversion to
// the fixed-width routine of that width. A pass is the separable filters'
// accumulation pass, so every product keeps the project's order. Taps are
// read backwards: tap (r, c) lies r * tapRowStep + c floats before kLast.
//
// Uses the pass, the arithmetic and sepOut of conv_sep_impl.h, which the
// unit includes first.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "prims/core/prim_build.h"
#include "prims/conv/conv_lanes_impl.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET >= PRIM_TARGET_AVX

namespace PRIM_NS {
namespace {

// Fixed orders of the 16u members as data for the trees of the separable
// filters: per element class, a pass applies the store tree (kernel row 0 of
// a whole-ROI row) or the accumulate tree (every other pass). Classes cut
// the row from the left: body, last block (the body's last 8 elements where
// a member has one), four-block (4 elements after the blocks of 8 where the
// remainder allows), tail.
// The AVX-512 build's trees differ from the AVX2 build's in a few places.
constexpr bool kC2dAvx512 = PRIM_TARGET >= PRIM_TARGET_AVX512;

template <int K>
constexpr const char* c2dPick(const char* const (&t)[K][2], int cls, bool add) {
    return t[cls][0][0] ? t[cls][add] : t[0][add];
}

// An order walks the row's element classes and hands each range to f with
// the class's store and accumulate trees; a walker may skip classes wholly
// outside [a, b).
#define C2D_TREES(cls) sepParse(c2dPick(kTree[N], cls, false)), sepParse(c2dPick(kTree[N], cls, true))

// A pass's ranges, each under the tree of its class and mode.
template <int N, bool Add, class T>
struct C2dOnePass {
    const T* src;
    ptrdiff_t ts;
    const SepWeights<N>& k;
    float* acc;
    template <SepTree S, SepTree A>
    void run(int32_t e0, int32_t e1) const {
        sepTreeRange<N, Add, Add ? A : S>(src, ts, k, acc, e0, e1);
    }
};

// One channel: trees by width (8: the wide kernel's blocks), class and pass.
struct C2dTrees16uC1 {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static constexpr const char* kTree[9][4][2] = {
        {{"", ""}, {"", ""}, {"", ""}, {"", ""}},
        {{"p0", "f0(b)"}, {"p0", "f0(b)"}, {"p0", "f0(b)"}, {"p0", "f0(b)"}},
        {{"f1(p0)", "f1(f0(b))"},
         {(kC2dAvx512 ? "" : "f1(p0)"), (kC2dAvx512 ? "" : "f1(p0 + b)")},
         {(kC2dAvx512 ? "" : "f0(p1)"), (kC2dAvx512 ? "" : "f0(f1(b))")},
         {"f0(p1)", (kC2dAvx512 ? "f0(f1(b))" : "f1(f0(b))")}},
        {{"f0(f2(p1))", "f2(f1(f0(b)))"},
         {"f2(f1(p0))", "f2(f1(f0(b)))"},
         {(kC2dAvx512 ? "" : "f2(f0(p1))"), (kC2dAvx512 ? "" : "f0(f1(f2(b)))")},
         {"f2(f0(p1))", (kC2dAvx512 ? "f0(f1(f2(b)))" : "f1(f0(f2(b)))")}},
        {{"f2(p1) + f3(p0)", "f2(p1) + f3(f0(b))"},
         {"f2(f1(f3(p0)))", "f2(p1) + f3(f0(b))"},
         {"", ""},
         {"f0(p3) + f1(p2)", "f0(p3) + f1(f2(b))"}},
        {{"f2(f1(f3(f0(p4))))", "f2(f1(f3(f0(f4(b)))))"},
         {"", ""},
         {"f1(f4(p0)) + f2(p3)", "f1(f3(b)) + f4(f2(p0))"},
         {"f4(f3(f2(f0(p1))))", "f1(f0(f2(f3(f4(b)))))"}},
        {{"f5(f2(f1(f3(f0(p4)))))", "f1(f0(f5(b))) + f2(f3(p4))"},
         {"", ""},
         {"f4(f5(f1(f2(f3(p0)))))", "f1(f2(f5(p0)) + f3(f4(b)))"},
         {"f0(f3(p5)) + f1(f2(p4))", "f4(f2(f1(b))) + f5(f3(p0))"}},
        {{"(f3(p5) + f4(p6)) + f2(f1(p0))", "(f3(f5(b)) + f4(p6)) + f2(f1(p0))"},
         {"", ""},
         {"f1(f3(p4)) + f2(f5(f6(p0)))", "(f2(f4(p0)) + f5(f6(b))) + f1(p3)"},
         {"(f5(p3) + f6(p4)) + f2(f0(p1))", "(f5(p3) + f6(f4(b))) + f2(f0(p1))"}},
        {{"(f1(p0) + f2(p3)) + (f4(p5) + f7(p6))", "(f1(p0) + f2(p3)) + (f4(f5(b)) + f7(p6))"},
         {"", ""},
         {"(f4(p6) + f5(f7(p0))) + f1(f2(p3))", "(f4(f6(b)) + f5(f7(p0))) + f1(f2(p3))"},
         {"(f2(p1) + f3(p0)) + (f6(p4) + f7(p5))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(f5(b)))"}},
    };
#else
    static constexpr const char* kTree[9][4][2] = {
        {{"", ""}, {"", ""}, {"", ""}, {"", ""}},
        {{"p0", "b + p0"}, {"p0", "b + p0"}, {"p0", "b + p0"}, {"p0", "b + p0"}},
        {{"p0 + p1", "(b + p0) + p1"}, {"", ""}, {"", ""}, {"p0 + p1", "(p0 + p1) + b"}},
        {{"(p2 + p1) + p0", "(p2 + p1) + (p0 + b)"}, {"", ""}, {"", ""}, {"(p0 + p1) + p2", "((p0 + p1) + p2) + b"}},
        {{"(p1 + p2) + (p0 + p3)", "(p1 + p2) + (p3 + (p0 + b))"},
         {"", ""},
         {"", ""},
         {"(p0 + p1) + (p2 + p3)", "b + ((p0 + p1) + (p2 + p3))"}},
        {{"(p1 + p2) + (p3 + (p0 + p4))", "(p1 + p2) + (p3 + (p0 + (p4 + b)))"},
         {"", ""},
         {"(p2 + p3) + (p1 + (p0 + p4))", "(p2 + p3) + ((p0 + p4) + (p1 + b))"},
         {"((p0 + p1) + (p2 + p3)) + p4", "b + (((p0 + p1) + (p2 + p3)) + p4)"}},
        {{"(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + b) + p4) + p5"},
         {"", ""},
         {"(((p0 + p1) + (p2 + p3)) + p5) + p4", "((((p0 + p1) + (p2 + p3)) + b) + p5) + p4"},
         {"(((p0 + p1) + (p2 + p3)) + p4) + p5", "b + ((((p0 + p1) + (p2 + p3)) + p4) + p5)"}},
        {{"(((p0 + p3) + (p1 + p2)) + p4) + (p5 + p6)", "((((p0 + p3) + (p1 + p2)) + b) + p4) + (p5 + p6)"},
         {"", ""},
         {"(((p0 + p1) + (p2 + p3)) + p5) + (p4 + p6)", "((((p0 + p1) + (p2 + p3)) + b) + p5) + (p4 + p6)"},
         {"((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6", "b + (((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6)"}},
        {{"((((p0 + p3) + (p1 + p2)) + p4) + p7) + (p5 + p6)",
          "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p7) + (p5 + p6)"},
         {"", ""},
         {"(((p0 + p1) + (p2 + p3)) + p5) + ((p4 + p7) + p6)",
          "((((p0 + p1) + (p2 + p3)) + b) + p5) + ((p4 + p7) + p6)"},
         {"(((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + p7",
          "b + ((((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + p7)"}},
    };
#endif

    template <int N, class F>
    static void walk(int32_t n, int32_t, int32_t, const F& f) {
        constexpr bool hasLast = kTree[N][1][0][0] != 0, hasFour = kTree[N][2][0][0] != 0;
        const int32_t w8 = n & ~7;
        const int32_t lastFrom = hasLast && w8 >= 8 ? w8 - 8 : w8;
        const int32_t fourTo = hasFour && (n & 7) >= 4 ? w8 + 4 : w8;
        f.template run<C2D_TREES(0)>(0, lastFrom);
        f.template run<C2D_TREES(1)>(lastFrom, w8);
        f.template run<C2D_TREES(2)>(w8, fourTo);
        f.template run<C2D_TREES(3)>(fourTo, n);
    }
};

// Three channels: classes 0 eight-pixel blocks, 1-3 the thirds of the last
// of them (class 0's trees where a width has none of their own), 4 and 5
// head and tail of the four-pixel block, 6 the two-pixel block, 7 the last
// pixel of an odd width.
struct C2dTrees16uC3 {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static constexpr const char* kTree[9][8][2] = {
        {{"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}},
        {{"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"}},
        {{"f0(p1)", "f1(f0(b))"},
         {"", ""},
         {"f1(p0)", (kC2dAvx512 ? "f1(f0(b))" : "f1(b + p0)")},
         {"", ""},
         {"f0(p1)", "f1(f0(b))"},
         {"f0(p1)", "f0(p1) + b"},
         {"f0(p1)", "f1(f0(b))"},
         {"f0(p1)", (kC2dAvx512 ? "f0(f1(b))" : "f1(f0(b))")}},
        {{"f0(f1(p2))", "f0(f1(f2(b)))"},
         {"", ""},
         {"f1(f2(p0))", "f2(b) + f1(p0)"},
         {"", ""},
         {"f0(f1(p2))", "f0(f1(f2(b)))"},
         {"f0(f1(p2))", "f0(f1(p2)) + b"},
         {"f0(f1(p2))", "f0(f1(f2(b)))"},
         {"f2(f0(p1))", (kC2dAvx512 ? "f0(f1(f2(b)))" : "f1(f0(f2(b)))")}},
        {{"f0(p3) + f1(p2)", "f3(f0(b)) + f1(p2)"},
         {"", ""},
         {"", ""},
         {"", ""},
         {"f0(p3) + f1(p2)", "f3(f0(b)) + f1(p2)"},
         {"f0(p3) + f1(p2)", "(f0(p3) + f1(p2)) + b"},
         {"f3(f1(f2(p0)))", "f3(f2(p0)) + f1(b)"},
         {"f0(p3) + f1(p2)", "f1(f2(b)) + f0(p3)"}},
        {{"f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(f4(b)))))"},
         {"f0(f1(p4)) + f3(p2)", "f0(f1(b)) + f3(f2(p4))"},
         {"f4(f0(f3(f1(p2))))", "f4(f0(f3(f1(p2))) + b)"},
         {"f4(f3(f1(f2(p0))))", "f4(f3(f1(f2(p0))) + b)"},
         {"f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(f4(b)))))"},
         {"f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(p4)))) + b"},
         {"f4(f3(p0) + f2(p1))", "f4(b + (f3(p0) + f2(p1)))"},
         {"f4(f3(f2(f0(p1))))", "f1(f0(f2(f3(f4(b)))))"}},
        {{"f5(f0(f3(f1(f2(p4)))))", "f5(f0(f3(f1(f2(f4(b))))))"},
         {"f0(f1(p4)) + f3(f2(p5))", "f5(f0(f3(f1(f2(f4(b))))))"},
         {"f5(f4(f0(f3(f1(p2)))))", "f5(f0(f3(f1(f2(f4(b))))))"},
         {"f5(f4(f3(f1(f2(p0)))))", "f3(f2(f5(b)) + f1(f4(p0)))"},
         {"f5(f0(f3(f1(f2(p4)))))", "f3(f2(f5(b))) + f0(f1(p4))"},
         {"f5(f0(f3(f1(f2(p4)))))", "f5(f0(f3(f1(f2(p4))))) + b"},
         {"f5(f4(f3(p0) + f2(p1)))", "(f5(b) + f4(p0)) + f3(f2(p1))"},
         {"f0(f3(p5)) + f1(f2(p4))", "f4(f2(f1(b))) + f5(f3(p0))"}},
        {{"f6(f5(f0(f3(f1(f2(p4))))))", "f2(f4(f6(b)) + f1(f5(f0(p3))))"},
         {"", ""},
         {"", ""},
         {"", ""},
         {"(f1(p5) + f4(p6)) + f0(f3(p2))", "(f1(f5(b)) + f4(p6)) + f0(f3(p2))"},
         {"(f1(p5) + f4(p6)) + f0(f3(p2))", "((f1(p5) + f4(p6)) + f0(f3(p2))) + b"},
         {"f6(f5(f4(f1(p2) + f3(p0))))", "(f6(b) + f5(p0)) + f3(f4(f1(p2)))"},
         {"(f5(p3) + f6(p4)) + f2(f0(p1))", "(f6(f4(b)) + f5(p3)) + f2(f0(p1))"}},
        {{"f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(b))) + f1(p2)"},
         {"f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(b))) + f1(p2)"},
         {"f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(b))) + f1(p2)"},
         {"f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(b))) + f1(p2)"},
         {"(f0(p1) + f3(p2)) + (f4(p6) + f5(p7))", "(f0(p1) + f3(p2)) + (f4(f6(b)) + f5(p7))"},
         {"(f0(p1) + f3(p2)) + (f4(p6) + f5(p7))", "b + ((f0(p1) + f3(p2)) + (f4(p6) + f5(p7)))"},
         {"(f6(f0(p3)) + f7(p2)) + f1(f5(p4))", "(f1(p4) + f5(p2)) + (f6(b) + f7(f0(p3)))"},
         {"(f2(p1) + f3(p0)) + (f6(p4) + f7(p5))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(f5(b)))"}}};
#else
    static constexpr const char* kTree[9][8][2] = {
        {{"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}},
        {{"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"}},
        {{"p0 + p1", "(b + p0) + p1"},
         {"", ""},
         {"", ""},
         {"", ""},
         {"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(p0 + p1) + b"},
         {"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(p0 + p1) + b"}},
        {{"(p1 + p2) + p0", "(b + p0) + (p1 + p2)"},
         {"", ""},
         {"", ""},
         {"", ""},
         {"(p1 + p2) + p0", "(b + p0) + (p1 + p2)"},
         {"(p1 + p2) + p0", "((p1 + p2) + p0) + b"},
         {"(p1 + p2) + p0", "(b + p0) + (p1 + p2)"},
         {"(p0 + p1) + p2", "((p0 + p1) + p2) + b"}},
        {{"(p0 + p3) + (p1 + p2)", "((b + p0) + p3) + (p1 + p2)"},
         {"", ""},
         {"", ""},
         {"", ""},
         {"(p0 + p3) + (p1 + p2)", "((b + p0) + p3) + (p1 + p2)"},
         {"(p0 + p3) + (p1 + p2)", "((p0 + p3) + (p1 + p2)) + b"},
         {"(p0 + p3) + (p1 + p2)", "((b + p0) + p3) + (p1 + p2)"},
         {"(p0 + p1) + (p2 + p3)", "((p0 + p1) + (p2 + p3)) + b"}},
        {{"((p0 + p3) + (p1 + p2)) + p4", "(((p0 + p3) + (p1 + p2)) + b) + p4"},
         {"", ""},
         {"", ""},
         {"", ""},
         {"((p0 + p3) + (p1 + p2)) + p4", "(((p0 + p3) + (p1 + p2)) + b) + p4"},
         {"((p0 + p3) + (p1 + p2)) + p4", "(((p0 + p3) + (p1 + p2)) + p4) + b"},
         {"((p0 + p3) + (p1 + p2)) + p4", "(((p0 + p3) + (p1 + p2)) + b) + p4"},
         {"((p0 + p1) + (p2 + p3)) + p4", "(((p0 + p1) + (p2 + p3)) + p4) + b"}},
        {{"(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + b) + p4) + p5"},
         {"", ""},
         {"", ""},
         {"", ""},
         {"(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + b) + p4) + p5"},
         {"(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + p4) + p5) + b"},
         {"(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + b) + p4) + p5"},
         {"(((p0 + p1) + (p2 + p3)) + p4) + p5", "((((p0 + p1) + (p2 + p3)) + p4) + p5) + b"}},
        {{"((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6", "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + p6"},
         {"", ""},
         {"", ""},
         {"", ""},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6", "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + p6"},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6", "(((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6) + b"},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6", "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + p6"},
         {"((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6", "(((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + b"}},
        {{"((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
          "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + (p6 + p7)"},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
          "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + (p6 + p7)"},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
          "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + (p6 + p7)"},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
          "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + (p6 + p7)"},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
          "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + (p6 + p7)"},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
          "b + (((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7))"},
         {"((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
          "(((((p0 + p3) + (p1 + p2)) + b) + p4) + p5) + (p6 + p7)"},
         {"(((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + p7",
          "b + ((((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + p7)"}}};
#endif

    template <int N, class F>
    static void walk(int32_t n, int32_t, int32_t, const F& f) {
        const int32_t px = n / 3, blocks = 24 * (px / 8), last = blocks >= 24 ? blocks - 24 : 0;
        f.template run<C2D_TREES(0)>(0, last);
        if (blocks) {
            f.template run<C2D_TREES(1)>(last, last + 8);
            f.template run<C2D_TREES(2)>(last + 8, last + 16);
            f.template run<C2D_TREES(3)>(last + 16, blocks);
        }
        int32_t e = blocks;
        if (px % 8 >= 4) {
            f.template run<C2D_TREES(4)>(e, e + 8);
            f.template run<C2D_TREES(5)>(e + 8, e + 12);
            e += 12;
        }
        if (px % 4 >= 2) {
            f.template run<C2D_TREES(6)>(e, e + 6);
            e += 6;
        }
        if (px & 1) f.template run<C2D_TREES(7)>(e, e + 3);
    }
};

// Four channels: classes 0-3 the quarters (two pixels each) of every
// eight-pixel block, 4 and 5 the halves of the four-pixel block, 6 the
// two-pixel block, 7 the last pixel of an odd width.
struct C2dTrees16uC4 {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static constexpr const char* kTree[9][8][2] = {
        {{"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}},
        {{"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"},
         {"p0", "f0(b)"}},
        {{"f0(p1)", "f1(f0(b))"},
         {"f0(p1)", "f1(f0(b))"},
         {"f0(p1)", "f1(f0(b))"},
         {"f0(p1)", "f1(f0(b))"},
         {"f0(p1)", "f1(f0(b))"},
         {"f0(p1)", "f1(f0(b))"},
         {"f0(p1)", "f1(f0(b))"},
         {"f1(p0)", (kC2dAvx512 ? "f1(f0(b))" : "f1(b + p0)")}},
        {{"f2(f0(p1))", "f2(f1(f0(b)))"},
         {"f2(f0(p1))", "f2(f1(f0(b)))"},
         {"f2(f0(p1))", "f2(f1(f0(b)))"},
         {"f2(f0(p1))", "f2(f1(f0(b)))"},
         {"f2(f0(p1))", "f2(f1(f0(b)))"},
         {"f2(f0(p1))", "f2(f1(f0(b)))"},
         {"f2(f0(p1))", "f2(f1(f0(b)))"},
         {"f2(f0(p1))", (kC2dAvx512 ? "f2(f1(f0(b)))" : "f2((b + p0) + p1)")}},
        {{"f0(p1) + f2(p3)", "f1(f0(b)) + f2(p3)"},
         {"f0(p1) + f2(p3)", "f1(f0(b)) + f2(p3)"},
         {"f0(p1) + f2(p3)", "f1(f0(b)) + f2(p3)"},
         {"f0(p1) + f2(p3)", "f1(f0(b)) + f2(p3)"},
         {"f0(p1) + f2(p3)", "f1(f0(b)) + f2(p3)"},
         {"f0(p1) + f2(p3)", "f1(f0(b)) + f2(p3)"},
         {"f0(f2(f3(p1)))", "f0(f3(p1)) + f2(b)"},
         {"f0(p1) + f3(p2)", (kC2dAvx512 ? "f1(f0(b)) + f3(p2)" : "((b + p0) + p1) + f3(p2)")}},
        {{"f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(b)))))"},
         {"f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(b)))))"},
         {"f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(b)))))"},
         {"f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(b)))))"},
         {"f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(b)))))"},
         {"f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(b)))))"},
         {"f4(f0(f2(f3(p1))))", "f4(b + f0(f2(f3(p1))))"},
         {"f4(f0(p1) + f2(p3))", "f4(b + (f0(p1) + f2(p3)))"}},
        {{"f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(b))) + f0(f2(p4))"},
         {"f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(b))) + f0(f2(p4))"},
         {"f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(b))) + f0(f2(p4))"},
         {"f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(b))) + f0(f2(p4))"},
         {"f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(b))) + f0(f2(p4))"},
         {"f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(b))) + f0(f2(p4))"},
         {"f0(f4(p1)) + f2(f5(p3))", "f0(f2(b)) + (f4(p1) + f5(p3))"},
         {"(f0(p1) + f2(p3)) + f5(p4)", "(b + (f0(p1) + f2(p3))) + f5(p4)"}},
        {{"f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(b)) + f2(f4(f0(p1))))"},
         {"f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(b)) + f2(f4(f0(p1))))"},
         {"f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(b)) + f2(f4(f0(p1))))"},
         {"f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(b)) + f6(p5)) + f0(f1(p3))"},
         {"f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(b)) + f6(p5)) + f0(f1(p3))"},
         {"f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(b)) + f6(p5)) + f0(f1(p3))"},
         {"f0(f2(f4(p1)) + f6(f5(p3)))", "f2(f6(b)) + (f0(f5(p3)) + f4(p1))"},
         {"f6(f0(p1) + f2(p3)) + f4(p5)", "f6(b + (f0(p1) + f2(p3))) + f4(p5)"}},
        {{"f2(f7(p4)) + f3(f6(f5(f0(p1))))", "(f6(f5(b)) + f7(f4(f0(p1)))) + f2(p3)"},
         {"f2(f7(p6)) + f3(f5(f4(f0(p1))))", "(f5(f4(b)) + f7(f6(f0(p1)))) + f2(p3)"},
         {"f2(f7(p4)) + f3(f6(f5(f0(p1))))", "(f6(f5(b)) + f7(f4(f0(p1)))) + f2(p3)"},
         {"(f0(p2) + f1(p3)) + (f6(p5) + f7(p4))", "(f0(p2) + f1(p3)) + (f6(p5) + f7(f4(b)))"},
         {"(f0(p2) + f1(p3)) + (f6(p5) + f7(p4))", "(f0(p2) + f1(p3)) + (f6(p5) + f7(f4(b)))"},
         {"(f0(p2) + f1(p3)) + (f5(p4) + f7(p6))", "(f0(p2) + f1(p3)) + (f5(p4) + f7(f6(b)))"},
         {"(f0(f4(p3)) + f6(p1)) + f2(f7(p5))", "f0((f2(p5) + f7(b)) + (f4(p1) + f6(p3)))"},
         {(kC2dAvx512 ? "f4(p5) + f6(f7(f0(p1) + f2(p3)))" : "(f7(f0(p1) + f2(p3)) + p6) + f4(p5)"),
          (kC2dAvx512 ? "f4(p5) + f6(f7(b + (f0(p1) + f2(p3))))" : "(f7(b + (f0(p1) + f2(p3))) + p6) + f4(p5)")}}};
#else
    static constexpr const char* kTree[9][8][2] = {
        {{"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}},
        {{"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"},
         {"p0", "b + p0"}},
        {{"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(b + p0) + p1"},
         {"p0 + p1", "(b + p0) + p1"}},
        {{"(p0 + p1) + p2", "((b + p0) + p1) + p2"},
         {"(p0 + p1) + p2", "((b + p0) + p1) + p2"},
         {"(p0 + p1) + p2", "((b + p0) + p1) + p2"},
         {"(p0 + p1) + p2", "((b + p0) + p1) + p2"},
         {"(p0 + p1) + p2", "((b + p0) + p1) + p2"},
         {"(p0 + p1) + p2", "((b + p0) + p1) + p2"},
         {"(p0 + p1) + p2", "((b + p0) + p1) + p2"},
         {"(p0 + p1) + p2", "((b + p0) + p1) + p2"}},
        {{"(p0 + p1) + (p2 + p3)", "((b + p0) + p1) + (p2 + p3)"},
         {"(p0 + p1) + (p2 + p3)", "((b + p0) + p1) + (p2 + p3)"},
         {"(p0 + p1) + (p2 + p3)", "((b + p0) + p1) + (p2 + p3)"},
         {"(p0 + p1) + (p2 + p3)", "((b + p0) + p1) + (p2 + p3)"},
         {"(p0 + p1) + (p2 + p3)", "((b + p0) + p1) + (p2 + p3)"},
         {"(p0 + p1) + (p2 + p3)", "((b + p0) + p1) + (p2 + p3)"},
         {"(p0 + p1) + (p2 + p3)", "((b + p0) + p1) + (p2 + p3)"},
         {"(p0 + p1) + (p2 + p3)", "((b + p0) + p1) + (p2 + p3)"}},
        {{"((p0 + p1) + (p2 + p3)) + p4", "(b + ((p0 + p1) + (p2 + p3))) + p4"},
         {"((p0 + p1) + (p2 + p3)) + p4", "(b + ((p0 + p1) + (p2 + p3))) + p4"},
         {"((p0 + p1) + (p2 + p3)) + p4", "(b + ((p0 + p1) + (p2 + p3))) + p4"},
         {"((p0 + p1) + (p2 + p3)) + p4", "(b + ((p0 + p1) + (p2 + p3))) + p4"},
         {"((p0 + p1) + (p2 + p3)) + p4", "(b + ((p0 + p1) + (p2 + p3))) + p4"},
         {"((p0 + p1) + (p2 + p3)) + p4", "(b + ((p0 + p1) + (p2 + p3))) + p4"},
         {"((p0 + p1) + (p2 + p3)) + p4", "(b + ((p0 + p1) + (p2 + p3))) + p4"},
         {"((p0 + p1) + (p2 + p3)) + p4", "(b + ((p0 + p1) + (p2 + p3))) + p4"}},
        {{"((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(b + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
         {"((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(b + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
         {"((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(b + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
         {"((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(b + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
         {"((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(b + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
         {"((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(b + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
         {"((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(b + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
         {"((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(b + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"}},
        {{"(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((b + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
         {"(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((b + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
         {"(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((b + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
         {"(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((b + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
         {"(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((b + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
         {"(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((b + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
         {"(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((b + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
         {"(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((b + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"}},
        {{"((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
          "(((((p0 + p1) + (p2 + p3)) + b) + p7) + p6) + (p4 + p5)"},
         {"((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
          "(((((p0 + p1) + (p2 + p3)) + b) + p7) + p6) + (p4 + p5)"},
         {"((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
          "(((((p0 + p1) + (p2 + p3)) + b) + p7) + p6) + (p4 + p5)"},
         {"((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
          "(((((p0 + p1) + (p2 + p3)) + b) + p7) + p6) + (p4 + p5)"},
         {"((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
          "(((((p0 + p1) + (p2 + p3)) + b) + p7) + p6) + (p4 + p5)"},
         {"((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
          "(((((p0 + p1) + (p2 + p3)) + b) + p7) + p6) + (p4 + p5)"},
         {"((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
          "(((((p0 + p1) + (p2 + p3)) + b) + p7) + p6) + (p4 + p5)"},
         {"((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
          "(((((p0 + p1) + (p2 + p3)) + b) + p7) + p6) + (p4 + p5)"}}};
#endif

    // Blocks wholly before element a or from element b on are skipped.
    template <int N, class F>
    static void walk(int32_t n, int32_t a, int32_t b, const F& f) {
        const int32_t px = n / 4, blocks = 32 * (px / 8);
        int32_t e = (a / 32) * 32;
        for (; e < blocks; e += 32) {
            if (e >= b) return;
            f.template run<C2D_TREES(0)>(e, e + 8);
            f.template run<C2D_TREES(1)>(e + 8, e + 16);
            f.template run<C2D_TREES(2)>(e + 16, e + 24);
            f.template run<C2D_TREES(3)>(e + 24, e + 32);
        }
        if (px % 8 >= 4) {
            f.template run<C2D_TREES(4)>(e, e + 8);
            f.template run<C2D_TREES(5)>(e + 8, e + 16);
            e += 16;
        }
        if (px % 4 >= 2) {
            f.template run<C2D_TREES(6)>(e, e + 8);
            e += 8;
        }
        if (px & 1) f.template run<C2D_TREES(7)>(e, e + 4);
    }
};

#undef C2D_TREES

// The project's order (16s, 8u): one chain per element, written as trees
// for the multi-row routine; its single passes are the separable filters'.
struct C2dChainOrder {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static constexpr const char* kChain[2][8] = {
        {"p0", "f1(p0)", "f2(f1(p0))", "f3(f2(f1(p0)))", "f4(f3(f2(f1(p0))))", "f5(f4(f3(f2(f1(p0)))))",
         "f6(f5(f4(f3(f2(f1(p0))))))", "f7(f6(f5(f4(f3(f2(f1(p0)))))))"},
        {"f0(b)", "f1(f0(b))", "f2(f1(f0(b)))", "f3(f2(f1(f0(b))))", "f4(f3(f2(f1(f0(b)))))",
         "f5(f4(f3(f2(f1(f0(b))))))", "f6(f5(f4(f3(f2(f1(f0(b)))))))", "f7(f6(f5(f4(f3(f2(f1(f0(b))))))))"}};
#else
    static constexpr const char* kChain[2][8] = {
        {"p0", "p0 + p1", "p0 + p1 + p2", "p0 + p1 + p2 + p3", "p0 + p1 + p2 + p3 + p4", "p0 + p1 + p2 + p3 + p4 + p5",
         "p0 + p1 + p2 + p3 + p4 + p5 + p6", "p0 + p1 + p2 + p3 + p4 + p5 + p6 + p7"},
        {"b + p0", "b + p0 + p1", "b + p0 + p1 + p2", "b + p0 + p1 + p2 + p3", "b + p0 + p1 + p2 + p3 + p4",
         "b + p0 + p1 + p2 + p3 + p4 + p5", "b + p0 + p1 + p2 + p3 + p4 + p5 + p6",
         "b + p0 + p1 + p2 + p3 + p4 + p5 + p6 + p7"}};
#endif
    template <int N, class F>
    static void walk(int32_t n, int32_t, int32_t, const F& f) {
        f.template run<sepParse(kChain[0][N - 1]), sepParse(kChain[1][N - 1])>(0, n);
    }
};

// One pass over a whole row, the tree of its mode in every class.
template <class Order, int N, bool Add, class T>
inline void c2dPass(const T* src, ptrdiff_t ts, const float* kLast, float* acc, int32_t n) {
    if constexpr (std::is_same<Order, C2dChainOrder>::value) {
        SepChainOrder::pass<N, Add>(src, ts, kLast, acc, n);
    } else {
        const SepWeights<N> k(kLast);
        Order::template walk<N>(n, 0, n, C2dOnePass<N, Add, T>{src, ts, k, acc});
    }
}

// Several output rows at once: the window rows of a column strip are
// converted to float once and serve every output row that uses them; the
// sums of kC2dRows rows stay in registers through all kernel rows. Every
// output keeps its passes (kernel rows top to bottom) and each pass its tree,
// so the sums are bit for bit those of one row at a time. Every lane computes
// alone, so neither the vector width nor a masked tail changes a bit: one
// masked step serves a range's body and its tail, which keeps the code small.
// The AVX-512 build has registers for twice the rows and takes 16 lanes at a
// time; the AVX builds take two vectors of 8.
using C2dVec = LaneVec;
using C2dMask = LaneMask;
#if PRIM_TARGET >= PRIM_TARGET_AVX512
constexpr int kC2dRows = 8, kC2dCols = 1;
[[gnu::always_inline]] inline C2dVec c2dSplat(float s) { return _mm512_set1_ps(s); }
#else
constexpr int kC2dRows = 4, kC2dCols = 2;
[[gnu::always_inline]] inline C2dVec c2dSplat(float s) { return _mm256_set1_ps(s); }
#endif
constexpr int kC2dLanes = kLaneCount, kC2dStep = kC2dLanes * kC2dCols;
constexpr int32_t kC2dMaxKh = 16, kC2dStrip = 256, kC2dRowFloats = kC2dStrip + 32;

// The N samples of one window row, loaded once and handed by value, so that
// they stay in registers for every output row that meets them and no array
// of them is kept in memory; taps come from the table below.
template <int N>
struct C2dSamples {
    C2dVec v[N];
};
template <int I, int N>
[[gnu::always_inline]] inline C2dVec sepAt(C2dSamples<N> x) {
    return x.v[I];
}

// Taps as single floats, each splat where a product takes it (the AVX-512
// build folds the splat into the multiply's memory operand), so that a
// product costs one narrow load besides its shared samples.
struct C2dTapRow {
    const float* p;
};
template <int I>
[[gnu::always_inline]] inline C2dVec sepAt(C2dTapRow w) {
    return c2dSplat(w.p[I]);
}

template <int N>
struct C2dTaps {
    float row[kC2dMaxKh][N];
    C2dTaps(const float* kLast, int32_t trs, int32_t kh) {
        for (int32_t r = 0; r < kh; ++r)
            for (int t = 0; t < N; ++t) row[r][t] = kLast[-ptrdiff_t(r) * trs - t];
    }
};

// Window rows in and output rows out at the direct passes' width: the output
// stage's own steps, lane by lane.
#if PRIM_TARGET >= PRIM_TARGET_AVX512
using C2dIo = SepVec16;
#else
using C2dIo = SepVec8;
#endif

template <class T>
inline void c2dConvert(const T* src, float* dst, int32_t count) {
    int32_t e = 0;
    for (; e + C2dIo::kLanes <= count; e += C2dIo::kLanes) C2dIo::store(dst + e, C2dIo::load(src + e));
    for (; e < count; ++e) dst[e] = float(src[e]);
}

template <class T>
inline void c2dOut(const float* sums, T* dst, int32_t count, int32_t offset) {
    const C2dIo::V off = C2dIo::offset(offset);
    int32_t e = 0;
    for (; e + C2dIo::kLanes <= count; e += C2dIo::kLanes) C2dIo::out(C2dIo::load(sums + e), dst + e, off);
    if (e < count) sepOut(sums + e, dst + e, count - e, offset);
}

// Elements [a, b) of kC2dRows output rows from the converted window rows x
// (row s at x + s * kC2dRowFloats, element e at [e - a]); output row i's
// sums go to out[i][e - a]. One function per tree pair, whatever calls it.
template <int C, int N>
struct C2dRows {
    const float* x;
    const C2dTaps<N>* taps;
    int32_t kh, a, b;
    float* const* out;
    template <SepTree S, SepTree A>
    [[gnu::noinline]] void run(int32_t e0, int32_t e1) const {
        if (e0 < a) e0 = a;
        if (e1 > b) e1 = b;
        for (int32_t e = e0; e < e1; e += kC2dStep) step<S, A>(e - a, e1 - e);
    }
    // kC2dCols vectors of every output row from element e on, lanes from
    // `left` on masked off. Window row s is loaded once and meets output
    // row i under kernel row s - i; as s grows every output takes its kernel
    // rows top to bottom, the first with the store tree.
    template <SepTree S, SepTree A>
    [[gnu::always_inline]] void step(int32_t e, int32_t left) const {
        C2dMask m[kC2dCols];
#pragma GCC unroll 2
        for (int k = 0; k < kC2dCols; ++k) m[k] = laneMask(left - kC2dLanes * k);
        C2dVec v[kC2dRows][kC2dCols] = {};
        const C2dTaps<N>* const t = taps;
        for (int32_t s = 0; s < kC2dRows - 1 + kh; ++s) {
            const float* p = x + e + ptrdiff_t(s) * kC2dRowFloats;
#pragma GCC unroll 2
            for (int k = 0; k < kC2dCols; ++k) {
                C2dSamples<N> row;
#pragma GCC unroll 8
                for (int t = 0; t < N; ++t) row.v[t] = laneLoad(p + (t * C + kC2dLanes * k), m[k]);
#pragma GCC unroll 8
                for (int i = 0; i < kC2dRows; ++i) {
                    // Kernel rows 1 to kh - 1 (the common case) in one
                    // unsigned test, row 0 after it.
                    const int32_t r = s - i;
                    if (uint32_t(r - 1) < uint32_t(kh - 1))
                        v[i][k] = sepEval<A, A.root>(C2dTapRow{t->row[r]}, row, v[i][k]);
                    else if (r == 0)
                        v[i][k] = sepEval<S, S.root>(C2dTapRow{t->row[0]}, row, C2dVec{});
                }
            }
        }
#pragma GCC unroll 8
        for (int i = 0; i < kC2dRows; ++i)
#pragma GCC unroll 2
            for (int k = 0; k < kC2dCols; ++k) laneStore(out[i] + e + kC2dLanes * k, m[k], v[i][k]);
    }
};

// Whole-ROI rows 0 to the last multiple of kC2dRows, in column strips; the
// ROI's last row is summed in the row buffer, the others in a tile. Returns
// the first row left.
template <class T, int C, int N, class Order>
inline int32_t c2dFixedRows(const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast, int32_t trs,
                            int32_t kh, int32_t offset, float* acc) {
    static_assert((N - 1) * C <= kC2dRowFloats - kC2dStrip, "a strip's window row fits its row of floats");
    if (kh < 1 || kh > kC2dMaxKh || roi.height < kC2dRows) return 0;
    const int32_t n = C * roi.width, rows = roi.height - roi.height % kC2dRows;
    const C2dTaps<N> taps(kLast, trs, kh);
    alignas(32) float tile[kC2dRows][kC2dStrip];
    alignas(32) float x[kC2dRows - 1 + kC2dMaxKh][kC2dRowFloats];
    for (int32_t y0 = 0; y0 < rows; y0 += kC2dRows)
        for (int32_t a = 0; a < n; a += kC2dStrip) {
            const int32_t b = n - a < kC2dStrip ? n : a + kC2dStrip;
            for (int32_t s = 0; s < kC2dRows - 1 + kh; ++s) {
                const T* row = src + ptrdiff_t(y0 + s) * ss + a;
                c2dConvert(row, x[s], b - a + (N - 1) * C);
                // A strip's few lines per row are too short a run for the
                // hardware to fetch the next strip in time.
                for (int32_t l = 0; l < kC2dStrip * int32_t(sizeof(T)); l += 64)
                    __builtin_prefetch(reinterpret_cast<const char*>(row + kC2dStrip) + l);
            }
            float* out[kC2dRows];
            for (int i = 0; i < kC2dRows; ++i) out[i] = y0 + i == roi.height - 1 ? acc + a : tile[i];
            Order::template walk<N>(n, a, b, C2dRows<C, N>{x[0], &taps, kh, a, b, out});
            for (int i = 0; i < kC2dRows; ++i) c2dOut(out[i], dst + ptrdiff_t(y0 + i) * ds + a, b - a, offset);
        }
    return rows;
}

// The multi-row routine where a row's classes are long runs: not for the 16u
// three- and four-channel members, whose classes change every few pixels.
template <class Order>
constexpr bool kC2dMultiRow = !std::is_same<Order, C2dTrees16uC3>::value && !std::is_same<Order, C2dTrees16uC4>::value;

// Fixed-width routine of N columns (0: conversion only). Steps in elements.
template <class T, int C, int N, class Order>
inline void c2dFixed(const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast, int32_t trs,
                     int32_t kh, bool whole, int32_t offset, float* acc) {
    const int32_t n = C * roi.width;
    if constexpr (N == 0) {
        sepOut(acc, dst, n, offset);
    } else {
        if (!whole) {
            for (int32_t r = 0; r < kh; ++r)
                c2dPass<Order, N, true>(src + ptrdiff_t(r) * ss, C, kLast - ptrdiff_t(r) * trs, acc, n);
            sepOut(acc, dst, n, offset);
            return;
        }
        int32_t y = 0;
        if constexpr (kC2dMultiRow<Order>)
            y = c2dFixedRows<T, C, N, Order>(src, ss, dst, ds, roi, kLast, trs, kh, offset, acc);
        for (; y < roi.height; ++y) {
            const T* row = src + ptrdiff_t(y) * ss;
            c2dPass<Order, N, false>(row, C, kLast, acc, n);
            for (int32_t r = 1; r < kh; ++r)
                c2dPass<Order, N, true>(row + ptrdiff_t(r) * ss, C, kLast - ptrdiff_t(r) * trs, acc, n);
            sepOut(acc, dst + ptrdiff_t(y) * ds, n, offset);
        }
    }
}

template <class T, int C, class Order>
inline void c2dFixedAny(int32_t width, const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast,
                        int32_t trs, int32_t kh, bool whole, int32_t offset, float* acc) {
    switch (width) {
        case 0: return c2dFixed<T, C, 0, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 1: return c2dFixed<T, C, 1, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 2: return c2dFixed<T, C, 2, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 3: return c2dFixed<T, C, 3, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 4: return c2dFixed<T, C, 4, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 5: return c2dFixed<T, C, 5, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 6: return c2dFixed<T, C, 6, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        default: return c2dFixed<T, C, 7, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
    }
}

// Wide routine: per output row, the 8-column blocks of every kernel row (the
// very first stored, the rest added, left to right, rows top to bottom), then
// the remainder columns of every kernel row and the conversion.
template <class T, int C, class Order>
inline void c2dWide(const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast, int32_t trs,
                    PrimSize ksize, int32_t offset, float* acc) {
    if (roi.height <= 0) return;
    const int32_t n = C * roi.width, kh = ksize.height, full = ksize.width & ~7;
    for (int32_t y = 0; y < roi.height; ++y) {
        const T* row = src + ptrdiff_t(y) * ss;
        for (int32_t r = 0; r < kh; ++r)
            for (int32_t b = 0; b < full; b += 8) {
                const T* s = row + ptrdiff_t(r) * ss + ptrdiff_t(b) * C;
                const float* k = kLast - ptrdiff_t(r) * trs - b;
                if (r == 0 && b == 0)
                    c2dPass<Order, 8, false>(s, C, k, acc, n);
                else
                    c2dPass<Order, 8, true>(s, C, k, acc, n);
            }
        c2dFixedAny<T, C, Order>(ksize.width & 7, row + ptrdiff_t(full) * C, ss, dst + ptrdiff_t(y) * ds, ds, roi,
                                 kLast - full, trs, kh, false, offset, acc);
    }
}

// Entry: byte steps halved for 16-bit samples by an arithmetic shift (sign
// kept; an odd step loses its low bit, so 2k + 1 bytes step k elements),
// then the routine of the kernel width; a negative width does nothing.
template <class T, int C, class Order>
inline void c2dEntry(const T* src, int32_t srcStepBytes, PrimSize roi, const float* kLast, int32_t trs, PrimSize ksize,
                     T* dst, int32_t dstStepBytes, int32_t offset, float* acc) {
    constexpr int shift = sizeof(T) == 2 ? 1 : 0;
    const int32_t ss = srcStepBytes >> shift, ds = dstStepBytes >> shift;
    if (ksize.width >= 8) return c2dWide<T, C, Order>(src, ss, dst, ds, roi, kLast, trs, ksize, offset, acc);
    if (ksize.width < 0) return;
    c2dFixedAny<T, C, Order>(ksize.width, src, ss, dst, ds, roi, kLast, trs, ksize.height, true, offset, acc);
}

// The float-sum drivers' two-dimensional route: the entry of the type,
// channel count and build, with the reversed kernel's last tap, the kernel
// width as tap row step, the spec's integer offset (16s: none) and the
// driver's work area as row buffer.
template <class T, int C>
void fs2D(const uint8_t* origin, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
          const PrimFilterBorderSpec* spec, uint8_t* work) {
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const float* last = spec->kernelReversed + (ptrdiff_t(kw) * kh - 1);
    const PrimSize roi{width, height}, ks{kw, kh};
    float* rows = reinterpret_cast<float*>(work);
    const T* s = reinterpret_cast<const T*>(origin);
    T* d = static_cast<T*>(dst);
    if constexpr (sizeof(T) == 1)
        (C == 1   ? PRIM_FN(primFilter2DFull8uC1)
         : C == 3 ? PRIM_FN(primFilter2DFull8uC3)
                  : PRIM_FN(primFilter2DFull8uC4))(s, srcStep, roi, last, kw, ks, d, dstStep, spec->intOffset, rows);
    else if constexpr (std::is_signed<T>::value)
        (C == 1   ? PRIM_FN(primFilter2DFull16sC1)
         : C == 3 ? PRIM_FN(primFilter2DFull16sC3)
                  : PRIM_FN(primFilter2DFull16sC4))(s, srcStep, roi, last, kw, ks, d, dstStep, rows);
    else
        (C == 1   ? PRIM_FN(primFilter2DFull16uC1)
         : C == 3 ? PRIM_FN(primFilter2DFull16uC3)
                  : PRIM_FN(primFilter2DFull16uC4))(s, srcStep, roi, last, kw, ks, d, dstStep, spec->intOffset, rows);
}

}  // namespace
}  // namespace PRIM_NS

// 16s: drivers, members W0-W7 (mode flag) and Wide; no offset.
#define PRIM_C2D_16S_W(C, N)                                                                                           \
    extern "C" void PRIM_FN(primFilter2DFull16sC##C##W##N)(                                                            \
        const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep, PrimSize roi, const float* lastTap,        \
        int32_t tapRowStep, PrimSize ksize, int32_t mode, float* rowSums) {                                            \
        PRIM_NS::c2dFixed<int16_t, C, N, PRIM_NS::C2dChainOrder>(src, srcStep, dst, dstStep, roi, lastTap, tapRowStep, \
                                                                 ksize.height, mode != 0, 0, rowSums);                 \
    }
#define PRIM_C2D_16S(C)                                                                                            \
    PRIM_C2D_16S_W(C, 0)                                                                                           \
    PRIM_C2D_16S_W(C, 1)                                                                                           \
    PRIM_C2D_16S_W(C, 2)                                                                                           \
    PRIM_C2D_16S_W(C, 3)                                                                                           \
    PRIM_C2D_16S_W(C, 4)                                                                                           \
    PRIM_C2D_16S_W(C, 5)                                                                                           \
    PRIM_C2D_16S_W(C, 6)                                                                                           \
    PRIM_C2D_16S_W(C, 7)                                                                                           \
    extern "C" void PRIM_FN(primFilter2DFull16sC##C##Wide)(const int16_t* src, int32_t srcStep, int16_t* dst,      \
                                                           int32_t dstStep, PrimSize roi, const float* lastTap,    \
                                                           int32_t tapRowStep, PrimSize ksize, float* rowSums) {   \
        PRIM_NS::c2dWide<int16_t, C, PRIM_NS::C2dChainOrder>(src, srcStep, dst, dstStep, roi, lastTap, tapRowStep, \
                                                             ksize, 0, rowSums);                                   \
    }                                                                                                              \
    extern "C" void PRIM_FN(primFilter2DFull16sC##C)(const int16_t* src, int32_t srcStep, PrimSize roi,            \
                                                     const float* lastTap, int32_t tapRowStep, PrimSize ksize,     \
                                                     int16_t* dst, int32_t dstStep, float* rowSums) {              \
        PRIM_NS::c2dEntry<int16_t, C, PRIM_NS::C2dChainOrder>(src, srcStep, roi, lastTap, tapRowStep, ksize, dst,  \
                                                              dstStep, 0, rowSums);                                \
    }

// 8u: entries, width routines 0-7 (first flag) and block routines; byte steps.
#define PRIM_C2D_8U_W(C, N)                                                                                           \
    extern "C" void PRIM_FN(primFilter2DWidth##N##_8uC##C)(                                                           \
        const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize roi, const float* taps,          \
        int32_t tapRowStride, PrimSize ksize, int32_t first, int32_t offset, float* rowBuffer) {                      \
        PRIM_NS::c2dFixed<uint8_t, C, N, PRIM_NS::C2dChainOrder>(src, srcStep, dst, dstStep, roi, taps, tapRowStride, \
                                                                 ksize.height, first != 0, offset, rowBuffer);        \
    }
#define PRIM_C2D_8U(C)                                                                                                 \
    PRIM_C2D_8U_W(C, 0)                                                                                                \
    PRIM_C2D_8U_W(C, 1)                                                                                                \
    PRIM_C2D_8U_W(C, 2)                                                                                                \
    PRIM_C2D_8U_W(C, 3)                                                                                                \
    PRIM_C2D_8U_W(C, 4)                                                                                                \
    PRIM_C2D_8U_W(C, 5)                                                                                                \
    PRIM_C2D_8U_W(C, 6)                                                                                                \
    PRIM_C2D_8U_W(C, 7)                                                                                                \
    extern "C" void PRIM_FN(primFilter2DBlock8uC##C)(                                                                  \
        const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize roi, const float* taps,           \
        int32_t tapRowStride, PrimSize ksize, int32_t offset, float* rowBuffer) {                                      \
        PRIM_NS::c2dWide<uint8_t, C, PRIM_NS::C2dChainOrder>(src, srcStep, dst, dstStep, roi, taps, tapRowStride,      \
                                                             ksize, offset, rowBuffer);                                \
    }                                                                                                                  \
    extern "C" void PRIM_FN(primFilter2DFull8uC##C)(const uint8_t* src, int32_t srcStep, PrimSize roi,                 \
                                                    const float* taps, int32_t tapRowStride, PrimSize ksize,           \
                                                    uint8_t* dst, int32_t dstStep, int32_t offset, float* rowBuffer) { \
        PRIM_NS::c2dEntry<uint8_t, C, PRIM_NS::C2dChainOrder>(src, srcStep, roi, taps, tapRowStride, ksize, dst,       \
                                                              dstStep, offset, rowBuffer);                             \
    }

// 16u: entries, kernels W0-W7 (store flag) and wide kernels.
#define PRIM_C2D_16U_W(C, N)                                                                                          \
    extern "C" void PRIM_FN(primFilter2DW##N##Kernel16uC##C)(                                                         \
        const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roiSize, const float* kernel,  \
        int32_t kernelStride, PrimSize kernelSize, int32_t storeFirst, int32_t offset, float* rowBuffer) {            \
        PRIM_NS::c2dFixed<uint16_t, C, N, PRIM_NS::C2dTrees16uC##C>(src, srcStep, dst, dstStep, roiSize, kernel,      \
                                                                    kernelStride, kernelSize.height, storeFirst != 0, \
                                                                    offset, rowBuffer);                               \
    }
#define PRIM_C2D_16U(C)                                                                                              \
    PRIM_C2D_16U_W(C, 0)                                                                                             \
    PRIM_C2D_16U_W(C, 1)                                                                                             \
    PRIM_C2D_16U_W(C, 2)                                                                                             \
    PRIM_C2D_16U_W(C, 3)                                                                                             \
    PRIM_C2D_16U_W(C, 4)                                                                                             \
    PRIM_C2D_16U_W(C, 5)                                                                                             \
    PRIM_C2D_16U_W(C, 6)                                                                                             \
    PRIM_C2D_16U_W(C, 7)                                                                                             \
    extern "C" void PRIM_FN(primFilter2DWideKernel16uC##C)(                                                          \
        const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roiSize, const float* kernel, \
        int32_t kernelStride, PrimSize kernelSize, int32_t offset, float* rowBuffer) {                               \
        PRIM_NS::c2dWide<uint16_t, C, PRIM_NS::C2dTrees16uC##C>(src, srcStep, dst, dstStep, roiSize, kernel,         \
                                                                kernelStride, kernelSize, offset, rowBuffer);        \
    }                                                                                                                \
    extern "C" void PRIM_FN(primFilter2DFull16uC##C)(                                                                \
        const uint16_t* src, int32_t srcStep, PrimSize roiSize, const float* kernel, int32_t kernelStride,           \
        PrimSize kernelSize, uint16_t* dst, int32_t dstStep, int32_t offset, float* rowBuffer) {                     \
        PRIM_NS::c2dEntry<uint16_t, C, PRIM_NS::C2dTrees16uC##C>(src, srcStep, roiSize, kernel, kernelStride,        \
                                                                 kernelSize, dst, dstStep, offset, rowBuffer);       \
    }

PRIM_C2D_16S(1)
PRIM_C2D_16S(3)
PRIM_C2D_16S(4)
PRIM_C2D_8U(1)
PRIM_C2D_8U(3)
PRIM_C2D_8U(4)
PRIM_C2D_16U(1)
PRIM_C2D_16U(3)
PRIM_C2D_16U(4)

#undef PRIM_C2D_16S_W
#undef PRIM_C2D_16S
#undef PRIM_C2D_8U_W
#undef PRIM_C2D_8U
#undef PRIM_C2D_16U_W
#undef PRIM_C2D_16U

#endif
