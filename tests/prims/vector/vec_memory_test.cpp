// The public vector memory functions of every build: checks, exact copies and
// fills, pieces of long copies and zero fills, and the size rules that pick
// the streaming fill and the string-store zero.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/prims/vector/mem_test_util.h"
#include "tests/support/prim_build_test.h"

namespace {

using memtest::Guarded;
using memtest::PathProbe;

TEST(VecMalloc, SizesAndAlignment) {
    for (int32_t n : {1, 3, 64, 1000, 1 << 20}) {
        uint8_t* b = primVecMalloc8u(n);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
        std::memset(b, 0x11, size_t(n));
        primVecFree(b);
        float* f = primVecMalloc32f(n);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 64, 0u);
        std::memset(f, 0x22, size_t(n) * 4);
        primVecFree(f);
    }
    for (int32_t n : {0, -1, 536870894, 0x1FFFFFFF, 0x20000000, 0x7FFFFFFF})
        EXPECT_EQ(primVecMalloc32f(n), nullptr) << n;
    for (int32_t n : {0, -1, 0x7FFFFFB8}) EXPECT_EQ(primVecMalloc8u(n), nullptr) << n;
    primVecFree(nullptr);
}

class VecMemoryTest : public PrimBuildTest {};

TEST_P(VecMemoryTest, ChecksComeBeforeAnyWrite) {
    Guarded buf(64, 0);
    const uint8_t* src = buf.data();
    uint8_t* dst = buf.data() + 32;
    const int b = build();
    // A null pointer wins over a bad length; then the length.
    EXPECT_EQ(PRIM_VARIANTS(primVecCopy8u)[b](nullptr, dst, 0), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecCopy8u)[b](src, nullptr, 4), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecCopy16u)[b](nullptr, reinterpret_cast<uint16_t*>(dst), 0), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecCopy32s)[b](reinterpret_cast<const int32_t*>(src), nullptr, -1),
              kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecCopy32f)[b](nullptr, nullptr, 0), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecSet32f)[b](1.0f, nullptr, 0), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecZero8u)[b](nullptr, 0), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecZero16u)[b](nullptr, 5), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecZero32f)[b](nullptr, -1), kPrimErrNullPointer);
    for (int32_t len : {0, -1, INT32_MIN}) {
        EXPECT_EQ(PRIM_VARIANTS(primVecCopy8u)[b](src, dst, len), kPrimErrSize);
        EXPECT_EQ(PRIM_VARIANTS(primVecCopy16u)[b](reinterpret_cast<const uint16_t*>(src),
                                                   reinterpret_cast<uint16_t*>(dst), len),
                  kPrimErrSize);
        EXPECT_EQ(PRIM_VARIANTS(primVecCopy32s)[b](reinterpret_cast<const int32_t*>(src),
                                                   reinterpret_cast<int32_t*>(dst), len),
                  kPrimErrSize);
        EXPECT_EQ(
            PRIM_VARIANTS(primVecCopy32f)[b](reinterpret_cast<const float*>(src), reinterpret_cast<float*>(dst), len),
            kPrimErrSize);
        EXPECT_EQ(PRIM_VARIANTS(primVecSet32f)[b](1.0f, reinterpret_cast<float*>(dst), len), kPrimErrSize);
        EXPECT_EQ(PRIM_VARIANTS(primVecZero8u)[b](dst, len), kPrimErrSize);
        EXPECT_EQ(PRIM_VARIANTS(primVecZero16u)[b](reinterpret_cast<uint16_t*>(dst), len), kPrimErrSize);
        EXPECT_EQ(PRIM_VARIANTS(primVecZero32f)[b](reinterpret_cast<float*>(dst), len), kPrimErrSize);
    }
    EXPECT_TRUE(buf.OnlyTouched({}));
}

