// The byte-copy engines of every build: exact bytes at every alignment, nothing
// outside the two ranges, and the rules that pick the streaming, backward and
// string-move paths.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/prims/vector/mem_test_util.h"
#include "tests/support/fake_cpu.h"

namespace {

using memtest::Guarded;
using memtest::PathProbe;

// The source comes first and the destination second, the reverse of memcpy. Every entry in
// Engines() is called through this one shape.
typedef void (*CopyFn)(const void* src, void* dst, int32_t count);

// One engine under test. The name doubles as the gtest instance name, so it must be unique and
// hold just letters, digits and underscores.
struct Engine {
    const char* name;
    // Index passed to primTestBuildAvailable: 0 ssse3, 1 sse4, 2 avx, 3 avx2, 4 avx512.
    int build;
    CopyFn fn;
};
// gtest finds this by argument-dependent lookup and prints the name for a failing parameter
// instead of a dump of the struct's bytes.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

// The captureless lambdas convert to CopyFn and adapt engines whose count type or return type
// differs; ssse3, for one, takes an unsigned count. The long engines already have the right
// signature and go in directly. The static local is built on the first call, so the order of
// static initialisation does not matter.
const std::vector<Engine>& Engines() {
    static const std::vector<Engine> kEngines = {
        {"ssse3", 0, [](const void* s, void* d, int32_t n) { primVecCopyBytes_ssse3(s, d, uint32_t(n)); }},
        {"sse4", 1, [](const void* s, void* d, int32_t n) { primVecCopyBytes_sse4(s, d, n); }},
        {"avx", 2, [](const void* s, void* d, int32_t n) { primVecCopyBytes_avx(s, d, n); }},
        {"avx_short", 2, [](const void* s, void* d, int32_t n) { primVecCopyBytesShort_avx(s, d, n); }},
        {"avx_long", 2, primVecCopyBytesLong_avx},
        {"avx2", 3, [](const void* s, void* d, int32_t n) { primVecCopyBytes_avx2(s, d, n); }},
        {"avx2_short", 3, [](const void* s, void* d, int32_t n) { primVecCopyBytesShort_avx2(s, d, n); }},
        {"avx2_long", 3, primVecCopyBytesLong_avx2},
        {"avx512", 4, [](const void* s, void* d, int32_t n) { primVecCopyBytes_avx512(s, d, n); }},
        {"avx512_short", 4, [](const void* s, void* d, int32_t n) { primVecCopyBytesShort_avx512(s, d, n); }},
        {"avx512_long", 4, primVecCopyBytesLong_avx512},
    };
    return kEngines;
}

class CopyEngineTest : public ::testing::TestWithParam<Engine> {
protected:
    // A skip raised in SetUp keeps the test body from running, so an engine is not called on a
    // processor that lacks its build.
    void SetUp() override {
        if (!primTestBuildAvailable(GetParam().build)) GTEST_SKIP() << "build not available";
    }
    // Copies count bytes between ranges at each pair of page offsets and
    // checks the destination and both guard bands.
    void CheckCopies(size_t count, const std::vector<std::pair<size_t, size_t>>& pairs) {
        // The buffers are made once per count and then moved to each pair of offsets, which spares
        // an allocation for every pair.
        Guarded src(count, 0, 1, 64), dst(count, 0, 2, 64);
        for (auto [srcOff, dstOff] : pairs) {
            src.Move(srcOff);
            dst.Move(dstOff);
            // The expected bytes are saved before the call, so an engine that damages its source
            // cannot make the comparison pass by accident.
            const std::vector<uint8_t> before(src.data(), src.data() + count);
            GetParam().fn(src.data(), dst.data(), int32_t(count));
            // A failed ASSERT returns from this helper alone. The remaining pairs for this count
            // are dropped, but the caller's loop still goes on to the next count.
            ASSERT_EQ(std::memcmp(dst.data(), before.data(), count), 0)
                << GetParam().name << " count " << count << " src+" << srcOff << " dst+" << dstOff;
            ASSERT_TRUE(dst.GuardsIntact())
                << GetParam().name << " count " << count << " src+" << srcOff << " dst+" << dstOff;
            ASSERT_TRUE(src.GuardsIntact());
        }
    }
};

// A spread of (source, destination) offsets within 64 bytes.
const std::vector<size_t> kOffsets = {0, 1, 2, 3, 4, 7, 8, 12, 15, 16, 17, 24, 31, 32, 33, 48, 63};

// The 17 offsets paired with themselves give 289 pairs, so 300 counts make 86,700 copies per
// engine. Count 0 has its own test below, because there the returned pointer matters too.
TEST_P(CopyEngineTest, SmallCountsAtEveryAlignment) {
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t s : kOffsets)
        for (size_t d : kOffsets) pairs.push_back({s, d});
    for (size_t count = 1; count <= 300; ++count) CheckCopies(count, pairs);
}

