// The colour matrix: the fifteen row kernels and the two planar operations of
// every build against one scalar model, which all builds must match bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "prims/tone/prim_tone.h"
#include "tests/support/fenced_block.h"
#include "tests/support/prim_build_test.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One output channel of the model: (column 3 + p0) + (p2 + p1).
float ModelSum(const PrimColorMatrixCols& m, int r, float x0, float x1, float x2) {
    // Each product is rounded to float on its own before the additions. The grouping in the return
    // is part of the expected result too, because float addition is not associative and a plain
    // left-to-right sum can differ in the last bit.
    const float p0 = x0 * m.col[0][r], p1 = x1 * m.col[1][r], p2 = x2 * m.col[2][r];
    return (m.col[3][r] + p0) + (p2 + p1);
}

// What a kernel must store for the sum s. A float passes through unchanged. An integer type is
// clamped to its range first and rounded after, so the conversion at the end cannot overflow: for
// int16_t, 40000 becomes 32767 and -40000 becomes -32768.
template <typename T>
T ModelElement(float s) {
    if constexpr (std::is_same_v<T, float>) {
        return s;
    } else {
        const float hi = std::is_same_v<T, int16_t> ? 32767.0f : std::is_same_v<T, uint16_t> ? 65535.0f : 255.0f;
        const float lo = std::is_same_v<T, int16_t> ? -32768.0f : 0.0f;
        // NaN needs its own test because s > hi is false for it. It ends at the upper limit, like
        // positive infinity.
        float c = (std::isnan(s) || s > hi) ? hi : s;
        c = c < lo ? lo : c;
        // nearbyint follows the current rounding mode, so the model changes with fesetround. In
        // the default mode 2.5 gives 2 and 3.5 gives 4.
        return T(int32_t(std::nearbyint(c)));
    }
}

