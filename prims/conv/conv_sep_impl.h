// Separable float filters of the AVX builds for 8u, 16u and 16s images: a
// column filter (kernel one pixel wide, on width x channels elements) and
// row filters for one, three and four interleaved channels.
//
// Each filter is a driver and eight tap kernels reached through the build's
// slice table. Every element is one lane of an independent running value:
// a storing pass starts from the rounded product of its first tap, an adding
// pass from the row buffer, and the pass's taps follow in increasing order,
// each product rounded and added in the AVX build, fused into the value in
// the AVX2 and AVX-512 builds. Whole vectors and single trailing elements
// take the same steps, so a sum never depends on its position in the row.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET >= PRIM_TARGET_AVX

namespace PRIM_NS {
namespace {

// Eight consecutive samples converted exactly to float.
#if PRIM_TARGET >= PRIM_TARGET_AVX2
inline __m256 sepLoad8(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline __m256 sepLoad8(const uint16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
inline __m256 sepLoad8(const int16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
#else
inline __m256 sepJoin(__m128i lo, __m128i hi) {
    return _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1));
}
inline __m256 sepLoad8(const uint8_t* p) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return sepJoin(_mm_cvtepu8_epi32(b), _mm_cvtepu8_epi32(_mm_srli_si128(b, 4)));
}
inline __m256 sepLoad8(const uint16_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return sepJoin(_mm_cvtepu16_epi32(w), _mm_cvtepu16_epi32(_mm_srli_si128(w, 8)));
}
inline __m256 sepLoad8(const int16_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return sepJoin(_mm_cvtepi16_epi32(w), _mm_cvtepi16_epi32(_mm_srli_si128(w, 8)));
}
#endif

// The build's arithmetic: products rounded and added, or fused.
struct SepArith {
    static constexpr bool kFused = PRIM_TARGET >= PRIM_TARGET_AVX2;
    static __m256 mul(__m256 w, __m256 x) { return _mm256_mul_ps(w, x); }
    static float mul(float w, float x) { return w * x; }
    static __m256 madd(__m256 w, __m256 x, __m256 v) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return _mm256_fmadd_ps(w, x, v);
#else
        return _mm256_add_ps(v, _mm256_mul_ps(w, x));
#endif
    }
    static float madd(float w, float x, float v) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return std::fma(w, x, v);
#else
        return v + w * x;
#endif
    }
};

// A pass's N taps, kLast[0] down to kLast[-(N - 1)], single and broadcast.
template <int N>
struct SepWeights {
    __m256 w[N];
    float s[N];
    explicit SepWeights(const float* kLast) {
#pragma GCC unroll 8
        for (int t = 0; t < N; ++t) {
            s[t] = kLast[-t];
            w[t] = _mm256_set1_ps(s[t]);
        }
    }
};

// One pass of N taps over n elements: element e meets src[e + t * tapStride]
// with tap t = kLast[-t]; Add starts from acc[e], otherwise from the first
// product. K vectors of 8 elements a step keep K sums in flight.
template <class A, int N, bool Add, int K, class T>
inline void sepBlock(const T* src, ptrdiff_t tapStride, const __m256* w, float* acc) {
    __m256 v[K];
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k)
        v[k] = Add ? A::madd(w[0], sepLoad8(src + 8 * k), _mm256_loadu_ps(acc + 8 * k))
                   : A::mul(w[0], sepLoad8(src + 8 * k));
#pragma GCC unroll 8
    for (int t = 1; t < N; ++t)
#pragma GCC unroll 4
        for (int k = 0; k < K; ++k) v[k] = A::madd(w[t], sepLoad8(src + t * tapStride + 8 * k), v[k]);
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) _mm256_storeu_ps(acc + 8 * k, v[k]);
}

