// Double-precision tap-group kernels and column filter of the SSSE3, SSE4, AVX
// and AVX2 builds, against scalar models of their fixed orders: products
// rounded and added one by one, fused into the running value in the AVX2
// build's vector steps (every output but the last of an odd-width row). The
// AVX-512 build's lane kernel against the model of its one running fused sum.
#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "prims/core/prim_testing.h"
#include "tests/prims/conv/conv_test_support.h"

namespace {

using convtest::Guarded;
using convtest::Rng;

// The steps are in bytes: the tests pass the element count times 8. The kernel argument points at
// its first element, and a null work area is a legal argument, which the filter answers by taking
// its own loop.
typedef PrimStatus (*ColumnFn)(const double*, int32_t, double*, int32_t, PrimSize, const double*, int32_t, uint8_t*);
// Differs from ColumnFn in three ways: width and height come apart, the kernel pointer is to the
// last tap used, and the result is a flag. The tests expect 1 when the image was written and 0
// when the routine declined, leaving the destination as it was.
typedef int32_t (*FastFn)(const double*, int32_t, double*, int32_t, int32_t, int32_t, const double*, int32_t, uint8_t*);
// Indexed by build(): 0 SSSE3, 1 SSE4, 2 AVX, 3 AVX2. There is no entry for build 4, so a test
// that indexes these tables must be skipped there, which F64Test::SetUp does.
const ColumnFn kColumn[4] = {primFilterColumn64f_ssse3, primFilterColumn64f_sse4, primFilterColumn64f_avx,
                             primFilterColumn64f_avx2};
const FastFn kFast[4] = {primFilterColumnFast64f_ssse3, primFilterColumnFast64f_sse4, primFilterColumnFast64f_avx,
                         primFilterColumnFast64f_avx2};

// The ten kernels of a build in the order store 1, 1, 3, 4, 5, add 1, 1, 3, 4,
// 5 (the SSE4 build's set and add tables side by side).
PrimFilter2DTap64fFn tapKernel(int build, int slot) {
    switch (build) {
        case 0: return primFilter2D64fTable_ssse3[slot];
        // The SSE4 build numbers its adds from zero in a table of their own, so slot 7, the add of
        // three, is entry 2 of the add table.
        case 1: return slot < 5 ? primFilter2DSetTable64f_sse4[slot] : primFilter2DAddTable64f_sse4[slot - 5];
        case 2: return primFilter2D64fTable_avx[slot];
        default: return primFilter2D64fTable_avx2[slot];
    }
}

// Values over a wide range of magnitudes, so that the order of the sums shows.
double wild(Rng& rng) {
    // The exponent runs from -20 to 20. The tiny second term fills low bits of the significand: a
    // product of two values with float precision fits in 48 bits and would be exact in a double,
    // and then fused and separate multiply-adds could not be told apart.
    const int e = int(rng.next() % 41) - 20;
    return std::ldexp(double(rng.uniform(-1.f, 1.f)), e) + double(rng.uniform(-1.f, 1.f)) * 1e-9;
}

struct Tap {
    int row, col, k;  // window row, window column, kernel element
};

// One output from its tap list: start from the first product, from +0.0 or
// from the old value; each further tap multiplied and added, or fused.
double modelSum(const std::vector<Tap>& taps, const double* win, ptrdiff_t stride, const double* kernel, int start,
                double old, bool fused) {
    size_t i = 0;
    double a = old;
    if (start == 0) {
        // The product is taken as it is, so a first product of -0.0 keeps its sign; added to +0.0,
        // as with start 1, it would become +0.0. This start needs at least one tap in the list.
        a = kernel[taps[0].k] * win[taps[0].row * stride + taps[0].col];
        i = 1;
    } else if (start == 1) {
        a = 0.0;
    }
    for (; i < taps.size(); ++i) {
        const double k = kernel[taps[i].k], w = win[taps[i].row * stride + taps[i].col];
        // The fused form rounds once, after the addition; the other rounds the product and then
        // the sum. The two can differ in the last bit, which the callers' bitwise comparison
        // notices.
        a = fused ? std::fma(k, w, a) : a + k * w;
    }
    return a;
}

class F64Test : public PrimBuildTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body is then not run. That also keeps index
        // 4 away from the four-entry function tables.
        if (build() == 4) GTEST_SKIP() << "the AVX-512 build has no 64f kernels of this kind";
        PrimBuildTest::SetUp();
    }
    // True for outputs made by the AVX2 build's vector steps. With width 7, columns 0 to 5 are
    // fused and column 6 is multiplied and added separately; with width 8 there is no odd column
    // and the whole row is fused.
    bool fusedAt(int x, int width) const { return build() == 3 && !(width % 2 == 1 && x == width - 1); }
};

TEST_P(F64Test, TapGroupKernelsFollowTheirOrder) {
    Rng rng(64);
    struct Slot {
        int slot, n;  // n < 0: kw
    };
    // Each entry is a table slot with the number of columns the group covers. Slots 2, 3 and 7
    // also appear with twice their basic width, since those kernels take n as an argument and can
    // cover more than one group of columns in a call.
    const Slot slots[] = {{0, -1}, {1, -1}, {2, 3}, {2, 6}, {3, 4}, {3, 8}, {4, 5},
                          {5, -1}, {6, 2},  {7, 3}, {7, 6}, {8, 4}, {9, 5}};
    for (const Slot& sl : slots) {
        for (int kw : {2, 3, 4, 5, 6, 7, 9, 10, 13}) {
            const int n = sl.n < 0 ? kw : sl.n;
            // A group cannot cover more columns than the kernel has.
            if (n > kw) continue;
            for (int kh : {1, 2, 3, 5}) {
                // Rows go in pairs that share their loads, in blocks of 12 or
                // 24 outputs: a pair and an odd row, two pairs, two blocks.
                for (int height : {3, 4})
                    for (int width : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 35, 53}) {
                        // A filter reads kw - 1 columns and kh - 1 rows beyond the output size: 3
                        // outputs under a kernel 5 wide need rows of 7 elements.
                        const int rowLen = width + kw - 1, rows = height + kh - 1;
                        // The window flush against a guard page, rows exactly one window wide.
                        Guarded src(size_t(rowLen) * rows * 8, true);
                        double* s = reinterpret_cast<double*>(src.data());
                        for (int i = 0; i < rowLen * rows; ++i) s[i] = wild(rng);
                        std::vector<double> kernel(size_t(kw) * kh);
                        for (double& v : kernel) v = wild(rng);
                        // Two spare elements end every destination row; they are compared with
                        // their old values below to show that a vector store did not run past the
                        // width.
                        const int dstride = width + 2;
                        std::vector<double> dst(size_t(dstride) * height), old(dst.size());
                        for (double& v : dst) v = wild(rng);
                        // The add kernels build on what the destination holds, so the model needs
                        // the values from before the call.
                        old = dst;
                        // The taps in their order: store and the left adds from
                        // column 0, the right adds over the last n columns, the
                        // adds of three first, third, middle.
                        std::vector<Tap> taps;
                        const bool store = sl.slot < 5, left = sl.slot == 5 || sl.slot == 6 || sl.slot == 8;
                        for (int r = 0; r < kh; ++r) {
                            for (int t = 0; t < n; ++t) {
                                // Right adds start at column kw - n. Slot 7 then reorders each
                                // three: with kw 10 and n 6 the columns come as 4, 6, 5, 7, 9, 8.
                                int c = store || left ? t : kw - n + t;
                                if (sl.slot == 7) c = kw - n + 3 * (t / 3) + (t % 3 == 0 ? 0 : t % 3 == 1 ? 2 : 1);
                                // The kernel is applied reversed, but the left adds reverse within
                                // their own n elements. With kw 5, a store of 3 pairs window
                                // columns 0, 1, 2 with kernel columns 4, 3, 2, while a left add of
                                // 2 pairs columns 0, 1 with kernel columns 1, 0.
                                const int kc = left ? n - 1 - c : kw - 1 - c;
                                taps.push_back({r, c, (kh - 1 - r) * kw + kc});
                            }
                        }
                        // In the two SSE builds the store of three columns by three rows adds its
                        // first product to +0.0 instead of starting from it. The values are equal
                        // except for the sign of a zero, which the test after this one isolates.
                        const bool fromZero = sl.slot == 2 && n == 3 && kh == 3 && build() <= 1;
                        const int start = store ? (fromZero ? 1 : 0) : 2;
                        // Both steps are in bytes. The last three arguments are the group's width,
                        // the kernel's height and the full kernel width; the full width is needed
                        // to step from one kernel row to the next when the group covers just part
                        // of it.
                        tapKernel(build(), sl.slot)(s, rowLen * 8, dst.data(), dstride * 8, width, height,
                                                    kernel.data(), n, kh, kw);
                        for (int y = 0; y < height; ++y) {
                            for (int x = 0; x < width; ++x) {
                                const double want = modelSum(taps, s + y * rowLen + x, rowLen, kernel.data(), start,
                                                             old[y * dstride + x], fusedAt(x, width));
                                // Comparing the bytes makes +0.0 and -0.0 different, which a
                                // comparison with == would let pass.
                                ASSERT_EQ(std::memcmp(&want, &dst[y * dstride + x], 8), 0)
                                    << "slot " << sl.slot << " n " << n << " kw " << kw << " kh " << kh << " width "
                                    << width << " at " << x << "," << y;
                            }
                            for (int x = width; x < dstride; ++x) ASSERT_EQ(dst[y * dstride + x], old[y * dstride + x]);
                        }
                    }
            }
        }
    }
}

