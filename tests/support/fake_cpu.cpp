/*
 * Answers the library's processor queries from a scripted table, so tests can pose as another CPU.
 * The presets build on each other, each adding its bits to the one before. The probe is a plain
 * function and reaches its script through one global pointer, so only one fake can be active at a
 * time, and it must outlive its scope object.
 */
#include "tests/support/fake_cpu.h"

#include <cstdlib>
#include <cstring>

namespace {
FakeCpu* gFake = nullptr;

void FakeProbe(PrimProbeKind kind, uint32_t leaf, uint32_t subleaf, PrimCpuidRegs* out) {
    ++gFake->probes;
    if (kind == kPrimProbeXgetbv) {
        out->eax = uint32_t(gFake->xcr0);
        out->edx = uint32_t(gFake->xcr0 >> 32);
        out->ebx = out->ecx = 0;
        return;
    }
    auto it = gFake->leaves.find({leaf, subleaf});
    // Leaf 1 answers alike for any sub-leaf, but an unscripted leaf 4, sub-leaf 3 falls back to
    // sub-leaf 0 and is then zeroed, which ends a caller's enumeration.
    if (it == gFake->leaves.end()) it = gFake->leaves.find({leaf, 0});
    // Leaves that carry sub-leaves answer zeros past the scripted ones.
    if (it == gFake->leaves.end() || ((leaf == 4 || leaf == 7) && it->first.second != subleaf)) {
        *out = PrimCpuidRegs{};
        return;
    }
    *out = it->second;
}
}  // namespace

FakeCpu::FakeCpu(const std::string& vendor, uint32_t maxBasic, uint32_t maxExt) {
    PrimCpuidRegs& l0 = leaf(0);
    l0.eax = maxBasic;
    char v[12] = {};
    std::memcpy(v, vendor.data(), vendor.size() < 12 ? vendor.size() : 12);
    // CPUID spells the vendor in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
    std::memcpy(&l0.ebx, v, 4);
    std::memcpy(&l0.edx, v + 4, 4);
    std::memcpy(&l0.ecx, v + 8, 4);
    leaf(0x80000000u).eax = maxExt;
    leaf(1);
    leaf(7);
}

FakeCpu& FakeCpu::Sse2() {
    leaf(1).edx |= (1u << 23) | (1u << 25) | (1u << 26);
    return *this;
}
FakeCpu& FakeCpu::Ssse3() {
    Sse2();
    leaf(1).ecx |= (1u << 0) | (1u << 9);
    return *this;
}
FakeCpu& FakeCpu::Sse42() {
    Ssse3();
    leaf(1).ecx |= (1u << 19) | (1u << 20) | (1u << 22);
    return *this;
}
FakeCpu& FakeCpu::Avx() {
    Sse42();
    leaf(1).ecx |= (1u << 27) | (1u << 28);
    xcr0 |= 0x7;
    return *this;
}
FakeCpu& FakeCpu::Avx2() {
    Avx();
    leaf(1).ecx |= 1u << 12;
    leaf(7).ebx |= (1u << 3) | (1u << 5) | (1u << 8);
    return *this;
}
FakeCpu& FakeCpu::Avx512() {
    Avx2();
    leaf(7).ebx |= (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
    xcr0 |= 0xE0;
    return *this;
}

ScopedFakeCpu::ScopedFakeCpu(FakeCpu& cpu) {
    gFake = &cpu;
    primTestResetCpuState();
    primTestSetCpuProbe(FakeProbe);
}

ScopedFakeCpu::~ScopedFakeCpu() {
    // The probe goes before the pointer it reads is cleared.
    primTestSetCpuProbe(nullptr);
    primTestResetCpuState();
    gFake = nullptr;
    // Leave the process on its real build for whatever test runs next.
    (void)primCpuInit();
}

namespace {
constexpr const char* kBuildVariable = "ZANDRITH_PRIMS_BUILD";
}

ScopedPrimsBuildVariable::ScopedPrimsBuildVariable(const char* value) {
    // Copied, since setenv may invalidate what getenv returned.
    if (const char* old = std::getenv(kBuildVariable)) mOld = old;
    if (value)
        setenv(kBuildVariable, value, 1);
    else
        unsetenv(kBuildVariable);
}

ScopedPrimsBuildVariable::~ScopedPrimsBuildVariable() {
    if (mOld)
        setenv(kBuildVariable, mOld->c_str(), 1);
    else
        unsetenv(kBuildVariable);
}
