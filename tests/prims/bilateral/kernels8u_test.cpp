// The 8-bit kernels of every build: bytes equal to a scalar model of their
// order (fused where the build fuses, the three-channel narrow blocks with
// the same reciprocal estimate), within one of a double-precision filter,
// nothing read outside the bordered block, exactly the block written; and
// the internal run on 8-bit specs under every border kind.
#include "tests/prims/bilateral/bilateral_test_support.h"

#include <immintrin.h>

#include <algorithm>

namespace {

using namespace bilateral_test;
namespace bm = bilateral_model;

// Source and destination point at pixel (0, 0), and the source needs r more pixels on each side.
// Steps are in bytes and may be negative. The float pointer leads to the value weights with the
// distance weights behind them; Run passes null for the last argument.
typedef void (*Kernel)(const void*, int32_t, void*, int32_t, PrimSize, int32_t, const float*, uint8_t*);

// The values index the middle dimension of kWide and kNarrow, so their order has to match the
// lists there. Radii 1 and 2 have shapes of their own; other radii share the disc.
enum Shape { kR1, kR2, kDisc };
inline Shape ShapeOf(int r) { return r == 1 ? kR1 : r == 2 ? kR2 : kDisc; }

#define NAMES_(a, b, c) \
    {PRIM_VARIANT_NAMES_(a)}, {PRIM_VARIANT_NAMES_(b)}, { PRIM_VARIANT_NAMES_(c) }
const Kernel kWide[2][3][5] = {
    {NAMES_(primBilateralKernel8uC1R1, primBilateralKernel8uC1R2, primBilateralKernel8uC1Disc)},
    {NAMES_(primBilateralKernel8uC3R1, primBilateralKernel8uC3R2, primBilateralKernel8uC3Disc)}};
#undef NAMES_
// The base build has one set; it stands in both columns.
#define NARROW_(n)                                                                                                     \
    {                                                                                                                  \
        primBilateralKernel8u##n##_ssse3, primBilateralKernel8u##n##Narrow_sse4, primBilateralKernel8u##n##Narrow_avx, \
            primBilateralKernel8u##n##Narrow_avx2, primBilateralKernel8u##n##Narrow_avx512                             \
    }
const Kernel kNarrow[2][3][5] = {{NARROW_(C1R1), NARROW_(C1R2), NARROW_(C1Disc)},
                                 {NARROW_(C3R1), NARROW_(C3R2), NARROW_(C3Disc)}};
#undef NARROW_

// ---- Model ------------------------------------------------------------------

struct Src8 {
    const uint8_t* p;  // pixel (0, 0)
    int64_t step;
    int nc;
    float at(int y, int x, int c) const { return float(p[y * step + int64_t(x) * nc + c]); }
};

// The target attribute allows the AVX-512 instruction here whatever the rest of the file is built
// for. It needs a CPU that has it, so only the AVX-512 branch of Estimate calls this.
__attribute__((target("avx512f"))) inline float Rcp14(float d) {
    return _mm_cvtss_f32(_mm_rcp14_ss(_mm_setzero_ps(), _mm_set_ss(d)));
}

// The refined estimate of the three-channel narrow blocks.
inline float Estimate(int build, float d) {
    if (build == kPrimTargetAvx512) {
        const float x0 = Rcp14(d);
        // An estimate of 0 or infinity is returned as it is, since refining it could multiply 0 by
        // infinity and give NaN.
        if (x0 == 0.0f || std::isinf(x0)) return x0;
        return std::fma(x0, std::fma(-d, x0, 1.0f), x0);
    }
    // This estimate may differ between CPU models, so the expected value comes from the same
    // instruction on the same machine. The step 2 * x0 - d * x0 * x0 squares the relative error: d
    // = 4 and x0 = 0.2501 give 0.5002 - 0.25020004 = 0.24999996. Fused and separate rounding can
    // differ in the last bits, hence two forms.
    const float x0 = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
    if (build == kPrimTargetAvx2) return std::fma(-x0, d * x0, x0 + x0);
    return (x0 + x0) - (d * x0) * x0;
}

// Pixels per three-channel narrow block (0: single pixels only).
inline int C3NarrowBlock(int build, Shape s) {
    if (s == kDisc || build == kPrimTargetSsse3) return 0;
    // Indexed by build. Whole blocks of this size use Estimate and the pixels left over use 1 /
    // den: for a row of 33 with 8 lanes, pixels 0 to 31 are in blocks and pixel 32 is single.
    const int lanes[5] = {0, 4, s == kR1 ? 4 : 8, 8, 16};
    return lanes[build];
}

struct Member {
    int nc;
    Shape shape;
    bool wide;  // the wide set of SSE4 and up
};

// One pixel of a member in its order; `inBlock` only matters for the
// three-channel narrow estimate.
inline void Model(int build, const Member& m, int r, const Src8& s, int y, int x, const float* t, bool inBlock,
                  uint8_t* out) {
    const bool f = bm::Fused(build);
    const int nc = m.nc;
    // Summed differences reach 255 * nc, so 256 * nc value weights cover them: 765 fits in 768 for
    // three channels. The distance weights follow directly.
    const float* dw = t + 256 * nc;
    auto weight = [&](int dx, int dy) {
        int d = 0;
        for (int c = 0; c < nc; ++c) d += std::abs(int(s.at(y + dy, x + dx, c)) - int(s.at(y, x, c)));
        return t[d];
    };
    float num[3], den = 0.0f;
    if (m.shape == kR1) {
        // Pairs are (dx, dy): above, left, right, below. Float sums depend on their order, so this
        // sequence is part of what the kernels are held to. Radius 1 reads no distance weight; the
        // centre has weight 1 and is added last.
        const int off[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
        float v[4];
        for (int k = 0; k < 4; ++k) v[k] = weight(off[k][0], off[k][1]);
        for (int c = 0; c < nc; ++c) {
            float sum = v[0] * s.at(y + off[0][1], x + off[0][0], c);
            for (int k = 1; k < 4; ++k) sum = bm::Ma(f, v[k], s.at(y + off[k][1], x + off[k][0], c), sum);
            num[c] = s.at(y, x, c) + sum;
        }
        den = 1.0f + (((v[0] + v[1]) + v[2]) + v[3]);
    } else if (m.shape == kR2) {
        // The rings are ordered by squared distance 4, 2, 1, and ring g uses distance weight
        // dw[g].
        int ring[3][4][2] = {{{0, -2}, {-2, 0}, {2, 0}, {0, 2}},
                             {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}},
                             {{0, -1}, {-1, 0}, {1, 0}, {0, 1}}};
        if (m.wide && nc == 3) {
            const int c3[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
            std::memcpy(ring[2], c3, sizeof c3);
        }
        float v[3][4];
        for (int g = 0; g < 3; ++g)
            for (int k = 0; k < 4; ++k) v[g][k] = weight(ring[g][k][0], ring[g][k][1]);
        auto q = [&](int g, int k, int c) { return s.at(y + ring[g][k][1], x + ring[g][k][0], c); };
        // The wide set sums each ring with value weights alone and then scales the three sums by
        // their distance weights; the narrow set multiplies every weight first. The two agree in
        // exact arithmetic but round differently.
        if (m.wide) {
            float tr[3];
            for (int g = 0; g < 3; ++g) tr[g] = ((v[g][0] + v[g][1]) + v[g][2]) + v[g][3];
            for (int c = 0; c < nc; ++c) {
                float sr[3];
                for (int g = 0; g < 3; ++g) {
                    sr[g] = v[g][0] * q(g, 0, c);
                    for (int k = 1; k < 4; ++k) sr[g] = bm::Ma(f, v[g][k], q(g, k, c), sr[g]);
                }
                const float cc = s.at(y, x, c);
                // With three channels the rings are added in the order 0, 2, 1 and the centre
                // joins last; with one channel the centre starts the chain and rings 0, 1, 2
                // follow. The denominator below keeps the same order.
                num[c] = nc == 3 ? cc + bm::Ma(f, dw[1], sr[1], bm::Ma(f, dw[2], sr[2], dw[0] * sr[0]))
                                 : bm::Ma(f, dw[2], sr[2], bm::Ma(f, dw[1], sr[1], bm::Ma(f, dw[0], sr[0], cc)));
            }
            den = nc == 3 ? bm::Ma(f, dw[1], tr[1], bm::Ma(f, dw[2], tr[2], dw[0] * tr[0])) + 1.0f
                          : bm::Ma(f, dw[2], tr[2], bm::Ma(f, dw[1], tr[1], bm::Ma(f, dw[0], tr[0], 1.0f)));
        } else {
            float w[3][4];
            for (int g = 0; g < 3; ++g)
                for (int k = 0; k < 4; ++k) w[g][k] = v[g][k] * dw[g];
            // k / 4 and k % 4 walk the eight weights of rings 0 and 1 in one loop: k = 5 is
            // w[1][1]. Ring 2 is added apart, because the centre's 1 enters before or among its
            // terms.
            float wab = w[0][0];
            for (int k = 1; k < 8; ++k) wab = wab + w[k / 4][k % 4];
            for (int c = 0; c < nc; ++c) {
                const float cc = s.at(y, x, c);
                if (nc == 3) {
                    // Three channels keep a partial sum per ring and join them at the end. In the
                    // third sum the centre enters between the first two neighbours and the last
                    // two, so the order is above, left, centre, right, below.
                    float pa = w[0][0] * q(0, 0, c), pb = w[1][0] * q(1, 0, c);
                    for (int k = 1; k < 4; ++k) {
                        pa = bm::Ma(f, w[0][k], q(0, k, c), pa);
                        pb = bm::Ma(f, w[1][k], q(1, k, c), pb);
                    }
                    float pc = bm::Ma(f, w[2][1], q(2, 1, c), w[2][0] * q(2, 0, c)) + cc;
                    pc = bm::Ma(f, w[2][3], q(2, 3, c), bm::Ma(f, w[2][2], q(2, 2, c), pc));
                    num[c] = (pa + pb) + pc;
                } else {
                    float sum = w[0][0] * q(0, 0, c);
                    for (int k = 1; k < 8; ++k) sum = bm::Ma(f, w[k / 4][k % 4], q(k / 4, k % 4, c), sum);
                    sum = sum + cc;
                    for (int k = 0; k < 4; ++k) sum = bm::Ma(f, w[2][k], q(2, k, c), sum);
                    num[c] = sum;
                }
            }
            den = nc == 3 ? wab + ((((w[2][0] + 1.0f) + w[2][1]) + w[2][2]) + w[2][3])
                          : (((((wab + 1.0f) + w[2][0]) + w[2][1]) + w[2][2]) + w[2][3]);
        }
    } else {
        for (int c = 0; c < nc; ++c) num[c] = 0.0f;
        int k = 0;
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx) {
                if (dx * dx + dy * dy > r * r) continue;
                // dw holds one weight per pixel inside the circle, in scan order, so k moves on
                // only for those: at r = 3, 29 of the 49 positions. The centre is weighted from
                // the tables like the others.
                const float w = weight(dx, dy) * dw[k++];
                den = den + w;
                for (int c = 0; c < nc; ++c) num[c] = bm::Ma(f, w, s.at(y + dy, x + dx, c), num[c]);
            }
    }
    for (int c = 0; c < nc; ++c) {
        int32_t v;
        if (m.wide) {
            // nearbyint rounds ties to even in the default rounding mode, so 10.5 gives 10. The
            // one-channel narrow set adds 0.5 and cuts, so 10.5 gives 11.
            v = int32_t(std::nearbyint(num[c] / den));
        } else if (nc == 1) {
            v = int32_t(std::trunc(num[c] / den + 0.5f));
        } else {
            // The numerator is multiplied by a reciprocal instead of divided, so a quotient at a
            // tie can land on either side, depending on the reciprocal's last bits. That is why
            // blocks and single pixels have to be told apart.
            const float rc = inBlock ? Estimate(build, den) : 1.0f / den;
            v = int32_t(std::trunc(bm::Ma(f, num[c], rc, 0.5f)));
        }
        out[c] = uint8_t(v);
    }
}

// The filter in double precision over the same tables.
inline void Reference(const Member& m, int r, const Src8& s, int y, int x, const float* t, double* out) {
    const int nc = m.nc;
    const float* dw = t + 256 * nc;
    double num[3] = {}, den = 0.0;
    int k = 0;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            if (dx * dx + dy * dy > r * r) continue;
            int d = 0;
            for (int c = 0; c < nc; ++c) d += std::abs(int(s.at(y + dy, x + dx, c)) - int(s.at(y, x, c)));
            double w;
            // For radii 1 and 2 the centre counts 1 whatever the tables hold; larger radii weigh
            // it from the tables, as the disc branch of Model does.
            if (dx == 0 && dy == 0 && r <= 2)
                w = 1.0;
            else if (r == 1)
                w = t[d];
            else if (r == 2)
                w = double(t[d]) * dw[4 - dx * dx - dy * dy == 0 ? 0 : dx * dx + dy * dy == 2 ? 1 : 2];
            else
                w = double(t[d]) * dw[k];
            ++k;
            den += w;
            for (int c = 0; c < nc; ++c) num[c] += w * s.at(y + dy, x + dx, c);
        }
    for (int c = 0; c < nc; ++c) out[c] = num[c] / den;
}

