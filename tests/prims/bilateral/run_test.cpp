// The run of every build: its checks, and every path (all sides in memory,
// small image, strips and interior) against the kernels' models on the
// bordered image the kind and flags define and against a double-precision
// filter, reading nothing but the ROI and the flagged sides' memory and
// writing nothing but the ROI and the work buffer.
#include <thread>

#include "tests/prims/bilateral/bilateral_test_support.h"

namespace {

using namespace bilateral_test;
namespace bm = bilateral_model;

// The value handed over by cases that pass neither null nor four flagged sides. Bordered puts it
// wherever BorderIndex gives a negative index.
constexpr float kBorderValue = 0.3f;

// Check drives one case: it fills a source, runs the build's member, then compares each pixel with
// two references. Bordered builds the image both references read, and Wide says which kernel model
// must match to the bit. Bordered and Wide restate the run's geometry, so a change to how the run
// splits the ROI has to be made in Wide too.
class BilateralRunTest : public PrimBuildTest {
protected:
    PrimStatus Run(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, int border,
                   const float* value, const uint8_t* spec, uint8_t* work) {
        // Indexes the member of the build under test directly instead of going through the
        // dispatched entry, so each build is tested whatever the processor would select.
        return PRIM_VARIANTS(primBilateralRun32fC1)[build()](src, srcStep, dst, dstStep, roi, border, value, spec,
                                                             work);
    }

    // ROI size, radius and border argument of one run. The low four bits of border are the kind;
    // 0x10, 0x20, 0x40 and 0x80 say that the r rows or columns above, below, left and right of the
    // ROI are in memory.
    struct Case {
        int w, h, r, border;
        bool nullValue = false;
    };

    // The image the run must filter: ROI and flagged memory, the rest by the
    // kind, rows -r to h - 1 + r, columns -r to w - 1 + r.
    static std::vector<float> Bordered(GuardedImage& src, const Case& c, float value) {
        const int r = c.r, flags = c.border & 0xf0, kind = c.border & 0x0f;
        // First and last row that exist in memory. With h = 21, r = 2 and flag 0x10 they are -2
        // and 20, an extent of 23 rows.
        const int y0 = flags & 0x10 ? -r : 0, y1 = flags & 0x20 ? c.h - 1 + r : c.h - 1;
        const int x0 = flags & 0x40 ? -r : 0, x1 = flags & 0x80 ? c.w - 1 + r : c.w - 1;
        std::vector<float> out;
        for (int y = -r; y < c.h + r; ++y)
            for (int x = -r; x < c.w + r; ++x) {
                // The border kind applies to the whole extent in memory, not to the ROI, so a
                // mirror turns at the outermost row present. The index is counted from y0 and
                // shifted back by y0 when the pixel is fetched.
                const int64_t iy = bm::BorderIndex(kind, y - y0, y1 - y0 + 1);
                const int64_t ix = bm::BorderIndex(kind, x - x0, x1 - x0 + 1);
                // A negative index on either axis is enough for the constant, which covers the
                // corners as well.
                out.push_back(iy < 0 || ix < 0 ? value : *src.at(int(y0 + iy), int(x0 + ix)));
            }
        return out;
    }

    // Which member the run gives each pixel: the narrow one for the side
    // strips, a small image and an image narrower than 16, else the wide one.
    bool Wide(const Case& c, int y, int x) const {
        // Both conditions hold for the whole image, whatever the flags say.
        if (build() == kPrimTargetSsse3 || c.w < 16) return false;
        const int flags = c.border & 0xf0, r = c.r;
        // With all four sides in memory there are no strips, so every pixel belongs to the
        // interior. This comes before the size test because such an image needs no small image
        // path.
        if (flags == 0xf0) return true;
        // The small image test is strict: at r = 2 an extent of 5 is still split into strips and
        // interior, while 4 is not.
        if (2 * r + 1 > c.w || 2 * r + 1 > c.h) return false;
        // Rows t to b - 1 lie between the top and bottom strips; a flagged side has no strip. For
        // 16 x 16 with r = 2 and no flags, t = 2 and b = 14.
        const int t = flags & 0x10 ? 0 : r, b = flags & 0x20 ? c.h : c.h - r;
        // The top and bottom strips span the full width, corners included, so the side tests below
        // apply just to the rows between them.
        if (y < t || y >= b) return true;
        if (!(flags & 0x40) && x < r) return false;
        if (!(flags & 0x80) && x >= c.w - r) return false;
        return true;
    }