// Counts just below, at and above sizes where an engine may change its method. For example,
// 0x20000 is the largest rest that ssse3 copies without a cache lookup, and 0x100000 is the first
// count for which sse4 makes one, as the leaf-2 cases below show.
TEST_P(CopyEngineTest, ClassEdges) {
    const size_t kEdges[] = {15,     16,     63,     64,      65,      127,     128,     255,      256,     0x3FFF,
                             0x4000, 0x7FFF, 0x8000, 0x1FFFF, 0x20000, 0x20001, 0xFFFFF, 0x100000, 0x100001};
    // A few pairs stand in for the full grid because these counts reach 1 MiB. They cover both
    // ranges aligned, one side off by a byte, and equal positions within 32 bytes, such as 5 and
    // 37.
    const std::vector<std::pair<size_t, size_t>> kPairs = {{0, 0},   {1, 0},  {0, 1},  {5, 37},
                                                           {16, 48}, {63, 1}, {32, 0}, {4, 60}};
    for (size_t count : kEdges) CheckCopies(count, kPairs);
}

// Copying a range onto itself must leave it unchanged. A page-offset difference of 0 selects the
// backward path in the direction tests below, so this also checks that path with truly shared
// memory.
TEST_P(CopyEngineTest, DestinationEqualToSource) {
    for (size_t count : {1, 15, 16, 63, 64, 200, 256, 0x4000, 0x8000, 0x20001, 0x100001}) {
        for (size_t off : {0, 3, 32}) {
            Guarded buf(count, off);
            // With one buffer as both source and destination, comparing the two would prove
            // nothing; the saved bytes are the reference.
            const std::vector<uint8_t> before(buf.data(), buf.data() + count);
            GetParam().fn(buf.data(), buf.data(), int32_t(count));
            ASSERT_EQ(std::memcmp(buf.data(), before.data(), count), 0) << count;
            ASSERT_TRUE(buf.GuardsIntact());
        }
    }
}

// Names the instances after the engine rather than by index, as in
// Engines/CopyEngineTest.ClassEdges/avx2_long.
std::string EngineName(const ::testing::TestParamInfo<Engine>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Engines, CopyEngineTest, ::testing::ValuesIn(Engines()), EngineName);

// A count of 0 writes nothing and returns the destination.
TEST(CopyEngineZero, NothingWritten) {
    Guarded src(16, 0), dst(16, 0);
    // Kept to show that the first byte survives the calls. The direct calls below are needed
    // because the lambdas in Engines() drop the returned pointer.
    const uint8_t first = dst.data()[0];
    if (primTestBuildAvailable(0)) {
        EXPECT_EQ(primVecCopyBytes_ssse3(src.data(), dst.data(), 0), dst.data());
    }
    if (primTestBuildAvailable(1)) {
        EXPECT_EQ(primVecCopyBytes_sse4(src.data(), dst.data(), 0), dst.data());
    }
    if (primTestBuildAvailable(2)) {
        EXPECT_EQ(primVecCopyBytesShort_avx(src.data(), dst.data(), 0), dst.data());
    }
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        // Both short engines must have the same function type for this conditional to compile.
        auto shortPart = b == 3 ? primVecCopyBytesShort_avx2 : primVecCopyBytesShort_avx512;
        EXPECT_EQ(shortPart(src.data(), dst.data(), 0), dst.data());
    }
    EXPECT_EQ(dst.data()[0], first);
    EXPECT_TRUE(dst.GuardsIntact());
    EXPECT_TRUE(dst.OnlyTouched({}));
}

