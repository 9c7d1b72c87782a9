// Wiener row kernels for interleaved three- and four-channel float rows:
// against a scalar model of their order of operations, against the
// one-channel kernels run on each plane and a double model, the alpha
// channel of C4A, the unused noise lanes, and reads bounded by the windows
// with rows in either direction.
#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "tests/prims/deconv/wiener_model.h"

using namespace deconvtest;
using namespace wienermodel;

namespace {

using StatsFn = void (*)(const float*, int32_t, const PrimSize*, float*, float*, int32_t, const PrimSize*, int32_t,
                         const float*, const float*);
using ApplyFn = void (*)(const float*, const float*, const float*, float*, const float*, int32_t);

// One channel layout and its kernel pair. Both arrays are indexed by build() and must list the
// builds in the same order, because drive() takes a stats kernel and an apply kernel with one
// index.
struct Layout {
    const char* name;
    int ch;
    bool keepAlpha;
    std::array<StatsFn, 5> stats;
    std::array<ApplyFn, 5> apply;
};
// UnusedLanesAndAlpha picks entries by position (0 is C3, 1 is C4, 2 is C4A), so a new layout
// belongs at the end.
const Layout kLayouts[] = {
    {"C3", 3, false, PRIM_VARIANTS(primWienerRowStats32fC3), PRIM_VARIANTS(primWienerRowApply32fC3)},
    {"C4", 4, false, PRIM_VARIANTS(primWienerRowStats32fC4), PRIM_VARIANTS(primWienerRowApply32fC4)},
    {"C4A", 4, true, PRIM_VARIANTS(primWienerRowStats32fC4A), PRIM_VARIANTS(primWienerRowApply32fC4A)},
};

// An interleaved source region of (width + maskW - 1) x (height + maskH - 1)
// pixels, element (i, c) at g[i * elems + c].
struct Region {
    // Sizes and anchor are in pixels. The anchor (ax, ay) counts from the window's far corner: the
    // output pixel sits maskW - 1 - ax pixels and maskH - 1 - ay rows into its window.
    int ch, width, height, maskW, maskH, ax, ay;
    int64_t cols() const { return width + maskW - 1; }
    int64_t rows() const { return height + maskH - 1; }
    // Floats in one packed row, so 4 * elems() is the byte step. C3 with width 5 and maskW 3 has 7
    // pixels, 21 floats and a step of 84 bytes.
    int64_t elems() const { return ch * cols(); }
    // First element of output row r's source pixel 0 (inside the ROI).
    int64_t roiAt(int r) const { return (r + maskH - 1 - ay) * elems() + ch * (maskW - 1 - ax); }
    std::string name() const {
        return std::to_string(width) + "x" + std::to_string(height) + " mask " + std::to_string(maskW) + "x" +
               std::to_string(maskH) + " anchor " + std::to_string(ax) + "," + std::to_string(ay);
    }
};

// The same region size, channel count and seed give the same data, so a failing case can be
// repeated.
std::vector<float> randomElems(const Region& c, uint64_t seed) {
    Rng rng(seed);
    std::vector<float> g(size_t(c.elems() * c.rows()));
    for (float& v : g) v = rng.uniform(0.f, 1.f);
    return g;
}

// Window sums of every element of every output row, in the kernels' order.
void modelSumsInterleaved(const Region& c, const std::vector<float>& g, std::vector<float>& S, std::vector<float>& Q) {
    const int ch = c.ch;
    // n is the floats in an output row. k is the distance from the element that leaves a window to
    // the one that enters: for C3 with maskW 5 it is 15, so a step to element e drops e - 3 and
    // takes in e + 12.
    const int64_t n = int64_t(ch) * c.width, k = int64_t(ch) * c.maskW;
    auto x = [&](int64_t i, int64_t e) { return g[size_t(i * c.elems() + e)]; };
    S.assign(size_t(n) * c.height, 0.f);
    Q.assign(S.size(), 0.f);
    // Only the first pixel of row 0 is summed in full, channel by channel. The other elements
    // build on it, so rounding errors carry along just as this order makes them.
    for (int e = 0; e < ch; ++e) {
        float s = 0.f, q = 0.f;
        for (int i = 0; i < c.maskH; ++i)
            for (int p = 0; p < c.maskW; ++p) {
                const float v = x(i, e + ch * p);
                s = s + v;
                q = q + v * v;
            }
        S[e] = s;
        Q[e] = q;
    }
    // The rest of row 0 extends the same channel of the pixel before. The change is gathered over
    // all mask rows in D and added to the sum once; adding it row by row would round differently
    // and break the bit-exact comparison.
    for (int64_t e = ch; e < n; ++e) {
        float D = 0.f, Dq = 0.f;
        for (int i = 0; i < c.maskH; ++i) {
            const float l = x(i, e - ch), r = x(i, e - ch + k);
            D = (D - l) + r;
            Dq = (Dq - l * l) + r * r;
        }
        S[e] = S[e - ch] + D;
        Q[e] = Q[e - ch] + Dq;
    }
    // Every later row starts from the sums of the row above: source row r - 1 leaves the windows
    // and row r - 1 + maskH enters. With maskH 3, output row 1 drops row 0 and takes row 3.
    for (int r = 1; r < c.height; ++r) {
        const float* s0 = &S[size_t(r - 1) * n];
        const float* q0 = &Q[size_t(r - 1) * n];
        float* s1 = &S[size_t(r) * n];
        float* q1 = &Q[size_t(r) * n];
        auto o = [&](int64_t e) { return x(r - 1, e); };
        auto en = [&](int64_t e) { return x(r - 1 + c.maskH, e); };
        // One running entering-minus-leaving difference per channel, sized for four; with three
        // channels the last lane stays unused.
        float E[4] = {}, Eq[4] = {};
        for (int e = 0; e < ch; ++e)
            for (int p = 0; p < c.maskW; ++p) {
                const float ov = o(e + ch * p), ev = en(e + ch * p);
                E[e] = (E[e] - ov) + ev;
                Eq[e] = (Eq[e] - ov * ov) + ev * ev;
            }
        for (int64_t e = 0; e < n; ++e) {
            const int l = int(e % ch);
            s1[e] = s0[e] + E[l];
            q1[e] = q0[e] + Eq[l];
            // E[l] now moves on to the channel's next window. The last pixel has no next one, and
            // e + k would lie past the row's end there, for the final row past the end of g.
            if (e < n - ch) {
                E[l] = E[l] + (((o(e) - o(e + k)) + en(e + k)) - en(e));
                // The squares are grouped as entering pair minus leaving pair, unlike the plain
                // sums above. The two are equal on paper but not in float, so neither may be
                // rearranged to match the other.
                Eq[l] = Eq[l] + ((en(e + k) * en(e + k) - en(e) * en(e)) - (o(e + k) * o(e + k) - o(e) * o(e)));
            }
        }
    }
}

// Tells which outputs are expected from the reciprocal estimate and which from the exact division.
// Four channels use the estimate throughout. Three channels use it from width 8 on, for whole
// groups of four pixels: at width 13 elements 0 to 35 use it and the last pixel, 36 to 38, is
// exact; at width 7 all are exact.
bool vectorForm(int ch, int64_t e, int width) { return ch == 4 || (width >= 8 && e < 3 * (width / 4 * 4)); }

// The work buffer as a caller lays it out: the size query's bytes, started
// one byte in, aligned up, four halves of L floats.
struct Halves {
    // sum and sq point into buf, so a copied Halves would still point into the buffer of its
    // source.
    std::vector<uint8_t> buf;
    float *sum, *sq;
    int32_t off;
    Halves(int build, const Region& c) {
        int32_t size = 0;
        EXPECT_EQ(PRIM_VARIANTS(primWienerGetBufferSize)[build]({c.width, c.height}, {c.maskW, c.maskH}, c.ch, &size),
                  kPrimOk);
        // n + 3 rounded up to a multiple of four. C3 at width 5 has n = 15, so L = 20 and the
        // query must return 16 * 20 + 15 = 335 bytes: four halves of 80 bytes plus 15 for
        // alignment.
        const int64_t L = (int64_t(c.ch) * c.width + 6) & ~int64_t(3);
        EXPECT_EQ(size, 16 * L + 15);
        // The fill is not zero, so a kernel that counts on a cleared buffer gives wrong results.
        // The extra byte makes up for the start one byte in.
        buf.assign(size_t(size) + 1, 0x7F);
        uint8_t* p = buf.data() + 1;
        // Moves up by 0 to 15 bytes. A start one byte past a 16-byte boundary needs all 15, which
        // uses up the query's slack exactly.
        p += (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
        sum = reinterpret_cast<float*>(p);
        sq = sum + 2 * L;
        // A distance in bytes, not floats, from the current half to the other one; sum and sq
        // share it.
        off = int32_t(4 * L);
    }
    // Swaps halves between rows. Flipping the sign makes off lead back to the half just left, so
    // the next stats call can reach what the previous row put there.
    void step() {
        sum = reinterpret_cast<float*>(reinterpret_cast<char*>(sum) + off);
        sq = reinterpret_cast<float*>(reinterpret_cast<char*>(sq) + off);
        off = -off;
    }
};

// Drives one layout's pair over a region whose row i starts at rowPtr(i);
// hands every row's mean, variance and output to `check`. The destination
// row is framed by canaries that must survive.
template <class RowPtr, class Check>
void drive(int build, const Layout& lay, const Region& c, RowPtr rowPtr, int32_t srcStep, const float* noise,
           const std::vector<float>& dstInit, Check check) {
    // One buffer serves all rows and they run upwards from 0, because each row's sums build on
    // those of the row before.
    Halves h(build, c);
    const float invN = 1.0f / float(c.maskW * c.maskH);
    const PrimSize mask{c.maskW, c.maskH}, roi{c.width, c.height};
    const int64_t n = int64_t(c.ch) * c.width;
    const float kCanary = -1234.5f;
    for (int r = 0; r < c.height; ++r) {
        std::vector<float> dst(size_t(n + 8), kCanary);
        // The row starts from the caller's values, so an element the kernel leaves alone, such as
        // C4A's alpha, can be recognised afterwards.
        std::copy(dstInit.begin() + r * n, dstInit.begin() + (r + 1) * n, dst.begin() + 4);
        // Stats gets the top left of the row's window and finds the other mask rows through
        // srcStep, which may be negative.
        lay.stats[build](rowPtr(r), srcStep, &mask, h.sum, h.sq, h.off, &roi, r, &invN, noise);
        // The pixel under the anchor, the same place as roiAt(r). For mask 6x3 with anchor 5,0 it
        // is two rows down and no pixels to the right.
        const float* src = rowPtr(r + c.maskH - 1 - c.ay) + c.ch * (c.maskW - 1 - c.ax);
        // Must follow stats, whose mean and variance rows it takes from h.sum and h.sq.
        lay.apply[build](src, h.sum, h.sq, dst.data() + 4, noise, c.width);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(sameFloat(dst[size_t(i)], kCanary)) << c.name() << " before the row";
            ASSERT_TRUE(sameFloat(dst[size_t(n + 4 + i)], kCanary)) << c.name() << " after the row";
        }
        // The check reads the current halves, so it has to come before step(). Returning false
        // ends this region after its first bad row.
        if (!check(r, h.sum, h.sq, dst.data() + 4)) return;
        h.step();
    }
}

class WienerChannelsTest : public PrimBuildTest {};

std::vector<Region> caseTable(int ch) {
    struct Mask {
        int maskW, maskH, ax, ay;
    };
    const Mask masks[] = {{2, 2, 0, 0}, {2, 2, 1, 1}, {3, 3, 1, 1}, {4, 4, 1, 2},
                          {5, 5, 2, 2}, {7, 7, 3, 3}, {2, 5, 0, 2}, {6, 3, 5, 0}};
    std::vector<Region> out;
    // Widths 7, 8 and 9 straddle the point where C3 changes form, and 13 and 17 leave one pixel
    // over. Height 1 tests the first row alone, height 2 adds a single row-to-row step, and 9 lets
    // rounding build up.
    for (const Mask& m : masks)
        for (int width : {1, 2, 3, 4, 5, 7, 8, 9, 13, 17})
            for (int height : {1, 2, 9}) out.push_back({ch, width, height, m.maskW, m.maskH, m.ax, m.ay});
    return out;
}

// Mean and variance rows bit-equal to the model; outputs bit-equal to the
// model's form for their position, which uses this processor's estimate.
TEST_P(WienerChannelsTest, RowsFollowTheirOrder) {
    // Each channel has its own floor, so mixed-up lanes show. Four values from 0 to 1 have a
    // variance term of at most 1, so with 2x2 masks the 1.1 floor applies and the output is the
    // mean.
    const float noise[4] = {0.05f, 0.3f, 1.1f, 0.002f};
    for (const Layout& lay : kLayouts)
        for (const Region& c : caseTable(lay.ch)) {
            const std::vector<float> g = randomElems(c, uint64_t(c.width * 977 + c.maskW * 31 + c.maskH + lay.ch));
            std::vector<float> S, Q;
            modelSumsInterleaved(c, g, S, Q);
            const float invN = 1.0f / float(c.maskW * c.maskH);
            const int64_t n = int64_t(c.ch) * c.width;
            const std::vector<float> dstInit(size_t(n) * c.height, 0.25f);
            const std::string what = std::string(lay.name) + " " + c.name();
            drive(
                build(), lay, c, [&](int64_t i) { return g.data() + i * c.elems(); }, int32_t(4 * c.elems()), noise,
                dstInit,
                [&](int r, const float* mean, const float* var, const float* dst) {
                    for (int64_t e = 0; e < n; ++e) {
                        const size_t at = size_t(r * n + e);
                        const float P = noise[e % c.ch];
                        const float m = modelMean(S[at], invN), v = modelVar(S[at], Q[at], invN, P);
                        const float x = g[size_t(c.roiAt(r) + e)];
                        float o = vectorForm(c.ch, e, c.width) ? modelReciprocal(x, m, v, P) : modelExact(x, m, v, P);
                        // Only the output is exempt: mean and variance are compared for the alpha
                        // channel too.
                        if (lay.keepAlpha && e % 4 == 3) o = 0.25f;
                        if (!sameFloat(mean[e], m) || !sameFloat(var[e], v) || !sameFloat(dst[e], o)) {
                            // ASSERT macros need a void function and this lambda returns bool, so
                            // the failure is added by hand.
                            ADD_FAILURE() << what << " row " << r << " element " << e << ": mean " << mean[e] << " / "
                                          << m << ", var " << var[e] << " / " << v << ", out " << dst[e] << " / " << o;
                            return false;
                        }
                    }
                    return true;
                });
        }
}

// Each channel filtered as its own plane: close to the one-channel kernels
// (their orders of addition differ) and to the double model.
TEST_P(WienerChannelsTest, ChannelsActAsPlanes) {
    const float noise[4] = {0.02f, 0.4f, 0.9f, 0.15f};
    for (const Layout& lay : kLayouts)
        for (const Region& c :
             {Region{lay.ch, 23, 6, 7, 7, 3, 3}, Region{lay.ch, 9, 4, 3, 3, 1, 1}, Region{lay.ch, 16, 5, 5, 2, 0, 1}}) {
            const std::vector<float> g = randomElems(c, uint64_t(c.width + 7 * lay.ch));
            const int64_t n = int64_t(c.ch) * c.width;
            std::vector<float> out(size_t(n) * c.height);
            // out is both the initial destination and the result. That works because drive()
            // copies row r from it before the check writes row r back.
            drive(
                build(), lay, c, [&](int64_t i) { return g.data() + i * c.elems(); }, int32_t(4 * c.elems()), noise,
                out,
                [&](int r, const float*, const float*, const float* dst) {
                    std::copy(dst, dst + n, out.begin() + r * n);
                    return true;
                });
            // C4A's alpha holds no filtered value to compare.
            for (int ch = 0; ch < (lay.keepAlpha ? 3 : c.ch); ++ch) {
                const Case pc{c.width, c.height, c.maskW, c.maskH, c.ax, c.ay};
                std::vector<float> plane(size_t(pc.cols() * pc.rows()));
                for (size_t i = 0; i < plane.size(); ++i) plane[i] = g[i * size_t(c.ch) + size_t(ch)];
                // The noise value is used directly as the floor on the variance term, without the
                // scaling by range and mask size that modelRun applies.
                const DoubleModel d = doubleModel(pc, plane, double(noise[ch]));
                // The one-channel pair on the plane.
                std::vector<uint8_t> buf(size_t(16 * ((c.width + c.maskW + 6) & ~3) + 31));
                float* sum =
                    reinterpret_cast<float*>(buf.data() + ((16 - (reinterpret_cast<uintptr_t>(buf.data()) & 15)) & 15));
                const int64_t L1 = (c.width + c.maskW + 6) & ~3;
                float* sq = sum + 2 * L1;
                int32_t off = int32_t(4 * L1);
                const float invN = 1.0f / float(c.maskW * c.maskH);
                const PrimSize mask{c.maskW, c.maskH}, roi{c.width, c.height};
                std::vector<float> one(size_t(c.width));
                for (int r = 0; r < c.height; ++r) {
                    PRIM_VARIANTS(primWienerRowStats32fC1)
                    [build()](plane.data() + r * pc.cols(), int32_t(4 * pc.cols()), &mask, sum, sq, off, &roi, r, &invN,
                              &noise[ch]);
                    PRIM_VARIANTS(primWienerRowApply32fC1)
                    [build()](plane.data() + pc.roiOffset() + r * pc.cols(), sum, sq, one.data(), &noise[ch], c.width);
                    for (int j = 0; j < c.width; ++j) {
                        const float got = out[size_t(r * n + int64_t(c.ch) * j + ch)];
                        // Besides the order of addition, the form can differ: at width 23 the
                        // models use the estimate for 20 pixels of C3 but only for 16 of a single
                        // plane.
                        EXPECT_NEAR(got, one[size_t(j)], 2e-5f) << lay.name << " " << c.name() << " channel " << ch;
                        EXPECT_NEAR(got, d.out[size_t(r) * c.width + j], 5e-5) << lay.name << " " << c.name();
                    }
                    // The same swap of halves as Halves::step(), done by hand for the one-channel
                    // buffer.
                    sum = reinterpret_cast<float*>(reinterpret_cast<char*>(sum) + off);
                    sq = reinterpret_cast<float*>(reinterpret_cast<char*>(sq) + off);
                    off = -off;
                }
            }
        }
}

// What must not matter: the fourth noise float of C3 (NaN included), P3 of
// C4A; and C4A's destination alpha, NaN patterns included, stays as it was
// while its colours equal C4's.
TEST_P(WienerChannelsTest, UnusedLanesAndAlpha) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    uint32_t nanBits = 0x7FA01234u, negNanBits = 0xFFC0BEEFu;
    float oddNan, negNan;
    // Copied as bits to keep the patterns. The first is a signalling NaN, which arithmetic would
    // turn quiet, so even a harmless-looking operation on alpha would show.
    std::memcpy(&oddNan, &nanBits, 4);
    std::memcpy(&negNan, &negNanBits, 4);
    for (int width : {1, 3, 7, 8, 9}) {
        auto runAll = [&](const Layout& lay, const float* noise, const std::vector<float>& init) {
            const Region c{lay.ch, width, 4, 3, 3, 1, 1};
            // The seed depends on width and channel count only, so C4 and C4A filter the same data
            // and their colours can be compared.
            const std::vector<float> g = randomElems(c, uint64_t(width + lay.ch));
            const int64_t n = int64_t(c.ch) * c.width;
            std::vector<float> out(size_t(n) * c.height);
            drive(
                build(), lay, c, [&](int64_t i) { return g.data() + i * c.elems(); }, int32_t(4 * c.elems()), noise,
                init,
                [&](int r, const float*, const float*, const float* dst) {
                    std::copy(dst, dst + n, out.begin() + r * n);
                    return true;
                });
            return out;
        };
        // The last factor, 4, is the height set in runAll.
        const size_t n3 = size_t(3 * width * 4), n4 = size_t(4 * width * 4);
        const std::vector<float> zero3(n3, 0.f);
        const float base3[4] = {0.1f, 0.2f, 0.3f, 0.4f}, nan3[4] = {0.1f, 0.2f, 0.3f, nan};
        const std::vector<float> a = runAll(kLayouts[0], base3, zero3), b = runAll(kLayouts[0], nan3, zero3);
        for (size_t i = 0; i < n3; ++i) ASSERT_TRUE(sameFloat(a[i], b[i])) << "C3 width " << width << " at " << i;

        std::vector<float> init(n4, 0.5f);
        // Alpha cycles through both NaNs and negative zero, pixel by pixel.
        for (size_t i = 3; i < n4; i += 4) init[i] = (i / 4) % 3 == 0 ? oddNan : (i / 4) % 3 == 1 ? negNan : -0.0f;
        const float base4[4] = {0.1f, 0.2f, 0.3f, 0.4f}, odd4[4] = {0.1f, 0.2f, 0.3f, nan};
        const std::vector<float> c4 = runAll(kLayouts[1], base4, init);
        for (const float* noise : {base4, odd4}) {
            const std::vector<float> c4a = runAll(kLayouts[2], noise, init);
            for (size_t i = 0; i < n4; ++i) {
                if (i % 4 == 3)
                    ASSERT_EQ(bitsOf(c4a[i]), bitsOf(init[i])) << "C4A alpha, width " << width << " at " << i;
                else
                    ASSERT_TRUE(sameFloat(c4a[i], c4[i])) << "C4A colour, width " << width << " at " << i;
            }
        }
    }
}

