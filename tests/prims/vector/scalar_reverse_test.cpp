// Reversal kernels and the public reversal: every length up to past the vector
// paths' thresholds at every offset from a 64-byte boundary, with guards around
// what must not be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "prims/core/prim_core.h"
#include "prims/vector/prim_vector_scalar.h"
#include "tests/support/prim_build_test.h"

namespace {

constexpr int kGuard = 64;  // bytes of canary on each side

std::vector<uint32_t> Lengths() {
    std::vector<uint32_t> lengths(70);
    std::iota(lengths.begin(), lengths.end(), 1u);
    for (uint32_t n : {135u, 136u, 137u, 160u, 300u}) lengths.push_back(n);
    return lengths;
}

// An aligned arena with the vector at `offset` elements from a 64-byte
// boundary and canaries before and after.
template <typename T>
class Arena {
public:
    Arena(uint32_t length, uint32_t offset, uint8_t canary)
        : bytes_(kGuard + 64 + length * sizeof(T) + kGuard), canary_(canary) {
        block_ = static_cast<uint8_t*>(primAlignedMalloc(int32_t(bytes_)));
        std::memset(block_, canary, bytes_);
        data_ = reinterpret_cast<T*>(block_ + kGuard) + offset;
        length_ = length;
    }
    ~Arena() { primAlignedFree(block_); }
    T* data() { return data_; }
    bool GuardsIntact() const {
        const uint8_t* first = reinterpret_cast<const uint8_t*>(data_);
        const uint8_t* last = reinterpret_cast<const uint8_t*>(data_ + length_);
        for (const uint8_t* p = block_; p < first; ++p)
            if (*p != canary_) return false;
        for (const uint8_t* p = last; p < block_ + bytes_; ++p)
            if (*p != canary_) return false;
        return true;
    }

private:
    size_t bytes_;
    uint8_t canary_;
    uint8_t* block_;
    T* data_;
    uint32_t length_;
};

template <typename T>
void Fill(T* p, uint32_t n, uint32_t seed) {
    for (uint32_t i = 0; i < n; ++i) p[i] = T(seed * 2654435761u + i * 40503u + 1u);
}

// Out of place: every source and destination offset inside a 64-byte line.
template <typename T, typename Kernel>
void CheckCopying(Kernel kernel) {
    constexpr uint32_t kOffsets = 64 / sizeof(T);
    for (uint32_t n : Lengths())
        for (uint32_t so = 0; so < kOffsets; ++so)
            for (uint32_t d = 0; d < kOffsets; ++d) {
                Arena<T> src(n, so, 0xA5), dst(n, d, 0x5A);
                Fill(src.data(), n, n + so);
                std::vector<T> want(src.data(), src.data() + n);
                std::reverse(want.begin(), want.end());
                kernel(src.data(), dst.data(), n);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.data()))
                    << "length " << n << " source offset " << so << " destination offset " << d;
                ASSERT_TRUE(dst.GuardsIntact()) << "length " << n << " offsets " << so << "/" << d;
                ASSERT_TRUE(src.GuardsIntact());
            }
}

template <typename T, typename Kernel>
void CheckInPlace(Kernel kernel) {
    constexpr uint32_t kOffsets = 64 / sizeof(T);
    for (uint32_t n : Lengths())
        for (uint32_t o = 0; o < kOffsets; ++o) {
            Arena<T> data(n, o, 0xC3);
            Fill(data.data(), n, n * 7 + o);
            std::vector<T> want(data.data(), data.data() + n);
            std::reverse(want.begin(), want.end());
            kernel(data.data(), n);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), data.data())) << "length " << n << " offset " << o;
            ASSERT_TRUE(data.GuardsIntact()) << "length " << n << " offset " << o;
        }
}

class ReverseTest : public PrimBuildTest {};
// The 1- and 2-byte kernels and the in-place kernels of the SSSE3, SSE4 and AVX builds.
class SmallReverseTest : public PrimBuildTest {};

TEST_P(ReverseTest, Kernel32sEveryLengthAndOffset) {
    CheckCopying<int32_t>(PRIM_VARIANTS(primVecReverseKernel32s)[build()]);
}

