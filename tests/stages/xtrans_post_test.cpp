// X-Trans post-processing: the filters it asks for, its kernel, its failures,
// its effect on real planes, and the silence of the float-plane stages.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "app/engine_seam.h"
#include "app/stage_parameters.h"
#include "stages/warning_streams.h"
#include "stages/xtrans_post.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

// One recorded filter request. A blur leaves the kernel empty and the iterations 0; a
// deconvolution leaves sigma 0. The two addresses are kept for comparison and are not read
// through.
struct Call {
    const void* source;
    const void* destination;
    int32_t side;
    float sigma;                // the blur's
    // Copied during the call, so a test can still read it after the stage has released its own
    // kernel.
    std::vector<float> kernel;  // the deconvolution's
    int32_t iterations;
};

// Stand-ins that record what the functions ask for and fail on request.
struct Recorder {
    std::vector<Call> blurs, deconvolutions;
    // Counted from 0; -1 matches no call, so by default every blur succeeds.
    int failBlurAt = -1;
    // Differs from the -1 expected for bad arguments and a failed allocation, so a test can tell a
    // passed-on status from one the stage made itself.
    StatusCode failure = -5;
    StatusCode deconvolutionResult = 0;
    bool failAllocation = false;
    int allocations = 0;
    // The three callables hold this recorder's address, so it must outlive them and stay in place.
    // None of them writes a pixel: whatever changes in a destination plane was written by the
    // stage itself.
    XTransFilters filters() {
        return XTransFilters{
            [this](const PlaneView& s, const PlaneView& d, int32_t size, float sigma) {
                blurs.push_back({s.mData, d.mData, size, sigma, {}, 0});
                // The call is recorded before the check, so a failing one is counted too: with
                // failBlurAt 1, the second call makes the size 2, and 2 - 1 matches.
                return int(blurs.size()) - 1 == failBlurAt ? failure : 0;
            },
            [this](const PlaneView& s, const PlaneView& d, const float* k, int32_t kw, int32_t kh, int32_t iterations) {
                EXPECT_EQ(kw, kh);
                deconvolutions.push_back({s.mData, d.mData, kw, 0.0f, {k, k + kw * kh}, iterations});
                return deconvolutionResult;
            },
            [this](int32_t bytes) -> void* {
                ++allocations;
                // Success needs real memory, because the stage fills the buffer with its kernel
                // before it asks for the deconvolution.
                return failAllocation ? nullptr : primAlignedMalloc(bytes);
            }};
    }
};

// Three source and three destination planes of 64 x 48.
struct PlaneSet {
    static constexpr int32_t kWidth = 64, kHeight = 48;
    // In bytes. One value serves all six planes, which relies on equal sizes being given equal
    // steps.
    int32_t step = 0;
    float* src[3];
    float* dst[3];
    PlaneSet() {
        for (int i = 0; i < 3; ++i) {
            src[i] = primMalloc32fC1(kWidth, kHeight, &step);
            dst[i] = primMalloc32fC1(kWidth, kHeight, &step);
            // A known pattern over whole rows, padding included, so that bytes() reads defined
            // memory and a byte comparison shows any write. The sources stay unfilled: a test that
            // runs real filters must fill them first.
            std::memset(dst[i], 0x5a, size_t(step) * kHeight);
        }
    }
    ~PlaneSet() {
        for (int i = 0; i < 3; ++i) primFree(src[i]), primFree(dst[i]);
    }
    PlaneSet(const PlaneSet&) = delete;
    PlaneSet& operator=(const PlaneSet&) = delete;
    std::vector<char> bytes(int i) const {
        const char* p = reinterpret_cast<const char*>(dst[i]);
        return {p, p + size_t(step) * kHeight};
    }
};

