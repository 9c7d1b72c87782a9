// Richardson-Lucy deconvolution: state size and layout, derived kernels, the
// edge band, the ratio rows of each build, the iterations against a float
// model of their steps and a double model, refusals and memory bounds.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "prims/conv/prim_conv.h"
#include "tests/prims/deconv/deconv_test_support.h"

using namespace deconvtest;

namespace {

// The band model replaces a denominator smaller than this by 1, the ratio is 0 unless the blurred
// value exceeds it in magnitude, and the final output drops pixels that do not exceed it. A value
// exactly at the threshold therefore survives as a denominator but gives 0 in the ratio and the
// output.
constexpr float kThreshold = 7.6295109e-06f;  // what the sharpening passes
// Both the estimate and the correction must exceed this in magnitude for the update to keep their
// product; otherwise the pixel becomes 0. It does not depend on the threshold given to init, so it
// still acts when that threshold is 0.
constexpr float kCutoff = 1.1754943e-15f;

// Copies the header bytes instead of dereferencing the block, because some tests place the block
// at an odd address where a struct access would be undefined. The plane and kernel pointers in the
// copy still point into the original block, so that block must outlive the view.
PrimRichardsonLucyState viewOf(const void* block) {
    PrimRichardsonLucyState s;
    std::memcpy(&s, block, sizeof s);
    return s;
}
std::vector<float> floatsAt(const float* p, size_t n) {
    std::vector<float> v(n);
    std::memcpy(v.data(), p, 4 * n);
    return v;
}

// A state block of one build, with an offset from a 64-byte boundary.
struct State {
    std::vector<uint8_t> storage;
    // Points into storage, so a copied State would still refer to the block of the object it was
    // copied from. The helpers below take a State by reference for that reason.
    uint8_t* block = nullptr;
    int32_t size = 0;
    // Reaching the 64-byte boundary takes at most 63 bytes, so size + 64 + offset is enough for
    // the shifted block. If storage starts at 16 past a boundary, the shift is (64 - 16) & 63 =
    // 48; if it is already aligned, the outer mask turns 64 into 0. The nonzero fill keeps memory
    // that init leaves unset from passing as zeros. A constructor cannot use the ASSERT macros,
    // hence EXPECT.
    State(int build, int K, PrimSize maxRoi, size_t offset = 0) {
        EXPECT_EQ(PRIM_VARIANTS(primRichardsonLucyGetSize)[build](1, K, maxRoi, &size), kPrimOk);
        storage.assign(size_t(size) + 64 + offset, 0x3C);
        block = storage.data() + ((64 - (reinterpret_cast<uintptr_t>(storage.data()) & 63)) & 63) + offset;
    }
    PrimRichardsonLucyState* state() { return reinterpret_cast<PrimRichardsonLucyState*>(block); }
    PrimRichardsonLucyState view() const { return viewOf(block); }
};

// The random taps have no symmetry, so a kernel that is turned or transposed by mistake gives
// different results. They start at 0.05 or more and are divided by their sum, so all are positive
// and add up to 1 within rounding.
std::vector<float> lopsidedKernel(int K, uint64_t seed) {
    Rng rng(seed);
    std::vector<float> k(size_t(K) * K);
    float sum = 0.f;
    for (float& v : k) sum += (v = rng.uniform(0.05f, 1.f));
    for (float& v : k) v /= sum;
    return k;
}

// The default range is strictly positive. The tests with a relative tolerance need that, because a
// negative expected value would make the tolerance negative. The same seed and size give the same
// pixels.
std::vector<float> randomImage(int W, int H, uint64_t seed, float lo = 0.05f, float hi = 1.f) {
    Rng rng(seed);
    std::vector<float> v(size_t(W) * H);
    for (float& x : v) x = rng.uniform(lo, hi);
    return v;
}

// ---- The edge band, from its row and column classes ----

// Kernel rows (columns) of a band pixel's numerator and denominator, and the
// ROI row (column) it continues. Inclusive ranges; empty when hi < lo.
struct Span {
    int nLo, nHi, dLo, dHi, q;
};
// y counts rows of the extended region, with t band rows above the ROI and a below it. For K = 4
// (a = 1, t = 2) and H = 5, y = 0 gives N row 3 only and D rows 1 to 3 with q = 0, while y = 7
// gives N row 0 and D rows 0 to 1 with q = 4. With K = 2, a is 0 and the last branch is not
// reached.
Span rowSpan(int y, int H, int K) {
    const int a = (K - 1) / 2, t = K - 1 - a;
    if (y < t) return {K - 1 - y, K - 1, a, K - 1, 0};
    if (y < t + H) {
        const int r = y - t;
        // Beside the ROI the kernel is clipped where it passes the top or bottom edge, equally for
        // N and D. An even kernel taller than the ROI can leave nothing: K = 4, H = 1, r = 0 gives
        // lo = 2 and hi = min(2, 4) - 1 = 1, an empty range.
        const int lo = std::max(t - r, 0), hi = std::min(a + H - r, K) - 1;
        return {lo, hi, lo, hi, r};
    }
    const int d = y - t - H;
    return {0, a - 1 - d, 0, a, H - 1};
}
// The outer classes match those of rowSpan, but the inner columns differ: N uses the mirror image
// of D's columns. For K = 4, W = 5, c = 0, L = 2 and U = 4, so D takes columns 2 to 3 and N takes
// columns 0 to 1.
Span colSpan(int x, int W, int K) {
    const int a = (K - 1) / 2, t = K - 1 - a;
    if (x < t) return {K - 1 - x, K - 1, a, K - 1, 0};
    if (x < t + W) {
        const int c = x - t;
        const int L = std::max(t - c, 0), U = std::min(a + W - c, K);
        return {K - U, K - 1 - L, L, U - 1, c};
    }
    const int d = x - t - W;
    return {0, a - 1 - d, 0, a, W - 1};
}

// E of (W + K - 1) x (H + K - 1) floats: the ROI and the band around it.
std::vector<float> modelBand(const std::vector<float>& src, int W, int H, const std::vector<float>& k, int K,
                             float threshold) {
    // a + t is K - 1, so the extended region has t extra rows and columns before the ROI and a
    // after it. For K = 4 that is 2 before and 1 after; for odd K both sides are equal.
    const int a = (K - 1) / 2, t = K - 1 - a, EW = W + K - 1, EH = H + K - 1;
    std::vector<float> E(size_t(EW) * EH);
    for (int y = 0; y < EH; ++y)
        for (int x = 0; x < EW; ++x) {
            const bool innerY = y >= t && y < t + H, innerX = x >= t && x < t + W;
            if (innerY && innerX) {
                E[size_t(y) * EW + x] = src[size_t(y - t) * W + (x - t)];
                continue;
            }
            const Span rs = rowSpan(y, H, K), cs = colSpan(x, W, K);
            // Left and right bands share rows between N and D; the inner
            // columns of the top and bottom bands mirror N's columns.
            const bool topBand = y < t;
            auto sum = [&](int r0, int r1, int c0, int c1) {
                float s = 0.f;
                if (r1 < r0 || c1 < c0) return s;
                for (int n = 0; n <= r1 - r0; ++n) {
                    // Float addition depends on order and the result is compared bit for bit, so
                    // the order is part of the model. Above the ROI the rows are added from the
                    // last to the first, elsewhere from the first to the last, with columns
                    // ascending in both cases.
                    const int j = topBand ? r1 - n : r0 + n;
                    for (int i = c0; i <= c1; ++i) s = s + k[size_t(j) * K + i];
                }
                return s;
            };
            const float N = sum(rs.nLo, rs.nHi, cs.nLo, cs.nHi);
            float D = sum(rs.dLo, rs.dHi, cs.dLo, cs.dHi);
            // The second test matters when the threshold is 0: 0 > |D| is then false even for D =
            // 0, and an empty range would give 0 / 0, which is NaN. With D = 1 such a pixel
            // becomes 0.
            if (threshold > std::fabs(D) || D == 0.f) D = 1.f;
            // The product is rounded before the division. Dividing N by D first would round
            // differently and break the bit comparison.
            E[size_t(y) * EW + x] = (N * src[size_t(rs.q) * W + cs.q]) / D;
        }
    return E;
}

// ---- The ratio of each build, with the instructions it uses ----

float rcp12(float b) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(b))); }
// The attribute lets this one function use AVX-512 while the rest of the file is compiled without
// it. It may run only where the processor has AVX-512, so ratioOne calls it for the AVX-512 build
// alone.
__attribute__((target("avx512f"))) float rcp14(float b) {
    return _mm_cvtss_f32(_mm_rcp14_ss(_mm_setzero_ps(), _mm_set_ss(b)));
}

