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
#include <utility>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET >= PRIM_TARGET_AVX

// GCC 12's AVX-512 headers pass an undefined vector to their conversions
// and broadcasts and then warn about it as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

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
#if PRIM_TARGET >= PRIM_TARGET_AVX512
inline __m512 sepMul(__m512 w, __m512 x) { return _mm512_mul_ps(w, x); }
inline __m512 sepAdd(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
inline __m512 sepFma(__m512 w, __m512 x, __m512 z) { return _mm512_fmadd_ps(w, x, z); }
#endif

// Tap or sample I of a set: an array, or a set the caller hands by value.
template <int I, class V>
[[gnu::always_inline]] inline V sepAt(const V* p) {
    return p[I];
}

// Node I of tree T for one lane set: w the taps, x their samples, b the
// buffer value. Always inlined: a tree is a handful of operations, and a call
// per node would keep sets handed by value in memory.
template <SepTree T, int I, class V, class W, class X>
[[gnu::always_inline]] inline V sepEval(W w, X x, V b) {
    constexpr SepNode n = T.node[I];
    if constexpr (n.op == 'p') {
        return sepMul(sepAt<n.tap>(w), sepAt<n.tap>(x));
    } else if constexpr (n.op == 'b') {
        return b;
    } else if constexpr (n.op == 'f') {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        return sepFma(sepAt<n.tap>(w), sepAt<n.tap>(x), sepEval<T, n.a>(w, x, b));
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

// The direct passes' vector: eight lanes, sixteen in the AVX-512 build.
// Each lane takes the steps of the build's scalar chain, so the width never
// shows in a result. out writes one vector of sums through the output stage
// of its type (the steps of the stage's own pass, the same pixels), out4
// four consecutive vectors.
struct SepVec8 {
    typedef __m256 V;
    static constexpr int kLanes = 8;
    static V set1(float v) { return _mm256_set1_ps(v); }
    static V offset(int32_t o) { return osOffset(o); }
    template <class T>
    static V load(const T* p) {
        return sepLoad8(p);
    }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V mul(V w, V x) { return SepArith::mul(w, x); }
    static V madd(V w, V x, V v) { return SepArith::madd(w, x, v); }
    static void out(V v, int16_t* d, V) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), osTo16s(v)); }
    static void out(V v, uint16_t* d, V off) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), osTo16u(v, off)); }
    static void out(V v, uint8_t* d, V off) { _mm_storel_epi64(reinterpret_cast<__m128i*>(d), osTo8u(v, off)); }
    template <class T>
    static void out4(const V* v, T* dst, V off) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        if constexpr (sizeof(T) == 1) {
            const __m256i ab = _mm256_packs_epi32(osInt8u(v[0], off), osInt8u(v[1], off));
            const __m256i cd = _mm256_packs_epi32(osInt8u(v[2], off), osInt8u(v[3], off));
            const __m256i p = _mm256_packus_epi16(ab, cd);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                                _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
        } else {
            for (int h = 0; h < 2; ++h) {
                const __m256i p = std::is_signed_v<T>
                                      ? _mm256_packs_epi32(osInt16s(v[2 * h]), osInt16s(v[2 * h + 1]))
                                      : _mm256_packus_epi32(osInt16u(v[2 * h], off), osInt16u(v[2 * h + 1], off));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 16 * h), _mm256_permute4x64_epi64(p, 0xD8));
            }
        }
#else
        for (int h = 0; h < 4; ++h) out(v[h], dst + 8 * h, off);
#endif
    }
};