// Two 16-byte aligned ranges whose page offsets differ by delta (source minus
// destination): the SSE4 engine runs forward for 160 and -3952, backward for
// 0, 176 and -3936.
TEST(CopyEngineSse4, DirectionByPageOffset) {
    if (!primTestBuildAvailable(1)) GTEST_SKIP();
    struct Case {
        size_t srcOff, dstOff;
        bool backward;
    };
    // The differences are 0, 160, 176, -3936 and -3952. Note that -3936 and 160 are equal modulo
    // 4096 yet choose opposite directions, so the rule depends on the sign and the difference must
    // not be reduced to a page offset first.
    const Case kCases[] = {{256, 256, true}, {416, 256, false}, {432, 256, true}, {64, 4000, true}, {48, 4000, false}};
    for (const Case& c : kCases) {
        for (size_t count : {64, 100, 4096, 4097 + 63}) {
            Guarded src(count, c.srcOff, 3), dst(count, c.dstOff, 4);
            // A fresh probe for each copy, since the expected path counts of 0 or 1 describe a
            // single call.
            PathProbe paths;
            primVecCopyBytes_sse4(src.data(), dst.data(), int32_t(count));
            EXPECT_EQ(std::memcmp(src.data(), dst.data(), count), 0);
            EXPECT_TRUE(dst.GuardsIntact());
            EXPECT_EQ(paths(kPrimMemPathBackward), c.backward ? 1u : 0u)
                << "delta " << int(c.srcOff) - int(c.dstOff) << " count " << count;
        }
    }
}

// AVX2 and AVX-512 without streaming: the destination 0x40 bytes above the
// source in the page runs backward; the other way round is one string move.
TEST(CopyEngineAvx2, BackwardOrStringMoveByPageOffset) {
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        auto top = b == 3 ? primVecCopyBytes_avx2 : primVecCopyBytes_avx512;
        struct Case {
            size_t srcOff, dstOff;
            bool backward;
        };
        // Destination minus source decides. 0x40, 0x9E (0x19F - 0x101) and 0 run backward, while
        // 0xA0 (0x1A1 - 0x101) and a destination below the source use the string move. The third
        // and fourth cases thus pin the upper limit of the backward window to within two bytes.
        for (const Case& c : {Case{0x100, 0x140, true}, Case{0x140, 0x100, false}, Case{0x101, 0x19F, true},
                              Case{0x101, 0x1A1, false}, Case{0x13, 0x13, true}}) {
            // Both counts are far below the 0x400000 bytes above which these engines consider
            // streaming, so the cache size plays no part here.
            for (size_t count : {0x8000, 0x8000 + 37}) {
                Guarded src(count, c.srcOff, 5), dst(count, c.dstOff, 6);
                PathProbe paths;
                top(src.data(), dst.data(), int32_t(count));
                EXPECT_EQ(std::memcmp(src.data(), dst.data(), count), 0);
                EXPECT_TRUE(dst.GuardsIntact());
                EXPECT_EQ(paths(kPrimMemPathBackward), c.backward ? 1u : 0u);
                EXPECT_EQ(paths(kPrimMemPathStringMove), c.backward ? 0u : 1u);
                EXPECT_EQ(paths(kPrimMemPathStream), 0u);
            }
        }
    }
}