float ratioOne(int build, float d, float b, float threshold, bool estimate) {
    // Written as a negation so that NaN, for which every comparison is false, also gives 0 rather
    // than spreading through the correction.
    if (!(std::fabs(b) > threshold)) return 0.f;
    if (!estimate) return d / b;
    if (build == kPrimTargetAvx512) {
        // One Newton step, 2r - b * r * r, roughly squares the relative error of the reciprocal.
        // For b = 4 and r = 0.2502 it gives 0.5004 - 0.25040016 = 0.24999984, so an error of 8e-4
        // falls to about 6e-7. The fused operation rounds the subtraction once, which is why fmaf
        // is needed here.
        const float r = rcp14(b);
        return d * std::fmaf(-r, r * b, r + r);
    }
    const float r = rcp12(b);
    if (build == kPrimTargetAvx2) return d * std::fmaf(-r, r * b, r + r);
    // Without a fused operation each product and the difference are rounded separately. The
    // grouping (b * r) * r decides the last bits, so rewriting it in an algebraically equal form
    // would make the comparisons fail.
    return d * ((r + r) - (b * r) * r);
}

// Which elements of a row at this address take the estimate.
void ratioRowModel(int build, const float* obs, float* b, int n, float threshold) {
    int lo = 0, hi = n;
    if (build != kPrimTargetAvx512) {
        const uintptr_t bound = build <= kPrimTargetSse4 ? 16 : 32;
        const int block = build <= kPrimTargetSse4 ? 8 : 16;
        // Counts the floats before the next aligned address, assuming b itself is a multiple of 4.
        // With a 32-byte bound and b at 20 past a boundary, (32 - 20) & 31 = 12 bytes, so 3
        // leading elements are divided exactly.
        const int h = int(((bound - (reinterpret_cast<uintptr_t>(b) & (bound - 1))) & (bound - 1)) / 4);
        lo = h;
        // The estimate is used only if a whole block fits after the aligned start, and then in
        // groups of four. With block 16 and h = 3, n = 24 gives hi = 3 + 20 = 23, so the last
        // element is divided exactly. With n = 18 the range is empty and the entire row is
        // divided.
        hi = n >= block + h ? h + (n - h) / 4 * 4 : h;
    }
    for (int i = 0; i < n; ++i) b[i] = ratioOne(build, obs[i], b[i], threshold, i >= lo && i < hi);
}

// ---- The run as a float model of its steps: the band, the build's own
// convolution on planes laid out as the state's, the ratio above, update and
// output. ----

struct ConvSpec {
    std::vector<uint8_t> spec, buffer;
    // Sizes the filter for the largest ROI, although the model later convolves only EW x EH. That
    // works as long as W + K - 1 and H + K - 1 stay within maxRoi, the same limit the run itself
    // enforces. The spec is filled once; the buffer is scratch space handed to each convolution.
    ConvSpec(int build, const std::vector<float>& taps, int K, PrimSize maxRoi) {
        int32_t s = 0, b = 0;
        EXPECT_EQ(PRIM_VARIANTS(primFilterBorderGetSize)[build]({K, K}, maxRoi, 13, 13, 1, &s, &b), kPrimOk);
        spec.resize(size_t(s));
        buffer.resize(size_t(b));
        EXPECT_EQ(PRIM_VARIANTS(primFilterBorderInit)[build](taps.data(), {K, K}, 13, 1, 1, spec.data()), kPrimOk);
    }
};