    // Runs one case and checks status, stray writes and pixels. The ASSERT macros leave this
    // function alone and not the test, so the caller has to look for a fatal failure itself.
    void Check(const Case& c, bool atEnd, uint32_t seed) {
        const int r = c.r, flags = c.border & 0xf0;
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " r" + std::to_string(r) +
                                 " border " + std::to_string(c.border) + (atEnd ? " rows at page ends" : "");
        // Allocates the ROI and the flagged sides and nothing else. Coordinates stay relative to
        // the ROI, so at(0, 0) is its first pixel even when rows or columns with negative indices
        // exist.
        GuardedImage src(flags & 0x10 ? -r : 0, flags & 0x20 ? c.h - 1 + r : c.h - 1, flags & 0x40 ? -r : 0,
                         flags & 0x80 ? c.w - 1 + r : c.w - 1, 1, atEnd);
        std::mt19937 gen(seed);
        // Same limits as the allocation above; they must change together, or the fill leaves the
        // image or skips part of it.
        for (int y = flags & 0x10 ? -r : 0; y < (flags & 0x20 ? c.h + r : c.h); ++y)
            for (int x = flags & 0x40 ? -r : 0; x < (flags & 0x80 ? c.w + r : c.w); ++x)
                *src.at(y, x) = PhotoValue(gen, y, x, 0.05f);

        Spec spec(build(), r, kPrimType32f, 1, 0.01f, 1.5f);
        // Copied before the run to show that the run treats the spec as read-only, which
        // ThreadsShareOneSpec relies on.
        const std::vector<uint8_t> specBefore(spec.data(), spec.data() + spec.size);
        const int32_t bufferSize = BufferSize(build(), PrimSize{c.w, c.h}, r);
        GuardedBlock work{size_t(bufferSize)};
        // With every side in memory the value is never read: it points at an
        // inaccessible page.
        GuardedBlock noValue(0);
        const float value = kBorderValue;
        // Three ways to pass the border value: null, which must act as 0, a pointer that may not
        // be followed, and the ordinary value.
        const float* valuePtr = c.nullValue     ? nullptr
                                : flags == 0xf0 ? reinterpret_cast<const float*>(noValue.data())
                                                : &value;
        Destination dst(c.w, c.h, 1);
        ASSERT_EQ(kPrimOk, Run(src.at(0, 0), src.step(), dst.first(), dst.step(), PrimSize{c.w, c.h}, c.border,
                               valuePtr, spec.data(), work.data()))
            << what;
        ASSERT_TRUE(dst.CanariesIntact()) << what;
        ASSERT_TRUE(work.HeadIntact()) << what;
        ASSERT_EQ(specBefore, std::vector<uint8_t>(spec.data(), spec.data() + spec.size)) << what;

        // The model gets the value the run has to assume, so a null pointer becomes 0 here rather
        // than kBorderValue.
        const std::vector<float> bordered = Bordered(src, c, c.nullValue ? 0.0f : value);
        // Points at ROI pixel (0, 0) inside the bordered copy, so the models can reach r pixels to
        // every side. For w = 3 and r = 2 a row has 7 floats and the origin is float 2 * 7 + 2 =
        // 16.
        const bm::Img img{bordered.data() + size_t(r * (c.w + 2 * r) + r), c.w + 2 * r, 1};
        const float* t = spec.tables();
        const std::vector<double> grid = bm::DistanceGrid(r, t, false);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool wide = Wide(c, y, x);
                // The models read the weights out of the spec under test, so this comparison
                // covers the kernels, not the weights; the spec tests cover those.
                const float expected =
                    wide ? bm::WideC1(build(), r, img, y, x, t) : bm::ScalarC1(build(), r, img, y, x, t);
                // Bits are compared, not values, so the expected result must come from the model
                // of the kernel that wrote this pixel.
                ASSERT_EQ(Bits(expected), Bits(dst.at(y, x)))
                    << what << " at (" << y << ", " << x << ") " << (wide ? "wide" : "narrow");
                double ref;
                bm::Reference(r, grid, t[0], img, y, x, &ref);
                // The second check is independent of the kernels' order of operations: it allows a
                // tolerance but would catch an error shared by a kernel and its model.
                ASSERT_NEAR(ref, dst.at(y, x), Tolerance(1.0f)) << what << " at (" << y << ", " << x << ")";
            }
    }
};

