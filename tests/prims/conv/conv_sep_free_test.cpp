// Separable float filters of the AVX builds (8u, 16u, 16s; column and one-,
// three- and four-channel rows), bit for bit against one scalar chain per
// element: the first product rounded, each later tap added to it in
// increasing order, product rounded first in the AVX build and fused in the
// AVX2 and AVX-512 builds. Source rows sit against guard pages, the row
// buffer ends at one, and every destination row carries canaries.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/prims/conv/conv_sep_test_support.h"
#include "tests/prims/conv/conv_test_support.h"

namespace {

using septest::k16s;
using septest::k16u;
using septest::k8u;
using septest::Stage;
using septest::stageOf;
using septest::Type;
using septest::typeBytes;

using convtest::Guarded;
using convtest::Rng;

typedef void (*Driver)(const void*, int32_t, PrimSize, const float*, int32_t, void*, int32_t, int32_t, float*);

template <class T, auto F>
void withOffset(const void* s, int32_t ss, PrimSize r, const float* k, int32_t L, void* d, int32_t ds, int32_t off,
                float* acc) {
    F(static_cast<const T*>(s), ss, r, k, L, static_cast<T*>(d), ds, off, acc);
}
template <auto F>
void noOffset(const void* s, int32_t ss, PrimSize r, const float* k, int32_t L, void* d, int32_t ds, int32_t,
              float* acc) {
    F(static_cast<const int16_t*>(s), ss, r, k, L, static_cast<int16_t*>(d), ds, acc);
}

struct Family {
    const char* name;
    Type type;
    int C;             // 0: column filter
    Driver driver[3];  // AVX, AVX2, AVX-512
};

// The 16s filters that keep fixed orders: the column in the AVX and AVX2
// builds, the rows in the AVX build.
bool fixedOrder(const Family& f, int build) {
    return f.type == k16s && (f.C == 0 ? build < kPrimTargetAvx512 : build == kPrimTargetAvx);
}

#define PRIM_SEP_ROW3(name, T) \
    { withOffset<T, name##_avx>, withOffset<T, name##_avx2>, withOffset<T, name##_avx512> }
#define PRIM_SEP_PLAIN3(name) \
    { noOffset<name##_avx>, noOffset<name##_avx2>, noOffset<name##_avx512> }
const Family kFamilies[] = {
    {"column 8u", k8u, 0, PRIM_SEP_ROW3(primFilterColumn8u, uint8_t)},
    {"row 8u C1", k8u, 1, PRIM_SEP_ROW3(primFilterRow8uC1, uint8_t)},
    {"row 8u C3", k8u, 3, PRIM_SEP_ROW3(primFilterRow8uC3, uint8_t)},
    {"row 8u C4", k8u, 4, PRIM_SEP_ROW3(primFilterRow8uC4, uint8_t)},
    {"column 16u", k16u, 0, PRIM_SEP_ROW3(primFilterColumn16u, uint16_t)},
    {"row 16u C1", k16u, 1, PRIM_SEP_ROW3(primFilterRow16uC1, uint16_t)},
    {"row 16u C3", k16u, 3, PRIM_SEP_ROW3(primFilterRow16uC3, uint16_t)},
    {"row 16u C4", k16u, 4, PRIM_SEP_ROW3(primFilterRow16uC4, uint16_t)},
    {"column 16s", k16s, 0, PRIM_SEP_PLAIN3(primFilterColumn16s)},
    {"row 16s C1", k16s, 1, PRIM_SEP_PLAIN3(primFilterRow16sC1)},
    {"row 16s C3", k16s, 3, PRIM_SEP_PLAIN3(primFilterRow16sC3)},
    {"row 16s C4", k16s, 4, PRIM_SEP_PLAIN3(primFilterRow16sC4)},
};
#undef PRIM_SEP_ROW3
#undef PRIM_SEP_PLAIN3

// Source rows each on a page of its own between inaccessible pages, flush
// at the page's end (atEnd) or its start. Row r is row 0 plus r steps; one
// mapping serves every case.
class GuardedRows {
public:
    static constexpr int kMaxRows = 32;
    GuardedRows() {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        total_ = size_t(2 * kMaxRows + 3) * page_;
        void* m = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t*>(m);
        for (int r = 0; r <= kMaxRows; ++r)
            mprotect(base_ + page_ + size_t(2 * r) * page_, page_, PROT_READ | PROT_WRITE);
    }
    ~GuardedRows() { munmap(base_, total_); }
    void place(int rows, size_t rowBytes, bool atEnd, bool upwards) {
        if (rows > kMaxRows || rowBytes > page_) throw std::runtime_error("case too large");
        const size_t lead = atEnd ? page_ - rowBytes : 0;
        first_ = base_ + page_ + lead + (upwards ? size_t(2 * (rows - 1)) * page_ : 0);
        step_ = int32_t((upwards ? -2 : 2) * int64_t(page_));
    }
    uint8_t* row(int r) { return first_ + ptrdiff_t(r) * step_; }
    int32_t step() const { return step_; }
    // A float row flush against the guard after the spare page.
    float* accRow(size_t n) {
        return reinterpret_cast<float*>(base_ + page_ + size_t(2 * kMaxRows) * page_ + page_ - n * 4);
    }

private:
    size_t page_ = 0, total_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* first_ = nullptr;
    int32_t step_ = 0;
};

float sampleAt(Type t, const uint8_t* row, size_t e) {
    if (t == k8u) return float(row[e]);
    uint16_t u;
    std::memcpy(&u, row + 2 * e, 2);
    return t == k16u ? float(u) : float(int16_t(u));
}

// The chain of one element.
float chain(const std::vector<float>& taps, const std::vector<float>& x, bool fused) {
    volatile float v = taps[0] * x[0];
    for (size_t t = 1; t < taps.size(); ++t) {
        if (fused) {
            v = std::fma(taps[t], x[t], float(v));
        } else {
            volatile float p = taps[t] * x[t];
            v = v + p;
        }
    }
    return v;
}

// A fixed-order model: element e of a row of n, its samples x by tap.
typedef std::function<float(size_t e, size_t n, const std::vector<float>& x)> Model;

class SepFilterTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (build() < kPrimTargetAvx) GTEST_SKIP() << "the separable float filters are AVX members";
        mxcsr_ = std::make_unique<septest::Mxcsr>(septest::kNearest);
    }
    int b() const { return build() - kPrimTargetAvx; }
    std::unique_ptr<septest::Mxcsr> mxcsr_;

    // One call of a family's driver on fresh random data, checked against the
    // chain model through the build's output stage.
    void runCase(const Family& f, int L, int W, int H, const std::vector<float>& taps, Rng& rng, int variant,
                 const std::function<void(uint8_t*, size_t, int)>& fill, const Model& model = nullptr) {
        const Type t = f.type;
        const size_t es = typeBytes(t);
        const int C = f.C == 0 ? 1 : f.C;
        const size_t n = size_t(f.C == 0 ? W : C * W);
        const int rows = f.C == 0 ? (H > 0 ? H : 1) + L - 1 : (H > 0 ? H : 1);
        const size_t rowElems = f.C == 0 ? n : size_t(C) * size_t(W + L - 1);
        const bool upwards = (variant & 1) != 0, atEnd = (variant & 2) == 0;
        static GuardedRows src;
        src.place(rows, rowElems * es, atEnd, upwards);
        for (int r = 0; r < rows; ++r) fill(src.row(r), rowElems, r);
        // Destination rows misaligned by 0-3 elements, canaries after each.
        const int mis = (variant >> 2) & 3;
        const size_t dstStepElems = n + 5 + size_t(mis);
        const int dstRows = H > 0 ? H : 1;
        std::vector<uint8_t> dstMem((size_t(dstRows) * dstStepElems + 8) * es, 0xC3);
        uint8_t* dst0 = dstMem.data() + size_t(mis) * es;
        uint8_t* dst = upwards ? dst0 + size_t(dstRows - 1) * dstStepElems * es : dst0;
        const int32_t dstStep = int32_t((upwards ? -1 : 1) * int64_t(dstStepElems * es));
        float* acc = src.accRow(n);
        for (size_t i = 0; i < n; ++i) acc[i] = float(rng.next() % 1000) - 500.f;
        const std::vector<float> accBefore(acc, acc + n);
        std::vector<float> kernel(taps.rbegin(), taps.rend());  // stored reversed: tap t at last - t
        const int32_t offset = t == k16s ? 0 : int32_t(rng.next() % 41) - 20;
        const std::vector<uint8_t> dstBefore = dstMem;
        f.driver[b()](src.row(0), src.step(), PrimSize{W, H}, kernel.data() + L - 1, L, dst, dstStep, offset, acc);
        const std::string where = std::string(f.name) + " L " + std::to_string(L) + " W " + std::to_string(W) + " H " +
                                  std::to_string(H) + " variant " + std::to_string(variant);
        if (H <= 0) {
            ASSERT_EQ(dstMem, dstBefore) << where;
            ASSERT_EQ(std::vector<float>(acc, acc + n), accBefore) << where;
            return;
        }
        const bool fused = build() >= kPrimTargetAvx2;
        std::vector<float> sums(n), x(static_cast<size_t>(L));
        std::vector<uint8_t> want((n + 1) * es);
        for (int y = 0; y < H; ++y) {
            for (size_t e = 0; e < n; ++e) {
                for (int k = 0; k < L; ++k)
                    x[size_t(k)] =
                        f.C == 0 ? sampleAt(t, src.row(y + k), e) : sampleAt(t, src.row(y), e + size_t(C) * size_t(k));
                sums[e] = model ? model(e, n, x) : chain(taps, x, fused);
            }
            stageOf(t, b())(sums.data(), want.data(), int32_t(n), offset);
            const uint8_t* got = dst + ptrdiff_t(y) * dstStep;
            for (size_t e = 0; e < n; ++e)
                ASSERT_EQ(std::memcmp(got + e * es, want.data() + e * es, es), 0)
                    << where << " row " << y << " element " << e << " sum " << sums[e];
            for (size_t e = n * es; e < (n + 5) * es; ++e) ASSERT_EQ(got[e], 0xC3) << where << " canary row " << y;
        }
        for (size_t e = 0; e < n; ++e) ASSERT_EQ(std::memcmp(&acc[e], &sums[e], 4), 0) << where << " row buffer " << e;
    }
};

void fillRandom(Type t, Rng& rng, uint8_t* row, size_t elems) {
    for (size_t e = 0; e < elems; ++e) {
        const uint32_t v = rng.next();
        if (t == k8u)
            row[e] = uint8_t(v);
        else
            std::memcpy(row + 2 * e, &v, 2);
    }
}

// Taps of mixed magnitudes, so that every grouping but the chain shows.
std::vector<float> randomTaps(int L, Rng& rng) {
    std::vector<float> k(static_cast<size_t>(L));
    for (float& v : k) v = std::ldexp(rng.uniform(-1.f, 1.f), int(rng.next() % 9) - 6);
    return k;
}

TEST_P(SepFilterTest, EveryFamilyMatchesTheChain) {
    Rng rng(1207);
    int variant = 0;
    for (const Family& f : kFamilies) {
        // The fixed-order filters follow their tables (below).
        if (fixedOrder(f, build())) continue;
        for (int L : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24, 25})
            for (int W : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 24, 31, 33})
                for (int H : {0, 1, 3}) {
                    const std::vector<float> taps = randomTaps(L, rng);
                    runCase(f, L, W, H, taps, rng, variant++ % 16,
                            [&](uint8_t* row, size_t elems, int) { fillRandom(f.type, rng, row, elems); });
                    if (HasFatalFailure()) return;
                }
    }
}