// ---- Fixtures ---------------------------------------------------------------

// `bytes` readable bytes ending at an inaccessible page (atEnd) or starting
// right after one.
class Guarded8 {
public:
    // Bytes are rounded up to whole pages plus one guard page at each end: with 4096-byte pages,
    // 5000 bytes take 2 + 2 pages. One placement puts only one end of the bytes against a guard,
    // so tests need both.
    Guarded8(size_t bytes, bool atEnd) : count_((bytes + PageSize() - 1) / PageSize() + 2), pages_(count_) {
        pages_.Guard(0);
        pages_.Guard(count_ - 1);
        data_ = atEnd ? pages_.page(count_ - 1) - bytes : pages_.page(1);
    }
    uint8_t* data() { return data_; }

private:
    size_t count_;
    Pages pages_;
    uint8_t* data_;
};

// A packed bordered block (rows -r to h - 1 + r, columns -r to w - 1 + r).
struct Block8 {
    // Rows are packed, so the block is exactly the pixels a kernel may read, and one end of it
    // touches an inaccessible page. step must stay declared before mem, whose size is computed
    // from it.
    Block8(int w, int h, int r, int nc, bool atEnd)
        : w(w), h(h), r(r), nc(nc), step(int64_t(w + 2 * r) * nc), mem(size_t(step * (h + 2 * r)), atEnd) {}
    uint8_t* at(int y, int x) { return mem.data() + (y + r) * step + int64_t(x + r) * nc; }
    // Row order reversed in memory when `flip`: a negative step.
    Src8 src(bool flip) { return flip ? Src8{at(h - 1 - 0, 0), -step, nc} : Src8{at(0, 0), step, nc}; }
    int w, h, r, nc;
    int64_t step;
    Guarded8 mem;
};