TEST_P(BilateralRunTest, EveryPathFiltersTheBorderedImage) {
    // Hand-picked shapes at the limits between paths. The loops below add 12 plain cases and 81
    // with some sides in memory.
    std::vector<Case> cases = {
        {3, 100, 2, 6},                             // small image: a 7 x 104 frame
        {15, 15, 2, 1},                             // narrower than 16: the narrow kernel everywhere
        {16, 16, 2, 3},                             // wide top, bottom and 12 x 12 interior, narrow sides
        {5, 5, 2, 6},                               // every strip and a one-pixel interior
        {17, 5, 2, 1},                              // only the height below 2r + 1: small image
        {1, 1, 1, 3},                               // one pixel: mirror repeats it
        {240 / 16, 7, 3, 0x36},                     // constant, top and bottom in memory
        {33, 12, 1, 240},       {33, 12, 4, 0xf6},  // all four in memory with a kind
        {20, 9, 2, 6, true},                        // a null value is a border of 0
        {4, 9, 3, 0x16, true},
    };
    for (int r : {1, 2, 3, 4})
        for (int kind : {1, 3, 6}) cases.push_back({40, 30, r, kind});
    // Single sides, corners, three sides at once, and both left or right alone, each with every
    // kind used here, so that strips vanish in different combinations.
    for (int flags : {0x10, 0x20, 0x40, 0x80, 0x50, 0xa0, 0x70, 0xe0, 0x90})
        for (int kind : {1, 3, 6}) {
            cases.push_back({26, 21, 2, flags | kind});
            cases.push_back({19, 11, 3, flags | kind});
            cases.push_back({6, 4, 2, flags | kind});  // small image with memory sides
        }
    uint32_t seed = 1;
    for (const Case& c : cases) {
        // Each case runs with both placements of the rows and with a fresh seed, so the two runs
        // see different pixels.
        Check(c, true, seed++);
        Check(c, false, seed++);
        // Stops at the first failing case; without it every later case would still run after a
        // failed ASSERT in Check.
        if (HasFatalFailure()) return;
    }
}