// Direct kernels on rows long enough for the wide paths (several vectors a
// step, shifted samples, windows cut into chunks) and on column heights that
// group rows by four with rows left over.
TEST_P(SepFilterTest, WideRowsAndTallColumnsMatchTheChain) {
    Rng rng(3301);
    int variant = 0;
    for (const Family& f : kFamilies) {
        if (fixedOrder(f, build())) continue;
        for (int L : {1, 2, 3, 5, 7, 9})
            for (int W : {64, 71, 100, 203})
                for (int H : f.C == 0 ? std::vector<int>{4, 5, 11} : std::vector<int>{2}) {
                    const std::vector<float> taps = randomTaps(L, rng);
                    runCase(f, L, W, H, taps, rng, variant++ % 16,
                            [&](uint8_t* row, size_t elems, int) { fillRandom(f.type, rng, row, elems); });
                    if (HasFatalFailure()) return;
                }
    }
}

// Small integers make every sum exact, so every build gives the same bytes;
// a single unit tap copies the window shifted by its index; a single live
// channel leaves the others at the offset; 65535 and -1 keep their signs.
TEST_P(SepFilterTest, ExactAndOneHotCases) {
    Rng rng(88);
    for (const Family& f : kFamilies) {
        if (!f.driver[b()]) continue;
        const Type t = f.type;
        for (int L : {1, 3, 8, 11}) {
            // Exact sums: samples below 16, taps small integers.
            std::vector<float> taps(static_cast<size_t>(L));
            for (float& v : taps) v = float(int(rng.next() % 7) - 3);
            runCase(f, L, 19, 2, taps, rng, 0, [&](uint8_t* row, size_t elems, int) {
                for (size_t e = 0; e < elems; ++e) {
                    const uint16_t v = uint16_t(rng.next() % 16);
                    if (t == k8u)
                        row[e] = uint8_t(v);
                    else
                        std::memcpy(row + 2 * e, &v, 2);
                }
            });
            if (HasFatalFailure()) return;
            // One unit tap at each index: the output is the shifted window.
            for (int i = 0; i < L; ++i) {
                std::vector<float> hot(static_cast<size_t>(L), 0.f);
                hot[size_t(i)] = 1.f;
                runCase(f, L, 9, 2, hot, rng, 1, [&](uint8_t* row, size_t elems, int) {
                    for (size_t e = 0; e < elems; ++e) {
                        // Extremes of the type, and a live first channel only.
                        const bool live = f.C <= 1 || e % size_t(f.C) == 0;
                        const uint16_t v = !live ? 0 : t == k8u ? uint16_t(255 - e % 3) : uint16_t(65535 - e % 2);
                        if (t == k8u)
                            row[e] = uint8_t(v);
                        else
                            std::memcpy(row + 2 * e, &v, 2);
                    }
                });
                if (HasFatalFailure()) return;
            }
        }
    }
}