// The leaf-2 descriptor 0x49 stands for a 4 MiB cache.
FakeCpu IntelWithLeaf2(uint8_t descriptor) {
    FakeCpu cpu;
    cpu.Avx512();
    // The low byte of eax is 1, the iteration count the lookup requires, and the next byte carries
    // the descriptor: 0x49 gives 0x4901.
    cpu.leaf(2).eax = 0x01u | (uint32_t(descriptor) << 8);
    return cpu;
}

TEST(CopyEngineLeaf2, StreamsFromHalfTheCache) {
    FakeCpu cpu = IntelWithLeaf2(0x49);
    // Declared after cpu, so it is destroyed first and the fake does not outlive the processor
    // description it was given.
    ScopedFakeCpu fake(cpu);
    struct Case {
        int build;
        size_t count;
        size_t dstOff;
        bool lookup, stream;
    };
    // The two builds differ at exactly half the cache: with 0x200000 aligned bytes sse4 streams
    // and ssse3 does not, needing one byte more. Both apply their limits to what is left after
    // aligning the destination to 16 bytes. At offset 9 the ssse3 head is 7 bytes, so 0x20007
    // leaves 0x20000 and no lookup follows.
    const Case kCases[] = {
        {1, 0x100000, 0, true, false},      // 1 MiB < half of 4 MiB
        {1, 0x200000, 0, true, true},       // 2 MiB: half the cache
        {1, 0x200000 + 11, 5, true, true},  // the head of 11 bytes leaves 2 MiB
        {1, 0x200000, 5, true, false},      // ... or 11 bytes less than half
        {1, 0xFFFFF, 0, false, false},      // below 1 MiB: no lookup
        {0, 0x20000, 0, false, false},      // rest exactly 0x20000: no lookup
        {0, 0x20000 + 7, 9, false, false},  // rest 0x20000 after the peel
        {0, 0x200000, 0, true, false},      // not above half the cache
        {0, 0x200001, 0, true, true},
    };
    for (const Case& c : kCases) {
        if (!primTestBuildAvailable(c.build)) continue;
        Guarded src(c.count, 3, 7), dst(c.count, c.dstOff, 8);
        PathProbe paths;
        if (c.build == 0)
            primVecCopyBytes_ssse3(src.data(), dst.data(), uint32_t(c.count));
        else
            primVecCopyBytes_sse4(src.data(), dst.data(), int32_t(c.count));
        EXPECT_EQ(std::memcmp(src.data(), dst.data(), c.count), 0);
        EXPECT_TRUE(dst.GuardsIntact());
        // For the lookup it matters just whether it happened, not how often, whereas a streamed
        // copy must be counted exactly once.
        EXPECT_EQ(paths(kPrimMemPathLeaf2Lookup) > 0, c.lookup) << c.build << " " << c.count;
        EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << c.build << " " << c.count;
    }
}

// Each processor breaks one condition of the lookup, which must then return -1, and both SSE
// engines must take that as a reason not to stream.
TEST(CopyEngineLeaf2, LookupFailsOnOtherProcessors) {
    FakeCpu amd("AuthenticAMD");
    amd.Avx512();
    // The descriptor itself is a valid one, so the failure can come just from the vendor.
    amd.leaf(2).eax = 0x01u | (0x43u << 8);
    FakeCpu twoIterations = IntelWithLeaf2(0x43);
    twoIterations.leaf(2).eax = 0x02u | (0x43u << 8);
    FakeCpu flagged = IntelWithLeaf2(0x01);
    flagged.leaf(2).ebx = 0x80000043u;  // bit 31: the register carries no descriptors
    FakeCpu unknown = IntelWithLeaf2(0xFF);
    for (FakeCpu* cpu : {&amd, &twoIterations, &flagged, &unknown}) {
        ScopedFakeCpu fake(*cpu);
        EXPECT_EQ(primCacheSizeLeaf2(), -1);
        for (int build = 0; build <= 1; ++build) {
            if (!primTestBuildAvailable(build)) continue;
            // 3 MiB is above the size at which either engine looks up the cache and well above
            // half of the 512 KiB that 0x43 stands for, so a wrongly accepted descriptor would
            // show up as streaming.
            const size_t count = 0x300000;
            Guarded src(count, 0, 9), dst(count, 0, 10);
            PathProbe paths;
            if (build == 0)
                primVecCopyBytes_ssse3(src.data(), dst.data(), uint32_t(count));
            else
                primVecCopyBytes_sse4(src.data(), dst.data(), int32_t(count));
            EXPECT_EQ(std::memcmp(src.data(), dst.data(), count), 0);
            EXPECT_EQ(paths(kPrimMemPathStream), 0u);
        }
    }
}