TEST_P(SmallReverseTest, SmallElementKernelsEveryLengthAndOffset) {
    const auto k8 =
        std::array{primVecReverseKernel8u_ssse3, primVecReverseKernel8u_sse4, primVecReverseKernel8u_avx}[build()];
    const auto k16 =
        std::array{primVecReverseKernel16u_ssse3, primVecReverseKernel16u_sse4, primVecReverseKernel16u_avx}[build()];
    CheckCopying<uint8_t>(k8);
    CheckCopying<uint16_t>(k16);
}

TEST_P(SmallReverseTest, InPlaceKernelsEveryLengthAndOffset) {
    CheckInPlace<uint8_t>(std::array{primVecReverseInPlaceKernel8u_ssse3, primVecReverseInPlaceKernel8u_sse4,
                                     primVecReverseInPlaceKernel8u_avx}[build()]);
    CheckInPlace<uint16_t>(std::array{primVecReverseInPlaceKernel16u_ssse3, primVecReverseInPlaceKernel16u_sse4,
                                      primVecReverseInPlaceKernel16u_avx}[build()]);
    CheckInPlace<int32_t>(std::array{primVecReverseInPlaceKernel32s_ssse3, primVecReverseInPlaceKernel32s_sse4,
                                     primVecReverseInPlaceKernel32s_avx}[build()]);
}

TEST_P(ReverseTest, PublicReversalOutOfPlaceAndInPlace) {
    const auto reverse = PRIM_VARIANTS(primVecReverse32s)[build()];
    const auto inPlace = PRIM_VARIANTS(primVecReverseInPlace32s)[build()];
    CheckCopying<int32_t>(
        [&](const int32_t* s, int32_t* d, uint32_t n) { ASSERT_EQ(reverse(s, d, int32_t(n)), kPrimOk); });
    // The same pointer twice takes the in-place path.
    CheckInPlace<int32_t>([&](int32_t* p, uint32_t n) { ASSERT_EQ(reverse(p, p, int32_t(n)), kPrimOk); });
    CheckInPlace<int32_t>([&](int32_t* p, uint32_t n) { ASSERT_EQ(inPlace(p, int32_t(n)), kPrimOk); });
}

TEST_P(ReverseTest, ArgumentErrorsWriteNothing) {
    const auto reverse = PRIM_VARIANTS(primVecReverse32s)[build()];
    const auto inPlace = PRIM_VARIANTS(primVecReverseInPlace32s)[build()];
    int32_t a[4] = {1, 2, 3, 4}, b[4] = {9, 9, 9, 9};
    const struct {
        const int32_t* src;
        int32_t* dst;
        int32_t length;
        PrimStatus status;
    } cases[] = {
        {a, a, 0, kPrimErrSize},
        {a, a, -1, kPrimErrSize},
        {nullptr, nullptr, 5, kPrimErrNullPointer},
        {a, nullptr, 4, kPrimErrNullPointer},
        {nullptr, b, 4, kPrimErrNullPointer},
        {a, b, 0, kPrimErrSize},
        {a, b, INT32_MIN, kPrimErrSize},
    };
    for (const auto& c : cases) EXPECT_EQ(reverse(c.src, c.dst, c.length), c.status) << c.length;
    EXPECT_EQ(inPlace(nullptr, 3), kPrimErrNullPointer);
    EXPECT_EQ(inPlace(a, 0), kPrimErrSize);
    EXPECT_EQ(inPlace(nullptr, 0), kPrimErrNullPointer);
    EXPECT_EQ(a[0] + a[1] * 10 + a[2] * 100 + a[3] * 1000, 4321);
    EXPECT_EQ(b[0] + b[1] + b[2] + b[3], 36);
}

PRIM_INSTANTIATE_BUILDS(ReverseTest);
INSTANTIATE_TEST_SUITE_P(Builds, SmallReverseTest, ::testing::Range(0, int(kPrimTargetAvx2)), PrimBuildName());

}  // namespace