template <class A, int N, bool Add, class T>
inline void sepPass(const T* src, ptrdiff_t tapStride, const float* kLast, float* acc, int32_t n) {
    static_assert(N >= 1 && N <= 8, "a pass applies 1 to 8 taps");
    const SepWeights<N> k(kLast);
    const float* s = k.s;
    int32_t e = 0;
    for (; e + 32 <= n; e += 32) sepBlock<A, N, Add, 4>(src + e, tapStride, k.w, acc + e);
    for (; e + 8 <= n; e += 8) sepBlock<A, N, Add, 1>(src + e, tapStride, k.w, acc + e);
    for (; e < n; ++e) {
        float v = Add ? A::madd(s[0], float(src[e]), acc[e]) : A::mul(s[0], float(src[e]));
        for (int t = 1; t < N; ++t) v = A::madd(s[t], float(src[e + t * tapStride]), v);
        acc[e] = v;
    }
}

// Fixed orders of summation as data: an expression over the products pk
// (tap k's weight times its sample, rounded), the fused forms fk(z), the
// buffer value b, D = (p0 + p1) + (p2 + p3), Q = (p0 + p3) + (p1 + p2) and
// rounded additions, parsed at
// compile time and evaluated by one template for vectors and single values.
struct SepNode {
    char op = 0;  // 'p', 'f', 'b', '+'
    int tap = 0, a = -1, c = -1;
};
struct SepTree {
    SepNode node[48] = {};
    int count = 0, root = -1;
};

struct SepParser {
    const char* s;
    SepTree t;
    constexpr void skip() {
        while (*s == ' ') ++s;
    }
    constexpr int push(SepNode n) {
        t.node[t.count] = n;
        return t.count++;
    }
    constexpr int product(int k) { return push(SepNode{'p', k, -1, -1}); }
    constexpr int sum(int a, int c) { return push(SepNode{'+', 0, a, c}); }
    constexpr int atom() {
        skip();
        const char ch = *s++;
        if (ch == '(') {
            const int n = expr();
            skip();
            ++s;  // ')'
            return n;
        }
        if (ch == 'b') return push(SepNode{'b', 0, -1, -1});
        if (ch == 'D') return sum(sum(product(0), product(1)), sum(product(2), product(3)));
        if (ch == 'Q') return sum(sum(product(0), product(3)), sum(product(1), product(2)));
        const int k = *s++ - '0';
        if (ch == 'p') return product(k);
        ++s;  // '(' of fk(z)
        const int z = expr();
        skip();
        ++s;
        return push(SepNode{'f', k, z, -1});
    }
    constexpr int expr() {
        int left = atom();
        for (;;) {
            skip();
            if (*s != '+') return left;
            ++s;
            left = sum(left, atom());
        }
    }
};
constexpr SepTree sepParse(const char* text) {
    SepParser p{text, {}};
    p.t.root = p.expr();
    return p.t;
}