// The order pinned here is null pointers, ROI size, short steps, steps that are no multiple of 4,
// border type, then the spec. Rows with two faults fix the order between neighbouring checks.
TEST_P(BilateralRunTest, ChecksInOrderWriteNothing) {
    const int w = 8, h = 6;
    Spec spec(build(), 2, kPrimType32f, 1, 0.1f, 1.0f);
    std::vector<float> src(size_t(w * h), 0.5f);
    std::vector<uint8_t> work(size_t(BufferSize(build(), PrimSize{w, h}, 2)), 0xCD);
    const std::vector<uint8_t> workBefore = work;
    Destination dst(w, h, 1);
    const float value = 0.0f;
    // The tight step, 32 bytes. The bad steps are built around it: 28 is a multiple of 4 but
    // short, 30 is short and odd sized, and 34 is long enough but no multiple of 4.
    const int32_t s = 4 * w;
    // The flags stand for a null destination, spec or work buffer, since the valid pointers are
    // filled in by the loop below.
    struct Case {
        const char* what;
        const float* src;
        int32_t srcStep;
        bool nullDst;
        int32_t dstStep;
        PrimSize roi;
        int border;
        bool nullSpec, nullWork;
        PrimStatus expected;
    } const cases[] = {
        {"null src", nullptr, s, false, s, {w, h}, 6, false, false, kPrimErrNullPointer},
        {"null dst", src.data(), s, true, s, {w, h}, 6, false, false, kPrimErrNullPointer},
        {"null spec before width 0", src.data(), s, false, s, {0, h}, 6, true, false, kPrimErrNullPointer},
        {"null work buffer", src.data(), s, false, s, {w, h}, 6, false, true, kPrimErrNullPointer},
        {"width 0 before step 0", src.data(), 0, false, s, {0, h}, 6, false, false, kPrimErrSize},
        {"height -1", src.data(), s, false, s, {w, -1}, 6, false, false, kPrimErrSize},
        {"src step 4w - 4", src.data(), s - 4, false, s, {w, h}, 6, false, false, kPrimErrStep},
        {"src step 0", src.data(), 0, false, s, {w, h}, 6, false, false, kPrimErrStep},
        {"src step -4w", src.data(), -s, false, s, {w, h}, 6, false, false, kPrimErrStep},
        {"dst step 4w - 4", src.data(), s, false, s - 4, {w, h}, 6, false, false, kPrimErrStep},
        {"dst step -4w", src.data(), s, false, -s, {w, h}, 6, false, false, kPrimErrStep},
        {"src step 4w - 2, below before odd", src.data(), s - 2, false, s, {w, h}, 6, false, false, kPrimErrStep},
        {"src step 4w + 2", src.data(), s + 2, false, s, {w, h}, 6, false, false, kPrimErrStepMultiple},
        {"dst step 4w + 2 before border 0x10",
         src.data(),
         s,
         false,
         s + 2,
         {w, h},
         0x10,
         false,
         false,
         kPrimErrStepMultiple},
        {"border 0x10", src.data(), s, false, s, {w, h}, 0x10, false, false, kPrimErrBorderType},
        {"border 256", src.data(), s, false, s, {w, h}, 256, false, false, kPrimErrBorderType},
        {"border -1", src.data(), s, false, s, {w, h}, -1, false, false, kPrimErrBorderType},
        {"border 0x12", src.data(), s, false, s, {w, h}, 0x12, false, false, kPrimErrBorderType},
        {"border 0", src.data(), s, false, s, {w, h}, 0, false, false, kPrimErrBorderType},
        {"border 0x107", src.data(), s, false, s, {w, h}, 0x107, false, false, kPrimErrBorderType},
    };
    // Each refusal must leave the destination and the work buffer as they were. Kind 0 is refused
    // with no flags and with 0x10 alone, though EveryPathFiltersTheBorderedImage runs it with all
    // four flags.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Run(c.src, c.srcStep, c.nullDst ? nullptr : dst.first(), c.dstStep, c.roi, c.border,
                                  &value, c.nullSpec ? nullptr : spec.data(), c.nullWork ? nullptr : work.data()))
            << c.what;
        EXPECT_TRUE(dst.CanariesIntact() && Bits(dst.at(0, 0)) == kCanary) << c.what;
        EXPECT_EQ(workBefore, work) << c.what;
    }

    // Specs the run does not take; the border check comes first.
    Spec eightBit(build(), 2, kPrimType8u, 1, 10.0f, 1.0f), three(build(), 2, kPrimType32f, 3, 0.1f, 1.0f);
    Spec changed(build(), 2, kPrimType32f, 1, 0.1f, 1.0f), offset(build(), 2, kPrimType32f, 1, 0.1f, 1.0f);
    // Byte 0 of a spec is the distance to its header, so this flips one bit in the header's first
    // byte.
    changed.data()[changed.data()[0]] ^= 1;
    // The distance Init writes is 1 to 8, so 0 cannot belong to a valid spec.
    offset.data()[0] = 0;
    for (uint8_t* bad : {eightBit.data(), three.data(), changed.data(), offset.data()}) {
        EXPECT_EQ(kPrimErrSpecMismatch,
                  Run(src.data(), s, dst.first(), dst.step(), PrimSize{w, h}, 6, &value, bad, work.data()));
        // The same bad spec with a bad border reports the border, which shows that the spec is
        // examined last.
        EXPECT_EQ(kPrimErrBorderType,
                  Run(src.data(), s, dst.first(), dst.step(), PrimSize{w, h}, 0x12, &value, bad, work.data()));
    }
    EXPECT_TRUE(dst.CanariesIntact() && Bits(dst.at(0, 0)) == kCanary);
    EXPECT_EQ(workBefore, work);
}