// Every copy of every build moves the elements bit for bit, NaN payloads and
// signed zeros included, at any alignment.
TEST_P(VecMemoryTest, CopiesAreExact) {
    const int b = build();
    for (int32_t len : {1, 2, 3, 7, 17, 64, 255, 1000, 0x2001, 0x8001, 0x40003}) {
        for (size_t off : {0, 1, 2, 4, 36}) {
            const std::vector<uint8_t> data = memtest::RandomBytes(size_t(len) * 4, uint32_t(len));
            for (int size : {1, 2, 4}) {
                const size_t bytes = size_t(len) * size_t(size);
                Guarded dst(bytes, off);
                PrimStatus st = kPrimOk;
                if (size == 1) st = PRIM_VARIANTS(primVecCopy8u)[b](data.data(), dst.data(), len);
                if (size == 2)
                    st = PRIM_VARIANTS(primVecCopy16u)[b](reinterpret_cast<const uint16_t*>(data.data()),
                                                          dst.as<uint16_t>(), len);
                if (size == 4)
                    st = PRIM_VARIANTS(primVecCopy32s)[b](reinterpret_cast<const int32_t*>(data.data()),
                                                          dst.as<int32_t>(), len);
                ASSERT_EQ(st, kPrimOk);
                ASSERT_EQ(std::memcmp(dst.data(), data.data(), bytes), 0) << size << " " << len << " +" << off;
                ASSERT_TRUE(dst.GuardsIntact());
            }
            Guarded dst(size_t(len) * 4, off);
            ASSERT_EQ(
                PRIM_VARIANTS(primVecCopy32f)[b](reinterpret_cast<const float*>(data.data()), dst.as<float>(), len),
                kPrimOk);
            ASSERT_EQ(std::memcmp(dst.data(), data.data(), size_t(len) * 4), 0);
            ASSERT_TRUE(dst.GuardsIntact());
        }
    }
}

// Long copies and zero fills go in pieces; the test limits make the pieces
// small: at most 1000 bytes a call, pieces of 992.
TEST_P(VecMemoryTest, LongVectorsGoInPieces) {
    const PrimMemLimits kSmall = {1000, 992, int64_t(1) << 30, 0x7FFFFFFF, 32};
    memtest::ScopedLimits limits(kSmall);
    const int b = build();
    struct Case {
        int size;
        int32_t len;
        uint64_t pieces;
    };
    // 16-bit: more than 500 elements go in pieces of 496; 32-bit: more than
    // 250 in pieces of 248.
    const Case kCases[] = {{2, 500, 0}, {2, 501, 1},           {2, 997, 2},  {4, 250, 0},
                           {4, 251, 1}, {4, 248 * 3 + 250, 3}, {1, 1000, 0}, {1, 2999, 3}};
    for (const Case& c : kCases) {
        const size_t bytes = size_t(c.len) * size_t(c.size);
        const std::vector<uint8_t> data = memtest::RandomBytes(bytes, 77);
        if (c.size > 1) {
            Guarded dst(bytes, 3);
            PathProbe paths;
            if (c.size == 2) {
                PRIM_VARIANTS(primVecCopy16u)
                [b](reinterpret_cast<const uint16_t*>(data.data()), dst.as<uint16_t>(), c.len);
            } else {
                PRIM_VARIANTS(primVecCopy32f)[b](reinterpret_cast<const float*>(data.data()), dst.as<float>(), c.len);
            }
            EXPECT_EQ(paths(kPrimMemPathPiece), c.pieces) << c.size << " " << c.len;
            EXPECT_EQ(std::memcmp(dst.data(), data.data(), bytes), 0);
            EXPECT_TRUE(dst.GuardsIntact());
        }
        Guarded zero(bytes, 5);
        PathProbe paths;
        if (c.size == 1) PRIM_VARIANTS(primVecZero8u)[b](zero.data(), c.len);
        if (c.size == 2) PRIM_VARIANTS(primVecZero16u)[b](zero.as<uint16_t>(), c.len);
        if (c.size == 4) PRIM_VARIANTS(primVecZero32f)[b](zero.as<float>(), c.len);
        EXPECT_EQ(paths(kPrimMemPathPiece), c.pieces) << "zero " << c.size << " " << c.len;
        for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(zero.data()[i], 0);
        EXPECT_TRUE(zero.GuardsIntact());
    }
}