// The sign of the samples and the offset on the channels left dark, seen in
// the pixels themselves.
TEST_P(SepFilterTest, SamplesKeepTheirSign) {
    const float k[1] = {1.f};
    for (const Family& f : kFamilies) {
        if (!f.driver[b()] || (f.C != 1 && f.C != 3)) continue;
        const int C = f.C, W = 8;
        const size_t n = size_t(C * W);
        std::vector<uint16_t> src16(n, 0);
        std::vector<uint8_t> src8(n, 0);
        for (size_t e = 0; e < n; e += size_t(C)) {
            src16[e] = 0xFFFF;
            src8[e] = 255;
        }
        std::vector<float> acc(n);
        std::vector<uint16_t> out16(n, 0xAAAA);
        std::vector<uint8_t> out8(n, 0xAA);
        const void* src = f.type == k8u ? static_cast<const void*>(src8.data()) : src16.data();
        void* out = f.type == k8u ? static_cast<void*>(out8.data()) : out16.data();
        f.driver[b()](src, 64, PrimSize{W, 1}, k, 1, out, 64, 7, acc.data());
        for (size_t e = 0; e < n; ++e) {
            const bool live = e % size_t(C) == 0;
            const int got = f.type == k16s ? int(int16_t(out16[e])) : f.type == k16u ? int(out16[e]) : int(out8[e]);
            const int want = f.type == k16s ? (live ? -1 : 0) : f.type == k16u ? (live ? 65535 : 7) : (live ? 255 : 7);
            EXPECT_EQ(got, want) << f.name << " element " << e;
        }
    }
}