#if PRIM_TARGET >= PRIM_TARGET_AVX512
struct SepVec16 {
    typedef __m512 V;
    static constexpr int kLanes = 16;
    static V set1(float v) { return _mm512_set1_ps(v); }
    static V offset(int32_t o) { return _mm512_broadcastss_ps(_mm256_castps256_ps128(osOffset(o))); }
    static V load(const uint8_t* p) {
        return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    }
    static V load(const uint16_t* p) {
        return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
    }
    static V load(const int16_t* p) {
        return _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
    }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V mul(V w, V x) { return _mm512_mul_ps(w, x); }
    static V madd(V w, V x, V v) { return _mm512_fmadd_ps(w, x, v); }
    // The stage's clamps in float, then its saturating packs as narrowing
    // conversions of values they leave unchanged.
    static void out(V v, int16_t* d, V) {
        const __m512i q = _mm512_cvtps_epi32(_mm512_min_ps(v, _mm512_set1_ps(32767.f)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm512_cvtsepi32_epi16(q));
    }
    static void out(V v, uint16_t* d, V off) {
        const __m512 c =
            _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(v, off), _mm512_setzero_ps()), _mm512_set1_ps(65535.f));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm512_cvtepi32_epi16(_mm512_cvtps_epi32(c)));
    }
    static void out(V v, uint8_t* d, V off) {
        const __m512i q = _mm512_cvtps_epi32(_mm512_min_ps(_mm512_add_ps(v, off), _mm512_set1_ps(255.f)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         _mm512_cvtepi32_epi8(_mm512_max_epi32(q, _mm512_setzero_si512())));
    }
    template <class T>
    static void out4(const V* v, T* dst, V off) {
        for (int h = 0; h < 4; ++h) out(v[h], dst + 16 * h, off);
    }
};
typedef SepVec16 SepVec;
#else
typedef SepVec8 SepVec;
#endif

// The chain of one element over N samples x[t * tapStride].
template <int N, class X>
inline float sepChain1(const float* s, const X* x, ptrdiff_t tapStride) {
    float v = SepArith::mul(s[0], float(x[0]));
    for (int t = 1; t < N; ++t) v = SepArith::madd(s[t], float(x[t * tapStride]), v);
    return v;
}

// Direct pass of a row filter in the project's order: the window converted
// to float a chunk at a time, so each sample converts once, and each vector
// of sums finished in registers. Keep writes the sums to the row buffer.
template <class P, int N, int C, class T>
inline void sepRowDirect(const T* src, T* dst, const typename P::V* w, const float* s, int32_t n, typename P::V off,
                         int32_t offset, float* acc, bool keep) {
    typedef typename P::V V;
    constexpr int32_t kChunk = 512, kSpan = (N - 1) * C, K = P::kLanes;
    alignas(64) float win[kChunk + kSpan + K];
    for (int32_t e0 = 0; e0 < n; e0 += kChunk) {
        const int32_t m = n - e0 < kChunk ? n - e0 : kChunk, need = m + kSpan;
        int32_t i = 0;
        for (; i + K <= need; i += K) P::store(win + i, P::load(src + e0 + i));
        for (; i < need; ++i) win[i] = float(src[e0 + i]);
        float* a = acc + e0;
        T* d = dst + e0;
        int32_t j = 0;
        for (; j + 4 * K <= m; j += 4 * K) {
            V v[4];
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) v[q] = P::mul(w[0], P::load(win + j + K * q));
#pragma GCC unroll 8
            for (int t = 1; t < N; ++t)
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q) v[q] = P::madd(w[t], P::load(win + j + K * q + t * C), v[q]);
            if (keep)
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q) P::store(a + j + K * q, v[q]);
            P::out4(v, d + j, off);
        }
        for (; j + K <= m; j += K) {
            V v = P::mul(w[0], P::load(win + j));
#pragma GCC unroll 8
            for (int t = 1; t < N; ++t) v = P::madd(w[t], P::load(win + j + t * C), v);
            if (keep) P::store(a + j, v);
            P::out(v, d + j, off);
        }
        if (j < m) {
            for (int32_t e = j; e < m; ++e) a[e] = sepChain1<N>(s, win + e, C);
            sepOut(a + j, d + j, m - j, offset);
        }
    }
}

#if PRIM_TARGET >= PRIM_TARGET_AVX512
// Lanes S to S + 15 of the converted vectors x[0], x[1], ... in order.
template <int S>
[[gnu::always_inline]] inline __m512 sepShifted(const __m512* x) {
    constexpr int i = S / 16, r = S % 16;
    if constexpr (r == 0) {
        return x[i];
    } else {
        return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(x[i + 1]), _mm512_castps_si512(x[i]), r));
    }
}

