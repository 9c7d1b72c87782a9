// Applying one-channel specs to 16-bit images in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/prims/lut/lut_model.h"
#include "tests/support/prim_build_test.h"

namespace {

// Image rows at a chosen byte offset from a 64-byte boundary, guard bytes
// around them, spare bytes after each row.
struct Image16 {
    std::vector<uint8_t> mem;
    // An index into `mem`, not a pointer, so a copied image finds its own rows. The copy holds the
    // same bytes, but its alignment depends on where its own buffer was allocated.
    size_t origin;
    int32_t step, width, height;

    Image16(int32_t w, int32_t h, int32_t spare, int32_t offset, uint32_t seed)
        : step(2 * w + spare), width(w), height(h) {
        // The extra 320 bytes cover the 128 skipped in front, up to 63 lost to rounding up, and at
        // least 129 guard bytes after the last row.
        mem.resize(size_t(step) * size_t(h) + 256 + 64 + size_t(offset));
        std::mt19937 rng(seed);
        // Guard and spare bytes are random too, and the seed makes them repeatable, so a stray
        // write almost surely shows when whole buffers are compared.
        for (auto& b : mem) b = uint8_t(rng());
        const uintptr_t raw = reinterpret_cast<uintptr_t>(mem.data()) + 128;
        origin = size_t(((raw + 63) & ~uintptr_t(63)) - reinterpret_cast<uintptr_t>(mem.data())) + size_t(offset);
    }
    uint8_t* data() { return mem.data() + origin; }
    uint16_t sample(int32_t x, int32_t y) const {
        uint16_t v;
        // Copied byte by byte because an odd offset or an odd step puts samples at odd addresses,
        // where reading through a uint16_t pointer would be undefined.
        std::memcpy(&v, mem.data() + origin + size_t(y) * size_t(step) + 2 * size_t(x), 2);
        return v;
    }
    void set(int32_t x, int32_t y, uint16_t v) {
        std::memcpy(mem.data() + origin + size_t(y) * size_t(step) + 2 * size_t(x), &v, 2);
    }
    // The buffer after every sample went through `t`, all else as it was.
    std::vector<uint8_t> mapped(const uint16_t* t) const {
        // Works on a copy so the image itself stays as input for the apply. Returning the whole
        // buffer lets one comparison check samples, spare bytes and guards.
        Image16 copy = *this;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) copy.set(x, y, t[copy.sample(x, y)]);
        return copy.mem;
    }
};

class LutApplyTest : public PrimBuildTest {
protected:
    // A one-channel spec of `kind` built by this build's primLutInit.
    SpecBlock Spec(PrimLutKind kind, const std::vector<int32_t>& L, const std::vector<int32_t>& V) {
        // The count comes from L alone, so V must hold at least as many values.
        const int32_t n = int32_t(L.size());
        SpecBlock block(SpecSize16u(kind, 1, &n));
        const int32_t* lp[1] = {L.data()};
        const int32_t* vp[1] = {V.data()};
        // An EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a
        // function that returns a block.
        EXPECT_EQ(PRIM_VARIANTS(primLutInit)[build()](kind, 1, {1, 1}, vp, lp, &n, block.spec()), kPrimOk);
        return block;
    }
    PrimStatus Apply(Image16& img, const PrimLutSpec* spec) {
        return PRIM_VARIANTS(primLutApplyInPlace16uC1)[build()](reinterpret_cast<uint16_t*>(img.data()), img.step,
                                                                {img.width, img.height}, spec);
    }
};