// The fixed orders of the 16s column filter (AVX, AVX2), in the notation of
// the order tables, per tap count (8: a sweep): block and last value, first
// mode and adding.
struct ColumnOrders {
    const char* block[2][9];
    const char* last[2][9];
    const char* block16[2];  // the blocks of 16 of five taps
};
const ColumnOrders kAvxColumn = {
    {{"", "p0", "p0 + p1", "(p0 + p1) + p2", "D", "D + p4", "D + (p4 + p5)", "(D + p6) + (p4 + p5)",
      "((D + p7) + p6) + (p4 + p5)"},
     {"", "b + p0", "b + (p0 + p1)", "b + ((p0 + p1) + p2)", "b + D", "(b + D) + p4", "(b + D) + (p4 + p5)",
      "((b + D) + p6) + (p4 + p5)", "(((b + D) + p7) + p6) + (p4 + p5)"}},
    {{"", "p0", "p0 + p1", "(p0 + p1) + p2", "D", "D + p4", "(D + p4) + p5", "((D + p4) + p5) + p6",
      "(((D + p4) + p5) + p6) + p7"},
     {"", "b + p0", "b + (p0 + p1)", "b + ((p0 + p1) + p2)", "b + D", "b + (D + p4)", "b + ((D + p4) + p5)",
      "b + (((D + p4) + p5) + p6)", "((((D + p4) + p5) + p6) + p7) + b"}},
    {"(p0 + p1) + (p2 + (p3 + p4))", "((b + p0) + p1) + (p2 + (p3 + p4))"}};
const ColumnOrders kAvx2Column = {
    {{"", "p0", "f0(p1)", "f2(f0(p1))", "f0(p1) + f2(p3)", "f0(f1(f2(f3(p4))))", "f0(f2(p4)) + f1(f3(p5))",
      "f1(f4(p5)) + (f0(p3) + f2(p6))", "(f0(p4) + f1(p5)) + (f2(p6) + f3(p7))"},
     {"", "f0(b)", "f0(f1(b))", "f0(f1(f2(b)))", "f0(f2(b)) + f1(p3)", "f0(f1(f2(f3(f4(b)))))",
      "f0(f2(p4)) + f1(f3(f5(b)))", "f1(f4(p5)) + (f2(p6) + f0(f3(b)))", "(f0(p4) + f1(p5)) + (f2(f6(b)) + f3(p7))"}},
    {{"", "p0", "f0(p1)", "f2(f0(p1))", "f0(p3) + f1(p2)", "f4(f3(f2(f0(p1))))", "f0(f3(p5)) + f1(f2(p4))",
      "f2(f0(p1)) + (f5(p3) + f6(p4))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(p5))"},
     {"", "f0(b)", "f1(f0(b))", "f1(f0(f2(b)))", "f1(f2(b)) + f0(p3)", "f1(f0(f2(f3(f4(b)))))",
      "f5(f3(p0)) + f4(f2(f1(b)))", "f2(f0(p1)) + (f5(p3) + f6(f4(b)))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(f5(b)))"}},
    {"f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(b)))))"}};