// Tap T of Q consecutive vectors of sums: the samples are the converted
// vectors x shifted by T * C lanes in registers.
template <class P, int C, int T, int... q>
[[gnu::always_inline]] inline void sepShiftTap(const typename P::V* w, const typename P::V* x, typename P::V* v,
                                               std::integer_sequence<int, q...>) {
    if constexpr (T == 0) {
        ((v[q] = P::mul(w[0], sepShifted<P::kLanes * q>(x))), ...);
    } else {
        ((v[q] = P::madd(w[T], sepShifted<P::kLanes * q + T * C>(x), v[q])), ...);
    }
}
template <class P, int C, int Q, int... T>
[[gnu::always_inline]] inline void sepShiftTaps(const typename P::V* w, const typename P::V* x, typename P::V* v,
                                                std::integer_sequence<int, T...>) {
    (sepShiftTap<P, C, T>(w, x, v, std::make_integer_sequence<int, Q>{}), ...);
}

// The bulk of a direct row pass without a float window: each sample converts
// once, and the samples of tap t come from the converted vectors by shifts
// in registers. Stops before a load would pass the window's end; returns the
// elements done.
template <class P, int N, int C, class T>
inline int32_t sepRowShift(const T* src, T* dst, const typename P::V* w, int32_t n, typename P::V off, float* acc,
                           bool keep) {
    typedef typename P::V V;
    constexpr int K = P::kLanes, Q = 4, E = ((N - 1) * C + K - 1) / K;
    const int32_t need = n + (N - 1) * C;
    int32_t j = 0;
    if (n < Q * K || need < (Q + E) * K) return 0;
    V x[Q + E];
#pragma GCC unroll 8
    for (int i = 0; i < E; ++i) x[i] = P::load(src + K * i);
    for (; j + Q * K <= n && j + (Q + E) * K <= need; j += Q * K) {
#pragma GCC unroll 8
        for (int i = 0; i < Q; ++i) x[E + i] = P::load(src + j + K * (E + i));
        V v[Q];
        sepShiftTaps<P, C, Q>(w, x, v, std::make_integer_sequence<int, N>{});
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) {
            if (keep) P::store(acc + j + K * q, v[q]);
            P::out(v[q], dst + j + K * q, off);
        }
#pragma GCC unroll 8
        for (int i = 0; i < E; ++i) x[i] = x[Q + i];
    }
    return j;
}
#endif

// Direct pass of the column filter in the project's order over R rows:
// source row j serves outputs j - N + 1 to j, so the R + N - 1 rows convert
// once for R outputs; every output keeps its taps in increasing order. Keep
// leaves the last row's sums in the row buffer.
template <class P, int N, int R, class T>
inline void sepColumnRows(const T* src, ptrdiff_t ss, T* dst, ptrdiff_t ds, const typename P::V* w, const float* s,
                          int32_t n, typename P::V off, int32_t offset, float* acc, bool keep) {
    typedef typename P::V V;
    constexpr int K = P::kLanes;
    int32_t e = 0;
    for (; e + K <= n; e += K) {
        V v[R];
#pragma GCC unroll 16
        for (int j = 0; j < R + N - 1; ++j) {
            const V x = P::load(src + j * ss + e);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const int t = j - r;
                if (t == 0) v[r] = P::mul(w[0], x);
                if (t > 0 && t < N) v[r] = P::madd(w[t], x, v[r]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) P::out(v[r], dst + r * ds + e, off);
        if (keep) P::store(acc + e, v[R - 1]);
    }
    if (e < n) {
        for (int r = 0; r < R; ++r) {
            for (int32_t i = e; i < n; ++i) acc[i] = sepChain1<N>(s, src + (r * ss + i), ss);
            sepOut(acc + e, dst + r * ds + e, n - e, offset);
        }
    }
}

// R rows of the fixed-order column filter's direct call over elements e0 to
// e1 - 1 under tree Tr: each source row converts once for the R sums it
// serves. Keep leaves the last row's sums in the row buffer.
template <int N, int R, SepTree Tr, class T>
inline void sepTreeRows(const T* src, ptrdiff_t ss, T* dst, ptrdiff_t ds, const SepWeights<N>& k, float* acc,
                        int32_t e0, int32_t e1, bool keep) {
    const __m256 zero = _mm256_setzero_ps();
    int32_t e = e0;
    for (; e + 8 <= e1; e += 8) {
        __m256 x[R + N - 1];
#pragma GCC unroll 16
        for (int j = 0; j < R + N - 1; ++j) x[j] = sepLoad8(src + j * ss + e);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m256 v = sepEval<Tr, Tr.root>(k.w, x + r, zero);
            SepVec8::out(v, dst + r * ds + e, zero);
            if (keep && r == R - 1) _mm256_storeu_ps(acc + e, v);
        }
    }
    if (e < e1) {
        for (int r = 0; r < R; ++r) {
            for (int32_t i = e; i < e1; ++i) {
                float x[N];
                for (int t = 0; t < N; ++t) x[t] = float(src[(r + t) * ss + i]);
                acc[i] = sepEval<Tr, Tr.root>(k.s, x, 0.f);
            }
            sepOut(acc + e, dst + r * ds + e, e1 - e, 0);
        }
    }
}