// Uses the tested build's own convolution, so a mismatch points at the band, the ratio, the update
// or the output. From like only the addresses of the planes are read, not their contents. It must
// come from a state initialised with the same K and maxRoi.
std::vector<float> floatModelRun(int build, const std::vector<float>& src, int W, int H, const std::vector<float>& k,
                                 int K, PrimSize maxRoi, float threshold, int iterations,
                                 const PrimRichardsonLucyState& like) {
    const int a = (K - 1) / 2, t = K - 1 - a, EW = W + K - 1, EH = H + K - 1;
    const int64_t pw = maxRoi.width + K, ph = maxRoi.height + K;
    const size_t planeFloats = size_t(pw * ph);
    // Each plane at the same place within 64 bytes as the state's.
    std::vector<std::vector<float>> store(4, std::vector<float>(planeFloats + 32, 0.f));
    const float* statePlanes[4] = {like.observedPlane, like.estimatePlane, like.blurredPlane, like.correctionPlane};
    float* planes[4];
    for (int p = 0; p < 4; ++p) {
        uint8_t* b = reinterpret_cast<uint8_t*>(store[p].data());
        b += (64 - (reinterpret_cast<uintptr_t>(b) & 63)) & 63;
        // The ratio chooses between estimate and division by address, so a plane at another place
        // within 64 bytes would give different bits in some elements.
        b += reinterpret_cast<uintptr_t>(statePlanes[p]) & 63;
        planes[p] = reinterpret_cast<float*>(b);
    }
    float *obs = planes[0], *est = planes[1], *blur = planes[2], *corr = planes[3];
    const std::vector<float> E = modelBand(src, W, H, k, K, threshold);
    for (int y = 0; y < EH; ++y)
        for (int x = 0; x < EW; ++x) {
            // The observation sits at the origin of its plane while the estimate is indented by t
            // rows and columns. Both start with the same values, so the first estimate is the
            // observation with its band.
            obs[y * pw + x] = E[size_t(y) * EW + x];
            est[(t + y) * pw + t + x] = E[size_t(y) * EW + x];
        }
    std::vector<float> turned(k.rbegin(), k.rend()), transposedTurned(k.size());
    for (int j = 0; j < K; ++j)
        for (int i = 0; i < K; ++i) transposedTurned[size_t(j) * K + i] = k[size_t(K - 1 - i) * K + (K - 1 - j)];
    ConvSpec blurSpec(build, turned, K, maxRoi), corrSpec(build, transposedTurned, K, maxRoi);
    const auto conv = PRIM_VARIANTS(primFilterBorderRun32fC1)[build];
    const float zero = 0.f;
    const int32_t step = int32_t(4 * pw);
    for (int it = 0; it < iterations; ++it) {
        // The source starts at a, not at t where the estimate begins. For even K this is one row
        // and one column earlier, which makes the blur read est(x + a - i, y + a - j) as in the
        // double model. The correction below starts at t in both planes and has no such shift.
        conv(est + a * pw + a, step, blur + t * pw + t, step, {EW, EH}, 240, &zero, blurSpec.spec.data(),
             blurSpec.buffer.data());
        // Overwrites the blurred plane, so the next convolution reads ratios from it. Rows must be
        // processed at their own plane addresses, because the row step need not be a multiple of
        // the vector size and the split can change from row to row.
        for (int y = 0; y < EH; ++y) ratioRowModel(build, obs + y * pw, blur + (t + y) * pw + t, EW, threshold);
        conv(blur + t * pw + t, step, corr + t * pw + t, step, {EW, EH}, 240, &zero, corrSpec.spec.data(),
             corrSpec.buffer.data());
        for (int y = 0; y < EH; ++y)
            for (int x = 0; x < EW; ++x) {
                float& e = est[(t + y) * pw + t + x];
                const float c = corr[(t + y) * pw + t + x];
                // The comparisons are strict and false for NaN, so a factor exactly at the cutoff
                // or a NaN gives 0.
                e = std::fabs(e) > kCutoff && std::fabs(c) > kCutoff ? e * c : 0.f;
            }
    }
    std::vector<float> out(size_t(W) * H);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            // One t skips the indentation of the estimate and the other skips the band in front of
            // the ROI. For K = 4 the first output pixel is at row 4, column 4 of the plane.
            const float e = est[(2 * t + r) * pw + 2 * t + c];
            out[size_t(r) * W + c] = std::fabs(e) > threshold ? e : 0.f;
        }
    return out;
}

// The same steps in double with exact division, in E coordinates: the
// blur sum_{j,i} k(j,i) est(x + a - i, y + a - j), the correction
// sum_{j,i} k(j,i) ratio(x + t - j, y + t - i), zeros outside E.
std::vector<double> doubleModelRun(const std::vector<float>& src, int W, int H, const std::vector<float>& k, int K,
                                   float threshold, int iterations) {
    const int a = (K - 1) / 2, t = K - 1 - a, EW = W + K - 1, EH = H + K - 1;
    std::vector<double> obs(size_t(EW) * EH);
    for (int y = 0; y < EH; ++y)
        for (int x = 0; x < EW; ++x) {
            if (y >= t && y < t + H && x >= t && x < t + W) {
                obs[size_t(y) * EW + x] = src[size_t(y - t) * W + x - t];
                continue;
            }
            const Span rs = rowSpan(y, H, K), cs = colSpan(x, W, K);
            auto sum = [&](int r0, int r1, int c0, int c1) {
                double s = 0;
                for (int j = r0; j <= r1; ++j)
                    for (int i = c0; i <= c1; ++i) s += k[size_t(j) * K + i];
                return s;
            };
            const double N = sum(rs.nLo, rs.nHi, cs.nLo, cs.nHi);
            double D = sum(rs.dLo, rs.dHi, cs.dLo, cs.dHi);
            if (threshold > std::fabs(D) || D == 0) D = 1;
            obs[size_t(y) * EW + x] = N * src[size_t(rs.q) * W + cs.q] / D;
        }
    // Gives the zero border that the float model gets from its plane margins, so the planes here
    // can be exactly EW x EH without indentation.
    auto at = [&](const std::vector<double>& p, int x, int y) {
        return x < 0 || y < 0 || x >= EW || y >= EH ? 0.0 : p[size_t(y) * EW + x];
    };
    std::vector<double> est = obs, ratio(obs.size()), corr(obs.size());
    for (int it = 0; it < iterations; ++it) {
        for (int y = 0; y < EH; ++y)
            for (int x = 0; x < EW; ++x) {
                double b = 0;
                // The kernel is applied as given, with the offsets reversed. That equals the float
                // model's convolution with the turned kernel.
                for (int j = 0; j < K; ++j)
                    for (int i = 0; i < K; ++i) b += k[size_t(j) * K + i] * at(est, x + a - i, y + a - j);
                ratio[size_t(y) * EW + x] = std::fabs(b) > threshold ? obs[size_t(y) * EW + x] / b : 0;
            }
        for (int y = 0; y < EH; ++y)
            for (int x = 0; x < EW; ++x) {
                double c = 0;
                for (int j = 0; j < K; ++j)
                    for (int i = 0; i < K; ++i) c += k[size_t(j) * K + i] * at(ratio, x + t - j, y + t - i);
                // Here j moves along x and i along y, the opposite of the blur, so the correction
                // uses the transposed kernel. For a symmetric kernel the swap would not show,
                // which is why the tests use lopsided ones.
                corr[size_t(y) * EW + x] = c;
            }
        // The update waits until the whole correction plane is ready. Changing est earlier would
        // mix old and new estimates within one iteration.
        for (size_t n = 0; n < est.size(); ++n)
            est[n] = std::fabs(est[n]) > kCutoff && std::fabs(corr[n]) > kCutoff ? est[n] * corr[n] : 0;
    }
    std::vector<double> out(size_t(W) * H);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            const double e = est[size_t(t + r) * EW + t + c];
            out[size_t(r) * W + c] = std::fabs(e) > threshold ? e : 0;
        }
    return out;
}

// One run of a build; the destination as W x H floats.
struct RunOut {
    PrimStatus status;
    std::vector<float> dst;
};
// The destination starts at -9, so a pixel the run leaves unwritten stands out. The state is
// changed as well: its planes keep what the run left there, and several tests read them afterwards
// through view().
RunOut runBuild(int build, State& s, const std::vector<float>& src, int W, int H, int iterations) {
    RunOut r;
    r.dst.assign(size_t(W) * H, -9.f);
    r.status = PRIM_VARIANTS(primRichardsonLucyRun32fC1)[build](src.data(), 4 * W, r.dst.data(), 4 * W, {W, H},
                                                                iterations, s.state());
    return r;
}

// ASSERT needs a function returning void and leaves only this function, so a failure here is
// recorded but the calling test continues.
void initOrFail(int build, State& s, const std::vector<float>& k, int K, PrimSize maxRoi, float threshold) {
    ASSERT_EQ(PRIM_VARIANTS(primRichardsonLucyInit)[build](s.state(), k.data(), K, maxRoi, threshold), kPrimOk);
}