// Destination rows with canary bytes around each; `misalign` bytes past a
// 64-byte boundary for row 0.
struct Out8 {
    static constexpr uint8_t kMark = 0xA5;
    // Each row has at least 16 canary bytes behind it, and the stride is a multiple of 64, so all
    // rows share row 0's misalignment: w = 33 with three channels gives (99 + 79) & ~63 = 128. One
    // stride of canaries lies before row 0.
    Out8(int w, int h, int nc, size_t misalign = 0)
        : w(w), h(h), nc(nc), stride((int64_t(w) * nc + 16 + 63) & ~int64_t(63)), data(size_t(stride * (h + 2) + 128)) {
        std::memset(data.data(), kMark, data.size());
        const uintptr_t base = reinterpret_cast<uintptr_t>(data.data()) + uintptr_t(stride);
        first = reinterpret_cast<uint8_t*>(((base + 63) & ~uintptr_t(63)) + misalign);
    }
    uint8_t* row(int y) { return first + y * stride; }
    uint8_t at(int y, int x, int c) { return row(y)[x * nc + c]; }
    bool CanariesIntact() const {
        const int64_t off = first - data.data();
        for (int64_t i = 0; i < int64_t(data.size()); ++i) {
            const int64_t j = i - off;
            // Bytes before row 0 have a negative j, which must be ruled out first: division cuts
            // towards zero, so some of them would otherwise count as row 0.
            const bool inside = j >= 0 && j / stride < h && j % stride < int64_t(w) * nc;
            if (!inside && data[size_t(i)] != kMark) return false;
        }
        return true;
    }
    int w, h, nc;
    int64_t stride;
    std::vector<uint8_t> data;
    // Points into data, so a copied Out8 would still write to the buffer of the object it was
    // copied from; it has to be passed by reference.
    uint8_t* first;
};