// The table notation in the test evaluator's: fk(z) as f(k, z), b as its D,
// D and Q as their four-product groups.
std::string toOrderExpr(const std::string& t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == 'f' && i + 2 < t.size() && std::isdigit(t[i + 1]) && t[i + 2] == '(') {
            out += std::string("f(") + t[i + 1] + ", ";
            i += 2;
        } else if (c == 'D') {
            out += "((p0 + p1) + (p2 + p3))";
        } else if (c == 'Q') {
            out += "((p0 + p3) + (p1 + p2))";
        } else if (c == 'b') {
            out += "D";
        } else {
            out += c;
        }
    }
    return out;
}

// The AVX build's 16s row orders by channel count: 8-lane blocks, 4-lane
// blocks and the tail, per tap count (8: a sweep), first mode and adding.
struct RowOrders {
    const char* lane8[2][9];
    const char* lane4[2][9];
    const char* tail[2][9];
};
#define ROW_TAIL                                                                                                   \
    {                                                                                                              \
        {"",                                                                                                       \
         "p0",                                                                                                     \
         "p0 + p1",                                                                                                \
         "(p0 + p1) + p2",                                                                                         \
         "D",                                                                                                      \
         "D + p4",                                                                                                 \
         "(D + p4) + p5",                                                                                          \
         "((D + p4) + p5) + p6",                                                                                   \
         "(((D + p4) + p5) + p6) + p7"},                                                                           \
        {                                                                                                          \
            "", "b + p0", "b + (p0 + p1)", "b + ((p0 + p1) + p2)", "b + D", "b + (D + p4)", "b + ((D + p4) + p5)", \
                "b + (((D + p4) + p5) + p6)", "b + ((((D + p4) + p5) + p6) + p7)"                                  \
        }                                                                                                          \
    }
const RowOrders kAvxRowC1 = {{{"", "p0", "p0 + p1", "p0 + (p1 + p2)", "Q", "((p0 + p4) + p3) + (p1 + p2)",
                               "(Q + p4) + p5", "(Q + p4) + (p5 + p6)", "((Q + p4) + p7) + (p5 + p6)"},
                              {"", "b + p0", "(b + p0) + p1", "(b + p0) + (p1 + p2)", "((b + p0) + p3) + (p1 + p2)",
                               "(((b + p4) + p0) + p3) + (p1 + p2)", "((b + Q) + p4) + p5",
                               "((b + Q) + p4) + (p5 + p6)", "(((b + Q) + p4) + p7) + (p5 + p6)"}},
                             {{"", "p0", "", "", "", "((p0 + p4) + p1) + (p2 + p3)", "(D + p5) + p4",
                               "(D + p5) + (p4 + p6)", "(D + p5) + ((p4 + p7) + p6)"},
                              {"", "b + p0", "", "", "", "((b + p1) + (p0 + p4)) + (p2 + p3)", "((b + D) + p5) + p4",
                               "((b + D) + p5) + (p4 + p6)", "((b + D) + p5) + ((p4 + p7) + p6)"}},
                             ROW_TAIL};
const RowOrders kAvxRowC3 = {
    {{"", "p0", "p0 + p1", "p0 + (p1 + p2)", "Q", "Q + p4", "(Q + p4) + p5", "((Q + p4) + p5) + p6",
      "((Q + p4) + p5) + (p6 + p7)"},
     {"", "b + p0", "(b + p0) + p1", "(b + p0) + (p1 + p2)", "((b + p0) + p3) + (p1 + p2)", "(b + Q) + p4",
      "((b + Q) + p4) + p5", "(((b + Q) + p4) + p5) + p6", "(((b + Q) + p4) + p5) + (p6 + p7)"}},
    {{"", "p0", "p0 + p1", "p0 + (p1 + p2)", "Q", "Q + p4", "(Q + p4) + p5", "((Q + p4) + p5) + p6",
      "((Q + p4) + p5) + (p6 + p7)"},
     {"", "b + p0", "b + (p0 + p1)", "b + (p0 + (p1 + p2))", "b + Q", "b + (Q + p4)", "b + ((Q + p4) + p5)",
      "b + (((Q + p4) + p5) + p6)", "b + (((Q + p4) + p5) + (p6 + p7))"}},
    ROW_TAIL};