TEST(XTransPostTest, FiltersGetTheirSidesAndSigmas) {
    // The first side and sigma belong to plane 0, the second pair to planes 1 and 2 alike.
    struct Case {
        int32_t method, boost;
        int32_t side1;
        float s1;
        int32_t side2;
        float s2;
        int32_t deconvolutionSide;
        float deconvolutionSigma;
    };
    // Boost multiplies each sigma by 1.3 (0.4 becomes 0.52), and planes 1 and 2 get 1.2 times the
    // sigma of plane 0 (0.52 becomes 0.624). The deconvolution takes 1.5 times plane 0's sigma for
    // method 0 (0.78) and the same sigma for method 1. The rows with -1 and 2 pin the values
    // outside that pair: -1 acts as 0, and 2 acts as 1.
    const Case cases[] = {
        {0, 1, 3, 0.52f, 5, 0.624f, 5, 0.78f},    {1, 1, 5, 0.624f, 5, 0.7488f, 5, 0.624f},
        {0, 0, 3, 0.4f, 3, 0.48f, 5, 0.6f},       {1, 0, 3, 0.48f, 5, 0.576f, 3, 0.48f},
        {-1, 1, 3, 0.52f, 5, 0.624f, 5, 0.78f},   {-1, 0, 3, 0.4f, 3, 0.48f, 5, 0.6f},
        {2, 1, 5, 0.624f, 5, 0.7488f, 5, 0.624f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << " boost " << c.boost);
        PlaneSet p;
        Recorder r;
        ASSERT_EQ(XTransBlurPlanes(p.src, p.dst, p.kWidth, p.kHeight, p.step, c.boost, 0, c.method, r.filters()), 0);
        ASSERT_EQ(r.blurs.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r.blurs[i].source, p.src[i]);
            EXPECT_EQ(r.blurs[i].destination, p.dst[i]);
            EXPECT_EQ(r.blurs[i].side, i == 0 ? c.side1 : c.side2);
            EXPECT_NEAR(r.blurs[i].sigma, i == 0 ? c.s1 : c.s2, 1e-6f);
        }
        ASSERT_EQ(
            XTransDeconvolvePlanes(p.src[0], p.dst[0], p.kWidth, p.kHeight, p.step, c.boost, 0, c.method, r.filters()),
            0);
        ASSERT_EQ(r.deconvolutions.size(), 1u);
        const Call& d = r.deconvolutions[0];
        EXPECT_EQ(d.source, p.src[0]);
        EXPECT_EQ(d.destination, p.dst[0]);
        EXPECT_EQ(d.side, c.deconvolutionSide);
        EXPECT_EQ(d.iterations, 3);
        // The filter is handed finished coefficients and no sigma, so the sigma is asked of the
        // function that computes it.
        EXPECT_NEAR(XTransDeconvolutionSigma(c.boost, c.method), c.deconvolutionSigma, 1e-6f);
    }
}

TEST(XTransPostTest, KernelSideIsTheOddSideThatHoldsTheGaussian) {
    // Sigmas for n = 0 to 5.
    const float sigmas[] = {0.0f, 0.2f, 0.5f, 0.7f, 1.0f, 1.3f};
    // The side never falls below 3, even for sigma 0, and it is odd so that the kernel has a
    // centre: side 5 reaches two pixels each way.
    const int32_t sides[] = {3, 3, 3, 5, 5, 7};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(XTransKernelSide(sigmas[i]), sides[i]) << sigmas[i];
}

TEST(XTransPostTest, DeconvolutionKernelIsANormalisedGaussian) {
    for (const int32_t method : {0, 1})
        for (const int32_t boost : {0, 1}) {
            PlaneSet p;
            Recorder r;
            ASSERT_EQ(
                XTransDeconvolvePlanes(p.src[0], p.dst[0], p.kWidth, p.kHeight, p.step, boost, 0, method, r.filters()),
                0);
            ASSERT_EQ(r.deconvolutions.size(), 1u);
            const std::vector<float>& k = r.deconvolutions[0].kernel;
            const int side = r.deconvolutions[0].side, rad = side / 2;
            const double s = XTransDeconvolutionSigma(boost, method);
            double total = 0.0, modelSum = 0.0;
            // The model is summed over the same cut-off square as the kernel, not over an endless
            // Gaussian, or the two scales would differ. For method 1 without boost, sigma 0.48 and
            // side 3 give a sum of about 1.509, hence a centre of 0.663, edges of 0.076 and
            // corners of 0.009.
            for (int y = -rad; y <= rad; ++y)
                for (int x = -rad; x <= rad; ++x) modelSum += std::exp(-(x * x + y * y) / (2.0 * s * s));
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    const float w = k[y * side + x];
                    const int dx = x - rad, dy = y - rad;
                    EXPECT_NEAR(w, std::exp(-(dx * dx + dy * dy) / (2.0 * s * s)) / modelSum, 1e-6);
                    // Mirrored and transposed places lie equally far from the centre, so their
                    // weights must be identical, not merely close; this catches swapped axes or a
                    // centre that is off by one.
                    EXPECT_EQ(w, k[y * side + (side - 1 - x)]);
                    EXPECT_EQ(w, k[(side - 1 - y) * side + x]);
                    EXPECT_EQ(w, k[x * side + y]);
                    EXPECT_LE(w, k[rad * side + rad]);
                    total += w;
                }
            EXPECT_NEAR(total, 1.0, 1e-6);
        }
}