TEST_P(F64Test, ThreeByThreeStoreStartsFromPositiveZeroInTheSseBuilds) {
    std::vector<double> src(5 * 5, 0.0), kernel(9, -1.0), dst(9, 7.0);
    tapKernel(build(), 2)(src.data(), 5 * 8, dst.data(), 3 * 8, 3, 3, kernel.data(), 3, 3, 3);
    // Every product is 0.0 * -1.0 = -0.0. A sum of negative zeros stays -0.0, but starting from
    // +0.0 gives +0.0, so the sign bit shows which start a build uses: clear in builds 0 and 1,
    // set in builds 2 and 3.
    for (double v : dst) EXPECT_EQ(std::signbit(v), build() >= 2) << v;
}

// Column filter models: the own loop (even/odd sums in blocks of four
// columns, eight partial sums for the rest) and the fast routine (row order).
double modelOwnBlock(const double* s, ptrdiff_t ss, const double* k, int kh, bool fused) {
    // Even and odd rows are summed apart and joined at the end. With kh 5, e takes rows 0 and 2, o
    // takes rows 1 and 3, and row 4 is added to e + o.
    double e = 0, o = 0;
    const int even = kh & ~1;
    auto f = [&](double a, int j) {
        return fused ? std::fma(k[kh - 1 - j], s[j * ss], a) : a + k[kh - 1 - j] * s[j * ss];
    };
    for (int j = 0; j < even; j += 2) {
        e = f(e, j);
        o = f(o, j + 1);
    }
    double r = e + o;
    // The last row of an odd height is multiplied and added separately even when the pairs were
    // fused. It takes k[0], because the kernel is read from its end.
    if (kh & 1) r = r + k[0] * s[even * ss];
    return r;
}

double modelOwnSingle(const double* s, ptrdiff_t ss, const double* k, int kh, bool fused) {
    double a = 0;
    int j = 0;
    if (kh >= 8) {
        // Partial sum m takes rows m, m + 8 and so on. With kh 17, P[0] holds rows 0 and 8, the
        // eight sums are joined even indices first, and row 16 is added last.
        double P[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (; j + 8 <= kh; j += 8)
            for (int m = 0; m < 8; ++m) {
                const double kk = k[kh - 1 - j - m], w = s[(j + m) * ss];
                P[m] = fused ? std::fma(kk, w, P[m]) : P[m] + kk * w;
            }
        a = ((P[0] + P[2]) + (P[4] + P[6])) + ((P[1] + P[3]) + (P[5] + P[7]));
    }
    // The remaining rows are added one by one and unfused in every build. Below 8 rows this loop
    // does the whole sum, starting from +0.0.
    for (; j < kh; ++j) a = a + k[kh - 1 - j] * s[j * ss];
    return a;
}

double modelFast(const double* s, ptrdiff_t ss, const double* k, int kh, bool fused) {
    double a = 0;
    int j = 0;
    // Heights 3 and 5 begin with the bare first product, the others with +0.0. In the fused build
    // this product is therefore rounded on its own before the later rows are fused into it.
    if (kh == 3 || kh == 5) {
        a = k[kh - 1] * s[0];
        j = 1;
    }
    for (; j < kh; ++j) a = fused ? std::fma(k[kh - 1 - j], s[j * ss], a) : a + k[kh - 1 - j] * s[j * ss];
    return a;
}

TEST_P(F64Test, ColumnFilterOwnLoopAndFastRoutine) {
    Rng rng(65);
    const bool fused = build() == 3;
    std::vector<uint8_t> work(32 * 40 + 64);
    for (int kh : {1, 2, 3, 4, 5, 8, 9, 17}) {
        for (int width : {1, 3, 4, 7, 15, 16, 18, 20}) {
            for (bool withWork : {false, true}) {
                const int height = 3, rows = height + kh - 1;
                Guarded src(size_t(width) * rows * 8, true);
                double* s = reinterpret_cast<double*>(src.data());
                for (int i = 0; i < width * rows; ++i) s[i] = wild(rng);
                std::vector<double> kernel(kh);
                for (double& v : kernel) v = wild(rng);
                const int dstride = width + 1;
                std::vector<double> dst(size_t(dstride) * height, -5.0);
                ASSERT_EQ(kColumn[build()](s, width * 8, dst.data(), dstride * 8, {width, height}, kernel.data(), kh,
                                           withWork ? work.data() : nullptr),
                          kPrimOk);
                // The fast routine is expected when there are more than 2 taps, at least 16
                // columns and a work area; otherwise the filter's own loop runs. With width 18 and
                // no work area, columns 0 to 15 follow the block model and columns 16 and 17 the
                // single-column model.
                const bool fast = kh > 2 && width > 15 && withWork;
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) {
                        const double* w = s + y * width + x;
                        const double want = fast               ? modelFast(w, width, kernel.data(), kh, fused)
                                            : x < (width & ~3) ? modelOwnBlock(w, width, kernel.data(), kh, fused)
                                                               : modelOwnSingle(w, width, kernel.data(), kh, fused);
                        ASSERT_EQ(std::memcmp(&want, &dst[y * dstride + x], 8), 0)
                            << "kh " << kh << " width " << width << " work " << withWork << " at " << x << "," << y;
                    }
                    ASSERT_EQ(dst[y * dstride + width], -5.0);
                }
            }
        }
    }
    // A 1 x 1 kernel: +0.0 plus the product.
    const double one = -0.0, k = 2.0;
    double out = 9;
    ASSERT_EQ(kColumn[build()](&one, 8, &out, 8, {1, 1}, &k, 1, work.data()), kPrimOk);
    // The product is -0.0 * 2.0 = -0.0; added to the loop's +0.0 start it gives +0.0, so the sign
    // bit must be clear.
    EXPECT_FALSE(std::signbit(out));
}