inline __m256 sepMul(__m256 w, __m256 x) { return _mm256_mul_ps(w, x); }
inline float sepMul(float w, float x) { return w * x; }
inline __m256 sepAdd(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline float sepAdd(float a, float b) { return a + b; }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
inline __m256 sepFma(__m256 w, __m256 x, __m256 z) { return _mm256_fmadd_ps(w, x, z); }
inline float sepFma(float w, float x, float z) { return std::fma(w, x, z); }
#endif

// Node I of tree T for one lane set: w the taps, x their samples, b the
// buffer value.
template <SepTree T, int I, class V>
inline V sepEval(const V* w, const V* x, V b) {
    constexpr SepNode n = T.node[I];
    if constexpr (n.op == 'p') {
        return sepMul(w[n.tap], x[n.tap]);
    } else if constexpr (n.op == 'b') {
        return b;
    } else if constexpr (n.op == 'f') {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return sepFma(w[n.tap], x[n.tap], sepEval<T, n.a>(w, x, b));
#else
        static_assert(n.op != 'f', "the AVX build has no fused form");
        return b;
#endif
    } else {
        return sepAdd(sepEval<T, n.a>(w, x, b), sepEval<T, n.c>(w, x, b));
    }
}

// Elements e0 to e1 - 1 of a pass of N taps under one tree: vectors of 8,
// then single values, which take the same steps lane by lane.
template <int N, bool Add, SepTree Tr, class T>
inline void sepTreeRange(const T* src, ptrdiff_t tapStride, const SepWeights<N>& k, float* acc, int32_t e0,
                         int32_t e1) {
    const __m256* w = k.w;
    const float* s = k.s;
    int32_t e = e0;
    for (; e + 8 <= e1; e += 8) {
        __m256 x[N];
#pragma GCC unroll 8
        for (int t = 0; t < N; ++t) x[t] = sepLoad8(src + e + t * tapStride);
        const __m256 b = Add ? _mm256_loadu_ps(acc + e) : _mm256_setzero_ps();
        _mm256_storeu_ps(acc + e, sepEval<Tr, Tr.root>(w, x, b));
    }
    for (; e < e1; ++e) {
        float x[N];
        for (int t = 0; t < N; ++t) x[t] = float(src[e + t * tapStride]);
        acc[e] = sepEval<Tr, Tr.root>(s, x, Add ? acc[e] : 0.f);
    }
}

// A pass of N taps under fixed trees: Block for blocks of 16 and 8 and the
// values after them, Last for the last value of an odd count, Block16 for the
// blocks of 16 (taken only when Sixteen).
template <int N, bool Add, SepTree Block, SepTree Last, SepTree Block16, bool Sixteen, class T>
inline void sepTreePass(const T* src, ptrdiff_t tapStride, const float* kLast, float* acc, int32_t n) {
    const SepWeights<N> k(kLast);
    int32_t e = 0;
    if constexpr (Sixteen) {
        e = n & ~15;
        sepTreeRange<N, Add, Block16>(src, tapStride, k, acc, 0, e);
    }
    const int32_t pairs = n & ~1;
    sepTreeRange<N, Add, Block>(src, tapStride, k, acc, e, pairs);
    sepTreeRange<N, Add, Last>(src, tapStride, k, acc, pairs, n);
}

// The project's order: one chain per element.
struct SepChainOrder {
    template <int N, bool Add, class T>
    static void pass(const T* src, ptrdiff_t tapStride, const float* kLast, float* acc, int32_t n) {
        sepPass<SepArith, N, Add>(src, tapStride, kLast, acc, n);
    }
};

// The fixed orders of the 16s column filter of the AVX and AVX2 builds, by
// tap count (8: a sweep), first mode or adding, block or last value. Blocks
// of 16 (tap counts 3 to 5) take the block order but in the AVX build's
// five-tap kernel.
struct SepColumn16sOrder {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static constexpr const char* kBlockOrder[2][9] = {
        {"", "p0", "f0(p1)", "f2(f0(p1))", "f0(p1) + f2(p3)", "f0(f1(f2(f3(p4))))", "f0(f2(p4)) + f1(f3(p5))",
         "f1(f4(p5)) + (f0(p3) + f2(p6))", "(f0(p4) + f1(p5)) + (f2(p6) + f3(p7))"},
        {"", "f0(b)", "f0(f1(b))", "f0(f1(f2(b)))", "f0(f2(b)) + f1(p3)", "f0(f1(f2(f3(f4(b)))))",
         "f0(f2(p4)) + f1(f3(f5(b)))", "f1(f4(p5)) + (f2(p6) + f0(f3(b)))",
         "(f0(p4) + f1(p5)) + (f2(f6(b)) + f3(p7))"}};
    static constexpr const char* kLastOrder[2][9] = {
        {"", "p0", "f0(p1)", "f2(f0(p1))", "f0(p3) + f1(p2)", "f4(f3(f2(f0(p1))))", "f0(f3(p5)) + f1(f2(p4))",
         "f2(f0(p1)) + (f5(p3) + f6(p4))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(p5))"},
        {"", "f0(b)", "f1(f0(b))", "f1(f0(f2(b)))", "f1(f2(b)) + f0(p3)", "f1(f0(f2(f3(f4(b)))))",
         "f5(f3(p0)) + f4(f2(f1(b)))", "f2(f0(p1)) + (f5(p3) + f6(f4(b)))",
         "(f2(p1) + f3(p0)) + (f6(p4) + f7(f5(b)))"}};
    static constexpr const char* kBlock16Order[2] = {kBlockOrder[0][5], kBlockOrder[1][5]};
#else
    static constexpr const char* kBlockOrder[2][9] = {
        {"", "p0", "p0 + p1", "(p0 + p1) + p2", "D", "D + p4", "D + (p4 + p5)", "(D + p6) + (p4 + p5)",
         "((D + p7) + p6) + (p4 + p5)"},
        {"", "b + p0", "b + (p0 + p1)", "b + ((p0 + p1) + p2)", "b + D", "(b + D) + p4", "(b + D) + (p4 + p5)",
         "((b + D) + p6) + (p4 + p5)", "(((b + D) + p7) + p6) + (p4 + p5)"}};
    static constexpr const char* kLastOrder[2][9] = {
        {"", "p0", "p0 + p1", "(p0 + p1) + p2", "D", "D + p4", "(D + p4) + p5", "((D + p4) + p5) + p6",
         "(((D + p4) + p5) + p6) + p7"},
        {"", "b + p0", "b + (p0 + p1)", "b + ((p0 + p1) + p2)", "b + D", "b + (D + p4)", "b + ((D + p4) + p5)",
         "b + (((D + p4) + p5) + p6)", "((((D + p4) + p5) + p6) + p7) + b"}};
    static constexpr const char* kBlock16Order[2] = {"(p0 + p1) + (p2 + (p3 + p4))",
                                                     "((b + p0) + p1) + (p2 + (p3 + p4))"};
#endif
    template <int N, bool Add, class T>
    static void pass(const T* src, ptrdiff_t tapStride, const float* kLast, float* acc, int32_t n) {
        constexpr SepTree block = sepParse(kBlockOrder[Add][N]);
        constexpr SepTree last = sepParse(kLastOrder[Add][N]);
        constexpr SepTree block16 = sepParse(N == 5 ? kBlock16Order[Add] : kBlockOrder[Add][N]);
        sepTreePass<N, Add, block, last, block16, N >= 3 && N <= 5>(src, tapStride, kLast, acc, n);
    }
};

// The fixed orders of the AVX build's 16s row filters, by tap count (8: a
// sweep), first mode or adding. C interleaved channels cut a row of W pixels
// into blocks of 8 values (8-lane order), a block of 4 values (4-lane order)
// and single values at the end (tail order):
//   C1: 8 x floor(W / 8) values in 8-lane order; the next 4 when W mod 8 >= 4
//       in 4-lane order (tail order for 2 to 4 taps); the rest in tail order;
//   C3: 24 x floor(W / 8) in 8-lane order; when W mod 8 >= 4, 8 values in
//       8-lane then 4 in 4-lane order; 6 more (W mod 4 >= 2) in 8-lane
//       order; the last pixel of an odd W in tail order;
//   C4: every value in one order.
template <int C>
struct SepRow16sOrder;
struct SepRow16sTail {
    static constexpr const char* kTail[2][9] = {
        {"", "p0", "p0 + p1", "(p0 + p1) + p2", "D", "D + p4", "(D + p4) + p5", "((D + p4) + p5) + p6",
         "(((D + p4) + p5) + p6) + p7"},
        {"", "b + p0", "b + (p0 + p1)", "b + ((p0 + p1) + p2)", "b + D", "b + (D + p4)", "b + ((D + p4) + p5)",
         "b + (((D + p4) + p5) + p6)", "b + ((((D + p4) + p5) + p6) + p7)"}};
};
template <>
struct SepRow16sOrder<1> : SepRow16sTail {
    static constexpr const char* k8[2][9] = {
        {"", "p0", "p0 + p1", "p0 + (p1 + p2)", "Q", "((p0 + p4) + p3) + (p1 + p2)", "(Q + p4) + p5",
         "(Q + p4) + (p5 + p6)", "((Q + p4) + p7) + (p5 + p6)"},
        {"", "b + p0", "(b + p0) + p1", "(b + p0) + (p1 + p2)", "((b + p0) + p3) + (p1 + p2)",
         "(((b + p4) + p0) + p3) + (p1 + p2)", "((b + Q) + p4) + p5", "((b + Q) + p4) + (p5 + p6)",
         "(((b + Q) + p4) + p7) + (p5 + p6)"}};
    // Entries 2 to 4 take the tail order for their block of 4.
    static constexpr const char* k4[2][9] = {
        {"", "p0", kTail[0][2], kTail[0][3], kTail[0][4], "((p0 + p4) + p1) + (p2 + p3)", "(D + p5) + p4",
         "(D + p5) + (p4 + p6)", "(D + p5) + ((p4 + p7) + p6)"},
        {"", "b + p0", kTail[1][2], kTail[1][3], kTail[1][4], "((b + p1) + (p0 + p4)) + (p2 + p3)",
         "((b + D) + p5) + p4", "((b + D) + p5) + (p4 + p6)", "((b + D) + p5) + ((p4 + p7) + p6)"}};
    template <int N, bool Add, class T>
    static void pass(const T* src, ptrdiff_t tapStride, const float* kLast, float* acc, int32_t n) {
        const SepWeights<N> k(kLast);
        const int32_t e8 = n & ~7, e4 = n & ~3;
        sepTreeRange<N, Add, sepParse(k8[Add][N])>(src, tapStride, k, acc, 0, e8);
        sepTreeRange<N, Add, sepParse(k4[Add][N])>(src, tapStride, k, acc, e8, e4);
        sepTreeRange<N, Add, sepParse(kTail[Add][N])>(src, tapStride, k, acc, e4, n);
    }
};
template <>
struct SepRow16sOrder<3> : SepRow16sTail {
    static constexpr const char* k8[2][9] = {
        {"", "p0", "p0 + p1", "p0 + (p1 + p2)", "Q", "Q + p4", "(Q + p4) + p5", "((Q + p4) + p5) + p6",
         "((Q + p4) + p5) + (p6 + p7)"},
        {"", "b + p0", "(b + p0) + p1", "(b + p0) + (p1 + p2)", "((b + p0) + p3) + (p1 + p2)", "(b + Q) + p4",
         "((b + Q) + p4) + p5", "(((b + Q) + p4) + p5) + p6", "(((b + Q) + p4) + p5) + (p6 + p7)"}};
    // Adding, the buffer value comes last.
    static constexpr const char* k4Add[9] = {"",
                                             "b + p0",
                                             "b + (p0 + p1)",
                                             "b + (p0 + (p1 + p2))",
                                             "b + Q",
                                             "b + (Q + p4)",
                                             "b + ((Q + p4) + p5)",
                                             "b + (((Q + p4) + p5) + p6)",
                                             "b + (((Q + p4) + p5) + (p6 + p7))"};
    template <int N, bool Add, class T>
    static void pass(const T* src, ptrdiff_t tapStride, const float* kLast, float* acc, int32_t n) {
        const SepWeights<N> k(kLast);
        constexpr SepTree t8 = sepParse(k8[Add][N]);
        const int32_t W = n / 3, e8 = 24 * (W / 8), e4 = 12 * (W / 4), e2 = 6 * (W / 2);
        sepTreeRange<N, Add, t8>(src, tapStride, k, acc, 0, e8);
        if (e4 > e8) {
            sepTreeRange<N, Add, t8>(src, tapStride, k, acc, e8, e8 + 8);
            sepTreeRange<N, Add, sepParse(Add ? k4Add[N] : k8[0][N])>(src, tapStride, k, acc, e8 + 8, e4);
        }
        sepTreeRange<N, Add, t8>(src, tapStride, k, acc, e4, e2);
        sepTreeRange<N, Add, sepParse(kTail[Add][N])>(src, tapStride, k, acc, e2, n);
    }
};
template <>
struct SepRow16sOrder<4> {
    static constexpr const char* kAll[2][9] = {
        {"", "p0", "p0 + p1", "(p0 + p1) + p2", "D", "D + p4", "D + (p4 + p5)", "(D + p6) + (p4 + p5)",
         "((D + p7) + p6) + (p4 + p5)"},
        {"", "b + p0", "(b + p0) + p1", "((b + p0) + p1) + p2", "((b + p0) + p1) + (p2 + p3)", "(b + D) + p4",
         "(b + D) + (p4 + p5)", "((b + D) + p6) + (p4 + p5)", "(((b + D) + p7) + p6) + (p4 + p5)"}};
    template <int N, bool Add, class T>
    static void pass(const T* src, ptrdiff_t tapStride, const float* kLast, float* acc, int32_t n) {
        const SepWeights<N> k(kLast);
        sepTreeRange<N, Add, sepParse(kAll[Add][N])>(src, tapStride, k, acc, 0, n);
    }
};

inline void sepOut(const float* acc, int16_t* dst, int32_t n, int32_t) {
    PRIM_FN(primFilterOutSat32fTo16s)(acc, dst, n);
}
inline void sepOut(const float* acc, uint16_t* dst, int32_t n, int32_t offset) {
    PRIM_FN(primFilterOutSat32fTo16u)(acc, dst, offset, n);
}
inline void sepOut(const float* acc, uint8_t* dst, int32_t n, int32_t offset) {
    PRIM_FN(primFilterOutSat32fTo8u)(acc, dst, n, offset);
}

// C = 0: the column filter (roi.width elements, taps one row apart);
// otherwise C interleaved channels (C * roi.width elements, taps C apart).
template <int C>
inline int32_t sepElements(PrimSize roi) {
    return C == 0 ? roi.width : C * roi.width;
}

// Tap kernel N: direct filters every row from scratch, otherwise one row is
// finished on top of the row buffer. Steps in elements.
template <class T, int C, int N, class Order>
inline void sepTaps(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize roi, const float* kLast,
                    int32_t direct, int32_t offset, float* acc) {
    const int32_t n = sepElements<C>(roi);
    if constexpr (N == 0) {
        sepOut(acc, dst, n, offset);
    } else {
        const ptrdiff_t tapStride = C == 0 ? ptrdiff_t(srcStep) : ptrdiff_t(C);
        if (!direct) {
            Order::template pass<N, true>(src, tapStride, kLast, acc, n);
            sepOut(acc, dst, n, offset);
            return;
        }
        for (int32_t y = 0; y < roi.height; ++y) {
            Order::template pass<N, false>(src + ptrdiff_t(y) * srcStep, tapStride, kLast, acc, n);
            sepOut(acc, dst + ptrdiff_t(y) * dstStep, n, offset);
        }
    }
}

template <class T>
struct SepSlice {
    typedef void (*Fn)(const T*, int32_t, T*, int32_t, PrimSize, const float*, int32_t, int32_t, int32_t, float*);
    static void call(PrimFilterSliceFn f, const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi,
                     const float* kLast, int32_t L, int32_t direct, int32_t offset, float* acc) {
        reinterpret_cast<Fn>(f)(src, ss, dst, ds, roi, kLast, L, direct, offset, acc);
    }
};
template <>
struct SepSlice<int16_t> {
    typedef void (*Fn)(const int16_t*, int32_t, int16_t*, int32_t, PrimSize, const float*, int32_t, int32_t, float*);
    static void call(PrimFilterSliceFn f, const int16_t* src, int32_t ss, int16_t* dst, int32_t ds, PrimSize roi,
                     const float* kLast, int32_t L, int32_t direct, int32_t, float* acc) {
        reinterpret_cast<Fn>(f)(src, ss, dst, ds, roi, kLast, L, direct, acc);
    }
};

// The driver: byte steps (halved for 16-bit samples, sign kept); kernels of
// fewer than 8 taps to their tap kernel, longer ones row by row in sweeps of
// 8 taps into the row buffer, finished by tap kernel L mod 8.
template <class T, int C, int Slice, class Order>
inline void sepDriver(const T* src, int32_t srcStepBytes, PrimSize roi, const float* kLast, int32_t L, T* dst,
                      int32_t dstStepBytes, int32_t offset, float* acc) {
    constexpr int shift = sizeof(T) == 2 ? 1 : 0;
    const int32_t ss = srcStepBytes >> shift, ds = dstStepBytes >> shift;
    const PrimFilterSliceFn* slice = PRIM_FN(primFilterSliceTable) + 8 * Slice;
    if (L < 8) return SepSlice<T>::call(slice[L], src, ss, dst, ds, roi, kLast, L, 1, offset, acc);
    if (roi.height < 1) return;
    const int32_t n = sepElements<C>(roi), full = L & ~7;
    const ptrdiff_t tapStride = C == 0 ? ptrdiff_t(ss) : ptrdiff_t(C);
    for (int32_t y = 0; y < roi.height; ++y) {
        const T* row = src + ptrdiff_t(y) * ss;
        Order::template pass<8, false>(row, tapStride, kLast, acc, n);
        for (int32_t s = 8; s < full; s += 8)
            Order::template pass<8, true>(row + s * tapStride, tapStride, kLast - s, acc, n);
        SepSlice<T>::call(slice[L & 7], row + full * tapStride, ss, dst + ptrdiff_t(y) * ds, ds, roi, kLast - full, L,
                          0, offset, acc);
    }
}

}  // namespace
}  // namespace PRIM_NS

