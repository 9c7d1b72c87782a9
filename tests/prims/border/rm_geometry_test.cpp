// Replicate and mirror borders of every pixel size, every build, byte for byte
// against the geometry model: the columns swept with a few row settings, the
// rows swept with a few column settings, and a seeded sample of whole
// combinations through every name. Between them the sweeps pass frames below,
// at and above the image's extent on each side, which is where the mirror
// changes strategy and the in-place mirror its side rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/prims/border/rm_families.h"

namespace {

class BorderRmGeometryTest : public PrimBuildTest {
protected:
    // Start offsets and row spares cycle with the case index: tight rows, rows
    // with spare bytes, and steps that are not a multiple of the pixel size.
    static RmCall Layout(const BorderGeometry& g, int64_t index) {
        static const int64_t kSpares[4] = {0, 1, 5, 16};
        RmCall c;
        c.g = g;
        c.srcOffset = int32_t(index % 16);
        c.dstOffset = int32_t((index * 7 + 3) % 16);
        c.srcSpare = kSpares[index % 4];
        c.dstSpare = kSpares[(index / 4) % 4];
        c.seed = uint32_t(index * 2654435761u + 17);
        return c;
    }

    void Columns(bool mirror) {
        struct Rows {
            int32_t height, top, bottom;
        };
        const Rows rows[] = {{2, 1, 1}, {1, 0, 2}, {3, 2, 0}};
        std::vector<int32_t> widths = {200, 203};
        for (int32_t w = 1; w <= 40; ++w) widths.push_back(w);
        int64_t index = 0;
        for (const RmFamily& fam : RmFamilies(build())) {
            if (fam.mirror != mirror || fam.secondName) continue;
            for (int32_t width : widths) {
                for (int32_t left = 0; left <= 13; ++left) {
                    for (int32_t right = 0; right <= 13; ++right, ++index) {
                        const Rows& r = rows[index % 3];
                        const BorderGeometry g{
                            width, r.height, left + width + right, r.top + r.height + r.bottom, r.top, left, 0};
                        ExpectModel(fam, Layout(g, index),
                                    kRmCopy | kRmInPlace | (index % 3 == 0 ? kRmEqualPointers : 0));
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }

    void Rows(bool mirror) {
        struct Columns {
            int32_t width, left, right;
        };
        const Columns columns[] = {{3, 1, 2}, {5, 5, 0}, {1, 2, 1}, {20, 0, 13}, {2, 3, 3}};
        int64_t index = 0;
        for (const RmFamily& fam : RmFamilies(build())) {
            if (fam.mirror != mirror || fam.secondName) continue;
            for (int32_t height = 1; height <= 16; ++height) {
                for (int32_t top = 0; top <= 13; ++top) {
                    for (int32_t bottom = 0; bottom <= 13; ++bottom, ++index) {
                        const Columns& k = columns[index % 5];
                        const BorderGeometry g{k.width, height, k.left + k.width + k.right, top + height + bottom, top,
                                               k.left,  0};
                        ExpectModel(fam, Layout(g, index),
                                    kRmCopy | kRmInPlace | (index % 3 == 1 ? kRmEqualPointers : 0));
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
};

TEST_P(BorderRmGeometryTest, ReplicateColumns) { Columns(false); }
TEST_P(BorderRmGeometryTest, MirrorColumns) { Columns(true); }
TEST_P(BorderRmGeometryTest, ReplicateRows) { Rows(false); }
TEST_P(BorderRmGeometryTest, MirrorRows) { Rows(true); }

// Whole combinations, every name (the 16s and 32f names too), every form;
// frames sometimes many times the image's extent.
TEST_P(BorderRmGeometryTest, SeededCombinations) {
    std::mt19937 rng(20240917u + uint32_t(build()));
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    int64_t index = 0;
    for (const RmFamily& fam : RmFamilies(build())) {
        for (int n = 0; n < 150; ++n, ++index) {
            const bool wide = n % 5 == 0;
            const int32_t width = n % 7 == 0 ? pick(190, 210) : pick(1, 40);
            const int32_t height = pick(1, 16);
            const int32_t left = pick(0, wide ? 60 : 13), right = pick(0, wide ? 60 : 13);
            const int32_t top = pick(0, wide ? 40 : 13), bottom = pick(0, wide ? 40 : 13);
            const BorderGeometry g{width, height, left + width + right, top + height + bottom, top, left, 0};
            RmCall c = Layout(g, pick(0, 1 << 20));
            ExpectModel(fam, c, kRmCopy | kRmInPlace | kRmEqualPointers);
            if (HasFatalFailure()) return;
        }
    }
}

PRIM_INSTANTIATE_BUILDS(BorderRmGeometryTest);

}  // namespace
