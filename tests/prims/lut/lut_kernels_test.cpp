// The table kernels of every element type, layout and mode, per build,
// against a per-element model of the lookup.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/prims/lut/lut_model.h"
#include "tests/support/fenced_block.h"
#include "tests/support/prim_build_test.h"

namespace {

using RunFn = void (*)(int build, const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, uint32_t width,
                       uint32_t height, const void* tables);

struct KernelCase {
    const char* name;
    size_t elem;  // bytes an element
    bool isSigned;
    size_t channels;  // elements a pixel
    size_t mapped;    // channels with a table
    bool inPlace;
    RunFn run;  // in place: dst and dstStep are ignored
};

#define COPY_CASE(name, T, channels, mapped)                                                              \
    KernelCase {                                                                                          \
#name, sizeof(T), std::is_signed_v<T>, channels, mapped, false,                                         \
            [](int b, const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, uint32_t w, uint32_t h, const void* t) { \
                PRIM_VARIANTS(name)                                                                             \
                [size_t(b)](reinterpret_cast<const T*>(s), ss, reinterpret_cast<T*>(d), ds, w, h,               \
                            static_cast<const T*>(t));                                                          \
            } \
    }
#define IN_PLACE_CASE(name, T, channels)                                                                  \
    KernelCase {                                                                                          \
#name, sizeof(T), std::is_signed_v<T>, channels, channels, true,                                        \
            [](int b, const uint8_t* s, int32_t ss, uint8_t*, int32_t, uint32_t w, uint32_t h, const void* t) { \
                PRIM_VARIANTS(name)[size_t(b)](reinterpret_cast<T*>(const_cast<uint8_t*>(s)), ss, w, h,        \
                                               static_cast<const T*>(t));                                       \
            } \
    }

const KernelCase kKernels[] = {
    COPY_CASE(primLutKernel8uC1, uint8_t, 1, 1),           COPY_CASE(primLutKernel8uC3, uint8_t, 3, 3),
    COPY_CASE(primLutKernel8uC4, uint8_t, 4, 4),           COPY_CASE(primLutKernel8uAC4, uint8_t, 4, 3),
    COPY_CASE(primLutKernel16sC1, int16_t, 1, 1),          COPY_CASE(primLutKernel16sC3, int16_t, 3, 3),
    COPY_CASE(primLutKernel16sC4, int16_t, 4, 4),          COPY_CASE(primLutKernel16sAC4, int16_t, 4, 3),
    COPY_CASE(primLutKernel16uC1, uint16_t, 1, 1),         COPY_CASE(primLutKernel16uC3, uint16_t, 3, 3),
    COPY_CASE(primLutKernel16uC4, uint16_t, 4, 4),         COPY_CASE(primLutKernel16uAC4, uint16_t, 4, 3),
    IN_PLACE_CASE(primLutKernel16sC1InPlace, int16_t, 1),  IN_PLACE_CASE(primLutKernel16sC3InPlace, int16_t, 3),
    IN_PLACE_CASE(primLutKernel16sC4InPlace, int16_t, 4),  IN_PLACE_CASE(primLutKernel16uC1InPlace, uint16_t, 1),
    IN_PLACE_CASE(primLutKernel16uC3InPlace, uint16_t, 3), IN_PLACE_CASE(primLutKernel16uC4InPlace, uint16_t, 4),
};

#undef COPY_CASE
#undef IN_PLACE_CASE

const KernelCase& Find(const char* name) {
    for (const auto& k : kKernels)
        if (std::strcmp(k.name, name) == 0) return k;
    throw std::logic_error(name);
}

// Random tables for every mapped channel of a kernel, one after another.
struct KernelTables {
    std::vector<uint16_t> t16;
    std::vector<uint8_t> t8;
    const KernelCase& k;