// The exported members: drivers and tap kernels with and without an offset.
// Kind OFFSET or PLAIN (16s: no offset parameter).
#define PRIM_SEP_TAIL_OFFSET int32_t offset, float *sumRow
#define PRIM_SEP_TAIL_PLAIN float* sumRow
#define PRIM_SEP_TAPS(kind, name, T, C, N, Order)                                                                    \
    extern "C" void PRIM_FN(name##Taps##N)(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize roi,     \
                                           const float* kernelLast, int32_t, int32_t direct, PRIM_SEP_TAIL_##kind) { \
        PRIM_NS::sepTaps<T, C, N, PRIM_NS::Order>(src, srcStep, dst, dstStep, roi, kernelLast, direct,               \
                                                  PRIM_SEP_OFFSET_##kind, sumRow);                                   \
    }
#define PRIM_SEP_OFFSET_OFFSET offset
#define PRIM_SEP_OFFSET_PLAIN 0
// The formatter would fold the tap-kernel lines into one another.
// clang-format off
#define PRIM_SEP_FAMILY(kind, name, T, C, Slice, Order)                                                            \
    PRIM_SEP_TAPS(kind, name, T, C, 0, Order)                                                                      \
    PRIM_SEP_TAPS(kind, name, T, C, 1, Order)                                                                      \
    PRIM_SEP_TAPS(kind, name, T, C, 2, Order)                                                                      \
    PRIM_SEP_TAPS(kind, name, T, C, 3, Order)                                                                      \
    PRIM_SEP_TAPS(kind, name, T, C, 4, Order)                                                                      \
    PRIM_SEP_TAPS(kind, name, T, C, 5, Order)                                                                      \
    PRIM_SEP_TAPS(kind, name, T, C, 6, Order)                                                                      \
    PRIM_SEP_TAPS(kind, name, T, C, 7, Order)                                                                      \
    extern "C" void PRIM_FN(name)(const T* src, int32_t srcStep, PrimSize roi, const float* kernelLast,            \
                                  int32_t kernelLength, T* dst, int32_t dstStep, PRIM_SEP_TAIL_##kind) {           \
        PRIM_NS::sepDriver<T, C, Slice, PRIM_NS::Order>(src, srcStep, roi, kernelLast, kernelLength, dst, dstStep, \
                                                        PRIM_SEP_OFFSET_##kind, sumRow);                           \
    }
// clang-format on

PRIM_SEP_FAMILY(OFFSET, primFilterColumn16u, uint16_t, 0, 1, SepChainOrder)
PRIM_SEP_FAMILY(OFFSET, primFilterColumn8u, uint8_t, 0, 2, SepChainOrder)
PRIM_SEP_FAMILY(OFFSET, primFilterRow16uC1, uint16_t, 1, 7, SepChainOrder)
PRIM_SEP_FAMILY(OFFSET, primFilterRow16uC3, uint16_t, 3, 8, SepChainOrder)
PRIM_SEP_FAMILY(OFFSET, primFilterRow16uC4, uint16_t, 4, 9, SepChainOrder)
PRIM_SEP_FAMILY(OFFSET, primFilterRow8uC1, uint8_t, 1, 10, SepChainOrder)
PRIM_SEP_FAMILY(OFFSET, primFilterRow8uC3, uint8_t, 3, 11, SepChainOrder)
PRIM_SEP_FAMILY(OFFSET, primFilterRow8uC4, uint8_t, 4, 12, SepChainOrder)
// The AVX build's 16s row filters keep fixed orders of their own; so does
// the 16s column filter of the AVX and AVX2 builds.
#if PRIM_TARGET >= PRIM_TARGET_AVX2
PRIM_SEP_FAMILY(PLAIN, primFilterRow16sC1, int16_t, 1, 4, SepChainOrder)
PRIM_SEP_FAMILY(PLAIN, primFilterRow16sC3, int16_t, 3, 5, SepChainOrder)
PRIM_SEP_FAMILY(PLAIN, primFilterRow16sC4, int16_t, 4, 6, SepChainOrder)
#else
PRIM_SEP_FAMILY(PLAIN, primFilterRow16sC1, int16_t, 1, 4, SepRow16sOrder<1>)
PRIM_SEP_FAMILY(PLAIN, primFilterRow16sC3, int16_t, 3, 5, SepRow16sOrder<3>)
PRIM_SEP_FAMILY(PLAIN, primFilterRow16sC4, int16_t, 4, 6, SepRow16sOrder<4>)
#endif
#if PRIM_TARGET >= PRIM_TARGET_AVX512
PRIM_SEP_FAMILY(PLAIN, primFilterColumn16s, int16_t, 0, 0, SepChainOrder)
#else
PRIM_SEP_FAMILY(PLAIN, primFilterColumn16s, int16_t, 0, 0, SepColumn16sOrder)
#endif

#define PRIM_SEP_SLICE(name)                                       \
    reinterpret_cast<PrimFilterSliceFn>(PRIM_FN(name##Taps0)),     \
        reinterpret_cast<PrimFilterSliceFn>(PRIM_FN(name##Taps1)), \
        reinterpret_cast<PrimFilterSliceFn>(PRIM_FN(name##Taps2)), \
        reinterpret_cast<PrimFilterSliceFn>(PRIM_FN(name##Taps3)), \
        reinterpret_cast<PrimFilterSliceFn>(PRIM_FN(name##Taps4)), \
        reinterpret_cast<PrimFilterSliceFn>(PRIM_FN(name##Taps5)), \
        reinterpret_cast<PrimFilterSliceFn>(PRIM_FN(name##Taps6)), \
        reinterpret_cast<PrimFilterSliceFn>(PRIM_FN(name##Taps7))
#define PRIM_SEP_NO_SLICE nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr

// Slices 3 and 13 and the last entry belong to the 32f filters, which keep
// tables of their own.
extern "C" const PrimFilterSliceFn PRIM_FN(primFilterSliceTable)[113] = {
    PRIM_SEP_SLICE(primFilterColumn16s),
    PRIM_SEP_SLICE(primFilterColumn16u),
    PRIM_SEP_SLICE(primFilterColumn8u),
    PRIM_SEP_NO_SLICE,
    PRIM_SEP_SLICE(primFilterRow16sC1),
    PRIM_SEP_SLICE(primFilterRow16sC3),
    PRIM_SEP_SLICE(primFilterRow16sC4),
    PRIM_SEP_SLICE(primFilterRow16uC1),
    PRIM_SEP_SLICE(primFilterRow16uC3),
    PRIM_SEP_SLICE(primFilterRow16uC4),
    PRIM_SEP_SLICE(primFilterRow8uC1),
    PRIM_SEP_SLICE(primFilterRow8uC3),
    PRIM_SEP_SLICE(primFilterRow8uC4),
    PRIM_SEP_NO_SLICE,
    nullptr,
};

#undef PRIM_SEP_SLICE
#undef PRIM_SEP_NO_SLICE
#undef PRIM_SEP_FAMILY
#undef PRIM_SEP_TAIL_OFFSET
#undef PRIM_SEP_TAIL_PLAIN
#undef PRIM_SEP_OFFSET_OFFSET
#undef PRIM_SEP_OFFSET_PLAIN
#undef PRIM_SEP_TAPS

#endif