TEST_P(VecMemoryTest, SetAndZeroAreExact) {
    const int b = build();
    const uint32_t kBits[] = {0x7F800001u, 0x80000000u, 0x3F800000u, 0xFFC12345u};
    for (uint32_t bits : kBits) {
        float value;
        std::memcpy(&value, &bits, 4);
        for (int32_t len : {1, 2, 3, 5, 63, 64, 65, 0x2008, 0x80001}) {
            for (size_t off : {0, 1, 2, 4, 12}) {
                Guarded dst(size_t(len) * 4, off);
                ASSERT_EQ(PRIM_VARIANTS(primVecSet32f)[b](value, dst.as<float>(), len), kPrimOk);
                for (int32_t i = 0; i < len; ++i) {
                    uint32_t got;
                    std::memcpy(&got, dst.data() + 4 * size_t(i), 4);
                    ASSERT_EQ(got, bits) << len << " +" << off << " @" << i;
                }
                ASSERT_TRUE(dst.GuardsIntact());
            }
        }
    }
    for (int32_t len : {1, 3, 16, 17, 0x8000, 0x8001, 0x80001}) {
        for (int size : {1, 2, 4}) {
            const size_t bytes = size_t(len) * size_t(size);
            Guarded dst(bytes, 7);
            if (size == 1) PRIM_VARIANTS(primVecZero8u)[b](dst.data(), len);
            if (size == 2) PRIM_VARIANTS(primVecZero16u)[b](dst.as<uint16_t>(), len);
            if (size == 4) PRIM_VARIANTS(primVecZero32f)[b](dst.as<float>(), len);
            for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(dst.data()[i], 0) << size << " " << len;
            ASSERT_TRUE(dst.GuardsIntact());
        }
    }
}

PRIM_INSTANTIATE_BUILDS(VecMemoryTest);

// AVX builds with a 2 MiB cache: the float set streams above 0x200000 bytes
// when the vector is larger than the cache and its destination 4-byte aligned.
TEST(VecSetAvx, StreamsAboveTheCache) {
    memtest::ScopedCache cache(2 << 20);
    struct Case {
        int32_t len;
        size_t off;
        bool stream;
    };
    const Case kCases[] = {
        {0x80001, 0, true}, {0x80001, 36, true}, {0x80000, 0, false}, {0x80001, 2, false}, {0x80011, 60, true}};
    for (int b = 2; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        for (const Case& c : kCases) {
            Guarded dst(size_t(c.len) * 4, c.off);
            PathProbe paths;
            ASSERT_EQ(PRIM_VARIANTS(primVecSet32f)[b](-0.0f, dst.as<float>(), c.len), kPrimOk);
            EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << b << " " << c.len << " +" << c.off;
            for (size_t i = 0; i < size_t(c.len) * 4; ++i) ASSERT_EQ(dst.data()[i], i % 4 == 3 ? 0x80 : 0) << i;
            EXPECT_TRUE(dst.GuardsIntact());
        }
    }
}

// AVX builds: the byte zero uses the string store above 0x8000 bytes, the
// 16- and 32-bit zeros above 0x200000 bytes.
TEST(VecZeroAvx, StringStoreAboveTheThresholds) {
    for (int b = 2; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        struct Case {
            int size;
            int32_t len;
            bool string;
        };
        const Case kCases[] = {{1, 0x8000, false},  {1, 0x8001, true},   {2, 0x100000, false},
                               {2, 0x100001, true}, {4, 0x80000, false}, {4, 0x80001, true}};
        for (const Case& c : kCases) {
            const size_t bytes = size_t(c.len) * size_t(c.size);
            Guarded dst(bytes, 3);
            PathProbe paths;
            if (c.size == 1) PRIM_VARIANTS(primVecZero8u)[b](dst.data(), c.len);
            if (c.size == 2) PRIM_VARIANTS(primVecZero16u)[b](dst.as<uint16_t>(), c.len);
            if (c.size == 4) PRIM_VARIANTS(primVecZero32f)[b](dst.as<float>(), c.len);
            EXPECT_EQ(paths(kPrimMemPathStringMove), c.string ? 1u : 0u) << b << " " << c.size << " " << c.len;
            for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(dst.data()[i], 0);
            EXPECT_TRUE(dst.GuardsIntact());
        }
    }
}

// The dispatched entries reach the build the process runs.
TEST(VecMemoryEntries, DispatchedCopy) {
    std::vector<float> src = {1.0f, -0.0f, 3.5f}, dst(3, 9.0f);
    EXPECT_EQ(primVecCopy32f(src.data(), dst.data(), 3), kPrimOk);
    EXPECT_EQ(std::memcmp(src.data(), dst.data(), 12), 0);
    EXPECT_EQ(primVecCopy32f(nullptr, dst.data(), 3), kPrimErrNullPointer);
}

}  // namespace