    KernelTables(const KernelCase& kc, uint32_t seed) : k(kc) {
        std::mt19937 rng(seed);
        if (k.elem == 1) {
            t8.resize(256 * k.mapped);
            for (auto& e : t8) e = uint8_t(rng());
        } else {
            t16.resize(65536 * k.mapped);
            for (auto& e : t16) e = uint16_t(rng());
        }
    }
    const void* data() const { return k.elem == 1 ? static_cast<const void*>(t8.data()) : t16.data(); }
    // The entry of channel c for the element whose bits are `bits`.
    uint32_t Entry(size_t c, uint32_t bits) const {
        if (k.elem == 1) return t8[256 * c + bits];
        const size_t index = k.isSigned ? size_t(int32_t(int16_t(bits)) + 32768) : bits;
        return t16[65536 * c + index];
    }
};

// Rows of an image in a buffer: the first row `misalign` bytes past a
// 64-byte boundary, `spare` bytes after every row, guard bytes around all
// (or, fenced, the highest row ending at an inaccessible page). With a
// negative step the first row is the highest and the others lie below it.
struct Rows {
    static constexpr size_t kGuard = 64;
    std::vector<uint8_t> vec;
    std::unique_ptr<FencedBlock> fence;
    uint8_t* base = nullptr;
    size_t size = 0;
    uint8_t* first = nullptr;
    int32_t step = 0;
    size_t rowBytes;

    Rows(size_t rowBytes_, uint32_t height, size_t pitch, bool negative, size_t misalign, uint32_t seed,
         bool fenced = false)
        : rowBytes(rowBytes_) {
        const size_t extent = pitch * (height - 1) + rowBytes;
        size_t start;
        if (fenced) {
            fence = std::make_unique<FencedBlock>(extent);
            base = fence->as<uint8_t>(), size = extent, start = 0;
        } else {
            vec.resize(extent + 2 * kGuard + 64 + misalign);
            base = vec.data(), size = vec.size();
            const uintptr_t raw = reinterpret_cast<uintptr_t>(base) + kGuard;
            start = size_t(((raw + 63) & ~uintptr_t(63)) - reinterpret_cast<uintptr_t>(base)) + misalign;
        }
        std::mt19937 rng(seed);
        for (size_t i = 0; i < size; ++i) base[i] = uint8_t(rng());
        first = base + start + (negative ? pitch * (height - 1) : 0);
        step = negative ? -int32_t(pitch) : int32_t(pitch);
    }
    std::vector<uint8_t> Bytes() const { return {base, base + size}; }
    uint8_t* Row(uint32_t r) const { return first + ptrdiff_t(r) * step; }
    size_t OffsetOf(uint32_t r) const { return size_t(Row(r) - base); }
};

uint32_t Bits(const uint8_t* p, size_t elem) {
    uint32_t v = 0;
    std::memcpy(&v, p, elem);
    return v;
}

// `dst`'s bytes after the lookup of every mapped element of `src`'s rows,
// all other bytes as they were.
std::vector<uint8_t> Expected(const KernelTables& tb, const Rows& src, const Rows& dst, uint32_t width,
                              uint32_t height) {
    const KernelCase& k = tb.k;
    std::vector<uint8_t> out = dst.Bytes();
    for (uint32_t r = 0; r < height; ++r)
        for (size_t x = 0; x < width; ++x)
            for (size_t c = 0; c < k.mapped; ++c) {
                const size_t at = (x * k.channels + c) * k.elem;
                const uint32_t e = tb.Entry(c, Bits(src.Row(r) + at, k.elem));
                std::memcpy(out.data() + dst.OffsetOf(r) + at, &e, k.elem);
            }
    return out;
}

// One call against the model; false with a message on a mismatch.
::testing::AssertionResult RunOne(int build, const KernelCase& k, const KernelTables& tb, uint32_t width,
                                  uint32_t height, size_t spare, bool negative, size_t srcMis, size_t dstMis,
                                  bool fenced = false) {
    const size_t rowBytes = width * k.channels * k.elem;
    // A spare of 16 or more rounds the pitch up to a multiple of 16, so every
    // row starts at the first row's alignment.
    const size_t pitch = spare >= 16 ? (rowBytes + 15) / 16 * 16 : rowBytes + spare;
    Rows src(rowBytes, height, pitch, negative, srcMis, width * 131 + height, fenced);
    Rows dst(rowBytes, height, pitch, negative, dstMis, width * 17 + 5, fenced);
    Rows& out = k.inPlace ? src : dst;
    const std::vector<uint8_t> srcBefore = src.Bytes();
    const std::vector<uint8_t> want = Expected(tb, src, out, width, height);
    k.run(build, src.first, src.step, dst.first, dst.step, width, height, tb.data());
    ::testing::AssertionResult fail = ::testing::AssertionFailure()
                                      << k.name << " width " << width << " height " << height << " spare " << spare
                                      << (negative ? " upward" : "") << " src+" << srcMis << " dst+" << dstMis;
    if (out.Bytes() != want) return fail << ": wrong bytes";
    if (!k.inPlace && src.Bytes() != srcBefore) return fail << ": source changed";
    return ::testing::AssertionSuccess();
}

class LutKernelTest : public PrimBuildTest {};

// Every member over widths, heights, steps and row alignments: the mapped
// elements hold their entries, every other byte (spares, guards, the fourth
// element of alpha-four) keeps its value, and the source is unchanged.
TEST_P(LutKernelTest, AgainstTheModel) {
    const uint32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 65, 67, 70};
    struct Shape {
        uint32_t height;
        size_t spare;
        bool negative;
    };
    const Shape shapes[] = {{1, 0, false}, {3, 3, false}, {3, 16, false}, {3, 16, true}, {3, 7, true}};
    const size_t dstMis[] = {0, 1, 2, 4, 8, 14};  // aligned, odd, 2 mod 16, 4 mod 8, 8 mod 16, head of 1
    const size_t srcMis[] = {0, 5};
    uint32_t seed = 1;
    for (const KernelCase& k : kKernels) {
        const KernelTables tb(k, seed++);
        for (uint32_t w : widths)
            for (const Shape& s : shapes)
                for (size_t dm : dstMis)
                    for (size_t sm : srcMis) {
                        if (k.inPlace && sm) continue;
                        ASSERT_TRUE(RunOne(build(), k, tb, w, s.height, s.spare, s.negative, k.inPlace ? dm : sm, dm));
                    }
    }
}