TEST_P(F64Test, ColumnFilterRefusalsWriteNothing) {
    std::vector<double> src(64, 1.0), dst(64, -5.0), k(3, 1.0);
    uint8_t work[256];
    struct Case {
        const double *s, *k;
        double* d;
        PrimSize roi;
        int kh, srcStep, dstStep;
        PrimStatus status;
    };
    // Four doubles make a row of 32 bytes, so a step of 31 is one byte short. Steps of 36 and 33
    // are long enough but not multiples of 8, which is refused as well.
    const Case cases[] = {
        {nullptr, k.data(), dst.data(), {4, 4}, 3, 32, 32, kPrimErrNullPointer},
        {src.data(), nullptr, dst.data(), {4, 4}, 3, 32, 32, kPrimErrNullPointer},
        {src.data(), k.data(), nullptr, {4, 4}, 3, 32, 32, kPrimErrNullPointer},
        {src.data(), k.data(), dst.data(), {0, 4}, 3, 32, 32, kPrimErrSize},
        {src.data(), k.data(), dst.data(), {4, 0}, 3, 32, 32, kPrimErrSize},
        {src.data(), k.data(), dst.data(), {4, 4}, 0, 32, 32, kPrimErrSize},
        {src.data(), k.data(), dst.data(), {4, 4}, 3, 31, 32, kPrimErrStep},
        {src.data(), k.data(), dst.data(), {4, 4}, 3, 32, 31, kPrimErrStep},
        {src.data(), k.data(), dst.data(), {4, 4}, 3, 36, 32, kPrimErrStep},  // not whole elements
        {src.data(), k.data(), dst.data(), {4, 4}, 3, 32, 33, kPrimErrStep},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kColumn[build()](c.s, c.srcStep, c.d, c.dstStep, c.roi, c.k, c.kh, work), c.status);
        // The whole destination is checked after each case, so a partial write before the refusal
        // would show up at the case that made it.
        for (double v : dst) ASSERT_EQ(v, -5.0);
    }
    // With two taps the fast routine returns 0 and leaves the destination alone, so a caller must
    // then filter the image some other way. The pointer is to the second tap, the last of the two
    // used.
    EXPECT_EQ(kFast[build()](src.data(), 32, dst.data(), 32, 4, 4, k.data() + 1, 2, work), 0);
    for (double v : dst) ASSERT_EQ(v, -5.0);
}

// The fast routine gives the same values whether it streams or not, aligned
// or not, with destination rows at 8 mod 16.
TEST_P(F64Test, FastRoutineVariantsAgree) {
    Rng rng(66);
    // A width of 21 is odd and not a multiple of a vector, so each row also goes through the
    // routine's handling of leftover columns.
    const int width = 21, height = 4, kh = 9;
    const int sstride = 24;
    std::vector<double> src(size_t(sstride) * (height + kh) + 2);
    for (double& v : src) v = wild(rng);
    std::vector<double> kernel(kh);
    for (double& v : kernel) v = wild(rng);
    // The routine gets 16 bytes for each of the 9 taps, aligned to 16.
    alignas(16) static uint8_t work[16 * 9];
    std::vector<std::vector<double>> results;
    // One set-up of the same filtering: the cache facts the library is told, and where source and
    // destination lie. Offsets and the destination stride count doubles, so an offset of 1 moves a
    // row by 8 bytes, and a stride of 23 makes a step of 184 bytes, which is 8 mod 16.
    struct Variant {
        int32_t cache;
        PrimStatus status;
        int srcOffset, dstOffset, dstStride;
    };
    const Variant variants[] = {
        {1, kPrimOk, 0, 1, 24},        // large, aligned steps, rows at 8 mod 16: streams
        {1 << 30, kPrimOk, 0, 1, 24},  // small
        {1, kPrimWarnNoCpuSupport, 0, 0, 24},
        {1, kPrimOk, 1, 1, 23},  // odd destination step: unaligned
    };
    for (const Variant& v : variants) {
        // These facts stay in force after the call, so they are set anew for every variant and
        // dropped after the loop.
        primTestSetCacheFacts(v.cache, v.status);
        std::vector<double> dst(size_t(v.dstStride) * height + 2, -5.0);
        // Source rows start at the same values wherever the buffer is placed.
        std::vector<double> s(src.size() + 1);
        std::memcpy(s.data() + v.srcOffset, src.data(), src.size() * 8);
        // The kernel pointer is to the last of the 9 taps, since the first source row is weighted
        // by the last element. A return of 1 says the routine did the work itself.
        EXPECT_EQ(kFast[build()](s.data() + v.srcOffset, sstride * 8, dst.data() + v.dstOffset, v.dstStride * 8, width,
                                 height, kernel.data() + kh - 1, kh, work),
                  1);
        std::vector<double> out;
        // Just the filtered pixels are collected, because stride and offset differ between the
        // variants and the raw buffers could not be compared.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) out.push_back(dst[v.dstOffset + y * v.dstStride + x]);
        results.push_back(out);
    }
    // The made-up cache facts are shared state; without the reset and the new initialisation,
    // tests that run later in this process would see them.
    primTestResetCpuState();
    (void)primCpuInit();
    for (size_t i = 1; i < results.size(); ++i)
        EXPECT_EQ(std::memcmp(results[0].data(), results[i].data(), results[0].size() * 8), 0) << i;
}

// ---- Row filter ----

typedef PrimStatus (*RowFn)(const double*, int32_t, double*, int32_t, PrimSize, const double*, int32_t);
const RowFn kRow[4] = {primFilterRow64f_ssse3, primFilterRow64f_sse4, primFilterRow64f_avx, primFilterRow64f_avx2};

// Computes one output of the row filter from the window that starts at s, with L taps in K. The
// three sums differ in order and rounding: plain for short fixed lengths, fused for the same
// lengths in the AVX2 build's vector steps, and generic for the remaining lengths.
struct RowModel {
    const double* s;
    const double* K;
    int L;
    double at(int m) const {
        double v;
        std::memcpy(&v, s + m, 8);  // the window need not lie on 8 bytes
        return v;
    }
    // Window element m meets the kernel element counted from the end, so p(0) uses K[L - 1]. The
    // product is rounded here, before any addition.
    double p(int m) const { return K[L - 1 - m] * at(m); }
    double f(int m, double a) const { return std::fma(K[L - 1 - m], at(m), a); }