// 4096 samples go by the search over the copies, 4097 through the table.
TEST_P(LutApplyTest, StepSpecBothPaths) {
    // The steps cover 100..199 with 7 and 200..299 with 8. The last level only closes the range:
    // 300 maps to itself, as 99 does, and the 9 is never used.
    const std::vector<int32_t> L = {100, 200, 300}, V = {7, 8, 9};
    SpecBlock block = Spec(kPrimLutStep, L, V);
    const uint16_t samples[] = {99, 100, 199, 200, 299, 300, 65535, 0};
    const uint16_t expected[] = {99, 7, 7, 8, 8, 300, 65535, 0};
    // With 64 rows these widths give 4096 and 4160 samples, one image on each side of the limit.
    for (int32_t width : {64, 65}) {
        Image16 img(width, 64, 6, 0, 1);
        // The samples run diagonally up from the bottom right corner, so the last pixel of the
        // last row is among them. They must be set before `want` is computed, which reads them.
        for (int32_t i = 0; i < 8; ++i) img.set(width - 1 - i, 63 - i, samples[i]);
        const std::vector<uint8_t> want = img.mapped(ModelStep(L, V).data());
        ASSERT_EQ(Apply(img, block.spec()), kPrimOk);
        for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(img.sample(width - 1 - i, 63 - i), expected[i]);
        EXPECT_EQ(img.mem, want) << width;
    }
    // Levels out of order tell the paths apart: the search finds step 0 for
    // 150, the table holds step 2's value there.
    {
        // Step 0 spans 0..299 and gives 1. Step 2 spans 100..199 and gives 3, and being filled
        // later it overwrites step 0 in the table. So 150 becomes 1 by the search and 3 by the
        // table.
        SpecBlock unordered = Spec(kPrimLutStep, {0, 300, 100, 200}, {1, 2, 3, 4});
        // The single-row shapes show that the product of width and height picks the path, not
        // either one alone: 4096 x 1 still searches, 4097 x 1 uses the table.
        for (auto [w, h, want] :
             {std::tuple{64, 64, 1}, std::tuple{65, 64, 3}, std::tuple{4096, 1, 1}, std::tuple{4097, 1, 3}}) {
            Image16 img(w, h, 0, 0, 8);
            img.set(w - 1, h - 1, 150);
            ASSERT_EQ(Apply(img, unordered.spec()), kPrimOk);
            EXPECT_EQ(img.sample(w - 1, h - 1), want) << w << "x" << h;
        }
    }
    // Random ascending levels and values beyond the range: both paths give
    // the table's results.
    std::mt19937 rng(5);
    for (int round = 0; round < 4; ++round) {
        std::vector<int32_t> rl(2 + rng() % 30), rv(rl.size());
        // Levels run from -2000 to 67999 and values from -8000 to 71999, so both ends of the
        // 16-bit range are passed.
        for (auto& l : rl) l = int32_t(rng() % 70000) - 2000;
        for (auto& v : rv) v = int32_t(rng() % 80000) - 8000;
        // Sorting is what makes the two paths comparable; with levels out of order they disagree,
        // as the block above shows.
        std::sort(rl.begin(), rl.end());
        SpecBlock spec = Spec(kPrimLutStep, rl, rv);
        const Table t = ModelStep(rl, rv);
        // Two shapes of 4096 samples and one of 4097, all held to the same model table. The 1 x
        // 4096 image has a step of 4 bytes, so rows of one sample are separated by spare bytes.
        for (auto [w, h] : {std::pair{64, 64}, std::pair{4097, 1}, std::pair{1, 4096}}) {
            Image16 img(w, h, 2, 2, uint32_t(round * 3 + w));
            const std::vector<uint8_t> want = img.mapped(t.data());
            ASSERT_EQ(Apply(img, spec.spec()), kPrimOk);
            EXPECT_EQ(img.mem, want) << w << "x" << h;
        }
    }
}

TEST_P(LutApplyTest, LinearAndCubicAlwaysThroughTheTable) {
    const std::vector<int32_t> L = {0, 1000, 5000, 65535}, V = {300, 77, 60000, 12};
    for (PrimLutKind kind : {kPrimLutLinear, kPrimLutCubic}) {
        SpecBlock block = Spec(kind, L, V);
        // A single sample is far below the step specs' limit of 4096, so a search applied to these
        // kinds by mistake would show here.
        Image16 one(1, 1, 0, 0, 3);
        // 2500 lies between the levels 1000 and 5000. A step search would answer 77, while a
        // straight line gives 77 + 59923 * 1500 / 4000, about 22548.
        one.set(0, 0, 2500);
        ASSERT_EQ(Apply(one, block.spec()), kPrimOk);
        EXPECT_EQ(one.sample(0, 0), block.table()[2500]) << kind;
    }
}

