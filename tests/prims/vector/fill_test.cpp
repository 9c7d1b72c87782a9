// Set and zero kernels of every build: every element holds the value byte for
// byte at every alignment, nothing outside the range is written, and the large
// paths stream exactly when their rule says so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/prims/vector/mem_test_util.h"
#include "tests/support/fake_cpu.h"

namespace {

using memtest::Guarded;
using memtest::PathProbe;

// A set kernel with a uniform face: (value bytes, destination, count).
struct SetKernel {
    // Also the gtest instance name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    int build;
    int size;  // element size in bytes
    // The value must point to at least size readable bytes, and count is in elements, not bytes.
    void (*fn)(const uint8_t* value, void* dst, int32_t count);
};
void PrintTo(const SetKernel& k, std::ostream* os) { *os << k.name; }

// Reads the first sizeof(T) bytes as an integer and widens them with zeros. Going through memcpy
// avoids alignment and aliasing trouble and keeps the value out of float registers. On
// little-endian x86 the first four bytes of kValue give 0x7F800001.
template <typename T>
uint64_t Bits(const uint8_t* v) {
    T x;
    std::memcpy(&x, v, sizeof x);
    return uint64_t(x);
}

// The SSE kernels take a pointer to the value and an unsigned count, the AVX family takes the
// value as integer bits and a signed count. The lambdas hide that difference, so one test body
// serves all 17 kernels.
const std::vector<SetKernel>& SetKernels() {
    static const std::vector<SetKernel> k = {
        {"ssse3_16u", 0, 2,
         [](const uint8_t* v, void* d, int32_t n) {
             // The cast turns a negative count into a huge unsigned one: -5 arrives as 0xFFFFFFFB.
             // The kernel is still expected to write nothing for it, which
             // ZeroOrNegativeCountWritesNothing checks.
             primVecSetKernel16u_ssse3(reinterpret_cast<const uint16_t*>(v), d, uint32_t(n));
         }},
        {"ssse3_32f", 0, 4,
         [](const uint8_t* v, void* d, int32_t n) {
             primVecSetKernel32f_ssse3(reinterpret_cast<const float*>(v), d, uint32_t(n));
         }},
        {"ssse3_64s", 0, 8,
         [](const uint8_t* v, void* d, int32_t n) {
             primVecSetKernel64s_ssse3(reinterpret_cast<const int64_t*>(v), d, uint32_t(n));
         }},
        {"ssse3_64sc", 0, 16,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel64sc_ssse3(v, d, uint32_t(n)); }},
        {"sse4_16u", 1, 2,
         [](const uint8_t* v, void* d, int32_t n) {
             primVecSetKernel16u_sse4(reinterpret_cast<const uint16_t*>(v), d, uint32_t(n));
         }},
        {"sse4_32f", 1, 4,
         [](const uint8_t* v, void* d, int32_t n) {
             primVecSetKernel32f_sse4(reinterpret_cast<const float*>(v), d, uint32_t(n));
         }},
        {"sse4_64f", 1, 8,
         [](const uint8_t* v, void* d, int32_t n) {
             primVecSetKernel64f_sse4(reinterpret_cast<const double*>(v), d, uint32_t(n));
         }},
        {"sse4_64fc", 1, 16,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel64fc_sse4(v, d, uint32_t(n)); }},
        {"avx_32f", 2, 4,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel32f_avx(Bits<uint32_t>(v), d, n); }},
        {"avx_16u", 2, 2,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel16u_avx(Bits<uint16_t>(v), d, n); }},
        {"avx_8u", 2, 1, [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel8u_avx(Bits<uint8_t>(v), d, n); }},
        {"avx2_32f", 3, 4,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel32f_avx2(Bits<uint32_t>(v), d, n); }},
        {"avx2_16u", 3, 2,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel16u_avx2(Bits<uint16_t>(v), d, n); }},
        {"avx2_8u", 3, 1,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel8u_avx2(Bits<uint8_t>(v), d, n); }},
        {"avx512_32f", 4, 4,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel32f_avx512(Bits<uint32_t>(v), d, n); }},
        {"avx512_16u", 4, 2,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel16u_avx512(Bits<uint16_t>(v), d, n); }},
        {"avx512_8u", 4, 1,
         [](const uint8_t* v, void* d, int32_t n) { primVecSetKernel8u_avx512(Bits<uint8_t>(v), d, n); }},
    };
    return k;
}