// Every row of a direct call of the fixed-order column filter, four rows at
// a time, each element in the tree of its position.
template <int N, class T>
inline void sepColumnTreeDirect(const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast,
                                float* acc) {
    typedef SepColumn16sOrder O;
    constexpr SepTree block = sepParse(O::kBlockOrder[0][N]), last = sepParse(O::kLastOrder[0][N]),
                      block16 = sepParse(N == 5 ? O::kBlock16Order[0] : O::kBlockOrder[0][N]);
    const SepWeights<N> k(kLast);
    const int32_t n = roi.width, e16 = N >= 3 && N <= 5 ? n & ~15 : 0, pairs = n & ~1;
    auto rows = [&]<int R>(int32_t y) {
        const T* s = src + ptrdiff_t(y) * ss;
        T* d = dst + ptrdiff_t(y) * ds;
        const bool keep = y + R == roi.height;
        sepTreeRows<N, R, block16>(s, ss, d, ds, k, acc, 0, e16, keep);
        sepTreeRows<N, R, block>(s, ss, d, ds, k, acc, e16, pairs, keep);
        sepTreeRows<N, R, last>(s, ss, d, ds, k, acc, pairs, n, keep);
    };
    int32_t y = 0;
    for (; y + 4 <= roi.height; y += 4) rows.template operator()<4>(y);
    for (; y < roi.height; ++y) rows.template operator()<1>(y);
}

// Every row of a direct call in the project's order; only the last row's
// sums stay in the row buffer.
template <class T, int C, int N>
inline void sepDirect(const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast, int32_t offset,
                      float* acc) {
    typedef SepVec P;
    typename P::V w[N];
    float s[N];
    for (int t = 0; t < N; ++t) {
        s[t] = kLast[-t];
        w[t] = P::set1(s[t]);
    }
    const typename P::V off = P::offset(offset);
    const int32_t n = C == 0 ? roi.width : C * roi.width;
    int32_t y = 0;
    if constexpr (C == 0) {
        constexpr int R = 4;
        for (; y + R <= roi.height; y += R)
            sepColumnRows<P, N, R>(src + ptrdiff_t(y) * ss, ss, dst + ptrdiff_t(y) * ds, ds, w, s, n, off, offset, acc,
                                   y + R == roi.height);
        for (; y < roi.height; ++y)
            sepColumnRows<P, N, 1>(src + ptrdiff_t(y) * ss, ss, dst + ptrdiff_t(y) * ds, ds, w, s, n, off, offset, acc,
                                   y + 1 == roi.height);
    } else {
        for (; y < roi.height; ++y) {
            const T* row = src + ptrdiff_t(y) * ss;
            T* out = dst + ptrdiff_t(y) * ds;
            const bool keep = y + 1 == roi.height;
            int32_t e = 0;
#if PRIM_TARGET >= PRIM_TARGET_AVX512
            e = sepRowShift<P, N, C>(row, out, w, n, off, acc, keep);
#endif
            sepRowDirect<P, N, C>(row + e, out + e, w, s, n - e, off, offset, acc + e, keep);
        }
    }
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
        if constexpr (std::is_same_v<Order, SepChainOrder>) {
            return sepDirect<T, C, N>(src, srcStep, dst, dstStep, roi, kLast, offset, acc);
        } else if constexpr (std::is_same_v<Order, SepColumn16sOrder>) {
            return sepColumnTreeDirect<N>(src, srcStep, dst, dstStep, roi, kLast, acc);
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