// One spec shared by threads that each filter tiles with a work buffer of
// their own, as the noise reduction runs it.
TEST_P(BilateralRunTest, ThreadsShareOneSpec) {
    const int w = 48, h = 40, tiles = 8;
    Spec spec(build(), 3, kPrimType32f, 1, 0.02f, 2.0f);
    std::vector<float> src(size_t(w * h * tiles));
    std::mt19937 gen(9);
    for (size_t i = 0; i < src.size(); ++i) src[i] = PhotoValue(gen, int(i / w), int(i % w), 0.05f);
    // Filters tiles first, first + step and so on: with 4 threads, thread 1 takes tiles 1 and 5.
    // The threads write separate tiles of one output, so they need no lock.
    auto filter = [&](std::vector<float>& out, int first, int step) {
        // Allocated inside the call, hence one buffer per thread; the run writes to it, so it
        // cannot be shared like the spec.
        std::vector<uint8_t> work(size_t(BufferSize(build(), PrimSize{w, h}, 3)));
        for (int t = first; t < tiles; t += step) {
            PRIM_VARIANTS(primBilateralRun32fC1)
            [build()](src.data() + size_t(t * w * h), 4 * w, out.data() + size_t(t * w * h), 4 * w, PrimSize{w, h}, 6,
                      nullptr, spec.data(), work.data());
        }
    };
    std::vector<float> alone(src.size()), shared(src.size());
    // The single-threaded result is finished before any thread starts and serves as the reference.
    filter(alone, 0, 1);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while the threads run.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { filter(shared, i, 4); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, std::memcmp(alone.data(), shared.data(), alone.size() * 4));
}

PRIM_INSTANTIATE_BUILDS(BilateralRunTest);

// The dispatched entry reaches the build the processor selects.
TEST(BilateralRunEntry, DispatcherRunsTheSelectedBuild) {
    // Has to come first: the target index read next is the one this call selects.
    ASSERT_GE(primCpuInit(), 0);
    // Spec, work buffer size and direct call all use this index, as the buffer size differs
    // between builds.
    const int b = gPrimTargetIndex.load();
    Spec spec(b, 2, kPrimType32f, 1, 0.02f, 1.0f);
    const int w = 21, h = 9;
    std::vector<float> src(size_t(w * h));
    std::mt19937 gen(2);
    for (size_t i = 0; i < src.size(); ++i) src[i] = PhotoValue(gen, int(i / w), int(i % w), 0.05f);
    std::vector<float> viaEntry(src.size()), viaMember(src.size());
    std::vector<uint8_t> work(size_t(BufferSize(b, PrimSize{w, h}, 2)));
    ASSERT_EQ(kPrimOk, primBilateralRun32fC1(src.data(), 4 * w, viaEntry.data(), 4 * w, PrimSize{w, h}, 1, nullptr,
                                             spec.data(), work.data()));
    ASSERT_EQ(kPrimOk, PRIM_VARIANTS(primBilateralRun32fC1)[b](src.data(), 4 * w, viaMember.data(), 4 * w,
                                                               PrimSize{w, h}, 1, nullptr, spec.data(), work.data()));
    // Both calls had the same input and spec, so the outputs must agree to the byte.
    EXPECT_EQ(0, std::memcmp(viaEntry.data(), viaMember.data(), src.size() * 4));
    int32_t specSize = 0, bufferSize = 0;
    // The other two entries are just called and their status checked; the size returned here is
    // what Init gets as its buffer.
    EXPECT_EQ(kPrimOk, primBilateralGetSize(100, PrimSize{w, h}, 2, kPrimType32f, 1, 2, &specSize, &bufferSize));
    std::vector<uint8_t> s(static_cast<size_t>(specSize));
    EXPECT_EQ(kPrimOk, primBilateralInit(100, PrimSize{w, h}, 2, kPrimType32f, 1, 2, 0.02f, 1.0f, s.data()));
}

}  // namespace