    // Pairs and blocks of four: an odd length from (p0 + p2) + p1, a multiple
    // of four from (p0 + p1) + (p2 + p3), then blocks of four, a last pair.
    double plain() const {
        if (L == 1) return p(0);
        if (L == 2) return p(0) + p(1);
        if (L % 4 == 0) {
            double D = (p(0) + p(1)) + (p(2) + p(3));
            for (int b = 4; b < L; b += 4) D = D + ((p(b) + p(b + 1)) + (p(b + 2) + p(b + 3)));
            return D;
        }
        // Length 9 shows all the pieces: taps 0, 2, 1 first, then the block 3 to 6 summed by
        // itself and added, then the pair 7 and 8. Length 7 ends after the block, and length 5
        // goes from the first three taps straight to the pair.
        double a = (p(0) + p(2)) + p(1);
        int b = 3;
        for (; b + 4 <= L; b += 4) a = a + ((p(b) + p(b + 1)) + (p(b + 2) + p(b + 3)));
        if (b + 2 <= L) a = a + (p(b) + p(b + 1));
        return a;
    }
    double fused() const {
        // Read each nest from the inside out: the innermost p is a rounded product and every f
        // around it fuses one more tap. Length 7 takes taps 2, 0, 1, 6, 4 in one chain and 5, 3 in
        // another, then adds the two chains. Length 9 is that same sum with taps 7 and 8 fused on.
        switch (L) {
            case 1: return p(0);
            case 2: return f(0, p(1));
            case 3: return f(1, f(0, p(2)));
            case 5: return f(4, f(3, f(1, f(0, p(2)))));
            case 7: return f(4, f(6, f(1, f(0, p(2))))) + f(3, p(5));
            case 9: return f(8, f(7, f(4, f(6, f(1, f(0, p(2))))) + f(3, p(5))));
            case 11: return (f(7, f(9, f(1, f(0, p(2))))) + f(8, f(10, f(6, p(5))))) + f(4, p(3));
            case 13: return ((f(12, f(1, f(0, p(2)))) + f(11, f(6, p(5)))) + f(8, f(7, f(10, p(9))))) + f(4, p(3));
            case 15:
                return ((f(14, f(1, f(0, p(2)))) + f(13, f(6, p(5)))) + f(12, f(11, f(10, p(9))))) +
                       (f(3, p(7)) + f(4, p(8)));
            default: {  // 4, 8, 12
                double D = f(0, p(1)) + f(2, p(3));
                // For length 8 the first four taps are in D; tap 6 and then tap 4 are fused into
                // it, and the separate chain of taps 7 and 5 is added.
                for (int b = 4; b < L; b += 4) D = f(b, f(b + 2, D)) + f(b + 1, p(b + 3));
                return D;
            }
        }
    }
    // Lane sums over taps, by build, peeled by the window's address.
    double generic(int build) const {
        const int n = L - 1;
        // The peel depends on the address of window element 1, because tap 0 has already been
        // taken into a. Neighbouring outputs are 8 bytes apart, so they can be summed in different
        // orders even within one row.
        const uintptr_t A = reinterpret_cast<uintptr_t>(s + 1);
        double a = p(0);
        int m = 1;
        if (build <= 1) {
            if (n >= 8 && A % 8 == 0) {
                // One tap is peeled when the address is 8 mod 16. With 17 taps n is 16: at 0 mod
                // 16 two blocks of eight cover taps 1 to 16; at 8 mod 16 tap 1 goes alone, one
                // block covers 2 to 9, and taps 10 to 16 are added singly.
                const int q = A % 16 == 0 ? 0 : 1;
                if (n >= q + 8) {
                    if (q == 1) a = a + p(1);
                    const int E = n - (n - q) % 8;
                    // The running sum enters lane 0 of the first group, so tap 0 and any peeled
                    // tap take part in the lane sums and are not added afterwards.
                    double S[4][2] = {{a, 0}, {0, 0}, {0, 0}, {0, 0}};
                    for (int t = q + 1; t + 7 <= E; t += 8)
                        for (int g = 0; g < 4; ++g)
                            for (int l = 0; l < 2; ++l) S[g][l] = S[g][l] + p(t + 2 * g + l);
                    double V[2];
                    for (int l = 0; l < 2; ++l) V[l] = (S[0][l] + S[1][l]) + (S[2][l] + S[3][l]);
                    a = V[0] + V[1];
                    m = E + 1;
                }
            }
        } else {
            const bool fused = build == 3;
            bool vec = false;
            int q = 0;
            if (n >= 16) {
                // The AVX2 build skips the peel for n from 16 to 28, whatever the address. Lengths
                // 29, 30 and 31 in the test give n of 28, 29 and 30 and so lie on both sides of
                // this limit.
                if (fused && n <= 28) {
                    vec = true;
                } else if (A % 8 == 0) {
                    // Counts the doubles up to the next 32-byte boundary: 3 at 8 mod 32, 2 at 16,
                    // 1 at 24.
                    q = A % 32 ? int((32 - A % 32) / 8) : 0;
                    vec = true;
                }
                // The peel may leave fewer than 16 taps for a block. With n 16 and q 3 the AVX
                // build drops the vector loop and adds every tap singly.
                if (n < q + 16) vec = false;
            }
            if (vec) {
                for (; m <= q; ++m) a = a + p(m);
                // E is the last tap covered by blocks of 16. With n 29 and q 3, taps 1 to 3 go
                // singly and one block covers 4 to 19; the fours below then take 20 to 27, and 28
                // and 29 are left for the last loop.
                const int E = n - (n - q) % 16;
                double S[4][4] = {{a, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
                for (int t = q + 1; t + 15 <= E; t += 16)
                    for (int g = 0; g < 4; ++g)
                        for (int l = 0; l < 4; ++l) {
                            const int u = t + 4 * g + l;
                            S[g][l] = fused ? f(u, S[g][l]) : S[g][l] + p(u);
                        }
                double V[4];
                for (int l = 0; l < 4; ++l) V[l] = (S[0][l] + S[1][l]) + (S[2][l] + S[3][l]);
                a = (V[0] + V[2]) + (V[1] + V[3]);
                m = E + 1;
            }
            // The blocks of four follow the vector loop in both builds, but the AVX2 build also
            // enters them without it: length 6 takes taps 1 to 4 here and tap 5 singly. Their
            // products are rounded before the addition in the AVX2 build too.
            if ((vec || fused) && n - m + 1 >= 4) {
                double B[4] = {a, 0, 0, 0};
                for (; m + 3 <= n; m += 4)
                    for (int l = 0; l < 4; ++l) B[l] = B[l] + p(m + l);
                a = (B[0] + B[2]) + (B[1] + B[3]);
            }
        }
        for (; m <= n; ++m) a = a + p(m);
        return a;
    }
};

TEST_P(F64Test, RowFilterFollowsItsOrders) {
    Rng rng(67);
    std::vector<int> lengths;
    for (int L = 1; L <= 17; ++L) lengths.push_back(L);
    for (int L : {29, 30, 31}) lengths.push_back(L);
    for (int L : lengths) {
        // These are the lengths RowModel's plain and fused sums do not serve; they follow the
        // address-dependent order, in the last column of an odd width too.
        const bool generic = L > 16 || L == 6 || L == 10 || L == 14 || L == 16;
        for (int width : {1, 2, 3, 4, 5, 16}) {
            for (int off : {0, 8, 4}) {
                const int height = 2, rowLen = width + L - 1;
                const size_t total = size_t(rowLen) * height * 8;
                // The data must start at off mod 16 while the buffer ends at the guard page, so
                // padding goes after the data. With 16 bytes of data and offset 8 the padding is
                // 8, and the buffer starts 24 bytes before the page, at 8 mod 16. The assertion
                // below confirms the placement.
                const size_t pad = (size_t(0) - total - off) & 15;
                Guarded buf(total + pad, true);
                double* s = reinterpret_cast<double*>(buf.data());
                ASSERT_EQ(reinterpret_cast<uintptr_t>(s) % 16, uintptr_t(off));
                for (size_t i = 0; i < total / 8; ++i) {
                    const double v = wild(rng);
                    // At offset 4 the elements are not aligned for a double, so they are stored
                    // bytewise.
                    std::memcpy(reinterpret_cast<uint8_t*>(s) + 8 * i, &v, 8);
                }
                std::vector<double> kernel(L);
                for (double& v : kernel) v = wild(rng);
                const int dstride = width + 1;
                std::vector<double> dst(size_t(dstride) * height, -5.0);
                ASSERT_EQ(kRow[build()](s, rowLen * 8, dst.data(), dstride * 8, {width, height}, kernel.data(), L),
                          kPrimOk);
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) {
                        const double* w = s + y * rowLen + x;
                        // The model reads the window where the filter did: the address decides the peel.
                        const RowModel model{w, kernel.data(), L};
                        // As with the tap groups, the AVX2 build fuses the columns it handles in
                        // pairs. The last column of an odd width follows the plain order that the
                        // other builds use throughout.
                        const double want = generic                            ? model.generic(build())
                                            : build() == 3 && x < (width & ~1) ? model.fused()
                                                                               : model.plain();
                        const double got = dst[y * dstride + x];
                        ASSERT_EQ(std::memcmp(&want, &got, 8), 0)
                            << "L " << L << " width " << width << " offset " << off << " at " << x << "," << y;
                    }
                    ASSERT_EQ(dst[y * dstride + width], -5.0);
                }
            }
        }
    }
}