TEST_P(LutApplyTest, RefusalsLeaveTheImage) {
    SpecBlock good = Spec(kPrimLutLinear, {0, 65535}, {0, 255});
    Image16 img(8, 2, 0, 0, 4);
    const std::vector<uint8_t> before = img.mem;
    uint16_t* p = reinterpret_cast<uint16_t*>(img.data());
    auto apply = PRIM_VARIANTS(primLutApplyInPlace16uC1)[build()];
    // The step is 0 here as well, so this also fixes the order: null pointers are reported before
    // a bad step.
    EXPECT_EQ(apply(nullptr, 0, {8, 2}, good.spec()), kPrimErrNullPointer);
    EXPECT_EQ(apply(p, 16, {8, 2}, nullptr), kPrimErrNullPointer);
    // Both the step and the width are bad, and the step must be the one reported.
    EXPECT_EQ(apply(p, 0, {0, 2}, good.spec()), kPrimErrStep);
    EXPECT_EQ(apply(p, -2, {8, 2}, good.spec()), kPrimErrStep);
    EXPECT_EQ(apply(p, 16, {0, 2}, good.spec()), kPrimErrSize);
    EXPECT_EQ(apply(p, 16, {8, -1}, good.spec()), kPrimErrSize);

    // Ids the apply does not serve: a three-channel step spec, and a block
    // whose initialisation failed over zeroes.
    const std::vector<int32_t> L = {1, 2}, V = {3, 4};
    const int32_t counts[3] = {2, 2, 2};
    const int32_t* lp[3] = {L.data(), L.data(), L.data()};
    const int32_t* vp[3] = {V.data(), V.data(), V.data()};
    SpecBlock three(SpecSize16u(kPrimLutStep, 3, counts));
    ASSERT_EQ(PRIM_VARIANTS(primLutInit)[build()](kPrimLutStep, 3, {1, 1}, vp, lp, counts, three.spec()), kPrimOk);
    EXPECT_EQ(apply(p, 16, {8, 2}, three.spec()), kPrimErrBadArgument);
    // The block is sized for the two levels of counts[0], though the init below is told there is
    // only one.
    std::vector<uint8_t> zeroes(size_t(SpecSize16u(kPrimLutLinear, 1, counts)) + 64, 0);
    PrimLutSpec* failed = reinterpret_cast<PrimLutSpec*>(zeroes.data());
    const int32_t one = 1;
    // One level makes no interval, so the init refuses. The apply must then reject what the failed
    // init left in the block.
    EXPECT_EQ(PRIM_VARIANTS(primLutInit)[build()](kPrimLutLinear, 1, {1, 1}, vp, lp, &one, failed), kPrimErrLutLevels);
    EXPECT_EQ(apply(p, 16, {8, 2}, failed), kPrimErrBadArgument);
    // One comparison at the end is enough, since no call above is expected to write to the image.
    EXPECT_EQ(img.mem, before);
}

// Every row start from 0 to 15 bytes past a boundary, odd ones included,
// widths below and above the alignment head; spare and guard bytes stay.
TEST_P(LutApplyTest, AlignmentsAndWidths) {
    std::vector<int32_t> L(40), V(40);
    // The levels reach 39 * 1700 = 66300, past 65535, so the lines cover the whole table. The
    // values fall from 65535 to 3135.
    for (int i = 0; i < 40; ++i) L[size_t(i)] = i * 1700, V[size_t(i)] = 65535 - i * 1600;
    SpecBlock block = Spec(kPrimLutLinear, L, V);
    for (int32_t width = 1; width <= 40; ++width) {
        for (int32_t offset = 0; offset < 16; ++offset) {
            // An even offset gets 1 or 3 spare bytes, so the step is odd and rows alternate
            // between even and odd addresses: width 5 at offset 0 has step 11 and rows at 0, 11
            // and 22. An odd offset gets 2 or 4, which keeps every row at an odd address.
            Image16 img(width, 3, 1 + offset % 4, offset, uint32_t(width * 16 + offset));
            const std::vector<uint8_t> want = img.mapped(block.table());
            // Odd offsets go through the public entry, even ones straight to the kernel, which
            // takes the bare table and returns no status to check.
            if (offset % 2) {
                ASSERT_EQ(Apply(img, block.spec()), kPrimOk);
            } else {
                PRIM_VARIANTS(primLutKernel16uC1InPlace)
                [build()](reinterpret_cast<uint16_t*>(img.data()), img.step, uint32_t(width), 3u, block.table());
            }
            ASSERT_EQ(img.mem, want) << "width " << width << " offset " << offset;
        }
    }
}