// Images whose highest row ends at an inaccessible page: no member reads or
// writes past the last element of a row.
TEST_P(LutKernelTest, NothingPastTheRowEnd) {
    uint32_t seed = 100;
    for (const KernelCase& k : kKernels) {
        const KernelTables tb(k, seed++);
        for (uint32_t w = 1; w <= 17; ++w)
            for (bool negative : {false, true}) ASSERT_TRUE(RunOne(build(), k, tb, w, 2, 0, negative, 0, 0, true));
    }
}

// 16s elements index their tables from the centre.
TEST_P(LutKernelTest, SignedIndexFromTheCentre) {
    const int16_t values[] = {-32768, -1, 0, 32767};
    const size_t entries[] = {0, 32767, 32768, 65535};
    for (const KernelCase& k : kKernels) {
        if (!k.isSigned) continue;
        const KernelTables tb(k, 7);
        std::vector<int16_t> src(4 * k.channels), dst(4 * k.channels, 0);
        for (size_t j = 0; j < 4; ++j)
            for (size_t c = 0; c < k.channels; ++c) src[j * k.channels + c] = values[j];
        const int32_t step = int32_t(src.size() * 2);
        k.run(build(), reinterpret_cast<uint8_t*>(src.data()), step, reinterpret_cast<uint8_t*>(dst.data()), step, 4, 1,
              tb.data());
        const std::vector<int16_t>& out = k.inPlace ? src : dst;
        for (size_t j = 0; j < 4; ++j)
            for (size_t c = 0; c < k.mapped; ++c)
                EXPECT_EQ(uint16_t(out[j * k.channels + c]), tb.t16[65536 * c + entries[j]])
                    << k.name << " value " << values[j] << " channel " << c;
    }
}