TEST(CopyEngineLeaf2, TableIsTheProbeTableCutAt512KiB) {
    int i = 0;
    // The table is a run of byte pairs, descriptor then packed size, ended by a zero descriptor.
    // The index is declared outside the loop because the checks after it need the final value.
    for (const uint8_t* e = kPrimLeaf2CacheTable; e[0] != 0; e += 2, ++i) {
        ASSERT_LT(i, 55);
        EXPECT_EQ(e[0], kPrimCacheDescriptors[i].descriptor) << i;
        // The high four bits are a multiplier and the low four a shift in units of 256 KiB. A byte
        // of 0x14, for example, means 1 << (4 + 18), which is 4 MiB.
        EXPECT_EQ(uint32_t(e[1] >> 4) << ((e[1] & 15) + 18), kPrimCacheDescriptors[i].size) << i;
    }
    EXPECT_EQ(i, 43);
    EXPECT_EQ(kPrimCacheDescriptors[i].size, 384u << 10);  // the next entry is below 512 KiB
}

TEST(CopyEngineLeaf2, EachDescriptorGivesItsSize) {
    // 43 is the entry count confirmed by the test above, which also shows that both tables have
    // the same order; index i relies on that.
    for (int i = 0; i < 43; ++i) {
        FakeCpu cpu = IntelWithLeaf2(0x01);
        // Puts the descriptor in the third byte of edx, with 0x30 in the second, so the lookup
        // must search beyond eax and past a byte that does not decide the result. Descriptor 0x49
        // gives 0x00493000.
        cpu.leaf(2).edx = uint32_t(kPrimLeaf2CacheTable[2 * i]) << 16 | 0x3000u;
        ScopedFakeCpu fake(cpu);
        EXPECT_EQ(primCacheSizeLeaf2(), int32_t(kPrimCacheDescriptors[i].size)) << i;
    }
    // Two descriptors: the larger one (earlier in the table) wins.
    FakeCpu both = IntelWithLeaf2(0x43);
    both.leaf(2).ecx = 0x49u;
    ScopedFakeCpu fake(both);
    EXPECT_EQ(primCacheSizeLeaf2(), 4 << 20);
}

// AVX2 and AVX-512 with an injected 8 MiB cache: streaming starts above
// 0x400000 bytes; a streamed copy whose destination is already 64-byte aligned
// and whose count is a multiple of 64 has neither head nor tail.
TEST(CopyEngineAvx2, StreamsAboveFourMiBFromHalfTheCache) {
    memtest::ScopedCache cache(8 << 20);
    struct Case {
        size_t count, srcOff, dstOff;
        bool stream;
    };
    // 0x400000 is exactly half the injected cache and does not stream. In the last case 3 bytes
    // bring the destination from 61 to a 64-byte boundary, leaving 0x3FFFFE, yet it must stream:
    // unlike in the SSE engines, the full count decides.
    const Case kCases[] = {{0x400000, 0, 0, false},
                           {0x400001, 0, 0, true},
                           {0x400040, 0, 0, true},
                           {0x400040, 7, 0, true},
                           {0x400001, 3, 61, true}};
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        auto top = b == 3 ? primVecCopyBytes_avx2 : primVecCopyBytes_avx512;
        for (const Case& c : kCases) {
            Guarded src(c.count, c.srcOff, 11), dst(c.count, c.dstOff, 12);
            PathProbe paths;
            top(src.data(), dst.data(), int32_t(c.count));
            EXPECT_EQ(std::memcmp(src.data(), dst.data(), c.count), 0);
            EXPECT_TRUE(dst.GuardsIntact()) << c.count << " dst+" << c.dstOff;
            EXPECT_TRUE(src.GuardsIntact());
            EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << c.count;
            // The cache is queried once, and just for counts above 0x400000; smaller copies must
            // not pay for the query.
            EXPECT_EQ(paths(kPrimMemPathCacheQuery), c.count > 0x400000 ? 1u : 0u);
        }
    }
}