struct IterCase {
    int K, W, H, iterations;
};
std::vector<IterCase> iterCases() {
    std::vector<IterCase> v;
    for (int K : {3, 4, 5})
        for (int it : {1, 2, 5}) v.push_back({K, 37, 23, it});
    // Small and thin images: one with an extended width of 9 + 2 = 11 = K + 8, one a single column
    // wide and narrower than its kernel, and one of a single row. BuildsAgree skips the first two
    // because of their width.
    v.push_back({3, 9, 4, 2});
    v.push_back({5, 1, 6, 2});
    v.push_back({4, 20, 1, 3});
    return v;
}

class RichardsonLucyTest : public PrimBuildTest {};

TEST_P(RichardsonLucyTest, StateSize) {
    struct Row {
        int32_t channels, K;
        PrimSize maxRoi;
        bool nullSize;
        PrimStatus status;
    };
    // Rows with two faults fix the order of the checks: K 0 with 2 channels reports the size
    // error, so sizes come before channels. K may equal both sides of maxRoi, but one side below K
    // is enough to refuse, as with {9, 5} and K 6.
    const Row rows[] = {
        {1, 3, {8, 8}, true, kPrimErrNullPointer},
        {2, 0, {8, 8}, false, kPrimErrSize},
        {1, 3, {0, 8}, false, kPrimErrSize},
        {1, 3, {8, 0}, false, kPrimErrSize},
        {1, 6, {5, 5}, false, kPrimErrSize},
        {1, 6, {9, 5}, false, kPrimErrSize},
        {2, 3, {8, 8}, false, kPrimErrChannelsUnsupported},
        {4, 3, {8, 8}, false, kPrimErrChannelsUnsupported},
        {1, 5, {5, 5}, false, kPrimOk},
        {1, 3, {512, 300}, false, kPrimOk},
        {3, 4, {40, 70}, false, kPrimOk},
        {1, 3, {30000, 30000}, false, kPrimErrSizeOverflow},
    };
    for (const Row& r : rows) {
        int32_t size = -1;
        const std::string what = "K " + std::to_string(r.K) + " channels " + std::to_string(r.channels);
        EXPECT_EQ(
            PRIM_VARIANTS(primRichardsonLucyGetSize)[build()](r.channels, r.K, r.maxRoi, r.nullSize ? nullptr : &size),
            r.status)
            << what;
        // Overflow is the one refusal that writes the result, setting it to 0; the others leave
        // the -1 from above. For 30000 x 30000 a single plane already takes 4 * 30003 * 30003 =
        // 3600720036 bytes, more than an int32_t holds.
        if (r.status == kPrimErrSizeOverflow) {
            EXPECT_EQ(size, 0) << what;
        }
        if (r.status != kPrimOk) {
            if (r.status != kPrimErrSizeOverflow) {
                EXPECT_EQ(size, -1) << what;
            }
            continue;
        }
        int32_t S = 0, B = 0;
        ASSERT_EQ(PRIM_VARIANTS(primFilterBorderGetSize)[build()]({r.K, r.K}, r.maxRoi, 13, 13, 1, &S, &B), kPrimOk);
        auto a16 = [](int64_t n) { return (n + 15) / 16 * 16; };
        const int64_t k2 = int64_t(r.K) * r.K;
        const int64_t plane = 4 * int64_t(r.maxRoi.width + r.K) * (r.maxRoi.height + r.K);
        // One convolution buffer is shared, while each kernel has its own spec. For one channel
        // with K = 5 and maxRoi 5 x 5, the parts are 2S + B, 200 + 2 * 112 for kernels, 4 * 400
        // for planes and 192 for the header and alignment, so B + 2S + 2216.
        const int64_t want = r.channels == 1 ? B + 2 * S + 8 * k2 + 2 * a16(4 * k2) + 4 * a16(plane) + 128 + 64
                                             : B + 6 * S + 24 * k2 + 2 * a16(12 * k2) + 6 * a16(plane) + 192 + 64;
        EXPECT_EQ(size, want) << what;
    }
}

TEST_P(RichardsonLucyTest, InitChecksAndStoresTheThreshold) {
    const std::vector<float> k = lopsidedKernel(3, 1);
    struct Row {
        const char* what;
        bool nullKernel, nullState;
        int K;
        PrimSize maxRoi;
        float threshold;
        PrimStatus status;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // K 0 with a negative threshold must report the size, so sizes are checked first. Negative
    // zero is accepted because -0.0 is not less than 0, while NaN is refused.
    const Row rows[] = {
        {"null kernel", true, false, 3, {8, 8}, 0.f, kPrimErrNullPointer},
        {"null state", false, true, 3, {8, 8}, 0.f, kPrimErrNullPointer},
        {"K 0, negative threshold", false, false, 0, {8, 8}, -1.f, kPrimErrSize},
        {"K above maxW", false, false, 3, {2, 8}, 0.f, kPrimErrSize},
        {"threshold -1e-30", false, false, 3, {8, 8}, -1e-30f, kPrimErrBadArgument},
        {"threshold NaN", false, false, 3, {8, 8}, nan, kPrimErrBadArgument},
        {"block beyond int", false, false, 3, {30000, 30000}, 0.f, kPrimErrSizeOverflow},
        {"threshold -0.0", false, false, 3, {8, 8}, -0.f, kPrimOk},
        {"threshold 0", false, false, 3, {8, 8}, 0.f, kPrimOk},
        {"threshold 7.6e-6", false, false, 3, {8, 8}, kThreshold, kPrimOk},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> block(1 << 16, 0x77);  // above every size these rows report
        const PrimStatus st = PRIM_VARIANTS(primRichardsonLucyInit)[build()](
            r.nullState ? nullptr : reinterpret_cast<PrimRichardsonLucyState*>(block.data()),
            r.nullKernel ? nullptr : k.data(), r.K, r.maxRoi, r.threshold);
        EXPECT_EQ(st, r.status) << r.what;
        // A refusal must come before the first write. This matters most for the overflowing size,
        // which is far larger than the block provided here.
        if (st != kPrimOk) {
            EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t v) { return v == 0x77; })) << r.what;
            continue;
        }
        const PrimRichardsonLucyState v = viewOf(block.data());
        // Comparing bits shows that -0.0 is stored with its sign; a float comparison would treat
        // it as equal to 0.0.
        EXPECT_EQ(bitsOf(v.zeroThreshold), bitsOf(r.threshold)) << r.what;
        EXPECT_EQ(v.paddedWidth, 11);
        EXPECT_EQ(v.maxWidth, 8);
        EXPECT_EQ(v.maxHeight, 8);
        EXPECT_EQ(v.kernelSize, 3);
        EXPECT_EQ(v.kernelWidth, 3);
        EXPECT_EQ(v.kernelHeight, 3);
    }
}