TEST(XTransPostTest, FailuresStopAndLeaveTheRestUntouched) {
    // The blur fails on plane 0 or 1: its status, no later call, the later
    // destination planes unchanged.
    for (const int failAt : {0, 1}) {
        PlaneSet p;
        Recorder r;
        r.failBlurAt = failAt;
        // Taken before the call, while both planes hold only the fill pattern.
        const std::vector<char> before2 = p.bytes(2), before1 = p.bytes(1);
        EXPECT_EQ(XTransBlurPlanes(p.src, p.dst, p.kWidth, p.kHeight, p.step, 1, 0, 0, r.filters()), r.failure);
        EXPECT_EQ(int(r.blurs.size()), failAt + 1);
        EXPECT_EQ(p.bytes(2), before2);
        // Plane 1 is compared only here: when the second blur fails, plane 1 is that call's own
        // destination and no longer counts as a later one.
        if (failAt == 0) {
            EXPECT_EQ(p.bytes(1), before1);
        }
    }
    {
        // The deconvolution fails: its status, and the kernel is released
        // (the leak checker of the sanitizer run watches).
        PlaneSet p;
        Recorder r;
        r.deconvolutionResult = -7;
        EXPECT_EQ(XTransDeconvolvePlanes(p.src[0], p.dst[0], p.kWidth, p.kHeight, p.step, 1, 0, 0, r.filters()), -7);
    }
    {
        PlaneSet p;
        Recorder r;
        // The null buffer must end the stage with its own -1 before the filter is asked for
        // anything.
        r.failAllocation = true;
        EXPECT_EQ(XTransDeconvolvePlanes(p.src[0], p.dst[0], p.kWidth, p.kHeight, p.step, 1, 0, 0, r.filters()), -1);
        EXPECT_TRUE(r.deconvolutions.empty());
    }
    // Bad arguments: -1 before any allocation or filter call.
    struct Bad {
        // A stepLess of 0 means the planes' real step; any other value is how many bytes the step
        // falls short of a full row.
        const char* what;
        bool nullPlane;
        int32_t width, height, stepLess;
    };
    const Bad bad[] = {{"null plane", true, 64, 48, 0},
                       {"width 0", false, 0, 48, 0},
                       {"height -1", false, 64, -1, 0},
                       {"step below 4 x width", false, 64, 48, 4}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        PlaneSet p;
        Recorder r;
        // For width 64 and stepLess 4 this gives 252 bytes, one float less than the 256 a row
        // needs.
        const int32_t step = b.stepLess ? 4 * b.width - b.stepLess : p.step;
        // The null sits in the middle plane, so with no blur recorded the test also proves that
        // all the planes are checked before the first one is filtered.
        float* src[3] = {p.src[0], b.nullPlane ? nullptr : p.src[1], p.src[2]};
        EXPECT_EQ(XTransBlurPlanes(src, p.dst, b.width, b.height, step, 1, 0, 0, r.filters()), -1);
        EXPECT_EQ(XTransDeconvolvePlanes(b.nullPlane ? nullptr : p.src[0], p.dst[0], b.width, b.height, step, 1, 0, 0,
                                         r.filters()),
                  -1);
        EXPECT_TRUE(r.blurs.empty() && r.deconvolutions.empty());
        EXPECT_EQ(r.allocations, 0);
    }
}

// The step counts bytes, so the row is found on a char pointer and only then is x counted in
// floats.
float& Px(float* plane, int32_t step, int x, int y) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(plane) + size_t(y) * step)[x];
}