inline uint8_t PhotoByte(std::mt19937& gen, int y, int x, int c) {
    std::uniform_int_distribution<int> n(-18, 18);
    // The sine term gives at most 90 and the noise 18, so values stay between 20 and 236. Every
    // call draws from gen, so the order in which a block is filled is part of what makes it
    // repeatable.
    const int v = 128 + int(90 * std::sin(0.3 * x + 0.17 * y + c)) + n(gen);
    return uint8_t(std::clamp(v, 0, 255));
}

class Bilateral8uTest : public PrimBuildTest {
protected:
    Kernel Pick(const Member& m) const { return (m.wide ? kWide : kNarrow)[m.nc == 3][m.shape][build()]; }
    // The members of a radius: the base build's single set once.
    std::vector<Member> Members(int r) const {
        std::vector<Member> out;
        // The base build gets its members with wide false, so its kernels are held to the narrow
        // order and rounding.
        for (int nc : {1, 3})
            for (bool wide : {false, true})
                if (!wide || build() != kPrimTargetSsse3) out.push_back({nc, ShapeOf(r), wide});
        return out;
    }
    // Checks a filtered block against the model and the double filter.
    void Expect(const Member& m, int r, const Src8& s, Out8& out, int dstSign, const float* t,
                const std::string& what) {
        const int lanes = m.nc == 3 && !m.wide ? C3NarrowBlock(build(), m.shape) : 0;
        const int blockEnd = lanes ? out.w / lanes * lanes : 0;
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) {
                uint8_t expected[3];
                double ref[3];
                Model(build(), m, r, s, y, x, t, x < blockEnd, expected);
                Reference(m, r, s, y, x, t, ref);
                // With negative steps, row y of the source view is row h - 1 - y in memory, and
                // Run has the kernel write it to the same row of the output.
                const int oy = dstSign > 0 ? y : out.h - 1 - y;
                for (int c = 0; c < m.nc; ++c) {
                    // Bytes must equal the model, which repeats the build's order. The double
                    // filter shares none of that order, so an error common to kernel and model
                    // still shows once it exceeds one level.
                    ASSERT_EQ(int(expected[c]), int(out.at(oy, x, c)))
                        << what << " at (" << y << ", " << x << ") channel " << c;
                    ASSERT_LE(std::fabs(out.at(oy, x, c) - ref[c]), 1.0) << what << " at (" << y << ", " << x << ")";
                }
            }
    }
    void Run(const Member& m, int r, Block8& b, bool flip, Out8& out, const float* t) {
        const Src8 s = b.src(flip);
        uint8_t* d = flip ? out.row(out.h - 1) : out.row(0);
        const int64_t ds = flip ? -out.stride : out.stride;
        Pick(m)(s.p, int32_t(s.step), d, int32_t(ds), PrimSize{out.w, out.h}, r, t, nullptr);
    }
};