const RowOrders kAvxRowC4 = {
    {{"", "p0", "p0 + p1", "(p0 + p1) + p2", "D", "D + p4", "D + (p4 + p5)", "(D + p6) + (p4 + p5)",
      "((D + p7) + p6) + (p4 + p5)"},
     {"", "b + p0", "(b + p0) + p1", "((b + p0) + p1) + p2", "((b + p0) + p1) + (p2 + p3)", "(b + D) + p4",
      "(b + D) + (p4 + p5)", "((b + D) + p6) + (p4 + p5)", "(((b + D) + p7) + p6) + (p4 + p5)"}},
    {},
    {}};
#undef ROW_TAIL

// The tree of value e of a row of n values for a pass of N taps: the blocks
// of 8 pixels, then 4, 2 and 1 pixels, each with its order.
const char* rowTree(const RowOrders& o, int C, size_t e, size_t n, int N, bool add) {
    if (C == 4) return o.lane8[add][N];
    if (C == 1) {
        if (e < n / 8 * 8) return o.lane8[add][N];
        if (e < n / 4 * 4 && (N == 1 || N >= 5)) return o.lane4[add][N];
        return o.tail[add][N];
    }
    const size_t W = n / 3, e8 = W / 8 * 24;
    if (e < e8 || (W % 8 >= 4 && e < e8 + 8)) return o.lane8[add][N];
    if (e < W / 4 * 12) return o.lane4[add][N];
    if (e < W / 2 * 6) return o.lane8[add][N];
    return o.tail[add][N];
}

// One value of a fixed-order filter: the passes of the driver (a kernel
// below 8 taps in one; else sweeps of 8 and the rest), each in the tree its
// position takes.
float fixedModel(const std::function<const char*(int N, bool add)>& tree, const std::vector<float>& taps,
                 const std::vector<float>& x) {
    const int L = int(taps.size());
    float b = 0;
    auto pass = [&](int first, int N, bool add) {
        b = convtest::OrderExpr(toOrderExpr(tree(N, add))).eval(taps.data() + first, x.data() + first, b);
    };
    if (L < 8) {
        pass(0, L, false);
        return b;
    }
    pass(0, 8, false);
    for (int s = 8; s + 8 <= L; s += 8) pass(s, 8, true);
    if (L % 8) pass(L / 8 * 8, L % 8, true);
    return b;
}

// The column filter's trees: blocks, the last value of an odd count, and
// the blocks of 16 of five taps.
const char* columnTree(const ColumnOrders& o, size_t e, size_t n, int N, bool add) {
    const bool last = (n & 1) && e == n - 1;
    const bool in16 = N >= 3 && N <= 5 && e < n / 16 * 16;
    return last ? o.last[add][N] : (in16 && N == 5) ? o.block16[add] : o.block[add][N];
}

TEST_P(SepFilterTest, FixedOrderFiltersFollowTheirTables) {
    Rng rng(4242);
    int variant = 0;
    for (const Family& f : kFamilies) {
        if (!fixedOrder(f, build())) continue;
        const RowOrders& rows = f.C == 1 ? kAvxRowC1 : f.C == 3 ? kAvxRowC3 : kAvxRowC4;
        const ColumnOrders& column = build() == kPrimTargetAvx ? kAvxColumn : kAvx2Column;
        for (int L : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 15, 16, 17})
            for (int W : {1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 24, 30, 31, 32, 47})
                // Columns also on heights that group rows by four with rows left over.
                for (int H : f.C == 0 ? std::vector<int>{0, 1, 3, 4, 6, 9} : std::vector<int>{0, 1, 3}) {
                    // Taps and samples of very different sizes: each grouping
                    // rounds differently.
                    std::vector<float> taps(static_cast<size_t>(L));
                    for (float& v : taps) v = std::ldexp(rng.uniform(-1.f, 1.f), int(rng.next() % 25) - 12);
                    runCase(
                        f, L, W, H, taps, rng, variant++ % 16,
                        [&](uint8_t* row, size_t elems, int) { fillRandom(k16s, rng, row, elems); },
                        [&](size_t e, size_t n, const std::vector<float>& x) {
                            return fixedModel(
                                [&](int N, bool add) {
                                    return f.C == 0 ? columnTree(column, e, n, N, add)
                                                    : rowTree(rows, f.C, e, n, N, add);
                                },
                                taps, x);
                        });
                    if (HasFatalFailure()) return;
                }
    }
}