// The 16u members read the direct tables of a many-channel spec as they lie,
// one channel's table 131072 bytes after the other's.
TEST_P(LutKernelTest, SpecTablesByChannel) {
    struct Use {
        const char* kernel;
        int32_t channelCode;
    };
    const Use uses[] = {{"primLutKernel16uC3", 3},
                        {"primLutKernel16uC4", 4},
                        {"primLutKernel16uAC4", 9},
                        {"primLutKernel16uC3InPlace", 3},
                        {"primLutKernel16uC4InPlace", 4}};
    for (const Use& u : uses) {
        const KernelCase& k = Find(u.kernel);
        // Channel c maps below 30000 to 100 + c and the rest to 200 + c.
        std::vector<std::vector<int32_t>> L(4, {0, 30000, 65536}), V(4);
        for (int32_t c = 0; c < 4; ++c) V[size_t(c)] = {100 + c, 200 + c, 0};
        const int32_t counts[4] = {3, 3, 3, 3};
        const int32_t* lp[4] = {L[0].data(), L[1].data(), L[2].data(), L[3].data()};
        const int32_t* vp[4] = {V[0].data(), V[1].data(), V[2].data(), V[3].data()};
        SpecBlock block(SpecSize16u(kPrimLutStep, u.channelCode, counts));
        ASSERT_EQ(
            PRIM_VARIANTS(primLutInit)[build()](kPrimLutStep, u.channelCode, {1, 1}, vp, lp, counts, block.spec()),
            kPrimOk);
        const uint32_t width = 37;
        std::vector<uint16_t> src(width * 4), dst(width * 4, 7);
        std::mt19937 rng(3);
        for (auto& v : src) v = uint16_t(rng());
        const std::vector<uint16_t> original = src;
        const int32_t step = int32_t(width * k.channels * 2);
        k.run(build(), reinterpret_cast<uint8_t*>(src.data()), step, reinterpret_cast<uint8_t*>(dst.data()), step,
              width, 1, block.spec()->table);
        const std::vector<uint16_t>& out = k.inPlace ? src : dst;
        for (size_t i = 0; i < width * k.channels; ++i) {
            const size_t c = i % k.channels;
            const uint16_t want = c < k.mapped ? uint16_t((original[i] < 30000 ? 100 : 200) + c) : uint16_t(7);
            ASSERT_EQ(out[i], want) << u.kernel << " element " << i;
        }
    }
}

// Alpha-four neither reads nor writes the fourth elements: the destination
// keeps its own, and other fourth elements in the source change nothing.
TEST_P(LutKernelTest, AlphaFourKeepsTheFourth) {
    for (const char* name : {"primLutKernel8uAC4", "primLutKernel16sAC4", "primLutKernel16uAC4"}) {
        const KernelCase& k = Find(name);
        const KernelTables tb(k, 11);
        const uint32_t width = 13, height = 2;
        const size_t rowBytes = width * 4 * k.elem;
        Rows src(rowBytes, height, rowBytes + 2, false, 1, 5);
        Rows dst(rowBytes, height, rowBytes + 2, false, 0, 6);
        const std::vector<uint8_t> preset = dst.Bytes();
        k.run(build(), src.first, src.step, dst.first, dst.step, width, height, tb.data());
        const std::vector<uint8_t> once = dst.Bytes();
        for (uint32_t r = 0; r < height; ++r)
            for (size_t x = 0; x < width; ++x)
                for (size_t b = 0; b < k.elem; ++b) {
                    const size_t at = (4 * x + 3) * k.elem + b;
                    EXPECT_EQ(once[dst.OffsetOf(r) + at], preset[dst.OffsetOf(r) + at]) << name;
                    src.Row(r)[at] ^= 0x5A;
                }
        std::memcpy(dst.base, preset.data(), preset.size());
        k.run(build(), src.first, src.step, dst.first, dst.step, width, height, tb.data());
        EXPECT_EQ(dst.Bytes(), once) << name;
    }
}

// Each in-place member gives its source-to-destination twin's image.
TEST_P(LutKernelTest, InPlaceAsItsTwin) {
    for (const KernelCase& k : kKernels) {
        if (!k.inPlace) continue;
        const std::string twinName = std::string(k.name).substr(0, std::strlen(k.name) - 7);
        const KernelCase& twin = Find(twinName.c_str());
        const KernelTables tb(k, 21);
        for (uint32_t width : {1u, 6u, 35u})
            for (size_t mis : {0, 2, 8}) {
                const size_t rowBytes = width * k.channels * 2;
                Rows image(rowBytes, 3, rowBytes + 6, false, mis, width);
                Rows out(rowBytes, 3, rowBytes + 6, false, mis, 99);
                twin.run(build(), image.first, image.step, out.first, out.step, width, 3, tb.data());
                k.run(build(), image.first, image.step, nullptr, 0, width, 3, tb.data());
                for (uint32_t r = 0; r < 3; ++r)
                    EXPECT_EQ(std::memcmp(image.Row(r), out.Row(r), rowBytes), 0)
                        << k.name << " width " << width << " +" << mis << " row " << r;
            }
    }
}

PRIM_INSTANTIATE_BUILDS(LutKernelTest);

}  // namespace