TEST_P(RichardsonLucyTest, DerivedKernels) {
    std::vector<float> k(9);
    for (int n = 0; n < 9; ++n) k[size_t(n)] = float(n);  // k(j, i) = 3j + i
    State s(build(), 3, {6, 6});
    initOrFail(build(), s, k, 3, {6, 6}, kThreshold);
    const PrimRichardsonLucyState v = s.view();
    EXPECT_EQ(floatsAt(v.kernel, 9), k);
    // All nine taps are distinct, so each list fixes one arrangement. Element 1 here is k(1, 0) =
    // 3. The blur kernel is the original list backwards, and the correction kernel is this list
    // backwards.
    EXPECT_EQ(floatsAt(v.kernelTransposed, 9), (std::vector<float>{0, 3, 6, 1, 4, 7, 2, 5, 8}));
    EXPECT_EQ(floatsAt(v.blurKernel, 9), (std::vector<float>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(floatsAt(v.correctionKernel, 9), (std::vector<float>{8, 5, 2, 7, 4, 1, 6, 3, 0}));
    EXPECT_EQ(v.anchorX, 1);
    EXPECT_EQ(v.anchorY, 1);
}

// The anchor from init and the band widths t = K - 1 - a: where the ROI
// lands in the observed plane and in the estimate.
TEST_P(RichardsonLucyTest, AnchorsAndBandWidths) {
    struct Row {
        int K, a, t;
    };
    // Even sizes set the anchor rounding apart: K = 4 gives a = 3 / 2 = 1 and t = 3 - 1 = 2,
    // whereas odd sizes have a = t and would hide the two being swapped.
    for (const Row r : {Row{1, 0, 0}, Row{2, 0, 1}, Row{3, 1, 1}, Row{4, 1, 2}, Row{5, 2, 2}}) {
        const int W = 5, H = 4;
        // The smallest maxRoi that accepts this image, since the run needs W + K - 1 by H + K - 1.
        const PrimSize maxRoi{W + r.K - 1, H + r.K - 1};
        State s(build(), r.K, maxRoi);
        initOrFail(build(), s, lopsidedKernel(r.K, 3), r.K, maxRoi, kThreshold);
        const PrimRichardsonLucyState v = s.view();
        EXPECT_EQ(v.anchorX, r.a) << "K " << r.K;
        EXPECT_EQ(v.anchorY, r.a) << "K " << r.K;
        EXPECT_EQ(v.paddedWidth, maxRoi.width + r.K);
        const std::vector<float> src = randomImage(W, H, 11);
        // One iteration is enough, because the observed plane still holds the source after the run
        // and only its position is checked.
        ASSERT_EQ(runBuild(build(), s, src, W, H, 1).status, kPrimOk);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                ASSERT_EQ(loadAt(v.observedPlane + (r.t + y) * v.paddedWidth + r.t + x), src[size_t(y) * W + x])
                    << "K " << r.K;
    }
}

// A block at an odd place, exactly the reported size: the data region at the
// first 64-byte boundary from +128, and nothing written outside the block.
TEST_P(RichardsonLucyTest, BlockAtAnyAlignment) {
    const int K = 5, W = 21, H = 13;
    const PrimSize maxRoi{W + K - 1, H + K - 1};
    int32_t size = 0;
    ASSERT_EQ(PRIM_VARIANTS(primRichardsonLucyGetSize)[build()](1, K, maxRoi, &size), kPrimOk);
    const std::vector<float> k = lopsidedKernel(K, 5);
    const std::vector<float> src = randomImage(W, H, 6);
    std::vector<float> reference;
    // Offset 8 comes first because its output becomes the reference for the others. The remaining
    // offsets break the alignment of floats and of the header itself.
    for (int offset : {8, 1, 2, 62}) {
        // Within 64 bytes of the guard page: the block, then canary bytes.
        Guarded g(size_t(size) + 64, true);
        // Moves at most 63 bytes, so with 64 spare bytes the block still ends before the guard
        // page and at least one canary byte follows it.
        uint8_t* block = g.data();
        while ((reinterpret_cast<uintptr_t>(block) & 63) != uintptr_t(offset)) ++block;
        ASSERT_EQ(PRIM_VARIANTS(primRichardsonLucyInit)[build()](reinterpret_cast<PrimRichardsonLucyState*>(block),
                                                                 k.data(), K, maxRoi, kThreshold),
                  kPrimOk);
        const PrimRichardsonLucyState v = viewOf(block);
        const int64_t data = reinterpret_cast<uint8_t*>(v.kernel) - block;
        EXPECT_EQ((reinterpret_cast<uintptr_t>(v.kernel) & 63), 0u) << offset;
        EXPECT_GE(data, 128) << offset;
        EXPECT_LT(data, 128 + 64) << offset;
        // At offset 8, block + 128 is also 8 past a boundary, so the data moves 56 bytes further,
        // to 128 + 56 = 184.
        if (offset == 8) {
            EXPECT_EQ(data, 184);
        }
        std::vector<float> dst(size_t(W) * H);
        ASSERT_EQ(PRIM_VARIANTS(primRichardsonLucyRun32fC1)[build()](src.data(), 4 * W, dst.data(), 4 * W, {W, H}, 3,
                                                                     reinterpret_cast<PrimRichardsonLucyState*>(block)),
                  kPrimOk);
        // The bytes around the block, up to the guard page, keep their canary.
        for (uint8_t* p = g.data(); p < block; ++p) ASSERT_EQ(*p, Guarded::kCanary) << offset;
        for (uint8_t* p = block + size; p < g.data() + size + 64; ++p) ASSERT_EQ(*p, Guarded::kCanary) << offset;
        EXPECT_TRUE(g.outsideIntact()) << offset;
        // Where the approximate ratio applies depends on the planes' addresses,
        // so blocks at other places agree only closely.
        if (reference.empty()) reference = dst;
        // The tolerance is relative and relies on a reference that is not negative; where it is 0
        // the values must be equal.
        for (size_t n = 0; n < dst.size(); ++n) ASSERT_NEAR(dst[n], reference[n], 1e-5f * reference[n]) << offset;
    }
}

TEST_P(RichardsonLucyTest, BandOfTheWorkedExample) {
    std::vector<float> k(9);
    // Each tap is a different power of two, so a sum tells exactly which taps went into it, and
    // sums up to 511 are exact in float.
    for (int n = 0; n < 9; ++n) k[size_t(n)] = std::ldexp(1.f, n);  // k(j, i) = 2^(3j + i)
    const PrimSize maxRoi{6, 6};
    State s(build(), 3, maxRoi);
    initOrFail(build(), s, k, 3, maxRoi, 1000.f);  // above every |D|: D = 1
    const std::vector<float> ones(6, 1.f);
    ASSERT_EQ(runBuild(build(), s, ones, 3, 2, 1).status, kPrimOk);
    const PrimRichardsonLucyState v = s.view();
    // With a source of ones and D = 1, each band value is N itself. At x = 1 in the top row it is
    // 64 + 128 = 192, from taps (2, 0) and (2, 1); at the left of the next row it is 32 + 256 =
    // 288, from (1, 2) and (2, 2).
    const float want[4][5] = {{256, 192, 448, 384, 64}, {288, 1, 1, 1, 72}, {36, 1, 1, 1, 9}, {4, 3, 7, 6, 1}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(loadAt(v.observedPlane + y * v.paddedWidth + x), want[y][x]) << x << "," << y;
}

// The band of lopsided kernels (some with a zero row and column, so that
// denominators vanish), bit for bit, for positive and zero thresholds.
TEST_P(RichardsonLucyTest, BandFollowsItsClassesAndOrder) {
    struct Row {
        int K, W, H;
        float threshold;
        bool zeroEdge;
    };
    const Row rows[] = {{2, 6, 5, kThreshold, false}, {3, 7, 4, kThreshold, false}, {4, 9, 6, 0.f, false},
                        {5, 8, 8, kThreshold, true},  {5, 8, 8, 0.f, true},         {6, 3, 2, kThreshold, false},
                        {7, 2, 9, 0.f, true},         {4, 1, 1, kThreshold, false}, {8, 12, 3, 0.f, false},
                        {3, 1, 5, 0.25f, false}};
    uint64_t seed = 40;
    for (const Row& r : rows) {
        std::vector<float> k = lopsidedKernel(r.K, seed++);
        // Clears the first row and the last column. The leftmost band column takes N from column K
        // - 1 alone, so its values become zero. A negative source pixel then gives -0.0, which the
        // bit comparison tells from 0.0.
        if (r.zeroEdge)
            for (int n = 0; n < r.K; ++n) k[size_t(n)] = k[size_t(n) * r.K + r.K - 1] = 0.f;
        // Two columns wider than needed, so the plane's row step differs from the extended width
        // by more than in a tight fit, and an index that confuses the two would read other values.
        const PrimSize maxRoi{r.W + r.K + 1, r.H + r.K - 1};
        State s(build(), r.K, maxRoi);
        initOrFail(build(), s, k, r.K, maxRoi, r.threshold);
        const std::vector<float> src = randomImage(r.W, r.H, seed++, -1.f, 2.f);
        ASSERT_EQ(runBuild(build(), s, src, r.W, r.H, 1).status, kPrimOk);
        const std::vector<float> E = modelBand(src, r.W, r.H, k, r.K, r.threshold);
        const PrimRichardsonLucyState v = s.view();
        const int EW = r.W + r.K - 1, EH = r.H + r.K - 1;
        for (int y = 0; y < EH; ++y)
            for (int x = 0; x < EW; ++x) {
                const float got = loadAt(v.observedPlane + y * v.paddedWidth + x);
                ASSERT_TRUE(std::isfinite(got)) << "K " << r.K << " at " << x << "," << y;
                ASSERT_EQ(bitsOf(got), bitsOf(E[size_t(y) * EW + x])) << "K " << r.K << " at " << x << "," << y;
            }
    }
}

// An even kernel wider than the ROI: the inner columns of the top and bottom
// bands have no taps, and their band value is 0 whatever the threshold.
TEST_P(RichardsonLucyTest, EmptyBandColumnsOfANarrowRoi) {
    for (float threshold : {kThreshold, 0.f}) {
        // For the only inner column, c = 0, t = 2 and a = 1 give L = 2 and U = min(2, 4) = 2. D
        // then covers columns 2 to 1 and N columns 2 to 1, both empty, so N is 0 and D becomes 1.
        const int K = 4, W = 1, H = 5;
        const PrimSize maxRoi{W + K - 1, H + K - 1};
        State s(build(), K, maxRoi);
        initOrFail(build(), s, lopsidedKernel(K, 9), K, maxRoi, threshold);
        const std::vector<float> src = randomImage(W, H, 10);
        const RunOut r = runBuild(build(), s, src, W, H, 3);
        ASSERT_EQ(r.status, kPrimOk);
        const PrimRichardsonLucyState v = s.view();
        const int t = 2, EH = H + K - 1;
        for (int y = 0; y < EH; ++y)
            if (y < t || y >= t + H) {
                EXPECT_EQ(loadAt(v.observedPlane + y * v.paddedWidth + t), 0.f) << "row " << y;
            }
        // A NaN from 0 / 0 in the band could spread with every iteration, so three iterations are
        // run and the output is checked as well as the band.
        for (float x : r.dst) EXPECT_TRUE(std::isfinite(x)) << "threshold " << threshold;
    }
}

// The ratio rows of the build, at every start within 64 bytes and many
// lengths: bit for bit against the same instructions, and close to division.
TEST_P(RichardsonLucyTest, RatioRow) {
    const auto ratio = PRIM_VARIANTS(primRichardsonLucyRatioRow32f)[build()];
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Rng rng(17);
    std::vector<float> storage(512);
    // Starting from an aligned base, start alone sets the position within 64 bytes, and 16 starts
    // of 4 bytes cover every float position.
    float* base = storage.data() + ((64 - (reinterpret_cast<uintptr_t>(storage.data()) & 63)) & 63) / 4;
    for (int start = 0; start < 16; ++start)
        for (int n : {1, 3, 4, 7, 8, 11, 15, 16, 19, 23, 24, 31, 40, 77}) {
            std::vector<float> obs(static_cast<size_t>(n)), blur(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                obs[size_t(i)] = rng.uniform(-1.f, 3.f);
                blur[size_t(i)] = rng.uniform(-2.f, 2.f);
            }
            // The special values are placed so that they do not overwrite each other, except at
            // length 1, where the NaN replaces the threshold value. The negative value needs n >
            // 5: at lengths 3 and 4, n - 2 equals n / 2, and at length 1 it would be out of range.
            blur[size_t(n / 2)] = kThreshold;  // not above the threshold
            blur[size_t((n - 1) / 3)] = nan;   // NaN gives 0
            if (n > 5) blur[size_t(n - 2)] = -kThreshold * 1.5f;
            float* row = base + start;
            std::memcpy(row, blur.data(), 4 * size_t(n));
            ratio(obs.data(), row, n, kThreshold);
            // The model needs the same address within 64 bytes.
            float* mrow = base + 128 + start;
            std::memcpy(mrow, blur.data(), 4 * size_t(n));
            ratioRowModel(build(), obs.data(), mrow, n, kThreshold);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(bitsOf(row[i]), bitsOf(mrow[i])) << "start " << start << " length " << n << " at " << i;
                const float b = blur[size_t(i)];
                const float exact = std::fabs(b) > kThreshold ? obs[size_t(i)] / b : 0.f;
                // The tolerance is about four float roundings of the quotient. Where the expected
                // value is 0 it vanishes, so the result must be exactly 0.
                ASSERT_NEAR(row[i], exact, 5e-7f * std::fabs(exact)) << "start " << start << " at " << i;
            }
        }
}

TEST_P(RichardsonLucyTest, RunFollowsItsSteps) {
    uint64_t seed = 300;
    for (const IterCase& c : iterCases()) {
        const std::vector<float> k = lopsidedKernel(c.K, seed++);
        const std::vector<float> src = randomImage(c.W, c.H, seed++);
        // Wider and taller than the run needs, so the plane step and the ROI limits differ from
        // the tight values used in other tests.
        const PrimSize maxRoi{c.W + c.K + 2, c.H + c.K};
        State s(build(), c.K, maxRoi);
        initOrFail(build(), s, k, c.K, maxRoi, kThreshold);
        const RunOut r = runBuild(build(), s, src, c.W, c.H, c.iterations);
        ASSERT_EQ(r.status, kPrimOk);
        const std::string what = "K " + std::to_string(c.K) + " " + std::to_string(c.W) + "x" + std::to_string(c.H) +
                                 " iterations " + std::to_string(c.iterations);
        const std::vector<float> bits =
            floatModelRun(build(), src, c.W, c.H, k, c.K, maxRoi, kThreshold, c.iterations, s.view());
        // The float model shares the convolution with the tested build and so cannot reveal an
        // error there. The double model does its own sums and division and covers that part,
        // within a tolerance.
        const std::vector<double> exact = doubleModelRun(src, c.W, c.H, k, c.K, kThreshold, c.iterations);
        for (size_t n = 0; n < r.dst.size(); ++n) {
            ASSERT_EQ(bitsOf(r.dst[n]), bitsOf(bits[n])) << what << " pixel " << n;
            ASSERT_NEAR(r.dst[n], exact[n], 2e-5 * exact[n]) << what << " pixel " << n;
        }
    }
}

TEST_P(RichardsonLucyTest, SameImageInPlace) {
    const int K = 5, W = 33, H = 17;
    const PrimSize maxRoi{W + K - 1, H + K - 1};
    State s(build(), K, maxRoi);
    initOrFail(build(), s, lopsidedKernel(K, 21), K, maxRoi, kThreshold);
    std::vector<float> img = randomImage(W, H, 22);
    // This run writes to its own buffer and leaves img unchanged for the second one. Both use the
    // same state, so the planes have the same addresses and the results can agree to the bit; the
    // second also shows that nothing left by the first affects it.
    const RunOut separate = runBuild(build(), s, img, W, H, 3);
    ASSERT_EQ(
        PRIM_VARIANTS(primRichardsonLucyRun32fC1)[build()](img.data(), 4 * W, img.data(), 4 * W, {W, H}, 3, s.state()),
        kPrimOk);
    for (size_t n = 0; n < img.size(); ++n) ASSERT_EQ(bitsOf(img[n]), bitsOf(separate.dst[n])) << n;
}

TEST_P(RichardsonLucyTest, RunRefusalsWriteNothing) {
    const int K = 3;
    const PrimSize maxRoi{12, 10};
    State s(build(), K, maxRoi);
    initOrFail(build(), s, lopsidedKernel(K, 31), K, maxRoi, kThreshold);
    // A copy of the whole block, planes included, so that a refusal which had already begun
    // writing the band would be noticed.
    const std::vector<uint8_t> before(s.block, s.block + s.size);
    const std::vector<float> src = randomImage(12, 10, 32);
    enum Null { kNone, kSrc, kDst, kState };
    struct Row {
        const char* what;
        Null null;
        PrimSize roi;
        int32_t srcStep, dstStep, iterations;
        PrimStatus status;
    };
    // A short step together with 0 iterations reports the step, so steps are checked before
    // iterations. A step of 18 is long enough for 4 floats but not a multiple of 4, which has its
    // own status. The size limits include the band: 11 + 2 = 13 exceeds 12, and 9 + 2 = 11 exceeds
    // 10.
    const Row rows[] = {
        {"null src", kSrc, {4, 4}, 16, 16, 1, kPrimErrNullPointer},
        {"null dst", kDst, {4, 4}, 16, 16, 1, kPrimErrNullPointer},
        {"null state", kState, {4, 4}, 16, 16, 1, kPrimErrNullPointer},
        {"width 0", kNone, {0, 4}, 16, 16, 1, kPrimErrSize},
        {"height 0", kNone, {4, 0}, 16, 16, 1, kPrimErrSize},
        {"width + K - 1 one above maxWidth", kNone, {11, 4}, 44, 44, 1, kPrimErrSize},
        {"height + K - 1 one above maxHeight", kNone, {4, 9}, 16, 16, 1, kPrimErrSize},
        {"srcStep 4W - 4, iterations 0", kNone, {4, 4}, 12, 16, 0, kPrimErrStep},
        {"dstStep 4W - 4", kNone, {4, 4}, 16, 12, 1, kPrimErrStep},
        {"srcStep 4W + 2", kNone, {4, 4}, 18, 16, 1, kPrimErrStepMultiple},
        {"dstStep 4W + 2", kNone, {4, 4}, 16, 18, 1, kPrimErrStepMultiple},
        {"iterations 0", kNone, {4, 4}, 16, 16, 0, kPrimErrBadArgument},
        {"iterations -3", kNone, {4, 4}, 48, 16, -3, kPrimErrBadArgument},
    };
    for (const Row& r : rows) {
        std::vector<float> dst(12 * 10, -9.f);
        EXPECT_EQ(PRIM_VARIANTS(primRichardsonLucyRun32fC1)[build()](
                      r.null == kSrc ? nullptr : src.data(), r.srcStep, r.null == kDst ? nullptr : dst.data(),
                      r.dstStep, r.roi, r.iterations, r.null == kState ? nullptr : s.state()),
                  r.status)
            << r.what;
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == -9.f; })) << r.what;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), s.block)) << r.what;
    }
    // The largest ROI the state takes.
    std::vector<float> dst(12 * 10);
    // 10 + 2 = 12 and 8 + 2 = 10 meet both limits exactly, so the bounds are inclusive. This also
    // shows that the state still works after the refusals.
    EXPECT_EQ(PRIM_VARIANTS(primRichardsonLucyRun32fC1)[build()](src.data(), 40, dst.data(), 40, {10, 8}, 1, s.state()),
              kPrimOk);
}