TEST_P(Bilateral8uTest, RandomBlocksMatchTheModelOfTheirOrder) {
    const int widths[] = {1, 2, 3, 5, 15, 16, 17, 19, 20, 33};
    for (int r : {1, 2, 3, 4, 8}) {
        for (const Member& m : Members(r)) {
            Spec spec(build(), r, kPrimType8u, m.nc, m.nc == 3 ? 1500.0f : 300.0f, 2.0f);
            for (int w : widths)
                for (int h : {1, 2, 5}) {
                    // Reversed rows need h = 5 and an odd w, whose sum is even, so those blocks
                    // always lie at the end of their memory. Other sizes use both ends, by the
                    // parity of w + h.
                    const bool atEnd = (w + h) % 2 == 0, flip = h == 5 && w % 2 == 1;
                    Block8 b(w, h, r, m.nc, atEnd);
                    std::mt19937 gen(uint32_t(w * 977 + h * 31 + r));
                    for (int y = -r; y < h + r; ++y)
                        for (int x = -r; x < w + r; ++x)
                            for (int c = 0; c < m.nc; ++c) b.at(y, x)[c] = PhotoByte(gen, y, x, c);
                    Out8 out(w, h, m.nc);
                    Run(m, r, b, flip, out, spec.tables());
                    const std::string what = std::string(m.wide ? "wide" : "narrow") + " C" + std::to_string(m.nc) +
                                             " r" + std::to_string(r) + " " + std::to_string(w) + "x" +
                                             std::to_string(h) + (flip ? " negative steps" : "");
                    ASSERT_TRUE(out.CanariesIntact()) << what;
                    Expect(m, r, b.src(flip), out, flip ? -1 : 1, spec.tables(), what);
                }
        }
    }
}

TEST_P(Bilateral8uTest, WideAndNarrowSetsAgreeWithinOne) {
    if (build() == kPrimTargetSsse3) GTEST_SKIP() << "the base build has one set";
    for (int r : {1, 2, 3}) {
        for (int nc : {1, 3}) {
            Spec spec(build(), r, kPrimType8u, nc, 500.0f, 1.5f);
            // 37 is no multiple of 4, 8 or 16, so a row has whole blocks of any of these sizes and
            // pixels left over.
            const int w = 37, h = 3;
            Block8 b(w, h, r, nc, true);
            std::mt19937 gen(uint32_t(r + nc));
            for (int y = -r; y < h + r; ++y)
                for (int x = -r; x < w + r; ++x)
                    for (int c = 0; c < nc; ++c) b.at(y, x)[c] = PhotoByte(gen, y, x, c);
            Out8 wide(w, h, nc), narrow(w, h, nc);
            Run({nc, ShapeOf(r), true}, r, b, false, wide, spec.tables());
            Run({nc, ShapeOf(r), false}, r, b, false, narrow, spec.tables());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w * nc; ++x) ASSERT_LE(std::abs(wide.row(y)[x] - narrow.row(y)[x]), 1);
        }
    }
}

