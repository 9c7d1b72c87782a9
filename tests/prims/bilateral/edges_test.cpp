// The strip builders, frame builders and output copies of every build, for
// 8u and 32f with one and three channels: each equal to a plain bordered copy
// of its source block, writing nothing outside its area.
#include "tests/prims/bilateral/bilateral_test_support.h"

namespace {

using namespace bilateral_test;
namespace bm = bilateral_model;

typedef void (*StripFn)(const void*, int32_t, void*, PrimSize, int32_t, const void*, int32_t, int32_t);
// The two sizes are the source block and the whole frame; the two integers after them are the rows
// above the block and the columns left of it. The padding below and to the right is whatever
// remains of the frame, so it is not passed.
typedef void (*FrameFn)(const void*, int32_t, PrimSize, void*, PrimSize, int32_t, int32_t, int32_t, const void*);
typedef void (*CopyFn)(const void*, int32_t, void*, int32_t, PrimSize);

// The last index of each array is build(). The first index of strip is Side::index in Strips, so
// the macro below has to keep the order top, bottom, left, right.
struct Members {
    StripFn strip[4][5];  // top, bottom, left, right
    FrameFn frame[5];
    CopyFn copy[5];
};
#define MEMBERS_(type)                                          \
    Members {                                                   \
        {{PRIM_VARIANT_NAMES_(primBilateralStripTop##type)},    \
         {PRIM_VARIANT_NAMES_(primBilateralStripBottom##type)}, \
         {PRIM_VARIANT_NAMES_(primBilateralStripLeft##type)},   \
         {PRIM_VARIANT_NAMES_(primBilateralStripRight##type)}}, \
            {PRIM_VARIANT_NAMES_(primBilateralFrame##type)}, {  \
            PRIM_VARIANT_NAMES_(primBilateralCopy##type)        \
        }                                                       \
    }
// The signatures take void pointers, so the compiler cannot catch an index that does not fit its
// element type: index 1 needs uint8_t and three channels, index 2 float and one.
const Members kMembers[4] = {MEMBERS_(8uC1), MEMBERS_(8uC3), MEMBERS_(32fC1), MEMBERS_(32fC3)};
#undef MEMBERS_

// A W x H image with `margin` pixels of memory all round, every byte random.
template <class T>
struct Plane {
    // Three extra elements per row keep the step unlike the packed row length, so a routine that
    // ignores the step reads wrong pixels. With w = 9, margin 3 and three channels a row is 15 * 3
    // + 3 = 48 elements.
    Plane(int w, int h, int margin, int nc, uint32_t seed)
        : margin(margin),
          nc(nc),
          stride(size_t(w + 2 * margin) * size_t(nc) + 3),
          data(stride * size_t(h + 2 * margin)) {
        std::mt19937 gen(seed);
        // Bytes are divided by 1 and floats by 8, so floats are multiples of 0.125 up to 250 / 8 =
        // 31.25, all of them exact.
        for (T& v : data) v = T(gen() % 251) / T(1 + (sizeof(T) == 4) * 7);
    }
    const T* at(int y, int x) const {
        return data.data() + size_t(y + margin) * stride + size_t(x + margin) * size_t(nc);
    }
    int32_t step() const { return int32_t(stride * sizeof(T)); }
    int margin, nc;
    size_t stride;
    std::vector<T> data;
};

// The block [y0, y0 + bh) x [x0, x0 + bw) of the plane continued by the kind
// to the area [ay0, ay0 + ah) x [ax0, ax0 + aw), rows packed.
template <class T>
std::vector<T> Bordered(const Plane<T>& p, int kind, const T* value, int y0, int bh, int x0, int bw, int ay0, int ah,
                        int ax0, int aw) {
    std::vector<T> out;
    for (int y = ay0; y < ay0 + ah; ++y)
        for (int x = ax0; x < ax0 + aw; ++x)
            for (int c = 0; c < p.nc; ++c) {
                // BorderIndex counts from the block's own start, so y0 and x0 are taken off here
                // and put back when the pixel is read. A negative index on either axis means that
                // the border value stands there, or zero when value is null.
                const int64_t iy = bm::BorderIndex(kind, y - y0, bh), ix = bm::BorderIndex(kind, x - x0, bw);
                out.push_back(iy < 0 || ix < 0 ? (value ? value[c] : T(0)) : p.at(int(y0 + iy), int(x0 + ix))[c]);
            }
    return out;
}

class BilateralEdgesTest : public PrimBuildTest {
protected:
    template <class T>
    void Strips(int typeIndex, int nc) {
        const Members& mem = kMembers[typeIndex];
        const int w = 9, h = 8;
        const T value[3] = {T(17), T(99), T(201)};
        for (int r : {1, 2, 3}) {
            const Plane<T> p(w, h, r + 2, nc, uint32_t(r * 10 + typeIndex));
            for (int kind : {1, 3, 6}) {
                for (int flags = 0; flags < 256; flags += 16) {
                    // A set bit means that the pixels beyond that side come from memory, which the
                    // plane's margin of r + 2 provides. The top and bottom strips are skipped when
                    // their own bit is set, and so are the side strips.
                    const bool top = flags & 0x10, bottom = flags & 0x20, left = flags & 0x40, right = flags & 0x80;
                    const int c0 = left ? -r : 0, c1 = right ? w - 1 + r : w - 1;
                    // Side strips need rows t - r to b + r - 1, and t and b are chosen so that all
                    // of them are in memory. With h = 8, r = 2 and no flags, t = 2 and b = 6 give
                    // rows 0 to 7; with the top flag, t = 0 and they start at -2. h must stay
                    // above 2 * r to keep b - t positive.
                    const int t = top ? 0 : r, b = bottom ? h : h - r;
                    // 0x30 skips the top and bottom builders, so it is the left and right ones
                    // that get the null value; Bordered then expects zeros.
                    const T* v = flags == 0x30 ? nullptr : value;  // once with a null value
                    // A strip covers 3 * r pixels across its edge, r outside the image and 2 * r
                    // inside. A band of r output pixels needs just that, since its pixels reach r
                    // further both ways.
                    struct Side {
                        int index;
                        bool skip;
                        const T* src;
                        PrimSize roi;
                        int aw, ah;
                        std::vector<T> expected;
                    } sides[4] = {
                        {0,
                         top,
                         p.at(0, 0),
                         {w, h},
                         w + 2 * r,
                         3 * r,
                         Bordered(p, kind, v, 0, 2 * r, c0, c1 - c0 + 1, -r, 3 * r, -r, w + 2 * r)},
                        {1,
                         bottom,
                         p.at(0, 0),
                         {w, h},
                         w + 2 * r,
                         3 * r,
                         Bordered(p, kind, v, h - 2 * r, 2 * r, c0, c1 - c0 + 1, h - 2 * r, 3 * r, -r, w + 2 * r)},
                        {2,
                         left,
                         p.at(t, 0),
                         {w, b - t},
                         3 * r,
                         b - t + 2 * r,
                         Bordered(p, kind, v, t - r, b - t + 2 * r, 0, 2 * r, t - r, b - t + 2 * r, -r, 3 * r)},
                        {3,
                         right,
                         p.at(t, 0),
                         {w, b - t},
                         3 * r,
                         b - t + 2 * r,
                         Bordered(p, kind, v, t - r, b - t + 2 * r, w - 2 * r, 2 * r, t - r, b - t + 2 * r, w - 2 * r,
                                  3 * r)},
                    };
                    for (Side& s : sides) {
                        if (s.skip) continue;
                        const size_t bytes = s.expected.size() * sizeof(T);
                        GuardedBlock area(bytes);
                        mem.strip[s.index][build()](s.src, p.step(), area.data(), s.roi, r, v, flags, kind);
                        ASSERT_TRUE(area.HeadIntact());
                        ASSERT_EQ(0, std::memcmp(s.expected.data(), area.data(), bytes))
                            << "side " << s.index << " r" << r << " kind " << kind << " flags " << flags;
                    }
                }
            }
        }
    }

    template <class T>
    void Frames(int typeIndex, int nc) {
        const Members& mem = kMembers[typeIndex];
        const T value[3] = {T(5), T(6), T(7)};
        // In each case one side is shorter than 2 * r, so the 2 * r source pixels of a strip would
        // not fit. With 1x1 and r = 3, BorderIndex is asked for positions several block lengths
        // away.
        struct Case {
            int w, h, r;
        } const cases[] = {{3, 100, 2}, {1, 1, 3}, {1, 6, 1}, {4, 2, 4}, {12, 3, 2}};
        for (const Case& c : cases) {
            const Plane<T> p(c.w, c.h, c.r + 1, nc, uint32_t(c.w * 7 + c.h));
            for (int kind : {1, 3, 6}) {
                for (int flags = 0; flags < 256; flags += 16) {
                    const bool top = flags & 0x10, bottom = flags & 0x20, left = flags & 0x40, right = flags & 0x80;
                    // A side that is in memory counts as part of the source block, not as padding.
                    // For the 4x2 image with r = 4 and the top flag alone, y0 = -4 and bh = 6, the
                    // padding above is 0, and the frame of 10 rows leaves 4 below.
                    const int y0 = top ? -c.r : 0, x0 = left ? -c.r : 0;
                    const int bh = c.h + (top ? c.r : 0) + (bottom ? c.r : 0);
                    const int bw = c.w + (left ? c.r : 0) + (right ? c.r : 0);
                    const PrimSize frame{c.w + 2 * c.r, c.h + 2 * c.r};
                    const std::vector<T> expected =
                        Bordered(p, kind, value, y0, bh, x0, bw, -c.r, frame.height, -c.r, frame.width);
                    GuardedBlock area(expected.size() * sizeof(T));
                    mem.frame[build()](p.at(y0, x0), p.step(), PrimSize{bw, bh}, area.data(), frame, top ? 0 : c.r,
                                       left ? 0 : c.r, kind, value);
                    ASSERT_TRUE(area.HeadIntact());
                    ASSERT_EQ(0, std::memcmp(expected.data(), area.data(), expected.size() * sizeof(T)))
                        << c.w << "x" << c.h << " r" << c.r << " kind " << kind << " flags " << flags;
                }
            }
        }
    }

    template <class T>
    void Copies(int typeIndex, int nc) {
        for (PrimSize size : {PrimSize{1, 1}, PrimSize{3, 5}, PrimSize{40, 2}}) {
            const Plane<T> p(size.width, size.height, 0, nc, 3);
            const int32_t dstStride = size.width * nc + 2;
            std::vector<T> dst(size_t(dstStride * size.height + 4), T(42));
            kMembers[typeIndex].copy[build()](p.at(0, 0), p.step(), dst.data() + 2, int32_t(dstStride * sizeof(T)),
                                              size);
            // i runs from the two elements before a row to the two after it. For 3x5 with one
            // channel the stride is 5: i = 0 to 2 are pixels, while -2, -1, 3 and 4 must still
            // hold 42.
            for (int y = 0; y < size.height; ++y)
                for (int i = -2; i < dstStride; ++i) {
                    const T got = dst[size_t(2 + y * dstStride + i)];
                    if (i >= 0 && i < size.width * nc)
                        ASSERT_EQ(p.at(y, 0)[i], got);
                    else
                        ASSERT_EQ(T(42), got) << "outside the block";
                }
        }
    }
};

TEST_P(BilateralEdgesTest, StripBuildersAreBorderedCopies) {
    Strips<uint8_t>(0, 1);
    Strips<uint8_t>(1, 3);
    Strips<float>(2, 1);
    Strips<float>(3, 3);
}

TEST_P(BilateralEdgesTest, FrameBuildersAreBorderedCopies) {
    Frames<uint8_t>(0, 1);
    Frames<uint8_t>(1, 3);
    Frames<float>(2, 1);
    Frames<float>(3, 3);
}

TEST_P(BilateralEdgesTest, OutputCopies) {
    Copies<uint8_t>(0, 1);
    Copies<uint8_t>(1, 3);
    Copies<float>(2, 1);
    Copies<float>(3, 3);
}

PRIM_INSTANTIATE_BUILDS(BilateralEdgesTest);

}  // namespace