TEST(CopyEngineAvx2, NoStreamingWhenTheCacheIsLargerOrUnknown) {
    // Half of 16 MiB is 8 MiB, more than the 5 MiB copied below. The second pair is a failed
    // query, with size -1 and a warning status.
    for (auto [size, status] : {std::pair<int32_t, PrimStatus>{16 << 20, kPrimOk},
                                std::pair<int32_t, PrimStatus>{-1, kPrimWarnNoCpuSupport}}) {
        memtest::ScopedCache cache(size, status);
        for (int b = 3; b <= 4; ++b) {
            if (!primTestBuildAvailable(b)) continue;
            auto top = b == 3 ? primVecCopyBytes_avx2 : primVecCopyBytes_avx512;
            // Above the 0x400000 limit, so the outcome depends on the cache answer and not on the
            // count alone.
            const size_t count = 0x500000;
            Guarded src(count, 0, 13), dst(count, 0, 14);
            PathProbe paths;
            top(src.data(), dst.data(), int32_t(count));
            EXPECT_EQ(std::memcmp(src.data(), dst.data(), count), 0);
            EXPECT_EQ(paths(kPrimMemPathStream), 0u);
        }
    }
}

// The string moves leave the direction flag as the caller had it.
struct LongCall {
    // The call's arguments travel in this struct because CallWithDirectionFlag hands its callback
    // a single void pointer.
    void (*fn)(const void*, void*, int32_t);
    const void* src;
    void* dst;
    int32_t count;
};

TEST(CopyEngineLong, KeepsTheDirectionFlag) {
    const std::pair<int, void (*)(const void*, void*, int32_t)> kLongs[] = {
        {2, primVecCopyBytesLong_avx}, {3, primVecCopyBytesLong_avx2}, {4, primVecCopyBytesLong_avx512}};
    for (auto [build, fn] : kLongs) {
        if (!primTestBuildAvailable(build)) continue;
        // The two offsets differ by 8, 4, 2 and 1 bytes, so the ranges share less and less
        // relative alignment.
        for (auto [s, d] : {std::pair{0, 8}, std::pair{4, 0}, std::pair{2, 0}, std::pair{1, 0}}) {
            // The 3 bytes beyond a multiple of 8 leave a remainder after whole 4-byte or 8-byte
            // units.
            const size_t count = 0x8003;
            Guarded src(count, size_t(s), 15), dst(count, size_t(d), 16);
            LongCall call{fn, src.data(), dst.data(), int32_t(count)};
            // With the direction flag set, x86 string instructions step down through memory. The
            // byte comparison shows that the copy still comes out right, and the returned value
            // shows that the flag is set again afterwards.
            const bool stillSet = memtest::CallWithDirectionFlag(
                [](void* p) {
                    auto* c = static_cast<LongCall*>(p);
                    c->fn(c->src, c->dst, c->count);
                },
                &call);
            EXPECT_TRUE(stillSet);
            EXPECT_EQ(std::memcmp(src.data(), dst.data(), count), 0);
            EXPECT_TRUE(dst.GuardsIntact());
        }
    }
}

}  // namespace