// Long rows of the AVX-512 one-channel members start their blocks at an
// aligned destination; the bytes do not depend on it.
TEST_P(Bilateral8uTest, LongRowsWhateverTheirAlignment) {
    for (int r : {1, 2}) {
        Spec spec(build(), r, kPrimType8u, 1, 300.0f, 2.0f);
        for (int w : {15, 2399, 2400}) {
            Block8 b(w, 1, r, 1, true);
            std::mt19937 gen{uint32_t(w)};
            for (int y = -r; y <= r; ++y)
                for (int x = -r; x < w + r; ++x) b.at(y, x)[0] = PhotoByte(gen, y, x, 0);
            for (size_t misalign : {size_t(1), size_t(0)})
                for (bool wide : {false, true}) {
                    if (wide && build() == kPrimTargetSsse3) continue;
                    const Member m{1, ShapeOf(r), wide};
                    Out8 out(w, 1, 1, misalign);
                    Run(m, r, b, false, out, spec.tables());
                    ASSERT_TRUE(out.CanariesIntact());
                    Expect(m, r, b.src(false), out, 1, spec.tables(),
                           "w" + std::to_string(w) + " misalign " + std::to_string(misalign));
                }
        }
    }
}

// The weights' edge cases and the ties that show each set's rounding.
TEST_P(Bilateral8uTest, WeightEdgeCasesAndTies) {
    for (int r : {1, 2, 3}) {
        for (const Member& m : Members(r)) {
            Spec spec(build(), r, kPrimType8u, m.nc, 300.0f, 2.0f);
            const int w = 20, h = 3;
            const std::string what =
                std::string(m.wide ? "wide" : "narrow") + " C" + std::to_string(m.nc) + " r" + std::to_string(r);
            auto fill = [&](Block8& b, auto value) {
                for (int y = -r; y < h + r; ++y)
                    for (int x = -r; x < w + r; ++x)
                        for (int c = 0; c < m.nc; ++c) b.at(y, x)[c] = uint8_t(value(y, x, c));
            };
            // A failed ASSERT_EQ returns only from this lambda, so the test goes on to its next
            // check.
            auto unchanged = [&](Block8& b, Out8& out) {
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int c = 0; c < m.nc; ++c) ASSERT_EQ(b.at(y, x)[c], out.at(y, x, c)) << what;
            };
            // A flat block.
            Block8 flat(w, h, r, m.nc, true);
            // Pixels of a channel are all equal, so the weights cancel and the mean is the value
            // itself. A weight counted in the numerator but not in the denominator would shift it.
            fill(flat, [](int, int, int c) { return 77 + c; });
            Out8 a(w, h, m.nc);
            Run(m, r, flat, false, a, spec.tables());
            unchanged(flat, a);
            // Value weights zero beyond index 0, every pixel unlike its
            // neighbours in the disc.
            std::vector<float> t(spec.tables(), spec.tables() + (spec.size - 40) / 4);
            for (size_t i = 1; i < size_t(256 * m.nc); ++i) t[i] = 0.0f;
            Block8 unlike(w, h, r, m.nc, false);
            // A neighbour differs from the centre by dx + 40 * dy modulo 256. For r = 3 that is at
            // most 123 in size and 0 only at the centre itself, so each neighbour gets weight 0
            // and the centre alone is left in both sums.
            fill(unlike, [](int y, int x, int c) { return (x + 40 * y + 100 + c) & 0xff; });
            Out8 bo(w, h, m.nc);
            Run(m, r, unlike, false, bo, t.data());
            unchanged(unlike, bo);
            // Radius 2 with every distance weight 0.
            if (r == 2) {
                std::vector<float> z(spec.tables(), spec.tables() + 256 * m.nc + 3);
                // With all three entries 0 the twelve neighbours drop out, and the centre's fixed
                // weight of 1 leaves its own value over a denominator of 1.
                z[size_t(256 * m.nc)] = z[size_t(256 * m.nc + 1)] = z[size_t(256 * m.nc + 2)] = 0.0f;
                Block8 noisy(w, h, r, m.nc, true);
                std::mt19937 gen(5);
                fill(noisy, [&](int y, int x, int c) { return PhotoByte(gen, y, x, c); });
                Out8 co(w, h, m.nc);
                Run(m, r, noisy, false, co, z.data());
                unchanged(noisy, co);
            }
        }
    }

    // Ties: the quotient 10.5 gives 10 in the wide set, 11 in the narrow one.
    // Radius 1: valueWeights[0] = [1] = 1, centre 10, above 11, the rest 13.
    // Radius 2: valueWeights[1] = 1, [3] = 0 (three channels [9] = 0),
    // distanceWeights[2] = 1; checked at a block's first pixel and at the
    // last (single) pixel of the row.
    for (int r : {1, 2}) {
        for (const Member& m : Members(r)) {
            if (r == 1 && m.nc == 3) continue;
            Spec spec(build(), r, kPrimType8u, m.nc, 300.0f, 2.0f);
            std::vector<float> t(spec.tables(), spec.tables() + 256 * m.nc + 3);
            if (r == 1) {
                for (size_t i = 0; i < size_t(256 * m.nc); ++i) t[i] = i <= 1 ? 1.0f : 0.0f;
            } else {
                t[1] = 1.0f;
                // A pixel of 13 differs by 3, or by 9 summed over three channels, and so gets
                // weight 0. The pixel above differs by 1 in total even with three channels, since
                // only its channel 0 is 11, and counts 1: (10 + 11) / 2 = 10.5.
                t[m.nc == 3 ? 9 : 3] = 0.0f;
                t[size_t(256 * m.nc + 2)] = 1.0f;
            }
            const int w = 33, h = 1;
            // 33 leaves one pixel after blocks of 4, 8 or 16, so x0 = 32 falls outside them and x0
            // = 0 inside the first.
            for (int x0 : {0, w - 1}) {
                Block8 b(w, h, r, m.nc, true);
                for (int y = -r; y < h + r; ++y)
                    for (int x = -r; x < w + r; ++x)
                        for (int c = 0; c < m.nc; ++c) b.at(y, x)[c] = 13;
                for (int c = 0; c < m.nc; ++c) b.at(0, x0)[c] = 10;
                b.at(-1, x0)[0] = 11;
                for (int c = 1; c < m.nc; ++c) b.at(-1, x0)[c] = 10;
                Out8 out(w, h, m.nc);
                Run(m, r, b, false, out, t.data());
                const std::string what = std::string(m.wide ? "wide" : "narrow") + " C" + std::to_string(m.nc) + " r" +
                                         std::to_string(r) + " x" + std::to_string(x0);
                const int lanes = m.nc == 3 && !m.wide ? C3NarrowBlock(build(), m.shape) : 0;
                const bool block = lanes && x0 < w / lanes * lanes;
                int first = m.wide ? 10 : 11;
                // In a block the result is 21 times an estimate of 1 / 2. If the estimate falls
                // just below 0.5, 21 * rc + 0.5 can stay under 11 and is cut to 10, so the
                // expected byte has to come from the model on this CPU.
                if (block) {
                    uint8_t e[3];
                    Model(build(), m, r, b.src(false), 0, x0, t.data(), true, e);
                    first = e[0];
                }
                EXPECT_EQ(first, int(out.at(0, x0, 0))) << what;
                for (int c = 1; c < m.nc; ++c) EXPECT_EQ(10, int(out.at(0, x0, c))) << what;
            }
        }
    }
}