// Values whose bytes all differ; the 32-bit one is a signalling NaN, the
// 64-bit one a signalling NaN too, so nothing may pass them through a float
// register.
const uint8_t kValue[16] = {0x01, 0x00, 0x80, 0x7F, 0x00, 0x00, 0xF0, 0x7F,
                            0xA5, 0x5A, 0xC3, 0x3C, 0x11, 0x22, 0x33, 0x44};

class SetKernelTest : public ::testing::TestWithParam<SetKernel> {
protected:
    void SetUp() override {
        if (!primTestBuildAvailable(GetParam().build)) GTEST_SKIP();
    }
    // Fills count elements at a byte offset that need not be a multiple of the element size, then
    // checks the bytes and the guard bands. A failed ASSERT leaves this helper but not the
    // caller's loops.
    void CheckFill(size_t count, size_t offset, const uint8_t* value = kValue) {
        const SetKernel& k = GetParam();
        const size_t bytes = count * size_t(k.size);
        Guarded dst(bytes, offset);
        k.fn(value, dst.data(), int32_t(count));
        // Bytes are compared instead of elements because a NaN is unequal to itself and -0.0
        // equals 0.0. With 4-byte elements, byte 6 must match value[2].
        for (size_t i = 0; i < bytes; ++i)
            ASSERT_EQ(dst.data()[i], value[i % size_t(k.size)])
                << k.name << " count " << count << " +" << offset << " byte " << i;
        ASSERT_TRUE(dst.GuardsIntact()) << k.name << " count " << count << " +" << offset;
    }
};

TEST_P(SetKernelTest, SmallCountsAtEveryAlignment) {
    // 80 counts at 64 offsets make 5,120 fills per kernel. They reach 80 bytes for 1-byte elements
    // and 1,280 bytes for 16-byte ones.
    for (size_t count = 1; count <= 80; ++count)
        for (size_t off = 0; off < 64; ++off) CheckFill(count, off);
}

TEST_P(SetKernelTest, PathEdges) {
    // The block sizes, the backward blocks of the AVX kernels (from 0x8000
    // bytes after the peel) and the large paths of the SSE kernels (above
    // 1 MiB).
    const size_t e = size_t(GetParam().size);
    // Sizes are in bytes and are divided by the element size, rounding down: 252 bytes become 15
    // elements of 16 bytes, or 240 bytes. The last size exceeds 1 MiB by 48 bytes, so it stays
    // above that limit for every element size.
    const size_t kBytes[] = {252,    256,    260,    0x1FF0, 0x7FC0,   0x7FE4,
                             0x8000, 0x8020, 0x8040, 0x80A0, 0x100000, 0x100000 + 16 * 3};
    for (size_t bytes : kBytes)
        for (size_t off : {0, 1, 2, 4, 8, 12, 30}) CheckFill(bytes / e, off);
}

TEST_P(SetKernelTest, ZeroOrNegativeCountWritesNothing) {
    // One buffer serves both calls, since neither may leave a mark on it.
    Guarded dst(64, 3);
    GetParam().fn(kValue, dst.data(), 0);
    GetParam().fn(kValue, dst.data(), -5);
    EXPECT_TRUE(dst.OnlyTouched({}));
}