TEST_P(F64Test, RowFilterChecks) {
    std::vector<double> src(64, 1.0), dst(64, -5.0), k(3, 1.0);
    struct Case {
        const double *s, *k;
        double* d;
        int width, height, L, srcStep, dstStep;
        PrimStatus status;
    };
    // Four outputs of a 3-tap filter read 6 elements, so 48 bytes is the smallest valid source
    // step. Several cases are wrong in more than one way and fix the order of the checks: null
    // pointers before sizes, sizes before steps.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, kPrimErrNullPointer},
        {src.data(), k.data(), nullptr, 4, 2, 3, 48, 32, kPrimErrNullPointer},
        {src.data(), nullptr, dst.data(), 0, 2, 3, 48, 32, kPrimErrNullPointer},
        {src.data(), k.data(), dst.data(), 0, 2, 3, 0, 0, kPrimErrSize},
        {src.data(), k.data(), dst.data(), 4, 0, 3, 48, 32, kPrimErrSize},
        {src.data(), k.data(), dst.data(), 4, 2, 0, 48, 32, kPrimErrSize},
        {src.data(), k.data(), dst.data(), 4, 2, 3, 47, 32, kPrimErrStep},
        {src.data(), k.data(), dst.data(), 4, 2, 3, -48, 32, kPrimErrStep},
        {src.data(), k.data(), dst.data(), 4, 2, 3, 48, 31, kPrimErrStep},
        {src.data(), k.data(), dst.data(), 4, 2, 3, 52, 32, kPrimErrStep},  // not whole elements
        {src.data(), k.data(), dst.data(), 4, 2, 3, 48, 36, kPrimErrStep},
        {src.data(), k.data(), dst.data(), 4, 2, 3, 48, 32, kPrimOk},  // exactly the window and the row
    };
    for (const Case& c : cases) {
        std::fill(dst.begin(), dst.end(), -5.0);
        EXPECT_EQ(kRow[build()](c.s, c.srcStep, c.d, c.dstStep, {c.width, c.height}, c.k, c.L), c.status);
        // Three taps of 1 over a source of ones give 3. A destination step of 32 bytes leaves no
        // gap between the two rows of 4, so dst[0] to dst[7] are written and dst[8] is the first
        // element that must stay.
        const double want = c.status == kPrimOk ? 3.0 : -5.0;
        for (int i = 0; i < 8; ++i) ASSERT_EQ(dst[i], want) << i;
        ASSERT_EQ(dst[8], -5.0);
    }
}

// ---- Whole runs ----

typedef PrimStatus (*RunInternalFn)(const void*, int32_t, void*, int32_t, PrimSize, PrimSize, PrimBorderType,
                                    const void*, const PrimFilterBorderSpec*, uint8_t*, uint8_t*, PrimDataType, int32_t,
                                    int32_t);
// Five entries, so unlike the tables above this one also covers build 4; F64RunTest accordingly
// runs without a skip.
const RunInternalFn kRunInternal[5] = {PRIM_VARIANT_NAMES_(primFilterBorderRunInternal)};

// A 64f spec: the float initialiser's fields, and the double kernel stored
// reversed as the float kernel is, so that both runs correlate alike.
struct F64Spec {
    std::vector<uint8_t> block, buffer, area;
    std::vector<double> reversed;
    // Points into block, and the spec's double kernel points into reversed. Both hold just as long
    // as this object and its vectors stay in place; a copy's pointer would still lead into the
    // original.
    PrimFilterBorderSpec* spec = nullptr;
    F64Spec(int build, const std::vector<float>& K, int kw, int kh, PrimSize roi) {
        int32_t s32 = 0, b32 = 0, s64 = 0, b64 = 0;
        auto getSize = PRIM_VARIANTS(primFilterBorderGetSize)[build];
        EXPECT_EQ(getSize(PrimSize{kw, kh}, roi, kPrimType32f, kPrimType32f, 1, &s32, &b32), kPrimOk);
        EXPECT_EQ(getSize(PrimSize{kw, kh}, roi, kPrimType64f, kPrimType64f, 1, &s64, &b64), kPrimOk);
        // Both data types are asked for their sizes and the larger is taken, so one object can
        // serve the float run and the double run. The extra 64 bytes leave room for aligning the
        // start.
        block.resize(size_t(std::max(s32, s64)) + 64);
        buffer.resize(size_t(std::max(b32, b64)));
        // The column filter's tap pairs, or the lane kernel's 8 copies of every tap.
        area.resize(size_t(std::max(32 * kh, 64 * kw * kh)) + 128);
        const uintptr_t a = reinterpret_cast<uintptr_t>(block.data());
        // Rounds up to a multiple of 64: an address at 16 mod 64 moves on by 48, and one already
        // aligned stays.
        uint8_t* aligned = block.data() + ((64 - (a & 63)) & 63);
        EXPECT_EQ(PRIM_VARIANTS(primFilterBorderInit)[build](K.data(), PrimSize{kw, kh}, kPrimType32f, 1, 1, aligned),
                  kPrimOk);
        spec = reinterpret_cast<PrimFilterBorderSpec*>(aligned);
        reversed.assign(K.rbegin(), K.rend());
        // Must come after the initialiser, which fills in the spec from the float kernel; set
        // earlier, the pointer could be overwritten.
        spec->kernel64f = reversed.data();
    }
    uint8_t* work() { return area.data() + ((64 - (reinterpret_cast<uintptr_t>(area.data()) & 63)) & 63); }
};