// Three channels: the weight of the summed distance, one for all channels.
TEST_P(Bilateral8uTest, ThreeChannelDistanceIsTheSumOverChannels) {
    for (bool wide : {false, true}) {
        if (wide && build() == kPrimTargetSsse3) continue;
        Spec spec(build(), 1, kPrimType8u, 3, 300.0f, 2.0f);
        for (int diff : {1, 255}) {
            std::vector<float> t(size_t(256 * 3 + 3), 0.0f);
            // The one nonzero entry is at 3 * 1 = 3 or 3 * 255 = 765, the largest possible sum. A
            // kernel that looked up a single channel's difference or the largest one would find
            // weight 0 and return the centre.
            t[size_t(3 * diff)] = 1.0f;
            Block8 b(1, 1, 1, 3, true);
            const int c0 = diff == 1 ? 100 : 0;
            for (int y = -1; y <= 1; ++y)
                for (int x = -1; x <= 1; ++x)
                    for (int c = 0; c < 3; ++c) b.at(y, x)[c] = uint8_t(c0 + 7 + 2 * c);  // far: weight 0
            for (int c = 0; c < 3; ++c) {
                b.at(0, 0)[c] = uint8_t(c0);
                b.at(0, -1)[c] = uint8_t(c0 + diff);
            }
            Out8 out(1, 1, 3);
            Run({3, kR1, wide}, 1, b, false, out, t.data());
            // (c + q) / 2: 100.5 or 127.5.
            const int expected = diff == 1 ? (wide ? 100 : 101) : 128;
            for (int c = 0; c < 3; ++c) EXPECT_EQ(expected, out.at(0, 0, c)) << "diff " << diff << " wide " << wide;
        }
    }
}