// Iteration 1 keeps what the update and output saw in the planes: the
// estimate before the update is the observation, the correction is left in
// its plane. Data around the cutoff (threshold 0) and around the threshold.
TEST_P(RichardsonLucyTest, UpdateCutoffAndOutputThreshold) {
    const int K = 3, W = 29, H = 11;
    const PrimSize maxRoi{W + K - 1, H + K - 1};
    const std::vector<float> k = lopsidedKernel(K, 51);
    Rng rng(52);
    for (float threshold : {0.f, kThreshold}) {
        const float level = threshold == 0.f ? kCutoff : threshold;
        std::vector<float> src(size_t(W) * H);
        // Values spread evenly in the exponent from a quarter of the level to four times it, so
        // pixels fall on both sides.
        for (float& v : src) v = level * std::exp2(rng.uniform(-2.f, 2.f));
        for (int n = 0; n < W; n += 3) src[size_t(n)] = level;  // exactly at it
        // A negative value of clear magnitude, which a test without the absolute value would treat
        // as too small.
        src[size_t(W + 1)] = -level * 3.f;
        State s(build(), K, maxRoi);
        initOrFail(build(), s, k, K, maxRoi, threshold);
        const RunOut r = runBuild(build(), s, src, W, H, 1);
        ASSERT_EQ(r.status, kPrimOk);
        const PrimRichardsonLucyState v = s.view();
        const int64_t pw = v.paddedWidth, t = 1;
        // Counters that prove both outcomes occurred; otherwise data lying entirely on one side
        // would let the checks pass without testing the limit.
        int zeroed = 0, kept = 0, dropped = 0, passed = 0;
        for (int y = 0; y < H + K - 1; ++y)
            for (int x = 0; x < W + K - 1; ++x) {
                const float o = loadAt(v.observedPlane + y * pw + x);
                const float c = loadAt(v.correctionPlane + (t + y) * pw + t + x);
                const float e = loadAt(v.estimatePlane + (t + y) * pw + t + x);
                const bool keep = std::fabs(o) > kCutoff && std::fabs(c) > kCutoff;
                ASSERT_EQ(bitsOf(e), bitsOf(keep ? o * c : 0.f)) << x << "," << y;
                (keep ? kept : zeroed)++;
            }
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float e = loadAt(v.estimatePlane + (2 * t + y) * pw + 2 * t + x);
                const bool out = std::fabs(e) > threshold;
                ASSERT_EQ(bitsOf(r.dst[size_t(y) * W + x]), bitsOf(out ? e : 0.f)) << x << "," << y;
                (out ? passed : dropped)++;
            }
        // With threshold 0 the data lies around the update cutoff, so the update must show both
        // outcomes. With the other threshold it lies around the output limit, far above the
        // cutoff, so the output must.
        if (threshold == 0.f) {
            EXPECT_GT(zeroed, 0);
            EXPECT_GT(kept, 0);
        } else {
            EXPECT_GT(dropped, 0);
            EXPECT_GT(passed, 0);
        }
    }
}