// Bytes of an element, so that float results compare by their bits.
template <typename T>
bool SameElement(T a, T b) {
    // Stricter than == in one way and looser in another: 0.0 and -0.0 differ here, while two NaNs
    // with the same bits are equal.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The loop covers the offsets in column 3 as well as the weights, so they come from the same
// narrow range.
PrimColorMatrixCols RandomCols(std::mt19937& rng, float spread) {
    std::uniform_real_distribution<float> w(-spread, spread);
    PrimColorMatrixCols m;
    for (auto& col : m.col)
        for (float& v : col) v = w(rng);
    return m;
}

// Integer elements keep the low bits of the generator's output and so cover the whole range of T,
// limits included. Floats stay within 300 of zero, which keeps the sums finite.
template <typename T>
T RandomElement(std::mt19937& rng) {
    if constexpr (std::is_same_v<T, float>) {
        return std::uniform_real_distribution<float>(-300.0f, 300.0f)(rng);
    } else {
        return T(rng());
    }
}

// ---- Kernels -------------------------------------------------------------

enum class Layout { kP3, kC3, kAC4 };

// One row of the kernel table. The kernels differ in signature, so their addresses are held as
// untyped pointers, and check is the CheckKernel instance that casts them back to the right one.
struct KernelCase {
    const char* name;
    Layout layout;
    // Runs one build's kernel on n pixels against the model.
    void (*check)(const void* kernel, const char* name, uint32_t n, size_t misalign, std::mt19937& rng);
    // Indexed by the fixture's build(), so the order written in KERNEL_CASE has to follow that
    // numbering.
    const void* builds[5];
};

// Source and destination share no buffer; guards after the row and at the
// fourth elements must survive.
template <typename T, Layout L>
void CheckKernel(const void* kernel, const char* name, uint32_t n, size_t misalign, std::mt19937& rng) {
    // An AC4 pixel takes four elements but only three are computed; the fourth must keep its old
    // bytes in the destination.
    constexpr size_t kChannels = L == Layout::kAC4 ? 4 : 3;
    const size_t elements = size_t(n) * kChannels;
    const size_t guard = 8;
    // The 32 spare bytes cover moving the source up to a 16-byte boundary (at most 15) plus the
    // largest misalign in use (8). In the destination, everything outside the row keeps the fill
    // 0xA5 and serves as the guard.
    std::vector<uint8_t> srcBytes((elements + guard) * sizeof(T) + 32), dstBytes(srcBytes.size(), 0xA5);
    // Rounds the address up to a multiple of 16, then adds the misalignment: an address ending in
    // 3 moves on 13 bytes, plus misalign. As misalign 1 leaves src unaligned for wider types, it
    // is filled with memcpy and not through the pointer.
    auto* src = reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(srcBytes.data()) + 15) / 16 * 16 + misalign);
    // The three skipped bytes are the guard in front of the row. They also push the output off the
    // natural alignment of 16-bit and float elements, which is why results are read back with
    // memcpy.
    uint8_t* dstStart = dstBytes.data() + 3;
    std::vector<T> in(elements);
    for (T& v : in) v = RandomElement<T>(rng);
    std::memcpy(src, in.data(), elements * sizeof(T));
    // With weights up to 1.5 many integer sums leave the range of T, so the clamping is exercised
    // along with the arithmetic: 255 x 1.5 is already 382.5 for a single 8-bit product.
    const PrimColorMatrixCols m = RandomCols(rng, std::is_same_v<T, float> ? 2.0f : 1.5f);
    std::vector<uint8_t> before(dstBytes);
    T* dst = reinterpret_cast<T*>(dstStart);
    if constexpr (L == Layout::kP3) {
        // Planes one after another inside the row buffers, as the offsets say.
        const PrimPlaneOffsets o{int64_t(n * sizeof(T)), int64_t(2 * n * sizeof(T)), int64_t(n * sizeof(T)),
                                 int64_t(2 * n * sizeof(T))};
        // The cast compiles for any pointer, so T and L in the table must match the kernel's real
        // signature. The planar form takes its length in pixels.
        reinterpret_cast<void (*)(const T*, T*, const PrimPlaneOffsets*, uint32_t, const PrimColorMatrixCols*)>(kernel)(
            src, dst, &o, n, &m);
    } else {
        // The packed forms take their length in elements, not pixels: 5 pixels of AC4 are passed
        // as 20.
        reinterpret_cast<void (*)(const T*, T*, uint32_t, const PrimColorMatrixCols*)>(kernel)(src, dst,
                                                                                               uint32_t(elements), &m);
    }
    int bad = 0;
    for (uint32_t i = 0; i < n; ++i) {
        float x[3];
        // The model reads the copy in the vector, not the buffer handed to the kernel. Channel c
        // of pixel i sits at c * n + i in planes and at i * kChannels + c when packed.
        for (int c = 0; c < 3; ++c) x[c] = float(L == Layout::kP3 ? in[size_t(c) * n + i] : in[i * kChannels + c]);
        for (int r = 0; r < 3; ++r) {
            const T want = ModelElement<T>(ModelSum(m, r, x[0], x[1], x[2]));
            const size_t at = L == Layout::kP3 ? size_t(r) * n + i : i * kChannels + size_t(r);
            T got;
            std::memcpy(&got, dstStart + at * sizeof(T), sizeof(T));
            // The counter moves only on a mismatch, so one call reports at most three bad elements
            // and a broken kernel does not flood the log.
            if (!SameElement(got, want) && bad++ < 3)
                ADD_FAILURE() << name << " n=" << n << " misalign " << misalign << " pixel " << i << " ch " << r;
        }
        if (L == Layout::kAC4) {
            for (size_t k = 0; k < sizeof(T); ++k) {
                ASSERT_EQ(dstStart[(i * 4 + 3) * sizeof(T) + k], 0xA5) << name << " fourth element written";
            }
        }
    }
    // These check the bytes before the row and all those after it. A failed ASSERT leaves only
    // this call; the caller's loop goes on with the next case.
    for (size_t k = 0; k < 3; ++k) ASSERT_EQ(dstBytes[k], 0xA5) << name;
    for (size_t k = 3 + elements * sizeof(T); k < dstBytes.size(); ++k) ASSERT_EQ(dstBytes[k], 0xA5) << name;
}