// Columns from 10% to 90% of a rising step along the middle row.
double RiseWidth(float* plane, int32_t step, int width, int y) {
    // The end columns stand for 0 and 1, so they must differ and lie clear of the blurred zone.
    const float lo = Px(plane, step, 0, y), hi = Px(plane, step, width - 1, y);
    double x10 = -1, x90 = -1;
    for (int x = 1; x < width; ++x) {
        const double a = (Px(plane, step, x - 1, y) - lo) / (hi - lo), b = (Px(plane, step, x, y) - lo) / (hi - lo);
        // Each crossing is placed between two columns by linear interpolation and kept once found.
        // Until then a is below the threshold, so b - a is positive. An unblurred step from column
        // 31 to 32 crosses at 31.1 and 31.9, a width of 0.8.
        if (x10 < 0 && b >= 0.1) x10 = x - 1 + (0.1 - a) / (b - a);
        if (x90 < 0 && b >= 0.9) x90 = x - 1 + (0.9 - a) / (b - a);
    }
    return x90 - x10;
}

TEST(XTransPostTest, RealFiltersKeepFlatPlanesAndResharpenAnEdge) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        ScopedBudget budget(threads);
        PlaneSet flat;
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < flat.kHeight; ++y)
                for (int x = 0; x < flat.kWidth; ++x) Px(flat.src[i], flat.step, x, y) = 0.375f;
        // Without a last argument the stage uses its default filters instead of a recorder's.
        // Weights that add up to 1 must return a flat plane unchanged, and the check covers the
        // border pixels as well.
        ASSERT_EQ(XTransBlurPlanes(flat.src, flat.dst, flat.kWidth, flat.kHeight, flat.step, 1, 0, 0), 0);
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < flat.kHeight; ++y)
                for (int x = 0; x < flat.kWidth; ++x) ASSERT_NEAR(Px(flat.dst[i], flat.step, x, y), 0.375f, 1e-6f);
        ASSERT_EQ(XTransDeconvolvePlanes(flat.src[0], flat.dst[1], flat.kWidth, flat.kHeight, flat.step, 1, 0, 0), 0);
        for (int y = 0; y < flat.kHeight; ++y)
            for (int x = 0; x < flat.kWidth; ++x) ASSERT_NEAR(Px(flat.dst[1], flat.step, x, y), 0.375f, 1e-6f);

        // A vertical step edge: blurred, then deconvolved back.
        PlaneSet edge;
        // The blur needs three filled sources, though only plane 0 is measured afterwards.
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < edge.kHeight; ++y)
                for (int x = 0; x < edge.kWidth; ++x) Px(edge.src[i], edge.step, x, y) = x < 32 ? 0.2f : 0.8f;
        ASSERT_EQ(XTransBlurPlanes(edge.src, edge.dst, edge.kWidth, edge.kHeight, edge.step, 1, 0, 0), 0);
        // The blur is done with source plane 1 by now, so it can take the result.
        ASSERT_EQ(XTransDeconvolvePlanes(edge.dst[0], edge.src[1], edge.kWidth, edge.kHeight, edge.step, 1, 0, 0), 0);
        // Checked before measuring: with NaN in a row no crossing is found, both marks stay at -1,
        // and the width of 0 would pass as sharper.
        for (int y = 0; y < edge.kHeight; ++y)
            for (int x = 0; x < edge.kWidth; ++x) ASSERT_TRUE(std::isfinite(Px(edge.src[1], edge.step, x, y)));
        // Row 24 is far from the top and bottom borders, so their handling has no part in the
        // widths.
        const int mid = edge.kHeight / 2;
        const double blurred = RiseWidth(edge.dst[0], edge.step, edge.kWidth, mid);
        const double resharpened = RiseWidth(edge.src[1], edge.step, edge.kWidth, mid);
        EXPECT_GT(blurred, 0.0);
        EXPECT_LT(resharpened, blurred);
    }
}

// Runs fn in a child whose standard error is a pipe; what arrives there.
template <typename Fn>
std::string StandardErrorOf(Fn fn) {
    int err[2];
    // Any text that is not empty fails the caller's comparison, so a missing pipe cannot pass for
    // silence.
    if (pipe(err) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 2 itself is replaced, so output through std::cerr, stdio or a plain write is
        // caught alike.
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        const int status = fn();
        std::fflush(stderr);
        // Leaves without running the exit handlers or flushing the other buffers inherited from
        // the test program; that is why stderr is flushed by hand just before.
        _exit(status);
    }
    // While the parent holds a write end, read never reports the end of the stream and the loop
    // below would wait forever.
    close(err[1]);
    std::string out;
    char buf[256];
    // Drained before waitpid: a child that fills the pipe would block, and a parent already
    // waiting for it would never empty it.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[child failed]";
    return out;
}