// Source and destination exactly W x H with a step of 4W, flush against an
// inaccessible page after them, then before them; destination rows padded.
TEST_P(RichardsonLucyTest, TouchesOnlyTheRois) {
    for (const IterCase& c : iterCases())
        for (bool atEnd : {true, false}) {
            const std::vector<float> k = lopsidedKernel(c.K, 61);
            const std::vector<float> img = randomImage(c.W, c.H, 62);
            const PrimSize maxRoi{c.W + c.K - 1, c.H + c.K - 1};
            State s(build(), c.K, maxRoi);
            initOrFail(build(), s, k, c.K, maxRoi, kThreshold);
            Guarded src(img.size() * 4, atEnd);
            std::memcpy(src.data(), img.data(), img.size() * 4);
            const int32_t dstStep = 4 * c.W + 8;
            // The last row has no padding, so even a write just past its final pixel hits the
            // guard page or, in the other placement, the canary.
            Guarded dst(size_t(dstStep) * (c.H - 1) + 4 * size_t(c.W), atEnd);
            ASSERT_EQ(PRIM_VARIANTS(primRichardsonLucyRun32fC1)[build()](src.floats(), 4 * c.W, dst.floats(), dstStep,
                                                                         {c.W, c.H}, 2, s.state()),
                      kPrimOk);
            // The padding between rows lies inside the range that outsideIntact skips, so it needs
            // its own check. The last row is left out because no padding follows it.
            for (int r = 0; r + 1 < c.H; ++r)
                for (int b = 0; b < 8; ++b)
                    ASSERT_EQ(dst.data()[size_t(dstStep) * r + 4 * size_t(c.W) + b], Guarded::kCanary) << r;
            EXPECT_TRUE(dst.outsideIntact());
        }
}