// One spec, eight threads, eight images: each as one thread alone makes it.
TEST_P(LutApplyTest, ThreadsShareOneSpec) {
    std::vector<int32_t> L(4096), V(4096);
    for (int i = 0; i < 4096; ++i) L[size_t(i)] = i * 16, V[size_t(i)] = (i * 1023) / 4095;
    SpecBlock block = Spec(kPrimLutLinear, L, V);
    std::vector<Image16> images, alone;
    for (int t = 0; t < 8; ++t) images.emplace_back(300, 40, 2 * t, t, uint32_t(100 + t));
    // Copied before any apply, so both sets start from the same bytes.
    alone = images;
    for (auto& img : alone) ASSERT_EQ(Apply(img, block.spec()), kPrimOk);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot and its own image, and neither vector is resized while
    // they run, so no lock is needed. The results are read after the joins.
    std::vector<PrimStatus> status(8, -1);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { status[size_t(t)] = Apply(images[size_t(t)], block.spec()); });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(status[size_t(t)], kPrimOk);
        EXPECT_EQ(images[size_t(t)].mem, alone[size_t(t)].mem) << t;
    }
}

// One spec applied by every build's apply gives one image: the tables' bits
// are the builders' business, the apply only looks up.
TEST(LutApply, EveryBuildTheSameImage) {
    std::vector<int32_t> L(4096), V(4096);
    for (int i = 0; i < 4096; ++i) L[size_t(i)] = i * 16, V[size_t(i)] = (i * 2047) / 4095;
    const int32_t n = 4096;
    // One block serves the whole test: it is filled once through the unsuffixed init and then only
    // read, so any difference between images comes from the apply.
    SpecBlock block(SpecSize16u(kPrimLutLinear, 1, &n));
    const int32_t* lp[1] = {L.data()};
    const int32_t* vp[1] = {V.data()};
    ASSERT_EQ(primLutInit(kPrimLutLinear, 1, {1, 1}, vp, lp, &n, block.spec()), kPrimOk);
    // The step is 2 * 777 + 3 = 1557 bytes and the offset is 1, so rows start at odd and even
    // addresses in turn.
    Image16 source(777, 5, 3, 1, 42);
    // The expected bytes come from plain lookups in the table, not from one build's output, so an
    // error shared by all builds would still show.
    const std::vector<uint8_t> want = source.mapped(block.table());
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        Image16 img = source;
        ASSERT_EQ(PRIM_VARIANTS(primLutApplyInPlace16uC1)[b](reinterpret_cast<uint16_t*>(img.data()), img.step,
                                                             {777, 5}, block.spec()),
                  kPrimOk);
        EXPECT_EQ(img.mem, want) << PrimBuildSuffix(b);
    }
    Image16 img = source;
    ASSERT_EQ(primLutApplyInPlace16uC1(reinterpret_cast<uint16_t*>(img.data()), img.step, {777, 5}, block.spec()),
              kPrimOk);
    EXPECT_EQ(img.mem, want) << "dispatcher";
}

// TEST_P bodies run only for an instantiated suite. The plain TEST above does not depend on this,
// as it loops over the builds itself.
PRIM_INSTANTIATE_BUILDS(LutApplyTest);

}  // namespace