// The row orders in the pixels, rounding to nearest, every source value 1:
// weights 1, 2^24 and -2^24 give 1 where 1 meets the pair (2^24 - 2^24)
// first and 0 where 1 + 2^24 rounds to 2^24 first.
TEST_P(SepFilterTest, FixedOrderRowsShowInThePixels) {
    if (build() != kPrimTargetAvx) GTEST_SKIP() << "the fixed row orders are the AVX build's";
    const float big = 16777216.f;
    const struct {
        int C, W;
        std::vector<float> taps;
        size_t onesFrom, onesTo;  // the values that give 1; all others 0
    } rows[] = {
        {1, 12, {1.f, big, -big}, 0, 8},
        {3, 9, {1.f, big, -big}, 0, 24},
        {4, 9, {1.f, big, -big}, 0, 0},
        {3, 5, {1.f, 0, 0, 0, 0, 0, 0, 0, big, -big}, 8, 15},
        {4, 5, {1.f, 0, 0, 0, 0, 0, 0, 0, big, -big}, 0, 0},
    };
    const Driver drivers[5] = {nullptr, noOffset<primFilterRow16sC1_avx>, nullptr, noOffset<primFilterRow16sC3_avx>,
                               noOffset<primFilterRow16sC4_avx>};
    for (const auto& r : rows) {
        const int L = int(r.taps.size());
        const size_t n = size_t(r.C * r.W);
        const std::vector<int16_t> src(size_t(r.C) * size_t(r.W + L - 1), 1);
        const std::vector<float> rev(r.taps.rbegin(), r.taps.rend());
        std::vector<int16_t> dst(n + 4, 99);
        std::vector<float> acc(n);
        drivers[r.C](src.data(), 0, PrimSize{r.W, 1}, rev.data() + L - 1, L, dst.data(), 0, 0, acc.data());
        for (size_t e = 0; e < n; ++e)
            EXPECT_EQ(dst[e], e >= r.onesFrom && e < r.onesTo ? 1 : 0)
                << "C" << r.C << " W " << r.W << " N " << L << " value " << e;
        for (size_t e = n; e < dst.size(); ++e) EXPECT_EQ(dst[e], 99) << "written past the row";
    }
}

// The nested long kernels as whole sums: N = 13 in the AVX build (a block of
// 8, a block of 16 in five-tap order, the last value) and N = 9 in the AVX2
// build, on W = 31, read back from the row buffer.
TEST_P(SepFilterTest, FixedOrderColumnWorkedSums) {
    const std::string D = "((P0 + P1) + (P2 + P3))", D2 = "((P8 + P9) + (P10 + P11))";
    const std::string b = "(((" + D + " + P7) + P6) + (P4 + P5))";
    const std::string bLast = "((((" + D + " + P4) + P5) + P6) + P7)";
    const std::string b2 = "((f(0, P4) + f(1, P5)) + (f(2, P6) + f(3, P7)))";
    const std::string b2Last = "((f(2, P1) + f(3, P0)) + (f(6, P4) + f(7, P5)))";
    const struct {
        int build, L;
        size_t from, to;
        std::string sum;
    } rows[] = {
        {kPrimTargetAvx, 13, 0, 16, "((" + b + " + P8) + P9) + (P10 + (P11 + P12))"},
        {kPrimTargetAvx, 13, 16, 30, "(" + b + " + " + D2 + ") + P12"},
        {kPrimTargetAvx, 13, 30, 31, bLast + " + (" + D2 + " + P12)"},
        {kPrimTargetAvx2, 9, 0, 30, "f(8, " + b2 + ")"},
        {kPrimTargetAvx2, 9, 30, 31, "f(8, " + b2Last + ")"},
    };
    Rng rng(77);
    const int W = 31;
    for (const auto& r : rows) {
        if (r.build != build()) continue;
        std::vector<float> taps(static_cast<size_t>(r.L));
        for (float& v : taps) v = std::ldexp(rng.uniform(-1.f, 1.f), int(rng.next() % 25) - 12);
        const std::vector<float> rev(taps.rbegin(), taps.rend());
        std::vector<int16_t> src(size_t(W) * size_t(r.L));
        fillRandom(k16s, rng, reinterpret_cast<uint8_t*>(src.data()), src.size());
        std::vector<int16_t> dst(static_cast<size_t>(W));
        std::vector<float> acc(static_cast<size_t>(W));
        (build() == kPrimTargetAvx ? primFilterColumn16s_avx : primFilterColumn16s_avx2)(
            src.data(), W * 2, PrimSize{W, 1}, rev.data() + r.L - 1, r.L, dst.data(), W * 2, acc.data());
        const convtest::OrderExpr expr(r.sum);
        for (size_t e = r.from; e < r.to; ++e) {
            std::vector<float> x(static_cast<size_t>(r.L));
            for (int k = 0; k < r.L; ++k) x[size_t(k)] = float(src[size_t(k) * size_t(W) + e]);
            const float want = expr.eval(taps.data(), x.data(), 0.f);
            EXPECT_TRUE(convtest::sameBits(acc[e], want))
                << "N " << r.L << " value " << e << ": " << acc[e] << " vs " << want;
        }
    }
}

