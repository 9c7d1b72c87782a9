// What each pass does on small fixtures, through the pass entry points: one
// band over the whole inner area of a 22 x 22 raw image (18 x 18 inside).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "stages/demosaic.h"
#include "tests/stages/demosaic_fixtures.h"

namespace {

using PassFn = void* (*)(void*);

constexpr PassFn kPassesA[6] = {DemosaicGreenPassA,   DemosaicGradientPass, DemosaicGreenRefinePassA,
                                DemosaicDiagonalPass, DemosaicAxialPass,    DemosaicFinalPass};
constexpr PassFn kPassesB[6] = {DemosaicGreenPassB,   DemosaicGradientPass, DemosaicGreenRefinePassB,
                                DemosaicDiagonalPass, DemosaicAxialPass,    DemosaicFinalPass};

enum { kR = 0, kG = 1, kB = 2 };

struct Fixture {
    static constexpr int32_t kInner = 18, kMargin = 2, kRaw = kInner + 2 * kMargin;
    ModelMosaic m;
    std::vector<uint16_t> rgb;

    Fixture(uint32_t word, uint16_t white) {
        m.rawWidth = m.rawHeight = kRaw;
        m.raw.assign(kRaw * kRaw, 0);
        m.word = word;
        m.white = white;
        m.top = m.left = kMargin;
        m.innerWidth = m.innerHeight = kInner;
        rgb.assign(kInner * kInner * 3, 0);
    }
    // Raw coordinates.
    int Color(int r, int c) const { return ModelColor(m.word, r, c); }
    uint16_t& Raw(int r, int c) { return m.raw[static_cast<size_t>(r) * kRaw + c]; }
    uint16_t& Rgb(int r, int c, int ch) {
        return rgb[(static_cast<size_t>(r - kMargin) * kInner + (c - kMargin)) * 3 + ch];
    }
    bool RedRow(int r) const { return Color(r, kMargin) == kR || Color(r, kMargin + 1) == kR; }
    // Border sites of the colour passes: two pixels at the top and left, one
    // at the bottom and right.
    static bool Border(int r, int c) {
        return r < kMargin + 2 || c < kMargin + 2 || r > kMargin + kInner - 2 || c > kMargin + kInner - 2;
    }
    void FillRaw(const std::function<uint16_t(int r, int c)>& f) {
        for (int r = 0; r < kRaw; ++r)
            for (int c = 0; c < kRaw; ++c) Raw(r, c) = f(r, c);
    }
    void FillRgb(const std::function<uint16_t(int r, int c, int ch)>& f) {
        ForInner([&](int r, int c) {
            for (int ch = 0; ch < 3; ++ch) Rgb(r, c, ch) = f(r, c, ch);
        });
    }
    void ForInner(const std::function<void(int r, int c)>& f) const {
        for (int r = kMargin; r < kMargin + kInner; ++r)
            for (int c = kMargin; c < kMargin + kInner; ++c) f(r, c);
    }
    void Run(PassFn pass) {
        DemosaicBandJob job{};
        job.mRawWidth = kRaw;
        job.mRawHeight = kRaw;
        job.mInnerWidth = kInner;
        job.mInnerHeight = kInner;
        job.mLeftMargin = kMargin;
        job.mTopMargin = kMargin;
        job.mFirstRow = kMargin;
        job.mEndRow = kMargin + kInner;
        job.mFirstColumn = kMargin;
        job.mEndColumn = kMargin + kInner;
        job.mCfaPattern = m.word;
        job.mRaw = m.raw.data();
        job.mOutput = rgb.data();
        job.mWhite = m.white;
        EXPECT_EQ(pass(&job), nullptr);
    }
};

std::string Where(int r, int c) { return "at row " + std::to_string(r) + " column " + std::to_string(c); }

// A flat patch stays flat. Method B's third pass smooths green sites with
// 0.3333 in place of a third, which takes every one of them a unit down.
TEST(DemosaicPasses, UniformPatch) {
    for (uint32_t word : kBayerWords)
        for (bool methodB : {false, true})
            for (auto [v, white] : {std::pair<int, int>{1, 65535}, {777, 4095}, {4095, 4095}}) {
                SCOPED_TRACE(WordName(word) + (methodB ? ", method B, v " : ", method A, v ") + std::to_string(v));
                Fixture f(word, static_cast<uint16_t>(white));
                f.FillRaw([&](int, int) { return static_cast<uint16_t>(v); });
                const PassFn* passes = methodB ? kPassesB : kPassesA;
                for (int pass = 0; pass < 3; ++pass) f.Run(passes[pass]);
                f.ForInner([&](int r, int c) {
                    const bool lowered = methodB && f.Color(r, c) == kG && r >= 4 && r < 18 && c >= 4 && c < 18;
                    EXPECT_EQ(f.Rgb(r, c, kG), lowered ? v - 1 : v) << Where(r, c);
                });
                // The colour passes from flat green on.
                f.FillRgb([&](int, int, int) { return static_cast<uint16_t>(v); });
                for (int pass = 3; pass < 6; ++pass) f.Run(passes[pass]);
                f.ForInner([&](int r, int c) {
                    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(f.Rgb(r, c, ch), v) << Where(r, c) << " channel " << ch;
                });
            }
}

// Pass 1 at red and blue sites, on neighbourhoods given by colour.
TEST(DemosaicPasses, GreenEstimateStaysWithinRange) {
    struct Case {
        const char* name;
        uint16_t siteColour, green;  // samples of the sites' own colours, and green samples
        int expected;                // -1: anything from 1 to white
    };
    const uint16_t white = 4095;
    const Case cases[] = {
        {"all zero", 0, 0, 0},
        {"black sites among greens at white", 0, white, white},
        {"near-black sites among greens at white", 1, white, -1},
        {"sites at white among black greens", white, 0, 0},
    };
    for (const Case& k : cases)
        for (uint32_t word : kBayerWords)
            for (PassFn pass : {DemosaicGreenPassA, DemosaicGreenPassB}) {
                SCOPED_TRACE(std::string(k.name) + ", " + WordName(word) +
                             (pass == DemosaicGreenPassB ? ", method B" : ", method A"));
                Fixture f(word, white);
                f.FillRaw([&](int r, int c) { return f.Color(r, c) == kG ? k.green : k.siteColour; });
                f.Run(pass);
                f.ForInner([&](int r, int c) {
                    const int colour = f.Color(r, c);
                    if (colour == kG) {
                        EXPECT_EQ(f.Rgb(r, c, kG), k.green) << Where(r, c);
                        return;
                    }
                    EXPECT_EQ(f.Rgb(r, c, colour), k.siteColour) << Where(r, c);
                    if (k.expected >= 0) {
                        EXPECT_EQ(f.Rgb(r, c, kG), k.expected) << Where(r, c);
                    } else {
                        EXPECT_GE(f.Rgb(r, c, kG), 1) << Where(r, c);
                        EXPECT_LE(f.Rgb(r, c, kG), white) << Where(r, c);
                    }
                });
            }
}

// A step edge through the mosaic: the red and blue sites next to it take
// green from their own side, alike on every row (no zipper).
TEST(DemosaicPasses, GreenFollowsStepEdges) {
    const uint16_t low = 600, high = 3400;
    for (bool vertical : {true, false})
        for (uint32_t word : kBayerWords)
            for (bool methodB : {false, true}) {
                SCOPED_TRACE(std::string(vertical ? "vertical" : "horizontal") + " edge, " + WordName(word) +
                             (methodB ? ", method B" : ", method A"));
                Fixture f(word, 4095);
                // Low before raw column (or row) 11, high from it on.
                f.FillRaw([&](int r, int c) { return (vertical ? c : r) < 11 ? low : high; });
                const PassFn* passes = methodB ? kPassesB : kPassesA;
                for (int pass = 0; pass < 3; ++pass) {
                    f.Run(passes[pass]);
                    for (int side : {10, 11}) {
                        const int want = side < 11 ? low : high;
                        std::vector<int> along;
                        for (int i = 4; i < 18; ++i) {
                            const int r = vertical ? i : side, c = vertical ? side : i;
                            if (f.Color(r, c) == kG) continue;
                            along.push_back(f.Rgb(r, c, kG));
                            EXPECT_NEAR(f.Rgb(r, c, kG), want, (high - low) / 100)
                                << "after pass " << pass + 1 << " " << Where(r, c);
                        }
                        // Rows that see refined rows above may end a unit apart.
                        const auto [lo, hi] = std::minmax_element(along.begin(), along.end());
                        EXPECT_LE(*hi - *lo, 1) << "after pass " << pass + 1;
                    }
                }
            }
}

// The in-place passes keep their hands off the two outermost rows and columns
// of the inner area, and change green inside it.
TEST(DemosaicPasses, InPlacePassesLeaveTheEdgesAlone) {
    for (uint32_t word : kBayerWords)
        for (bool methodB : {false, true}) {
            SCOPED_TRACE(WordName(word) + (methodB ? ", method B" : ", method A"));
            Fixture f(word, 4095);
            const ModelMosaic random = RandomMosaic(11, Fixture::kInner, Fixture::kInner, word, 4095);
            f.m.raw = random.raw;
            const PassFn* passes = methodB ? kPassesB : kPassesA;
            f.Run(passes[0]);
            for (int pass = 1; pass < 3; ++pass) {
                const std::vector<uint16_t> before = f.rgb;
                f.Run(passes[pass]);
                int changed = 0;
                f.ForInner([&](int r, int c) {
                    const size_t i = (static_cast<size_t>(r - 2) * Fixture::kInner + (c - 2)) * 3;
                    const bool edge = r < 4 || c < 4 || r >= 18 || c >= 18;
                    for (int ch = 0; ch < 3; ++ch) {
                        if (edge || ch != kG) {
                            EXPECT_EQ(f.rgb[i + ch], before[i + ch]) << Where(r, c);
                        }
                    }
                    changed += f.rgb[i + kG] != before[i + kG];
                });
                EXPECT_GT(changed, 0) << "pass " << pass + 1;
            }
        }
}

// Pass 4: where the four diagonal greens equal the site's, the other colour
// is the plain mean of the four diagonal samples (a white of 2^15 keeps the
// weights exact).
TEST(DemosaicPasses, DiagonalMeanOnFlatGreen) {
    for (uint32_t word : kBayerWords) {
        SCOPED_TRACE(WordName(word));
        Fixture f(word, 32768);
        std::mt19937 rng(word);
        f.FillRaw(
            [&](int r, int c) { return f.Color(r, c) == kG ? uint16_t{5000} : static_cast<uint16_t>(rng() % 32769); });
        f.FillRgb([&](int, int, int ch) { return ch == kG ? uint16_t{5000} : uint16_t{0}; });
        f.Run(DemosaicDiagonalPass);
        f.ForInner([&](int r, int c) {
            const int colour = f.Color(r, c);
            if (colour == kG) return;
            const int sum = f.Raw(r - 1, c - 1) + f.Raw(r - 1, c + 1) + f.Raw(r + 1, c - 1) + f.Raw(r + 1, c + 1);
            EXPECT_EQ(f.Rgb(r, c, 2 - colour), sum / 4) << Where(r, c);
        });
    }
}

// Pass 5 at border sites: two-sample means of the raw neighbours, red from
// the horizontal pair in a red row and from the vertical pair in a blue row.
TEST(DemosaicPasses, AxialBorderMeans) {
    for (uint32_t word : kBayerWords) {
        SCOPED_TRACE(WordName(word));
        Fixture f(word, 4095);
        std::mt19937 rng(word + 1);
        f.FillRaw([&](int, int) { return static_cast<uint16_t>(rng() % 4096); });
        f.FillRgb([&](int, int, int) { return static_cast<uint16_t>(rng() % 4096); });
        f.Run(DemosaicAxialPass);
        int seen = 0;
        f.ForInner([&](int r, int c) {
            if (f.Color(r, c) != kG || !Fixture::Border(r, c)) return;
            const int across = (f.Raw(r, c - 1) + f.Raw(r, c + 1)) / 2;
            const int down = (f.Raw(r - 1, c) + f.Raw(r + 1, c)) / 2;
            EXPECT_EQ(f.Rgb(r, c, kR), f.RedRow(r) ? across : down) << Where(r, c);
            EXPECT_EQ(f.Rgb(r, c, kB), f.RedRow(r) ? down : across) << Where(r, c);
            ++seen;
        });
        EXPECT_GT(seen, 0);
    }
}

// Pass 6 puts the raw sample back into a border site's own channel.
TEST(DemosaicPasses, FinalBorderKeepsRawSamples) {
    for (uint32_t word : kBayerWords) {
        SCOPED_TRACE(WordName(word));
        Fixture f(word, 4095);
        std::mt19937 rng(word + 2);
        f.FillRaw([&](int, int) { return static_cast<uint16_t>(rng() % 4096); });
        f.FillRgb([&](int, int, int) { return uint16_t{0xBEEF}; });
        f.Run(DemosaicFinalPass);
        f.ForInner([&](int r, int c) {
            const int colour = f.Color(r, c);
            if (colour == kG) return;
            if (Fixture::Border(r, c)) {
                EXPECT_EQ(f.Rgb(r, c, colour), f.Raw(r, c)) << Where(r, c);
            }
        });
    }
}

// Passes 4 and 5 clip at white where the colour-difference correction would
// push past it: here every site's green is far above its neighbours'.
TEST(DemosaicPasses, ColourPassesClipAtWhite) {
    const uint16_t white = 4095;
    for (uint32_t word : kBayerWords) {
        SCOPED_TRACE(WordName(word));
        {
            Fixture f(word, white);
            // Greens high at red sites and low at blue sites: a red site's
            // diagonals are blue sites.
            f.FillRaw([&](int r, int c) { return f.Color(r, c) == kG ? uint16_t{0} : white; });
            f.FillRgb([&](int r, int c, int ch) { return ch == kG && f.Color(r, c) == kR ? white : uint16_t{0}; });
            f.Run(DemosaicDiagonalPass);
            f.ForInner([&](int r, int c) {
                if (f.Color(r, c) == kR) {
                    EXPECT_EQ(f.Rgb(r, c, kB), white) << Where(r, c);
                }
                for (int ch = 0; ch < 3; ++ch) EXPECT_LE(f.Rgb(r, c, ch), white) << Where(r, c);
            });
        }
        {
            Fixture f(word, white);
            f.FillRaw([&](int, int) { return white; });
            // Green at white on green sites, 0 on the others; red and blue at white.
            f.FillRgb([&](int r, int c, int ch) { return ch != kG || f.Color(r, c) == kG ? white : uint16_t{0}; });
            f.Run(DemosaicAxialPass);
            f.ForInner([&](int r, int c) {
                if (f.Color(r, c) != kG) return;
                EXPECT_EQ(f.Rgb(r, c, kR), white) << Where(r, c);
                EXPECT_EQ(f.Rgb(r, c, kB), white) << Where(r, c);
            });
        }
    }
}

// Every sample of an RGB buffer full of a sentinel is written, and with raw
// samples within 0..white so is every value, whatever the band split.
TEST(DemosaicPasses, EverySampleWritten) {
    const uint16_t white = 4095, sentinel = 0xBEEF;
    const ModelMosaic base = RandomMosaic(5, 41, 150, kCfaPatternRggb, white, 3, 2, 2, 3);
    for (uint32_t word : kBayerWords)
        for (int threads : {1, 3, 8})
            for (auto driver : {DemosaicBayerA, DemosaicBayerB}) {
                SCOPED_TRACE(WordName(word) + ", " + std::to_string(threads) + " threads" +
                             (driver == DemosaicBayerB ? ", method B" : ", method A"));
                std::vector<uint16_t> raw = base.raw;
                for (uint16_t& v : raw) v = std::min(v, white);
                std::vector<uint16_t> rgb(static_cast<size_t>(base.innerWidth) * base.innerHeight * 3, sentinel);
                ASSERT_EQ(driver(base.rawWidth, base.rawHeight, 2 * base.rawWidth, base.top, base.left,
                                 base.top + base.innerHeight, base.left + base.innerWidth, word, white, raw.data(),
                                 rgb.data(), threads),
                          0);
                size_t bad = 0;
                for (uint16_t v : rgb) bad += v > white;
                EXPECT_EQ(bad, 0u);
            }
}

}  // namespace