TEST_P(SetKernelTest, NegativeZeroAndNaNBitForBit) {
    uint8_t minusZero[16] = {};
    // Sets the last byte of each element to 0x80, which in little-endian order holds the sign bit.
    // For 4-byte elements these are bytes 3, 7, 11 and 15, giving -0.0 as a float. A kernel that
    // treated the value as plain zero would lose that bit.
    for (size_t i = 0; i < 16; i += size_t(GetParam().size)) minusZero[i + size_t(GetParam().size) - 1] = 0x80;
    for (size_t off : {0, 2, 5}) CheckFill(37, off, minusZero);
}

// Makes the kernel's name the last part of the test name, so one kernel can be selected with a
// filter.
std::string SetName(const ::testing::TestParamInfo<SetKernel>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Kernels, SetKernelTest, ::testing::ValuesIn(SetKernels()), SetName);

// The cases the AVX-family float kernel names: count 1 at +2; 63 and 64 at a
// 32-byte boundary; 0x1FFF and 0x2000 there; 0x2000 and 0x2008 at +4; 8200 at
// +4. And the 16-bit count 3 and 8-bit count 7.
TEST(SetKernelAvx, NamedCases) {
    struct Case {
        int size;
        size_t count, off;
    };
    // For floats at +4 a 32-byte boundary is 28 bytes away. 0x2000 elements are 0x8000 bytes and
    // leave 0x7FE4 past that boundary, under the 0x8000 limit for backward blocks; 0x2008 elements
    // leave 0x8004, just over it. At offset 0, 0x1FFF and 0x2000 elements lie on either side of
    // the same limit.
    const Case kCases[] = {{4, 1, 2},      {4, 63, 0},     {4, 64, 0},   {4, 0x1FFF, 0}, {4, 0x2000, 0},
                           {4, 0x2000, 4}, {4, 0x2008, 4}, {4, 8200, 4}, {2, 3, 0},      {1, 7, 0}};
    for (const SetKernel& k : SetKernels()) {
        // Unavailable builds are passed over one by one instead of skipping the test, so the
        // remaining ones are still checked.
        if (k.build < 2 || !primTestBuildAvailable(k.build)) continue;
        for (const Case& c : kCases) {
            // A case applies just to kernels of its element size, because its count is in
            // elements.
            if (c.size != k.size) continue;
            const size_t bytes = c.count * size_t(k.size);
            Guarded dst(bytes, c.off);
            k.fn(kValue, dst.data(), int32_t(c.count));
            for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(dst.data()[i], kValue[i % size_t(k.size)]) << k.name;
            EXPECT_TRUE(dst.GuardsIntact()) << k.name << " " << c.count;
        }
    }
}

FakeCpu IntelWithLeaf2(uint8_t descriptor) {
    FakeCpu cpu;
    cpu.Avx512();
    // The iteration count 1 sits in the low byte and the descriptor in the one above, so 0x43
    // gives 0x4301.
    cpu.leaf(2).eax = 0x01u | (uint32_t(descriptor) << 8);
    return cpu;
}