// The five builds of a kernel, each called through the check's own type.
#define KERNEL_CASE(name, T, L)                                                                        \
    KernelCase {                                                                                       \
#name, L, CheckKernel < T, L>, {                                                               \
            reinterpret_cast<const void*>(name##_ssse3), reinterpret_cast<const void*>(name##_sse4),   \
                reinterpret_cast<const void*>(name##_avx), reinterpret_cast<const void*>(name##_avx2), \
                reinterpret_cast<const void*>(name##_avx512)                                           \
        }                                                                                              \
    }

// The element type and layout given here choose the check, and the macro pastes on the five build
// suffixes, so a new kernel needs all five functions. The Aligned, Stream and Direct rows get the
// same misaligned buffers as the rest and must accept them.
const KernelCase kKernels[] = {
    KERNEL_CASE(primColorMatrixRow32fP3, float, Layout::kP3),
    KERNEL_CASE(primColorMatrixRow16sP3, int16_t, Layout::kP3),
    KERNEL_CASE(primColorMatrixRow16uP3, uint16_t, Layout::kP3),
    KERNEL_CASE(primColorMatrixRow8uP3, uint8_t, Layout::kP3),
    KERNEL_CASE(primColorMatrixRow32fC3, float, Layout::kC3),
    KERNEL_CASE(primColorMatrixRow32fAC4, float, Layout::kAC4),
    KERNEL_CASE(primColorMatrixRowAligned32fC3, float, Layout::kC3),
    KERNEL_CASE(primColorMatrixRowStream32fC3, float, Layout::kC3),
    KERNEL_CASE(primColorMatrixRow8uC3, uint8_t, Layout::kC3),
    KERNEL_CASE(primColorMatrixRow8uAC4, uint8_t, Layout::kAC4),
    KERNEL_CASE(primColorMatrixRow16uC3, uint16_t, Layout::kC3),
    KERNEL_CASE(primColorMatrixRow16uAC4, uint16_t, Layout::kAC4),
    KERNEL_CASE(primColorMatrixRow16sC3, int16_t, Layout::kC3),
    KERNEL_CASE(primColorMatrixRowDirect16sC3, int16_t, Layout::kC3),
    KERNEL_CASE(primColorMatrixRow16sAC4, int16_t, Layout::kAC4),
};

class ColourMatrixTest : public PrimBuildTest {};

// 1 to 9 pixels from a 16-byte aligned, a 4-byte aligned and an unaligned source.
TEST_P(ColourMatrixTest, EveryKernelAsTheModel) {
    // The fixed seed repeats the same data for each build. One generator runs through all the
    // loops, so inserting a kernel or a length changes the data of every case after it.
    std::mt19937 rng(3);
    // Lengths 1 to 9 fall on both sides of 4 and 8 pixels, the float counts of a 128-bit and a
    // 256-bit register, so full vectors and leftovers both occur.
    for (const KernelCase& k : kKernels)
        for (size_t misalign : {size_t(0), size_t(4), size_t(1), size_t(8)})
            for (uint32_t n = 1; n <= 9; ++n) k.check(k.builds[build()], k.name, n, misalign, rng);
}

// Sums placed in the offsets (zero weights, zero inputs) through the 16s, 16u
// and 8u kernels of each layout.
template <typename T>
std::vector<T> StoreSums(int b, const std::vector<float>& sums, Layout layout) {
    // Returns what build b stores for each sum. With weights and inputs at zero the products
    // vanish, so the kernel's sum is exactly the offset and only clamping and rounding are left to
    // observe.
    std::vector<T> out;
    for (float s : sums) {
        PrimColorMatrixCols m{};
        m.col[3][0] = m.col[3][1] = m.col[3][2] = s;
        // Four elements are enough for one pixel of any layout. The plane offsets below place the
        // three planes on dst[0] to dst[2], so the results land in the same place for planar and
        // packed kernels.
        T src[4] = {}, dst[4] = {};
        if constexpr (std::is_same_v<T, int16_t>) {
            const PrimPlaneOffsets o{2, 4, 2, 4};
            // The length argument is 1 pixel for the planar kernel, but 3 or 4 elements for the
            // packed ones.
            if (layout == Layout::kP3) PRIM_VARIANTS(primColorMatrixRow16sP3)[size_t(b)](src, dst, &o, 1, &m);
            if (layout == Layout::kC3) PRIM_VARIANTS(primColorMatrixRow16sC3)[size_t(b)](src, dst, 3, &m);
            if (layout == Layout::kAC4) PRIM_VARIANTS(primColorMatrixRow16sAC4)[size_t(b)](src, dst, 4, &m);
        } else if constexpr (std::is_same_v<T, uint16_t>) {
            const PrimPlaneOffsets o{2, 4, 2, 4};
            if (layout == Layout::kP3) PRIM_VARIANTS(primColorMatrixRow16uP3)[size_t(b)](src, dst, &o, 1, &m);
            if (layout == Layout::kC3) PRIM_VARIANTS(primColorMatrixRow16uC3)[size_t(b)](src, dst, 3, &m);
            if (layout == Layout::kAC4) PRIM_VARIANTS(primColorMatrixRow16uAC4)[size_t(b)](src, dst, 4, &m);
        } else {
            // Byte offsets again: 1 and 2 for 8-bit elements, where the 16-bit types use 2 and 4.
            const PrimPlaneOffsets o{1, 2, 1, 2};
            if (layout == Layout::kP3) PRIM_VARIANTS(primColorMatrixRow8uP3)[size_t(b)](src, dst, &o, 1, &m);
            if (layout == Layout::kC3) PRIM_VARIANTS(primColorMatrixRow8uC3)[size_t(b)](src, dst, 3, &m);
            if (layout == Layout::kAC4) PRIM_VARIANTS(primColorMatrixRow8uAC4)[size_t(b)](src, dst, 4, &m);
        }
        // All three channels were given the same offset, so they must agree, and returning the
        // first one is enough.
        EXPECT_TRUE(dst[0] == dst[1] && dst[1] == dst[2]);
        out.push_back(dst[0]);
    }
    return out;
}

TEST_P(ColourMatrixTest, IntegerOutputsSaturateAndRoundInTheCurrentMode) {
    for (Layout l : {Layout::kP3, Layout::kC3, Layout::kAC4}) {
        EXPECT_EQ(StoreSums<int16_t>(build(), {40000.0f, -40000.0f, kNaN, kInf, -kInf}, l),
                  (std::vector<int16_t>{32767, -32768, 32767, 32767, -32768}));
        EXPECT_EQ(StoreSums<uint16_t>(build(), {-1.0f, 70000.0f, kNaN, kInf, -kInf}, l),
                  (std::vector<uint16_t>{0, 65535, 65535, 65535, 0}));
        EXPECT_EQ(StoreSums<uint8_t>(build(), {300.0f, -3.0f, kNaN, kInf, -kInf}, l),
                  (std::vector<uint8_t>{255, 0, 255, 255, 0}));
        // Ties go to the even neighbour, so 2.5 and 3.5 round in different directions. This relies
        // on the default rounding mode being in force.
        EXPECT_EQ(StoreSums<int16_t>(build(), {2.5f, 3.5f, -2.5f}, l), (std::vector<int16_t>{2, 4, -2}));
        // The mode belongs to the whole thread, so it is restored before the results are compared.
        // StoreSums uses EXPECT, which does not return early, so the restoring call is still
        // reached after a mismatch there. Adding zero products is exact in either mode, so only
        // the final conversion changes: 7.9 gives 7.
        const int saved = std::fegetround();
        std::fesetround(FE_TOWARDZERO);
        const std::vector<int16_t> truncated = StoreSums<int16_t>(build(), {2.5f, 3.5f, -2.5f, 7.9f}, l);
        std::fesetround(saved);
        EXPECT_EQ(truncated, (std::vector<int16_t>{2, 3, -2, 7}));
    }
}

// ---- The planar operations --------------------------------------------------

const float kMatrix[12] = {0.9f, 0.2f, -0.1f, 0.01f, 0.05f, 1.1f, 0.3f, -0.02f, -0.2f, 0.15f, 0.8f, 0.5f};

// Turns the row-major 3 x 4 matrix of the planar operations into the columns the model takes.
// Element 3, the offset of the first output, goes to col[3][0], and element 4 to col[0][1].
PrimColorMatrixCols ColsOf(const float* m) {
    PrimColorMatrixCols c{};
    for (int j = 0; j < 4; ++j)
        for (int r = 0; r < 3; ++r) c.col[j][r] = m[4 * r + j];
    return c;
}

using InPlaceFn = PrimStatus (*)(float* const*, int32_t, PrimSize, const float*);
using CopyFn = PrimStatus (*)(const float* const*, int32_t, float* const*, int32_t, PrimSize, const float*);

TEST_P(ColourMatrixTest, ChecksInOrderWriteNothing) {
    const InPlaceFn ip = PRIM_VARIANTS(primColorMatrixInPlace32fP3)[size_t(build())];
    const CopyFn cp = PRIM_VARIANTS(primColorMatrix32fP3)[size_t(build())];
    // Three one-float planes next to each other. Their values are compared at the end to show that
    // no rejected call stored anything.
    float a[3] = {1.0f, 2.0f, 3.0f};
    float* p[3] = {a, a + 1, a + 2};
    const float* s[3] = {a, a + 1, a + 2};
    EXPECT_EQ(ip(nullptr, 4, PrimSize{1, 1}, kMatrix), kPrimErrNullPointer);
    EXPECT_EQ(ip(p, 4, PrimSize{1, 1}, nullptr), kPrimErrNullPointer);
    EXPECT_EQ(cp(nullptr, 4, p, 4, PrimSize{1, 1}, kMatrix), kPrimErrNullPointer);
    EXPECT_EQ(cp(s, 4, nullptr, 4, PrimSize{1, 1}, kMatrix), kPrimErrNullPointer);
    EXPECT_EQ(cp(s, 4, p, 4, PrimSize{1, 1}, nullptr), kPrimErrNullPointer);
    // Each plane pointer in turn is null while size and step are zero as well, so the null error
    // must win over both.
    for (int k = 0; k < 3; ++k) {
        float* q[3] = {a, a + 1, a + 2};
        q[k] = nullptr;
        const float* r[3] = {a, a + 1, a + 2};
        r[k] = nullptr;
        EXPECT_EQ(ip(q, 0, PrimSize{0, 0}, kMatrix), kPrimErrNullPointer) << k;
        EXPECT_EQ(cp(r, 0, p, 0, PrimSize{0, 0}, kMatrix), kPrimErrNullPointer) << k;
        EXPECT_EQ(cp(s, 0, q, 0, PrimSize{0, 0}, kMatrix), kPrimErrNullPointer) << k;
    }
    // Here the pointers are valid but size and step are both bad, which puts the size check ahead
    // of the step check.
    EXPECT_EQ(ip(p, 0, PrimSize{0, 1}, kMatrix), kPrimErrSize);
    EXPECT_EQ(ip(p, 0, PrimSize{1, 0}, kMatrix), kPrimErrSize);
    EXPECT_EQ(cp(s, 0, p, 0, PrimSize{0, 1}, kMatrix), kPrimErrSize);
    EXPECT_EQ(ip(p, 0, PrimSize{1, 1}, kMatrix), kPrimErrStep);
    // Either step alone being zero is enough for the step error.
    EXPECT_EQ(cp(s, 0, p, 4, PrimSize{1, 1}, kMatrix), kPrimErrStep);
    EXPECT_EQ(cp(s, 4, p, 0, PrimSize{1, 1}, kMatrix), kPrimErrStep);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[1], 2.0f);
    EXPECT_EQ(a[2], 3.0f);
}

// A one-pixel image between fenced pages: three floats read, three written.
TEST_P(ColourMatrixTest, OnePixelTouchesOnlyItsFloats) {
    // Each block holds exactly one float, so a full vector load or store would run past it into
    // the fence.
    FencedBlock s0(4), s1(4), s2(4), d0(4), d1(4), d2(4);
    *s0.as<float>() = 1.0f, *s1.as<float>() = 2.0f, *s2.as<float>() = 3.0f;
    const float* s[3] = {s0.as<float>(), s1.as<float>(), s2.as<float>()};
    float* d[3] = {d0.as<float>(), d1.as<float>(), d2.as<float>()};
    ASSERT_EQ(PRIM_VARIANTS(primColorMatrix32fP3)[size_t(build())](s, 4, d, 4, PrimSize{1, 1}, kMatrix), kPrimOk);
    const PrimColorMatrixCols m = ColsOf(kMatrix);
    for (int r = 0; r < 3; ++r) EXPECT_TRUE(SameElement(*d[r], ModelSum(m, r, 1.0f, 2.0f, 3.0f)));
    // The in-place run takes the first run's results as input. Only its status is compared; the
    // fences do the rest of the checking.
    float* p[3] = {d0.as<float>(), d1.as<float>(), d2.as<float>()};
    ASSERT_EQ(PRIM_VARIANTS(primColorMatrixInPlace32fP3)[size_t(build())](p, 4, PrimSize{1, 1}, kMatrix), kPrimOk);
}

// Rows with a 13-byte-step-style gap: bytes between rows and past a row stay,
// the result equals the model, and destination planes that are the source
// planes (same or permuted order) give what separate buffers give.
TEST_P(ColourMatrixTest, PlanesRowsAndAliasing) {
    const InPlaceFn ip = PRIM_VARIANTS(primColorMatrixInPlace32fP3)[size_t(build())];
    const CopyFn cp = PRIM_VARIANTS(primColorMatrix32fP3)[size_t(build())];
    const PrimColorMatrixCols m = ColsOf(kMatrix);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> v(-2.0f, 2.0f);
    // A row holds 12 bytes of pixels, so the gaps are 1, 4 and 28 bytes. Step 13 also starts the
    // later rows at addresses that are not multiples of 4.
    for (int32_t step : {13, 16, 40}) {
        const int32_t w = 3, h = 4;
        const size_t planeBytes = size_t(step) * size_t(h) + 8;
        std::vector<uint8_t> src(3 * planeBytes), dst(3 * planeBytes, 0x5A);
        // Floats are laid on a 4-byte grid over the whole buffer, gaps included. With step 13 the
        // second row starts at byte 13, so its pixels are pieced together from two neighbouring
        // floats and are not confined to -2 to 2.
        for (size_t i = 0; i < src.size(); i += 4) {
            const float f = v(rng);
            std::memcpy(&src[i], &f, std::min<size_t>(4, src.size() - i));
        }
        auto plane = [&](std::vector<uint8_t>& buf, int k) {
            return reinterpret_cast<float*>(buf.data() + k * planeBytes);
        };
        const float* s[3] = {plane(src, 0), plane(src, 1), plane(src, 2)};
        float* d[3] = {plane(dst, 0), plane(dst, 1), plane(dst, 2)};
        ASSERT_EQ(cp(s, step, d, step, PrimSize{w, h}, kMatrix), kPrimOk);
        // Starting from the fill value lets one comparison of whole buffers check the pixels, the
        // row gaps and the 8 bytes after each plane.
        std::vector<uint8_t> expected(dst.size(), 0x5A);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                float in[3];
                for (int k = 0; k < 3; ++k) std::memcpy(&in[k], &src[k * planeBytes + size_t(y * step + x * 4)], 4);
                for (int r = 0; r < 3; ++r) {
                    const float o = ModelSum(m, r, in[0], in[1], in[2]);
                    std::memcpy(&expected[r * planeBytes + size_t(y * step + x * 4)], &o, 4);
                }
            }
        EXPECT_EQ(dst, expected) << "step " << step;
        // In place, the same order and a permuted one.
        for (auto order : {std::array{0, 1, 2}, std::array{2, 0, 1}}) {
            std::vector<uint8_t> work = src;
            float* q[3] = {plane(work, order[0]), plane(work, order[1]), plane(work, order[2])};
            const float* qs[3] = {q[0], q[1], q[2]};
            std::vector<uint8_t> separate(work.size(), 0x5A);
            // The separate planes use the same permutation, so results can be compared plane by
            // plane at equal positions.
            float* sd[3] = {plane(separate, order[0]), plane(separate, order[1]), plane(separate, order[2])};
            ASSERT_EQ(cp(qs, step, sd, step, PrimSize{w, h}, kMatrix), kPrimOk);
            ASSERT_EQ(ip(q, step, PrimSize{w, h}, kMatrix), kPrimOk);
            // Pixels as the separate buffers; every other byte as it was.
            std::vector<uint8_t> want = src;
            // Only the 12 pixel bytes of each row are taken over. The gaps keep the source's
            // bytes, which the in-place call must leave alone.
            for (int pl = 0; pl < 3; ++pl)
                for (int32_t y = 0; y < h; ++y)
                    std::memcpy(&want[size_t(pl) * planeBytes + size_t(y * step)],
                                &separate[size_t(pl) * planeBytes + size_t(y * step)], size_t(w) * 4);
            EXPECT_EQ(work, want) << "step " << step << " order " << order[0] << order[1] << order[2];
        }
    }
}

