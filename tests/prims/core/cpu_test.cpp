// Processor probe, build selection and the cache query over scripted processors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "prims/prims.h"
#include "tests/support/fake_cpu.h"

namespace {

struct SelectCase {
    const char* name;
    FakeCpu (*make)();
    bool viaInit;      // primCpuInit on the fake, else primSelectTarget(request)
    uint64_t request;  // for primSelectTarget; kUseDetected adds extra bits to the detected mask
    uint64_t extra;
    int32_t index;
    PrimStatus status;
    uint64_t enabledMustHave;
    uint64_t enabledMustLack;
    uint64_t enabledExact;  // 0: not checked
};

constexpr uint64_t kUseDetected = ~0ull;

FakeCpu Avx512Intel() { return FakeCpu().Avx512(); }
FakeCpu Avx512Amd() { return FakeCpu("AuthenticAMD").Avx512(); }
FakeCpu KnightsLike() {
    FakeCpu c;
    c.Avx2();
    c.leaf(7).ebx |= (1u << 16) | (1u << 28) | (1u << 27) | (1u << 26);
    c.xcr0 |= 0xE0;
    return c;
}
FakeCpu Avx2NoBmi2() {
    FakeCpu c;
    c.Avx2();
    c.leaf(7).ebx &= ~(1u << 8);
    return c;
}
FakeCpu Avx512NoOsState() {
    FakeCpu c = Avx512Intel();
    c.xcr0 &= ~uint64_t(0xE0);
    return c;
}
FakeCpu AvxNoOsState() {
    FakeCpu c;
    c.Avx();
    c.xcr0 &= ~uint64_t(0x6);
    return c;
}
FakeCpu Sse42Only() { return FakeCpu().Sse42(); }

class SelectionTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectionTest, ChoosesRowAndStatus) {
    const SelectCase& c = GetParam();
    FakeCpu cpu = c.make();
    ScopedFakeCpu scoped(cpu);
    ScopedPrimsBuildVariable unset(nullptr);
    int32_t index = -7;
    PrimStatus status;
    if (c.viaInit) {
        status = primCpuInit();
        index = gPrimTargetIndex.load();
    } else {
        uint64_t request = c.request;
        if (request == kUseDetected) {
            ASSERT_EQ(primDetectFeatures(&request), 1);
            request |= c.extra;
        }
        status = primSelectTarget(request, &index);
    }
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(status, c.status);
    const uint64_t enabled = gPrimEnabledFeatures.load();
    EXPECT_EQ(enabled & c.enabledMustHave, c.enabledMustHave);
    EXPECT_EQ(enabled & c.enabledMustLack, 0u);
    if (c.enabledExact) {
        EXPECT_EQ(enabled, c.enabledExact);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionTest,
    ::testing::Values(SelectCase{"Request0", Avx512Intel, false, 0, 0, 0, 36, 0, 0, 0x1},
                      SelectCase{"Sse2Only", Avx512Intel, false, 0x4, 0, 0, 51, 0, 0, 0x7},
                      SelectCase{"UnknownAndAbsentBit", Avx512Intel, false, kUseDetected, 1ull << 40, 4, 49, 0, 0, 0},
                      SelectCase{"KnightsRow", KnightsLike, false, kUseDetected, 0, 3, 0, 0xF081DF, 0, 0},
                      SelectCase{"Avx2WithoutBmi2", Avx2NoBmi2, false, kUseDetected, 0, 2, 0, 0, 0, 0},
                      SelectCase{"Avx512NoOsState", Avx512NoOsState, true, 0, 0, 3, 49, 0, 0x6FF00000, 0},
                      SelectCase{"AvxNoOsState", AvxNoOsState, true, 0, 0, 1, 49, 0, 0x100, 0},
                      SelectCase{"AmdVendor", Avx512Amd, true, 0, 0, 4, 20, 0, 0, 0},
                      SelectCase{"ForcedBeyondProcessor", Sse42Only, false, 0x73081DF | kPrimFeatForce, 0, 1, 49, 0, 0,
                                 0xDF}),
    [](const ::testing::TestParamInfo<SelectCase>& i) { return std::string(i.param.name); });

FakeCpu Avx2Intel() { return FakeCpu().Avx2(); }

struct BuildVariableCase {
    const char* name;
    FakeCpu (*make)();
    const char* value;  // null: unset
    int32_t index;
    PrimStatus status;
    const char* warning;  // what the one line on standard error says; null: silent
};

void PrintTo(const BuildVariableCase& c, std::ostream* os) { *os << c.name; }

class BuildVariableTest : public ::testing::TestWithParam<BuildVariableCase> {};

// ZANDRITH_PRIMS_BUILD lowers the build the processor allows and never
// raises it; a word it cannot take is ignored with one warning, however
// often the initialisation runs.
TEST_P(BuildVariableTest, LowersTheBuildOnly) {
    const BuildVariableCase& c = GetParam();
    FakeCpu cpu = c.make();
    ScopedFakeCpu scoped(cpu);
    ScopedPrimsBuildVariable variable(c.value);
    ::testing::internal::CaptureStderr();
    const PrimStatus status = primCpuInit();
    const int32_t index = gPrimTargetIndex.load();
    const uint64_t enabled = gPrimEnabledFeatures.load();
    (void)primCpuInit();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(index, c.index);
    EXPECT_EQ(gPrimTargetIndex.load(), c.index);
    EXPECT_EQ(status, c.status);
    // The chosen build's features are on; none of the next build's whole set
    // is, so no lower build's code tests a feature of a higher one as present.
    EXPECT_EQ(enabled & kPrimBuildRequirements[c.index] & ~uint64_t(0x200000200),
              kPrimBuildRequirements[c.index] & ~uint64_t(0x200000200));
    if (c.index < 4) {
        const uint64_t next = kPrimBuildRequirements[c.index + 1] & ~uint64_t(0x200000200);
        EXPECT_NE(enabled & next, next);
    }
    if (!c.warning) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(err, std::string("zandrith: warning: ZANDRITH_PRIMS_BUILD=") + c.warning + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildVariableTest,
    ::testing::Values(
        BuildVariableCase{"Unset", Avx512Intel, nullptr, 4, 0, nullptr},
        BuildVariableCase{"Empty", Avx512Intel, "", 4, 0, nullptr},
        BuildVariableCase{"Ssse3", Avx512Intel, "ssse3", 0, 0, nullptr},
        BuildVariableCase{"Sse4", Avx512Intel, "sse4", 1, 0, nullptr},
        BuildVariableCase{"Avx", Avx512Intel, "avx", 2, 0, nullptr},
        BuildVariableCase{"Avx2", Avx512Intel, "avx2", 3, 0, nullptr},
        BuildVariableCase{"Avx512", Avx512Intel, "avx512", 4, 0, nullptr},
        BuildVariableCase{"OtherVendorLowered", Avx512Amd, "avx2", 3, 20, nullptr},
        BuildVariableCase{"Unknown", Avx512Intel, "avx3", 4, 0,
                          "avx3 ignored: not one of ssse3, sse4, avx, avx2, avx512; using avx512"},
        BuildVariableCase{"WrongCase", Avx2Intel, "AVX", 3, 0,
                          "AVX ignored: not one of ssse3, sse4, avx, avx2, avx512; using avx2"},
        BuildVariableCase{"ControlCharactersEscaped", Avx2Intel, "avx\n2\\", 3, 0,
                          "avx\\x0A2\\x5C ignored: not one of ssse3, sse4, avx, avx2, avx512; using avx2"},
        BuildVariableCase{"LongWordCut", Avx2Intel, "sse4sse4sse4sse4sse4sse4sse4sse4sse4", 3, 0,
                          "sse4sse4sse4sse4sse4sse4sse4sse4... ignored: not one of ssse3, sse4, avx, avx2, avx512; "
                          "using avx2"},
        BuildVariableCase{"AboveTheProcessor", Avx2Intel, "avx512", 3, 0,
                          "avx512 ignored: above what this processor allows; using avx2"},
        BuildVariableCase{"AboveTheOperatingSystem", Avx512NoOsState, "avx512", 3, 49,
                          "avx512 ignored: above what this processor allows; using avx2"},
        BuildVariableCase{"AvxAboveSse42", Sse42Only, "avx", 1, 0,
                          "avx ignored: above what this processor allows; using sse4"},
        BuildVariableCase{"Sse42Lowered", Sse42Only, "ssse3", 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<BuildVariableCase>& i) { return std::string(i.param.name); });

TEST(CpuFeatures, GetInfoPresetReadsTheRequestedLeaf) {
    FakeCpu cpu = Avx512Intel();
    cpu.leaf(7).ecx = 0x1234;
    cpu.leaf(1).eax = 0x906EA;
    ScopedFakeCpu scoped(cpu);
    uint64_t detected = 0;
    ASSERT_EQ(primDetectFeatures(&detected), 1);

    uint64_t mask;
    std::memcpy(&mask, "getinfoa", 8);
    PrimCpuidRegs regs{7, 0, 0, 0};
    EXPECT_EQ(primGetCpuFeatures(&mask, &regs), kPrimOk);
    EXPECT_EQ(mask, detected);
    EXPECT_EQ(regs.ebx, cpu.leaf(7).ebx);
    EXPECT_EQ(regs.ecx, 0x1234u);

    mask = 0x1234;
    regs = PrimCpuidRegs{7, 0, 0, 0};
    EXPECT_EQ(primGetCpuFeatures(&mask, &regs), kPrimOk);
    EXPECT_EQ(regs.eax, 0x906EAu);
    EXPECT_EQ(mask, detected);
    EXPECT_EQ(primGetCpuFeatures(nullptr, nullptr), kPrimErrNullPointer);
}

TEST(CpuFeatures, DetectionRunsOnce) {
    FakeCpu cpu = Avx512Intel();
    ScopedFakeCpu scoped(cpu);
    uint64_t a = 0, b = 0;
    ASSERT_EQ(primDetectFeatures(&a), 1);
    const int probes = cpu.probes;
    ASSERT_EQ(primDetectFeatures(&b), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(cpu.probes, probes);
    EXPECT_EQ(a & 0x73081DFull, 0x73081DFull);
    EXPECT_TRUE(a & kPrimFeatAvx512State);
}

TEST(CpuFeatures, NoXgetbvWithoutOsxsave) {
    FakeCpu cpu;
    cpu.Sse42();
    cpu.leaf(1).ecx |= 1u << 28;  // AVX advertised, OSXSAVE clear
    cpu.xcr0 = 0xE7;
    ScopedFakeCpu scoped(cpu);
    uint64_t m = 0;
    ASSERT_EQ(primDetectFeatures(&m), 1);
    EXPECT_FALSE(m & kPrimFeatAvxState);
    EXPECT_FALSE(m & kPrimFeatAvx512State);
    EXPECT_EQ(primCpuHasAvxState(), 0);
}

TEST(CpuFeatures, HasFeaturesTestsTheEnabledMask) {
    FakeCpu cpu = Avx512Intel();
    ScopedFakeCpu scoped(cpu);
    primSetEnabledFeatures(0x8000101F);
    EXPECT_EQ(primCpuHasFeatures(0x10), 1);
    EXPECT_EQ(primCpuHasFeatures(0x8000000), 0);
    EXPECT_EQ(primCpuHasFeatures(0), 1);
}

struct CacheCase {
    const char* name;
    FakeCpu (*make)();
    PrimStatus status;
    int32_t size;
};

FakeCpu CacheAmd() { return FakeCpu("AuthenticAMD", 16).Sse42(); }
FakeCpu CacheLeaf1() { return FakeCpu("GenuineIntel", 1).Sse42(); }
FakeCpu CacheLeaf2With49() {
    FakeCpu c("GenuineIntel", 2);
    c.leaf(2) = PrimCpuidRegs{0x00490101u, 0x2C, 0, 0};
    return c;
}
FakeCpu CacheLeaf2InInvalidRegister() {
    FakeCpu c("GenuineIntel", 3);
    c.leaf(2) = PrimCpuidRegs{0x00000001u, 0x80000049u, 0, 0};
    return c;
}
FakeCpu CacheLeaf2BadCount() {
    FakeCpu c("GenuineIntel", 2);
    c.leaf(2) = PrimCpuidRegs{0x00490102u, 0, 0, 0};
    return c;
}
// EAX type, EBX ways/partitions/line, ECX sets for one leaf-4 entry.
PrimCpuidRegs Leaf4(uint32_t type, uint32_t ways, uint32_t line, uint64_t bytes) {
    const uint64_t sets = bytes / (uint64_t(ways) * line);
    return PrimCpuidRegs{type, ((ways - 1) << 22) | (line - 1), uint32_t(sets - 1), 0};
}
FakeCpu CacheLeaf4() {
    FakeCpu c("GenuineIntel", 0x16);
    c.leaf(4, 0) = Leaf4(1, 12, 64, 48 << 10);
    c.leaf(4, 1) = Leaf4(2, 8, 64, 2 << 20);
    c.leaf(4, 2) = Leaf4(3, 16, 64, 2 << 20);
    c.leaf(4, 3) = Leaf4(3, 15, 64, 30 << 20);
    return c;
}
FakeCpu CacheLeaf4InstructionOnly() {
    FakeCpu c("GenuineIntel", 0x16);
    c.leaf(4, 0) = Leaf4(2, 8, 64, 32 << 10);
    return c;
}
FakeCpu CacheLeaf4Huge() {
    FakeCpu c("GenuineIntel", 0x16);
    c.leaf(4, 0) = PrimCpuidRegs{3, 0xFFFFFFFFu, 0xFFFFu, 0};  // 2^48 bytes
    return c;
}

class CacheQueryTest : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheQueryTest, AnswersAndRemembers) {
    const CacheCase& c = GetParam();
    FakeCpu cpu = c.make();
    ScopedFakeCpu scoped(cpu);
    int32_t size = 12345;
    EXPECT_EQ(primGetMaxCacheSize(&size), c.status);
    EXPECT_EQ(size, c.size);
    const int probes = cpu.probes;
    size = 12345;
    EXPECT_EQ(primGetMaxCacheSize(&size), c.status);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(cpu.probes, probes) << "the second query must not probe again";
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheQueryTest,
                         ::testing::Values(CacheCase{"OtherVendor", CacheAmd, 36, -1},
                                           CacheCase{"HighestLeaf1", CacheLeaf1, 36, -1},
                                           CacheCase{"Leaf2Descriptor49", CacheLeaf2With49, 0, 4194304},
                                           CacheCase{"Leaf2InvalidRegister", CacheLeaf2InInvalidRegister, 37, 0},
                                           CacheCase{"Leaf2BadCount", CacheLeaf2BadCount, 37, 0},
                                           CacheCase{"Leaf4Walk", CacheLeaf4, 0, 30 << 20},
                                           CacheCase{"Leaf4InstructionOnly", CacheLeaf4InstructionOnly, 37, 0},
                                           CacheCase{"Leaf4ClampedTo31Bits", CacheLeaf4Huge, 0, 0x7FFFFFFF}),
                         [](const ::testing::TestParamInfo<CacheCase>& i) { return std::string(i.param.name); });

TEST(CacheQuery, NullSize) { EXPECT_EQ(primGetMaxCacheSize(nullptr), kPrimErrNullPointer); }

TEST(CacheQuery, DescriptorTableHas55PairsLargestFirst) {
    int n = 0;
    uint32_t previous = UINT32_MAX;
    while (kPrimCacheDescriptors[n].descriptor != 0) {
        const uint32_t size = kPrimCacheDescriptors[n].size;
        EXPECT_LE(size, previous);
        EXPECT_GE(size, 128u << 10);
        previous = size;
        ++n;
    }
    EXPECT_EQ(n, 55);
}

TEST(CpuHelpers, SixtyFourBitModeNeedsTheExtendedLeaf) {
    FakeCpu cpu("GenuineIntel", 7, 0x80000000u);
    cpu.leaf(0x80000001u).edx = 1u << 29;
    ScopedFakeCpu scoped(cpu);
    EXPECT_EQ(primCpuHas64BitMode(), 0);
}

TEST(CpuHelpers, InfoLeavesTheNinthFieldAlone) {
    FakeCpu cpu = Avx512Intel();
    cpu.leaf(1).eax = 0x000906EA;
    ScopedFakeCpu scoped(cpu);
    PrimCpuInfo info;
    std::memset(&info, 0x5A, sizeof info);
    primCpuGetInfo(&info);
    EXPECT_EQ(info.reserved, 0x5A5A5A5A);
    EXPECT_EQ(info.family, 6);
    EXPECT_EQ(info.model, 0xE);
    EXPECT_EQ(info.stepping, 0xA);
    EXPECT_EQ(info.extendedModel, 9);
    EXPECT_EQ(info.hasSsse3, 1);
    EXPECT_EQ(info.hasAvx, 1);
}

TEST(CpuHelpers, VendorTest) {
    FakeCpu intel = Avx512Intel();
    {
        ScopedFakeCpu scoped(intel);
        EXPECT_EQ(primCpuIsGenuineIntel(), 1);
    }
    FakeCpu amd = Avx512Amd();
    ScopedFakeCpu scoped(amd);
    EXPECT_EQ(primCpuIsGenuineIntel(), 0);
}

}  // namespace