// SSE large fills (above 1 MiB) stream when the range exceeds the leaf-2 cache:
// with 512 KiB (descriptor 0x43) every large fill does, with 4 MiB (0x49) a
// fill of just over 1 MiB does not. Any other vendor never streams.
TEST(SetKernelSse, LargeFillStreamsAboveTheLeaf2Cache) {
    struct Case {
        const char* vendor;
        uint8_t descriptor;
        size_t bytes, off;
        bool stream;
    };
    // Size alone is not enough to stream. At offset 1 no element of 2 bytes or more can start on a
    // 16-byte boundary, so that fill stays on the plain path although it exceeds the cache. At
    // offset 8, 0x400040 bytes still leave 0x400038 beyond the next boundary, more than 4 MiB.
    const Case kCases[] = {{"GenuineIntel", 0x43, 0x100000, 0, false},  // not above 1 MiB
                           {"GenuineIntel", 0x43, 0x100010, 0, true},
                           {"GenuineIntel", 0x43, 0x100040, 8, true},   // peeled or rotated first
                           {"GenuineIntel", 0x43, 0x100010, 1, false},  // element by element
                           {"GenuineIntel", 0x49, 0x100010, 0, false},
                           {"GenuineIntel", 0x49, 0x400040, 8, true},
                           {"AuthenticAMD", 0x43, 0x400010, 0, false}};
    for (const Case& c : kCases) {
        FakeCpu cpu(c.vendor);
        cpu.Avx512();
        cpu.leaf(2).eax = 0x01u | (uint32_t(c.descriptor) << 8);
        ScopedFakeCpu fake(cpu);
        for (const SetKernel& k : SetKernels()) {
            // Just the two SSE builds follow the leaf-2 rule tested here.
            if (k.build > 1 || !primTestBuildAvailable(k.build)) continue;
            Guarded dst(c.bytes, c.off);
            PathProbe paths;
            // Every size in the table is a multiple of 16, so the division is exact and the byte
            // loop below covers precisely what was filled. Keep that when adding cases.
            k.fn(kValue, dst.data(), int32_t(c.bytes / size_t(k.size)));
            EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << k.name << " " << c.bytes;
            for (size_t i = 0; i < c.bytes; ++i)
                ASSERT_EQ(dst.data()[i], kValue[i % size_t(k.size)]) << k.name << " byte " << i;
            EXPECT_TRUE(dst.GuardsIntact());
        }
    }
}

// The zero engines of every build.
struct ZeroKernel {
    const char* name;
    int build;
    // The count is in bytes here, unlike in SetKernel.
    void (*fn)(void* dst, int32_t count);
};
void PrintTo(const ZeroKernel& k, std::ostream* os) { *os << k.name; }

// Covers the general, long and large entry points of the AVX builds separately, so the inner
// engines are also run at small counts and odd offsets and not just at sizes a dispatcher might
// send them.
const std::vector<ZeroKernel>& ZeroKernels() {
    static const std::vector<ZeroKernel> k = {
        {"ssse3", 0, [](void* d, int32_t n) { primVecZeroKernel8u_ssse3(d, n); }},
        {"sse4", 1, [](void* d, int32_t n) { primVecZeroBytes_sse4(d, n); }},
        {"avx", 2, [](void* d, int32_t n) { primVecZeroKernel8u_avx(d, n); }},
        {"avx_long", 2, primVecZeroLong8u_avx},
        {"avx_large", 2, [](void* d, int32_t n) { primVecZeroLarge8u_avx(d, n); }},
        {"avx2", 3, [](void* d, int32_t n) { primVecZeroKernel8u_avx2(d, n); }},
        {"avx2_long", 3, primVecZeroLong8u_avx2},
        {"avx2_large", 3, [](void* d, int32_t n) { primVecZeroLarge8u_avx2(d, n); }},
        {"avx512", 4, [](void* d, int32_t n) { primVecZeroKernel8u_avx512(d, n); }},
        {"avx512_long", 4, primVecZeroLong8u_avx512},
        {"avx512_large", 4, [](void* d, int32_t n) { primVecZeroLarge8u_avx512(d, n); }},
    };
    return k;
}

class ZeroKernelTest : public ::testing::TestWithParam<ZeroKernel> {
protected:
    void SetUp() override {
        // Skipping here stops the body from calling a build the processor cannot run.
        if (!primTestBuildAvailable(GetParam().build)) GTEST_SKIP();
    }
};

TEST_P(ZeroKernelTest, ExactlyNZeroBytesAtEveryAlignment) {
    // Values around powers of two from 1 to 256, where the handling of heads and tails tends to
    // change, then 32768 and 32769 for longer runs.
    const size_t kCounts[] = {1,  2,  3,  4,  5,   7,   8,   9,   15,  16,   17,    31,   32,
                              33, 63, 64, 65, 127, 128, 255, 256, 257, 1000, 32768, 32769};
    for (size_t n : kCounts) {
        for (size_t off = 0; off < 64; ++off) {
            Guarded dst(n, off);
            GetParam().fn(dst.data(), int32_t(n));
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst.data()[i], 0) << n << " +" << off << " @" << i;
            ASSERT_TRUE(dst.GuardsIntact()) << GetParam().name << " " << n << " +" << off;
        }
    }
    // A count of 0 must leave the whole buffer alone, even at an odd address. It is checked
    // outside the loops because there are no zeroed bytes to verify.
    Guarded dst(32, 1);
    GetParam().fn(dst.data(), 0);
    EXPECT_TRUE(dst.OnlyTouched({}));
}