TEST(XTransPostTest, FloatPlaneStagesWriteNothingToStandardError) {
    EXPECT_EQ(Message::gWarningStream.prefix(), "warning : ");
    EXPECT_FALSE(Message::gWarningStream.fatal());
    EXPECT_EQ(Message::gFatalErrorStream.prefix(), "fatal error : ");
    EXPECT_TRUE(Message::gFatalErrorStream.fatal());
    // Silence proves something only if both streams are switched on and aimed at standard error,
    // so that is settled before the stages run.
    EXPECT_TRUE(Message::gWarningStream.enabled() && Message::gFatalErrorStream.enabled());
    EXPECT_EQ(Message::gWarningStream.target(), &std::cerr);
    EXPECT_EQ(Message::gFatalErrorStream.target(), &std::cerr);

    const std::string err = StandardErrorOf([] {
        const EngineSeam& engine = EngineFunctions();
        const float wb[3] = {2.0f, 1.0f, 1.5f};
        const uint32_t iso = 800;
        const StageParameters params = ComputeStageParameters(iso, 0, 0);
        RawImageContext c;
        GiveRgb(c, 96, 64);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 96; ++x)
                for (int ch = 0; ch < 3; ++ch) Rgb(c, x, y, ch) = uint16_t((x * 631 + y * 97 + ch * 5003) % 16000);
        c.mIso = iso;
        c.mSensorWidth = 96;
        c.mLensScale = 1.0f;
        for (int i = 0; i < 4; ++i) c.mBlackLevels[i] = 0, c.mWhiteLevels[i] = 16383;
        // Assertions made in the child would not reach the parent, so statuses are gathered here
        // instead. A nonzero one sticks while the later stages still run.
        int bad = 0;
        bad |= engine.ConvertRgbToFloatPlanes(c, true, 1.0f);
        bad |= engine.EncodeGammaColorDifference(c, 1.0f / 2.2f, wb[0], wb[1], wb[2]);
        bad |= engine.LuminanceNoiseReductionStage1(c, iso, std::max(params.mLumaStrength, 0.0f));
        bad |= engine.ColorNoiseReduction(c, params.mColorStrength, params.mColorRadius);
        bad |= engine.SharpenImage(c, 0, iso);
        const PlaneView a{c.mPlanesA[0], c.mOutputWidth, c.mOutputHeight, c.mPlaneStep, false};
        const PlaneView b0{c.mPlanesB[0], c.mOutputWidth, c.mOutputHeight, c.mPlaneStep, false};
        const PlaneView b1{c.mPlanesB[1], c.mOutputWidth, c.mOutputHeight, c.mPlaneStep, false};
        if (params.mLumaStrength > 0.0f)
            bad |= engine.WienerDenoiseBlend(a, b0, b1, 0.0f, params.mLumaStage2Weight, params.mLumaStage2NoiseFactor);
        // Blurs the A planes into the B planes, then deconvolves the first of those back into the
        // first A plane, where the stages after it read on.
        bad |= XTransBlurPlanes(c.mPlanesA, c.mPlanesB, int32_t(c.mOutputWidth), int32_t(c.mOutputHeight), c.mPlaneStep,
                                1, 0, 0);
        bad |= XTransDeconvolvePlanes(c.mPlanesB[0], c.mPlanesA[0], int32_t(c.mOutputWidth), int32_t(c.mOutputHeight),
                                      c.mPlaneStep, 1, 0, 0);
        // Exponent 2.2 with the same white balance is the counterpart of the encoding by 1 / 2.2
        // above.
        bad |= engine.DecodeGammaColorDifference(c, 2.2f, wb[0], wb[1], wb[2]);
        bad |= engine.ConvertToOutputBitDepth(c, 16);
        // The short road at 8 bits.
        RawImageContext s;
        GiveRgb(s, 32, 16);
        for (int i = 0; i < 4; ++i) s.mBlackLevels[i] = 2047, s.mWhiteLevels[i] = 16383;
        bad |= engine.ConvertRgbToFloatPlanes(s, true, 1.0f);
        bad |= engine.ConvertToOutputBitDepth(s, 8);
        // An exit status keeps only its low eight bits, so a status such as -256 would arrive as 0
        // if it were passed on as it is.
        return bad != 0 ? 1 : 0;
    });
    EXPECT_EQ(err, "");
}

}  // namespace