// The internal run on 8-bit specs: every path under every border kind,
// within one of the double filter on the bordered image.
TEST_P(Bilateral8uTest, InternalRunEveryPathAndBorder) {
    const auto run = PRIM_VARIANTS(primBilateralRunInternal)[build()];
    struct Roi {
        int w, h;
    } const rois[] = {{40, 30}, {16, 16}, {15, 15}, {5, 5}, {3, 100}};
    const uint8_t value[3] = {200, 17, 90};
    for (int nc : {1, 3})
        for (int r : {1, 2, 3, 4})
            for (const Roi& roi : rois)
                for (int border : {1, 3, 6, 240, 0x36}) {
                    // The low four bits are the kind, the high four the sides in memory. 240 takes
                    // all four sides from memory, so its kind 0 never has to extend anything; 0x36
                    // takes top and bottom from memory and extends left and right by kind 6.
                    const int w = roi.w, h = roi.h, flags = border & 0xf0, kind = border & 0x0f;
                    const std::string what = "C" + std::to_string(nc) + " r" + std::to_string(r) + " " +
                                             std::to_string(w) + "x" + std::to_string(h) + " border " +
                                             std::to_string(border);
                    Block8 b(w, h, r, nc, (w + r) % 2 == 0);
                    std::mt19937 gen(uint32_t(w * 7 + r + border));
                    // The margin gets pixels even on sides the flags do not name, so a run that
                    // read them there instead of extending the image would work on other values
                    // than the reference.
                    for (int y = -r; y < h + r; ++y)
                        for (int x = -r; x < w + r; ++x)
                            for (int c = 0; c < nc; ++c) b.at(y, x)[c] = PhotoByte(gen, y, x, c);
                    // The image the run must filter.
                    const int y0 = flags & 0x10 ? -r : 0, y1 = flags & 0x20 ? h - 1 + r : h - 1;
                    const int x0 = flags & 0x40 ? -r : 0, x1 = flags & 0x80 ? w - 1 + r : w - 1;
                    const int64_t bs = int64_t(w + 2 * r) * nc;
                    std::vector<uint8_t> bordered(size_t(bs * (h + 2 * r)));
                    for (int y = -r; y < h + r; ++y)
                        for (int x = -r; x < w + r; ++x) {
                            const int64_t iy = bm::BorderIndex(kind, y - y0, y1 - y0 + 1);
                            const int64_t ix = bm::BorderIndex(kind, x - x0, x1 - x0 + 1);
                            for (int c = 0; c < nc; ++c)
                                bordered[size_t((y + r) * bs + (x + r) * nc + c)] =
                                    iy < 0 || ix < 0 ? value[c] : b.at(int(y0 + iy), int(x0 + ix))[c];
                        }
                    Spec spec(build(), r, kPrimType8u, nc, 400.0f, 2.0f);
                    GuardedBlock work(size_t(BufferSize(build(), PrimSize{w, h}, r, kPrimType8u, nc)));
                    Out8 out(w, h, nc);
                    run(b.at(0, 0), int32_t(b.step), out.first, int32_t(out.stride), PrimSize{w, h}, border, value,
                        spec.header(), work.data());
                    ASSERT_TRUE(out.CanariesIntact()) << what;
                    const Src8 s{bordered.data() + r * bs + r * nc, bs, nc};
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            double ref[3];
                            // Reference reads only nc from the member, so the shape and wide given
                            // here have no effect. The test does not know which set filtered a
                            // pixel, so it compares with the double filter and not with Model.
                            Reference({nc, ShapeOf(r), true}, r, s, y, x, spec.tables(), ref);
                            for (int c = 0; c < nc; ++c)
                                ASSERT_LE(std::fabs(out.at(y, x, c) - ref[c]), 1.0)
                                    << what << " at (" << y << ", " << x << ") channel " << c;
                        }
                }
}

PRIM_INSTANTIATE_BUILDS(Bilateral8uTest);

}  // namespace