// Small integers and dyadic taps make every sum exact, so the 64f run and
// the 32f run of one kernel must agree exactly, borders and plans included.
class F64RunTest : public PrimBuildTest {};

TEST_P(F64RunTest, WholeRunsEqualTheFloatRuns) {
    Rng rng(68);
    const PrimSize kernels[] = {{1, 1}, {1, 5},  {5, 1}, {2, 2},  {3, 3}, {5, 5},
                                {9, 9}, {17, 2}, {7, 3}, {10, 2}, {13, 3}};
    const PrimSize rois[] = {{1, 1}, {3, 9}, {7, 7}, {8, 5}, {37, 23}};
    const int pad = 17;
    for (PrimSize k : kernels) {
        std::vector<float> K(size_t(k.width) * k.height);
        // Taps are eighths of at most 1 in magnitude and pixels at most 50. The largest kernel has
        // 81 taps, so a sum stays within 4050, or 32400 eighths, far below the 2^24 steps a float
        // can hold. Neither run rounds, whatever order it adds in.
        for (float& v : K) v = rng.smallInt(-8, 8) / 8.f;
        for (PrimSize roi : rois) {
            F64Spec spec(build(), K, k.width, k.height, roi);
            // The margin of 17 on every side exceeds the 16 pixels that a kernel 17 wide can reach
            // beyond the region, so a border mode may read real neighbours.
            const int step = roi.width + 2 * pad;
            std::vector<float> src32(size_t(step) * (roi.height + 2 * pad));
            for (float& v : src32) v = rng.smallInt(-50, 50);
            std::vector<double> src64(src32.begin(), src32.end());
            const size_t origin = size_t(pad) * step + pad;
            for (int border : {1, 3, 6, 240}) {
                const float v32 = 7.f;
                const double v64 = 7.0;
                std::vector<float> out32(size_t(roi.width + 1) * roi.height, -1.f);
                std::vector<double> out64(out32.size(), -1.0);
                const int dstride = roi.width + 1;
                // The float result is the reference. Both runs use the same spec, buffer and work
                // area, one after the other; the data type argument, the steps and the type of the
                // border value are what change.
                ASSERT_EQ(
                    kRunInternal[build()](src32.data() + origin, step * 4, out32.data(), dstride * 4, roi, k, border,
                                          &v32, spec.spec, spec.buffer.data(), spec.work(), kPrimType32f, 1, 0),
                    kPrimOk);
                const PrimStatus st =
                    kRunInternal[build()](src64.data() + origin, step * 8, out64.data(), dstride * 8, roi, k, border,
                                          &v64, spec.spec, spec.buffer.data(), spec.work(), kPrimType64f, 1, 0);
                ASSERT_EQ(st, kPrimOk);
                for (int y = 0; y < roi.height; ++y) {
                    for (int x = 0; x < roi.width; ++x)
                        ASSERT_EQ(out64[y * dstride + x], double(out32[y * dstride + x]))
                            << "kernel " << k.width << "x" << k.height << " roi " << roi.width << "x" << roi.height
                            << " border " << border << " at " << x << "," << y;
                    ASSERT_EQ(out64[y * dstride + roi.width], -1.0);
                }
            }
        }
    }
}

// The run's routes: one column, one row, and the tap groups by width.
TEST_P(F64Test, RunRoutesByShape) {
    typedef PrimStatus (*RunFn)(const double*, int32_t, double*, int32_t, PrimSize, const double*, PrimSize, PrimSize,
                                uint8_t*);
    const RunFn runs[4] = {primFilter64fC1_ssse3, primFilter2D64fC1_sse4, primFilter64fC1_avx, primFilter64fC1_avx2};
    Rng rng(69);
    alignas(64) static uint8_t work[4096];
    // The odd width of 9 makes the AVX2 build finish each row with its unfused last output.
    const PrimSize roi{9, 4};
    for (PrimSize k :
         {PrimSize{1, 1}, PrimSize{1, 4}, PrimSize{4, 1}, PrimSize{2, 3}, PrimSize{3, 3}, PrimSize{4, 2},
          PrimSize{5, 2}, PrimSize{6, 2}, PrimSize{7, 2}, PrimSize{9, 2}, PrimSize{10, 3}, PrimSize{13, 2}}) {
        // The run is handed the pixel under the reversed kernel's anchor, while the column, row
        // and tap kernels take the window's top-left. For a 4x2 kernel the anchor is (1, 0), so p
        // lies one row down and two columns in; with even sizes this differs from stepping by the
        // anchor itself.
        const int ax = (k.width - 1) / 2, ay = (k.height - 1) / 2;
        const int rowLen = roi.width + k.width - 1, rows = roi.height + k.height - 1;
        std::vector<double> src(size_t(rowLen) * rows), kernel(size_t(k.width) * k.height);
        for (double& v : src) v = wild(rng);
        for (double& v : kernel) v = wild(rng);
        std::vector<double> got(size_t(roi.width) * roi.height), want(got.size());
        // The run takes the element the kernel's far corner reaches from.
        const double* p = src.data() + (k.height - 1 - ay) * rowLen + (k.width - 1 - ax);
        ASSERT_EQ(
            runs[build()](p, rowLen * 8, got.data(), roi.width * 8, roi, kernel.data(), k, PrimSize{ax, ay}, work),
            kPrimOk);
        if (k.width == 1) {
            ASSERT_EQ(kColumn[build()](src.data(), rowLen * 8, want.data(), roi.width * 8, roi, kernel.data(), k.height,
                                       work),
                      kPrimOk);
        } else if (k.height == 1) {
            ASSERT_EQ(kRow[build()](src.data(), rowLen * 8, want.data(), roi.width * 8, roi, kernel.data(), k.width),
                      kPrimOk);
        } else {
            // The table's choice: the store group, then the add over the last columns.
            const int kw = k.width, m = kw / 4;
            // The two groups together cover the kernel width. Width 13 is a store of 8 columns, as
            // two fours, and an add of the last 5; width 10 is 4 and 6, width 7 is 4 and 3, and
            // width 6 is one store made of two threes.
            int store = 4, n = kw, add = 0, n2 = 0;
            if (kw <= 5)
                store = kw;
            else if (kw == 6)
                store = 3;
            else if (kw % 4 == 1)
                n = 4 * (m - 1), add = 5, n2 = 5;
            else if (kw % 4 == 2)
                n = 4 * (m - 1), add = 3, n2 = 6;
            else if (kw % 4 == 3)
                n = 4 * m, add = 3, n2 = 3;
            tapKernel(build(), store - 1)(src.data(), rowLen * 8, want.data(), roi.width * 8, roi.width, roi.height,
                                          kernel.data(), n, k.height, kw);
            // The add must follow the store, because it builds on the partial sums already in
            // want. Adds of 3 and 5 columns are slots 7 and 9, hence 4 + add.
            if (add)
                tapKernel(build(), 4 + add)(src.data(), rowLen * 8, want.data(), roi.width * 8, roi.width, roi.height,
                                            kernel.data(), n2, k.height, kw);
        }
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * 8), 0) << k.width << "x" << k.height;
        // A null work area: the SSE builds refuse it before writing, the AVX builds run the own loop.
        std::vector<double> none(got.size(), -5.0);
        const PrimStatus st =
            runs[build()](p, rowLen * 8, none.data(), roi.width * 8, roi, kernel.data(), k, PrimSize{ax, ay}, nullptr);
        if (build() <= 1) {
            ASSERT_EQ(st, kPrimErrNullPointer);
            for (double v : none) ASSERT_EQ(v, -5.0);
        } else {
            ASSERT_EQ(st, kPrimOk);
        }
    }
}