// Tap kernels called by name: finish mode adds its taps to the row buffer's
// sums and writes one row whatever the height; entry 0 only writes the row.
TEST_P(SepFilterTest, TapKernelsFinishOneRow) {
    typedef void (*Taps8u)(const uint8_t*, int32_t, uint8_t*, int32_t, PrimSize, const float*, int32_t, int32_t,
                           int32_t, float*);
    const Taps8u kTaps[3][3] = {
        {primFilterRow8uC1Taps0_avx, primFilterRow8uC1Taps3_avx, primFilterRow8uC1Taps7_avx},
        {primFilterRow8uC1Taps0_avx2, primFilterRow8uC1Taps3_avx2, primFilterRow8uC1Taps7_avx2},
        {primFilterRow8uC1Taps0_avx512, primFilterRow8uC1Taps3_avx512, primFilterRow8uC1Taps7_avx512}};
    const int kCount[3] = {0, 3, 7};
    const bool fused = build() >= kPrimTargetAvx2;
    Rng rng(9);
    for (int k = 0; k < 3; ++k) {
        const int N = kCount[k], W = 21;
        std::vector<uint8_t> src(size_t(W + 7)), dst(size_t(W) + 4, 0xEE);
        fillRandom(k8u, rng, src.data(), src.size());
        const std::vector<float> taps = randomTaps(8, rng);
        const std::vector<float> rev(taps.rbegin(), taps.rend());
        std::vector<float> acc(static_cast<size_t>(W)), want(static_cast<size_t>(W));
        for (int e = 0; e < W; ++e) {
            acc[size_t(e)] = rng.uniform(-300.f, 300.f);
            float v = acc[size_t(e)];
            for (int t = 0; t < N; ++t) {
                const float x = float(src[size_t(e + t)]);
                if (fused) {
                    v = std::fma(taps[size_t(t)], x, v);
                } else {
                    volatile float p = taps[size_t(t)] * x;
                    v = v + p;
                }
            }
            want[size_t(e)] = v;
        }
        // Height 5 and a row step: finish mode still writes exactly one row.
        kTaps[b()][k](src.data(), 1, dst.data(), 1, PrimSize{W, 5}, rev.data() + 7, 99, 0, 4, acc.data());
        std::vector<uint8_t> wantBytes(static_cast<size_t>(W));
        primFilterOutSat32fTo8u_avx(want.data(), wantBytes.data(), W, 4);
        for (int e = 0; e < W; ++e) {
            EXPECT_TRUE(convtest::sameBits(acc[size_t(e)], want[size_t(e)])) << N << " taps, value " << e;
            EXPECT_EQ(dst[size_t(e)], wantBytes[size_t(e)]) << N << " taps, value " << e;
        }
        for (size_t e = size_t(W); e < dst.size(); ++e) EXPECT_EQ(dst[e], 0xEE) << N << " taps wrote past the row";
    }
}

PRIM_INSTANTIATE_BUILDS(SepFilterTest);

// The AVX2 and AVX-512 members are one code: same bytes on the same data.
TEST(SepFilterBuilds, Avx2MatchesAvx512) {
    if (!primTestBuildAvailable(kPrimTargetAvx512)) GTEST_SKIP() << "no AVX-512";
    Rng rng(5);
    for (const Family& f : kFamilies) {
        if (!f.driver[1] || (f.type == k16s && f.C == 0)) continue;  // the AVX2 16s column keeps its table
        const int C = f.C == 0 ? 1 : f.C, W = 37, H = 3, L = 13;
        const size_t es = typeBytes(f.type);
        const size_t rowElems = f.C == 0 ? size_t(W) : size_t(C * (W + L - 1));
        const int rows = f.C == 0 ? H + L - 1 : H;
        std::vector<uint8_t> src(size_t(rows) * rowElems * es);
        fillRandom(f.type, rng, src.data(), src.size() / es);
        const std::vector<float> k = randomTaps(L, rng);
        const size_t n = size_t(f.C == 0 ? W : C * W);
        std::vector<uint8_t> out[2];
        std::vector<float> acc(n);
        for (int i = 0; i < 2; ++i) {
            out[i].assign(size_t(H) * n * es, 0);
            f.driver[1 + i](src.data(), int32_t(rowElems * es), PrimSize{W, H}, k.data() + L - 1, L, out[i].data(),
                            int32_t(n * es), 3, acc.data());
        }
        EXPECT_EQ(out[0], out[1]) << f.name;
    }
}

}  // namespace