PRIM_INSTANTIATE_BUILDS(RichardsonLucyTest);

// The two SSE builds divide alike and so agree to the bit wherever their
// convolutions do: on extended regions wider than K + 8 (narrower ones take
// the convolution's own loops, which add the taps in different orders).
TEST(RichardsonLucySse, BuildsAgree) {
    // Both builds must be available, since neither result means anything here without the other.
    if (!primTestBuildAvailable(kPrimTargetSsse3) || !primTestBuildAvailable(kPrimTargetSse4))
        GTEST_SKIP() << "no SSE builds";
    uint64_t seed = 700;
    for (const IterCase& c : iterCases()) {
        if (c.W + c.K - 1 <= c.K + 8) continue;
        const std::vector<float> k = lopsidedKernel(c.K, seed++);
        const std::vector<float> src = randomImage(c.W, c.H, seed++);
        const PrimSize maxRoi{c.W + c.K - 1, c.H + c.K - 1};
        // Both blocks start on a 64-byte boundary, so equal layouts give each plane row the same
        // alignment. The two builds then use the estimate for the same elements, without which
        // their bits could differ.
        State a(kPrimTargetSsse3, c.K, maxRoi), b(kPrimTargetSse4, c.K, maxRoi);
        initOrFail(kPrimTargetSsse3, a, k, c.K, maxRoi, kThreshold);
        initOrFail(kPrimTargetSse4, b, k, c.K, maxRoi, kThreshold);
        const RunOut ra = runBuild(kPrimTargetSsse3, a, src, c.W, c.H, c.iterations);
        const RunOut rb = runBuild(kPrimTargetSse4, b, src, c.W, c.H, c.iterations);
        for (size_t n = 0; n < ra.dst.size(); ++n)
            ASSERT_EQ(bitsOf(ra.dst[n]), bitsOf(rb.dst[n]))
                << "K " << c.K << " " << c.W << "x" << c.H << " it " << c.iterations << " pixel " << n;
    }
}

TEST(RichardsonLucyEntries, ReachTheSelectedBuild) {
    // Selects the build before its index is read. The public entry points below must then behave
    // like that build, which the model reproduces for index b.
    primCpuInit();
    const int b = gPrimTargetIndex.load();
    ASSERT_GE(b, 0);
    const int K = 3, W = 19, H = 7;
    const PrimSize maxRoi{W + K - 1, H + K - 1};
    int32_t size = 0;
    ASSERT_EQ(primRichardsonLucyGetSize(1, K, maxRoi, &size), kPrimOk);
    std::vector<uint8_t> block(static_cast<size_t>(size));
    const std::vector<float> k = lopsidedKernel(K, 80);
    auto* state = reinterpret_cast<PrimRichardsonLucyState*>(block.data());
    ASSERT_EQ(primRichardsonLucyInit(state, k.data(), K, maxRoi, kThreshold), kPrimOk);
    const std::vector<float> src = randomImage(W, H, 81);
    std::vector<float> dst(src.size());
    ASSERT_EQ(primRichardsonLucyRun32fC1(src.data(), 4 * W, dst.data(), 4 * W, {W, H}, 2, state), kPrimOk);
    // The block comes from a plain vector with no alignment of its own, so the model takes the
    // plane positions from this very block. Another block could place the estimate on other
    // elements.
    const std::vector<float> want = floatModelRun(b, src, W, H, k, K, maxRoi, kThreshold, 2, viewOf(block.data()));
    for (size_t n = 0; n < dst.size(); ++n) ASSERT_EQ(bitsOf(dst[n]), bitsOf(want[n])) << n;
}

}  // namespace