// Eight threads, one spec, each its own buffer, driver area and tile, give
// the image of one thread.
TEST_P(F64RunTest, ThreadsShareOneSpec) {
    Rng rng(70);
    const int kThreads = 8, tile = 24, H = 19, pad = 8;
    const PrimSize roi{tile, H};
    std::vector<float> K(15);
    for (float& v : K) v = rng.uniform(-1.f, 1.f);
    const int step = kThreads * tile + 2 * pad;
    std::vector<double> src(size_t(step) * (H + 2 * pad));
    for (double& v : src) v = wild(rng);
    const size_t origin = size_t(pad) * step + pad;
    // Its spec is read by every tile in both passes; its buffer and work area serve the
    // single-threaded pass.
    F64Spec shared(build(), K, 5, 3, roi);
    // Tile i reads from its own place in the common source and writes its own 24 columns of the
    // common output. The spec is always the shared one, while buffer and work area come from own,
    // since they are written during a run. Border codes 3 and 6 alternate between tiles.
    auto runTile = [&](int i, std::vector<double>& out, F64Spec& own) {
        const double value = 0.5;
        return kRunInternal[build()](src.data() + origin + i * tile, step * 8, out.data() + i * tile,
                                     kThreads * tile * 8, roi, PrimSize{5, 3}, i % 2 ? 3 : 6, &value, shared.spec,
                                     own.buffer.data(), own.work(), kPrimType64f, 1, 0);
    };
    std::vector<double> one(size_t(kThreads) * tile * H), many(one.size());
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ(runTile(i, one, shared), kPrimOk);
    std::vector<std::unique_ptr<F64Spec>> own;
    // Built before any thread starts. Holding them by pointer keeps each object in place, which
    // its internal pointers require.
    for (int i = 0; i < kThreads; ++i) own.emplace_back(new F64Spec(build(), K, 5, 3, roi));
    // Preset to an error, so that a tile whose run left no status fails the check. Each thread
    // writes just its own element, so no lock is needed.
    std::vector<PrimStatus> status(kThreads, kPrimErrNullPointer);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it; the other captures are
    // references and stay valid until the joins below.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { status[i] = runTile(i, many, *own[i]); });
    for (std::thread& t : threads) t.join();
    for (PrimStatus st : status) EXPECT_EQ(st, kPrimOk);
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * 8), 0);
}

// ---- AVX-512 lane kernel ----

bool laneFixed64(int W, int H) {
    // The six shapes, as width by height, are 3x3, 1x3, 5x5, 1x5, 5x1 and 3x1.
    return (H == 3 && (W == 3 || W == 1)) || (H == 5 && (W == 5 || W == 1)) || (H == 1 && (W == 5 || W == 3));
}

// One running sum per output, taps in kernel order (the kernel array from its
// last element to its first) by fused multiply-adds from +0, or from the
// plain first product on the six fixed shapes; in single rows of kernels 8 or
// more wide, full blocks before the row's last add each kernel row's last
// W mod 8 taps last to first.
double laneModel64(const double* K, int W, int H, const double* win, ptrdiff_t step, int x, int y, int width,
                   int height) {
    const bool fixed = laneFixed64(W, H);
    const int w8 = width & ~7;
    // Rows are handled in fours, and the height mod 4 rows at the bottom one at a time. With
    // height 7, rows 0 to 3 form a group and rows 4 to 6 are single.
    const bool single = y >= height - height % 4;
    // The row's last full block of 8 keeps kernel order, and so do the leftover columns after it.
    // Width 32 reverses the tail for x below 24 and width 50 for x below 40; width 9 has one full
    // block and reverses nothing.
    const bool reversedTail = !fixed && W >= 8 && single && x < w8 - 8;
    double s = 0.0;
    bool first = true;
    auto tap = [&](int r, int c) {
        const double k = K[W * H - 1 - (r * W + c)], v = win[r * step + c];
        if (fixed && first) {
            // The volatile store forces the product to be rounded by itself and keeps the sign of
            // a zero. The fused step below would turn a -0.0 first product into +0.0.
            volatile double p = k * v;
            s = p;
        } else {
            s = std::fma(k, v, s);
        }
        first = false;
    };
    for (int r = 0; r < H; ++r) {
        // A kernel 10 wide takes taps 0 to 7 in order and then 9 and 8. Without the reversal
        // inOrder equals W and the second loop does nothing.
        const int inOrder = reversedTail ? W & ~7 : W;
        for (int c = 0; c < inOrder; ++c) tap(r, c);
        for (int c = W - 1; c >= inOrder; --c) tap(r, c);
    }
    return s;
}

// Compares representations, so +0.0 and -0.0 count as different.
bool sameBits64(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// A source window of doubles between guard pages, `step` elements a row,
// its last row ending at the upper guard (atEnd) or its first starting after
// the lower one.
struct Window64 {
    Guarded mem;
    const double* origin;
    int step;
    // The last row is allocated without the gap that separates the others, so its final element
    // touches the upper guard when atEnd is set. The step s must be at least cols; the gap
    // elements are left unset by the loop.
    Window64(int cols, int rows, int s, bool atEnd, Rng& rng)
        : mem(size_t(s) * (rows - 1) * 8 + size_t(cols) * 8, atEnd), step(s) {
        double* p = reinterpret_cast<double*>(mem.data());
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) p[size_t(r) * s + c] = wild(rng);
        origin = p;
    }
    const double* at(int x, int y) const { return origin + ptrdiff_t(y) * step + x; }
};

class F64LaneTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        // The reverse of the skip in F64Test: just build 4 goes on to the test bodies.
        if (build() != 4) GTEST_SKIP() << "the lane kernel is the AVX-512 build's";
    }
};