TEST_P(ColourMatrixTest, SignedZeroAndSpecialElements) {
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    float a[3] = {-0.0f, 0.25f, -7.0f};
    float* p[3] = {a, a + 1, a + 2};
    ASSERT_EQ(PRIM_VARIANTS(primColorMatrixInPlace32fP3)[size_t(build())](p, 4, PrimSize{1, 1}, identity), kPrimOk);
    // The zero offset is added to -0 x 1, and 0 + -0 is +0, so the sign is lost even under the
    // identity. The bits are compared because == would accept either zero.
    EXPECT_EQ(std::bit_cast<uint32_t>(a[0]), 0u);
    EXPECT_EQ(a[1], 0.25f);
    EXPECT_EQ(a[2], -7.0f);
    for (float special : {kInf, -kInf, kNaN})
        for (int k = 0; k < 3; ++k) {
            // Set up afresh for each case, since the call overwrites its input.
            float b[3] = {1.0f, 2.0f, 3.0f};
            b[k] = special;
            float* q[3] = {b, b + 1, b + 2};
            ASSERT_EQ(PRIM_VARIANTS(primColorMatrixInPlace32fP3)[size_t(build())](q, 4, PrimSize{1, 1}, identity),
                      kPrimOk);
            // The zero weights turn the special value into NaN in the other two
            // outputs; its own output keeps an infinity (inf x 1).
            for (int r = 0; r < 3; ++r)
                if (r == k && !std::isnan(special))
                    EXPECT_EQ(b[r], special);
                else
                    EXPECT_TRUE(std::isnan(b[r])) << special << " at " << k << " output " << r;
        }
}

// The TEST_P bodies above run only for the builds registered here, and build() returns the index
// of the current one.
PRIM_INSTANTIATE_BUILDS(ColourMatrixTest);

}  // namespace