// The region between guard pages, flush against either, rows packed with a
// positive or a negative step: no read outside the windows, and the results
// of the same data in an ordinary buffer.
TEST_P(WienerChannelsTest, ReadsStayInsideTheWindows) {
    const float noise[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (const Layout& lay : kLayouts)
        for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9})
            for (const Region& c : {Region{lay.ch, width, 3, 2, 2, 0, 0}, Region{lay.ch, width, 3, 5, 3, 2, 1}}) {
                const std::vector<float> g = randomElems(c, uint64_t(width * 3 + c.maskW));
                const int64_t n = int64_t(c.ch) * c.width;
                const std::vector<float> init(size_t(n) * c.height, 0.f);
                std::vector<float> want(init.size());
                drive(
                    build(), lay, c, [&](int64_t i) { return g.data() + i * c.elems(); }, int32_t(4 * c.elems()), noise,
                    init,
                    [&](int r, const float*, const float*, const float* dst) {
                        std::copy(dst, dst + n, want.begin() + r * n);
                        return true;
                    });
                // Rows are packed without padding, so the region's last pixel ends the allocation.
                // For C3 a four-float load there would run one float past it.
                const int64_t rowBytes = 4 * c.elems();
                for (bool atEnd : {false, true})
                    for (bool down : {true, false}) {
                        Guarded mem(size_t(rowBytes * c.rows()), atEnd);
                        float* rows = mem.floats();
                        // Row i at rowPtr(i): in memory order, or last row first.
                        auto rowPtr = [&](int64_t i) { return rows + (down ? i : c.rows() - 1 - i) * c.elems(); };
                        for (int64_t i = 0; i < c.rows(); ++i)
                            std::memcpy(rowPtr(i), g.data() + i * c.elems(), size_t(rowBytes));
                        std::vector<float> got(init.size());
                        // With a negative step, row 0 is the highest in memory and each following
                        // row lies rowBytes below it.
                        drive(build(), lay, c, rowPtr, int32_t(down ? rowBytes : -rowBytes), noise, init,
                              [&](int r, const float*, const float*, const float* dst) {
                                  std::copy(dst, dst + n, got.begin() + r * n);
                                  return true;
                              });
                        for (size_t i = 0; i < got.size(); ++i)
                            ASSERT_TRUE(sameFloat(got[i], want[i]))
                                << lay.name << " " << c.name() << (down ? " step +" : " step -") << " at " << i;
                    }
            }
}

PRIM_INSTANTIATE_BUILDS(WienerChannelsTest);

}  // namespace