// Every path and stage against the model, the window and the work area each
// flush against a guard page, canaries around the destination.
TEST_P(F64LaneTest, MatchesTheModelOfItsOrder) {
    const PrimSize kernels[] = {{1, 1}, {3, 3}, {1, 3}, {3, 1}, {5, 1}, {5, 5}, {10, 2}, {17, 3}, {1, 2},
                                {1, 5}, {1, 7}, {2, 2}, {3, 5}, {5, 3}, {9, 1}, {8, 3},  {7, 7}};
    Rng rng(71);
    int flip = 0;
    for (PrimSize k : kernels) {
        std::vector<double> K(size_t(k.width) * k.height);
        for (double& v : K) v = wild(rng);
        for (int width : {1, 7, 8, 9, 16, 24, 32, 50})
            for (int height : {1, 3, 4, 7}) {
                // The flag alternates with the four heights: 1 and 4 lie against the upper guard
                // with tightly packed rows, 3 and 7 start after the lower guard with three spare
                // elements between rows.
                const bool atEnd = (flip++ & 1) == 0;
                const int cols = width + k.width - 1, rows = height + k.height - 1;
                Window64 win(cols, rows, atEnd ? cols : cols + 3, atEnd, rng);
                // The kernel spreads each tap over 8 doubles, 64 bytes a tap. The area is exactly
                // that large, so one element too many would hit the guard page.
                Guarded work(size_t(k.width) * k.height * 64, true);
                const int pad = 3, dstep = width + 2 * pad;
                std::vector<double> dst(size_t(dstep) * (height + 2 * pad), -7.5);
                double* roi = dst.data() + pad * dstep + pad;
                // Unlike the run, this kernel takes the window's top-left pixel, and the
                // destination comes after the kernel in its arguments. Both steps are in bytes.
                primFilter2DFull64fC1_avx512(win.origin, win.step * 8, PrimSize{width, height}, K.data(), k, roi,
                                             dstep * 8, reinterpret_cast<double*>(work.data()));
                for (int y = -pad; y < height + pad; ++y)
                    for (int x = -pad; x < width + pad; ++x) {
                        const double got = roi[y * dstep + x];
                        // Three elements on every side of the output must still hold -7.5, so a
                        // stray store above, below or beside the region is found.
                        if (x < 0 || x >= width || y < 0 || y >= height) {
                            ASSERT_EQ(got, -7.5) << "written outside the ROI at " << x << "," << y;
                            continue;
                        }
                        const double want =
                            laneModel64(K.data(), k.width, k.height, win.at(x, y), win.step, x, y, width, height);
                        ASSERT_TRUE(sameBits64(got, want)) << "kernel " << k.width << "x" << k.height << " roi "
                                                           << width << "x" << height << " at " << x << "," << y;
                    }
            }
    }
}

// A 10-wide kernel: single rows add taps 9 then 8 in every block but the
// row's last; quads keep kernel order everywhere. 2^53 + 1 rounds back.
TEST_P(F64LaneTest, ReversedTailOfSingleRows) {
    // This is 2^53, where neighbouring doubles are 2 apart above it, so big + 1 rounds to big.
    // Kernel order gives (big + 1) - big = 0, and the reversed tail gives (big - big) + 1 = 1, so
    // the result reveals the order.
    const double big = 9007199254740992.0;
    std::vector<double> K(10, 0.0);
    K[9] = K[1] = K[0] = 1.0;  // taps 0, 8 and 9
    for (int height : {1, 4}) {
        const int width = 32, step = width + 9;
        std::vector<double> src(size_t(step) * height, 0.0), dst(size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x : {5, 26}) {
                src[size_t(y * step + x)] = big;
                src[size_t(y * step + x + 8)] = 1.0;
                src[size_t(y * step + x + 9)] = -big;
            }
        std::vector<double> work(10 * 8);
        primFilter2DFull64fC1_avx512(src.data(), step * 8, PrimSize{width, height}, K.data(), PrimSize{10, 1},
                                     dst.data(), width * 8, work.data());
        // Output 5 lies below the limit of 24 for width 32, so its tail is reversed when the row
        // is single. With height 4 the rows form one group and the sum returns to 0.
        EXPECT_EQ(dst[5], height == 1 ? 1.0 : 0.0) << height;
        EXPECT_EQ(dst[26], 0.0) << "the row's last block keeps kernel order";
    }
}

// The array is read from its last element: {1 .. 9} weights the window's
// top-left by 9 and its bottom-right by 1. The fixed 3x3 path keeps a -0
// first product, the general path starts from +0.
TEST_P(F64LaneTest, KernelOrientationAndSignedZeros) {
    const std::vector<double> K = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<double> work(9 * 8), src(25, 0.0), dst(9, 0.0);
    src[0] = 1.0;   // top-left of output (0, 0)'s window
    src[24] = 1.0;  // bottom-right of output (2, 2)'s window
    primFilter2DFull64fC1_avx512(src.data(), 5 * 8, PrimSize{3, 3}, K.data(), PrimSize{3, 3}, dst.data(), 3 * 8,
                                 work.data());
    EXPECT_EQ(dst[0], 9.0);
    EXPECT_EQ(dst[8], 1.0);
    for (PrimSize k : {PrimSize{3, 3}, PrimSize{3, 4}}) {
        // Zeros times -1 make every product -0.0, so the sign of the result depends on the start
        // alone. The 20 by 5 region takes in a group of four rows, a single row, full blocks and
        // leftover columns.
        const std::vector<double> neg(size_t(k.width * k.height), -1.0);
        std::vector<double> zeros(size_t(20 + k.width) * (5 + k.height), 0.0), out(100, 7.0), lanes(neg.size() * 8);
        primFilter2DFull64fC1_avx512(zeros.data(), (20 + k.width) * 8, PrimSize{20, 5}, neg.data(), k, out.data(),
                                     20 * 8, lanes.data());
        for (double v : out) {
            ASSERT_EQ(v, 0.0);
            ASSERT_EQ(std::signbit(v), k.height == 3) << "fixed 3x3 keeps -0, the general path +0";
        }
    }
}

// The run sends every shape to the lane kernel; a null work area is refused
// before anything is written.
TEST_P(F64LaneTest, RunSendsEveryShapeToTheLaneKernel) {
    Rng rng(72);
    const PrimSize roi{11, 6};
    for (PrimSize k : {PrimSize{1, 1}, PrimSize{1, 4}, PrimSize{4, 1}, PrimSize{3, 3}, PrimSize{13, 2}}) {
        const int ax = (k.width - 1) / 2, ay = (k.height - 1) / 2;
        const int rowLen = roi.width + k.width - 1, rows = roi.height + k.height - 1;
        std::vector<double> src(size_t(rowLen) * rows), kernel(size_t(k.width) * k.height);
        for (double& v : src) v = wild(rng);
        for (double& v : kernel) v = wild(rng);
        std::vector<double> got(size_t(roi.width) * roi.height, -5.0), want(got.size()), work(kernel.size() * 8);
        const double* p = src.data() + (k.height - 1 - ay) * rowLen + (k.width - 1 - ax);
        // The call with a null work area comes first, while got still holds its fill, so the check
        // after it can show that no pixel was written.
        ASSERT_EQ(primFilter64fC1_avx512(p, rowLen * 8, got.data(), roi.width * 8, roi, kernel.data(), k,
                                         PrimSize{ax, ay}, nullptr),
                  kPrimErrNullPointer);
        for (double v : got) ASSERT_EQ(v, -5.0);
        ASSERT_EQ(primFilter64fC1_avx512(p, rowLen * 8, got.data(), roi.width * 8, roi, kernel.data(), k,
                                         PrimSize{ax, ay}, reinterpret_cast<uint8_t*>(work.data())),
                  kPrimOk);
        // The reference calls the lane kernel directly on the window's top-left. Equal bytes show
        // that the run steps back from p to that same pixel and passes the kernel on in the same
        // orientation.
        primFilter2DFull64fC1_avx512(src.data(), rowLen * 8, roi, kernel.data(), k, want.data(), roi.width * 8,
                                     work.data());
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * 8), 0) << k.width << "x" << k.height;
    }
}

// The three suites are instantiated by the same macro; the skips in the two SetUp methods then
// leave build 4 to F64LaneTest and the other builds to F64Test, while F64RunTest takes whichever
// it is given.
PRIM_INSTANTIATE_BUILDS(F64LaneTest);
PRIM_INSTANTIATE_BUILDS(F64Test);
PRIM_INSTANTIATE_BUILDS(F64RunTest);

}  // namespace
