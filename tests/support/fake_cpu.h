// A scripted processor for the CPUID/XGETBV test seam.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "prims/core/prim_testing.h"

struct FakeCpu {
    std::map<std::pair<uint32_t, uint32_t>, PrimCpuidRegs> leaves;
    uint64_t xcr0 = 0;
    int probes = 0;  // CPUID and XGETBV reads seen

    // A processor of `vendor` with the given highest basic and extended leaves.
    FakeCpu(const std::string& vendor = "GenuineIntel", uint32_t maxBasic = 7, uint32_t maxExt = 0x80000001u);

    PrimCpuidRegs& leaf(uint32_t leaf, uint32_t sub = 0) { return leaves[{leaf, sub}]; }

    // Feature presets: each adds its bits to leaves 1 and 7 and to XCR0.
    FakeCpu& Sse2();
    FakeCpu& Ssse3();
    FakeCpu& Sse42();
    FakeCpu& Avx();     // with OSXSAVE and XCR0 bits 1-2
    FakeCpu& Avx2();    // FMA, AVX2, BMI1, BMI2
    FakeCpu& Avx512();  // F, CD, BW, DQ, VL with XCR0 bits 5-7
};

// Installs a fake for the lifetime of the object and resets every cached fact
// before and after.
class ScopedFakeCpu {
public:
    explicit ScopedFakeCpu(FakeCpu& cpu);
    ~ScopedFakeCpu();
    ScopedFakeCpu(const ScopedFakeCpu&) = delete;
    ScopedFakeCpu& operator=(const ScopedFakeCpu&) = delete;
};

// Sets ZANDRITH_PRIMS_BUILD for one scope (null: unset) and puts it back
// after. Declared after a ScopedFakeCpu, so that the real build is chosen
// again under the caller's own setting.
class ScopedPrimsBuildVariable {
public:
    explicit ScopedPrimsBuildVariable(const char* value);
    ~ScopedPrimsBuildVariable();
    ScopedPrimsBuildVariable(const ScopedPrimsBuildVariable&) = delete;
    ScopedPrimsBuildVariable& operator=(const ScopedPrimsBuildVariable&) = delete;

private:
    std::optional<std::string> mOld;
};