std::string ZeroName(const ::testing::TestParamInfo<ZeroKernel>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Kernels, ZeroKernelTest, ::testing::ValuesIn(ZeroKernels()), ZeroName);

TEST(ZeroKernelSse, StreamsAboveHalfAMiBFromTheLeaf2Cache) {
    struct Case {
        uint8_t descriptor;
        size_t bytes, off;
        bool stream;
    };
    // Two limits apply to the bytes left after aligning to 16: more than 0x80000, and at least the
    // cache size. At offset 7 the peel takes 9 bytes, so 0x80011 leaves 0x80008 and streams. At
    // offset 3 it takes 13, so 0x400000 leaves 0x3FFFF3, below 4 MiB, and does not. Equality
    // passes the second limit but not the first.
    const Case kCases[] = {{0x43, 0x80000, 0, false},   // not above 0x80000
                           {0x43, 0x80001, 0, true},    // above, and at least 512 KiB
                           {0x43, 0x80011, 7, true},    // peel first, then the same rule
                           {0x49, 0x100000, 0, false},  // below the 4 MiB cache
                           {0x49, 0x400000, 3, false},  // the rest after the peel is below it
                           {0x49, 0x400000, 0, true}};
    for (const Case& c : kCases) {
        FakeCpu cpu = IntelWithLeaf2(c.descriptor);
        // The fake must be in place before the kernels run, since the descriptor decides whether
        // they stream. It is removed at the end of each case.
        ScopedFakeCpu fake(cpu);
        for (const ZeroKernel& k : ZeroKernels()) {
            if (k.build > 1 || !primTestBuildAvailable(k.build)) continue;
            Guarded dst(c.bytes, c.off);
            PathProbe paths;
            k.fn(dst.data(), int32_t(c.bytes));
            // One streamed pass per call is expected, counted by a probe made afresh for each
            // kernel.
            EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << k.name << " " << c.bytes;
            for (size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(dst.data()[i], 0);
            EXPECT_TRUE(dst.GuardsIntact());
        }
    }
}

TEST(ZeroKernelAvx, LongZeroKeepsTheDirectionFlag) {
    const std::pair<int, void (*)(void*, int32_t)> kLongs[] = {
        {2, primVecZeroLong8u_avx}, {3, primVecZeroLong8u_avx2}, {4, primVecZeroLong8u_avx512}};
    // Carries the kernel and its destination through the single void pointer that the callback
    // receives.
    struct Call {
        void (*fn)(void*, int32_t);
        void* dst;
    };
    for (auto [build, fn] : kLongs) {
        if (!primTestBuildAvailable(build)) continue;
        Guarded dst(0x9001, 5);
        Call call{fn, dst.data()};
        // The kernel is entered with the direction flag set, under which x86 string stores run
        // downwards. The range must still be zeroed upwards from dst with the guards intact, and
        // the flag must be set again on return.
        EXPECT_TRUE(memtest::CallWithDirectionFlag(
            [](void* p) {
                auto* c = static_cast<Call*>(p);
                // The length is repeated as a literal because Call does not carry it. It must
                // equal the size of the guarded buffer above and the limit of the check below.
                c->fn(c->dst, 0x9001);
            },
            &call));
        for (size_t i = 0; i < 0x9001; ++i) ASSERT_EQ(dst.data()[i], 0);
        EXPECT_TRUE(dst.GuardsIntact());
    }
}

}  // namespace
