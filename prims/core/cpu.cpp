// Processor feature detection, build selection and the cache query.
#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "prims/core/prim_core.h"
#include "prims/core/prim_testing.h"

extern "C" {
std::atomic<int32_t> gPrimTargetIndex{-1};
std::atomic<uint64_t> gPrimEnabledFeatures{7};
std::atomic<uint64_t> gPrimDetectedFeatures{0};
std::atomic<int32_t> gPrimFeaturesDetected{0};
std::atomic<int32_t> gPrimCacheSize{-1};
std::atomic<int32_t> gPrimCacheStatus{1};
}

namespace {

std::atomic<uint64_t> gStubCalls{0};

void RealProbe(PrimProbeKind kind, uint32_t leaf, uint32_t subleaf, PrimCpuidRegs* out) {
    if (kind == kPrimProbeXgetbv) {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(leaf));
        out->eax = lo;
        out->edx = hi;
        out->ebx = out->ecx = 0;
        return;
    }
    __cpuid_count(leaf, subleaf, out->eax, out->ebx, out->ecx, out->edx);
}

std::atomic<PrimCpuProbeFn> gProbe{RealProbe};

PrimCpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf = 0, PrimCpuProbeFn probe = nullptr) {
    PrimCpuidRegs r{};
    (probe ? probe : gProbe.load(std::memory_order_acquire))(kPrimProbeCpuid, leaf, subleaf, &r);
    return r;
}

uint64_t Xgetbv0(PrimCpuProbeFn probe = nullptr) {
    PrimCpuidRegs r{};
    (probe ? probe : gProbe.load(std::memory_order_acquire))(kPrimProbeXgetbv, 0, 0, &r);
    return (uint64_t(r.edx) << 32) | r.eax;
}

inline bool Bit(uint32_t word, int bit) { return (word >> bit) & 1u; }

// Reads the processor afresh, without the cache.
uint64_t ProbeFeatures(PrimCpuProbeFn probe = nullptr) {
    uint64_t m = 0;
    const uint32_t maxBasic = Cpuid(0, 0, probe).eax;
    const uint32_t maxExt = Cpuid(0x80000000u, 0, probe).eax;
    const PrimCpuidRegs l1 = Cpuid(1, 0, probe);

    if (Bit(l1.edx, 23)) m |= kPrimFeatMmx;
    if (Bit(l1.edx, 25)) m |= kPrimFeatSse;
    if (Bit(l1.edx, 26)) m |= kPrimFeatSse2;
    if (Bit(l1.ecx, 0)) m |= kPrimFeatSse3;
    if (Bit(l1.ecx, 9)) m |= kPrimFeatSsse3;
    if (Bit(l1.ecx, 22)) m |= kPrimFeatMovbe;
    if (Bit(l1.ecx, 19)) m |= kPrimFeatSse41;
    if (Bit(l1.ecx, 20)) m |= kPrimFeatSse42;
    if (Bit(l1.ecx, 28)) m |= kPrimFeatAvx;
    if (Bit(l1.ecx, 25)) m |= kPrimFeatAes;
    if (Bit(l1.ecx, 1)) m |= kPrimFeatPclmul;
    if (Bit(l1.ecx, 30)) m |= kPrimFeatRdrand;
    if (Bit(l1.ecx, 29)) m |= kPrimFeatF16c;
    if (((l1.eax >> 4) & 0xFFu) == 0xB1u) m |= kPrimFeatKnightsFamily;

    const bool osxsave = Bit(l1.ecx, 27);
    // XGETBV faults without OSXSAVE, so XCR0 is read only when it is set.
    const uint64_t xcr0 = osxsave ? Xgetbv0(probe) : 0;
    if (osxsave && Bit(l1.ecx, 28) && (xcr0 & 0x6) == 0x6) m |= kPrimFeatAvxState;

    if (maxBasic >= 7) {
        const PrimCpuidRegs l7 = Cpuid(7, 0, probe);
        if (Bit(l1.ecx, 12) && Bit(l7.ebx, 5) && Bit(l7.ebx, 3) && Bit(l7.ebx, 8)) m |= kPrimFeatAvx2Bundle;
        if (Bit(l7.ebx, 19)) m |= kPrimFeatAdx;
        if (Bit(l7.ebx, 18)) m |= kPrimFeatRdseed;
        if (Bit(l7.ebx, 29)) m |= kPrimFeatSha;
        if (Bit(l7.ebx, 16)) m |= kPrimFeatAvx512F;
        if (Bit(l7.ebx, 28)) m |= kPrimFeatAvx512Cd;
        if (Bit(l7.ebx, 27)) m |= kPrimFeatAvx512Er;
        if (Bit(l7.ebx, 26)) m |= kPrimFeatAvx512Pf;
        if (Bit(l7.ebx, 30)) m |= kPrimFeatAvx512Bw;
        if (Bit(l7.ebx, 17)) m |= kPrimFeatAvx512Dq;
        if (Bit(l7.ebx, 31)) m |= kPrimFeatAvx512Vl;
        if (Bit(l7.ecx, 1)) m |= kPrimFeatAvx512Vbmi;
        if (Bit(l7.ebx, 14)) m |= kPrimFeatMpx;
        if (Bit(l7.edx, 3)) m |= kPrimFeatAvx5124Fmaps;
        if (Bit(l7.edx, 2)) m |= kPrimFeatAvx5124Vnniw;
        if (Bit(l7.ebx, 21)) m |= kPrimFeatAvx512Ifma;
        if (osxsave && (xcr0 & 0xE0) == 0xE0) m |= kPrimFeatAvx512State;
    }
    if (maxExt >= 0x80000001u) {
        const PrimCpuidRegs e1 = Cpuid(0x80000001u, 0, probe);
        if (Bit(e1.ecx, 8)) m |= kPrimFeatPrefetchw;
    }
    return m;
}

struct SelectionRow {
    uint64_t test;
    int32_t index;
    uint64_t required;
};

constexpr SelectionRow kSelectionRows[] = {
    {0x7300000, 4, 0x73081DF},
    {0xF00000, 3, 0xF081DF},
    {0x8000, 3, 0x81DF},
    {0x100, 2, 0x1DF},
    {0x80, 1, 0xDF},
    {0x40, 0, 0x5F},
    {0x20, 0, 0x3F},
    {0x10, 0, 0x1F},
    {0x8, 0, 0xF},
    {0x4, 0, 0x7},
    {0x2, 0, 0x3},
};

constexpr uint64_t kUnknownFeatureBits = 0x7FFFFFFC00000000ull;
constexpr uint64_t kAvx512Bits = 0x6FF00000ull;

// ZANDRITH_PRIMS_BUILD's words, by build index, with the features each build
// leaves out of the request so that the selection stops at it. AVX needs the
// OS state and F16C with it; the rows pick SSE4 on SSE4.2 alone.
constexpr const char* kBuildWords[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
constexpr uint64_t kAboveAvx2 = kAvx512Bits | kPrimFeatAvx512Ifma | kPrimFeatAvx512State;
constexpr uint64_t kAboveAvx = kAboveAvx2 | kPrimFeatAvx2Bundle;
constexpr uint64_t kAboveSse4 = kAboveAvx | kPrimFeatAvx | kPrimFeatAvxState | kPrimFeatF16c;
constexpr uint64_t kAboveSsse3 = kAboveSse4 | kPrimFeatSse41 | kPrimFeatSse42;
constexpr uint64_t kAboveBuild[5] = {kAboveSsse3, kAboveSse4, kAboveAvx, kAboveAvx2, 0};

std::atomic<int32_t> gBuildWarned{0};

// The one warning of a process about a variable it ignores, written in one
// piece; the word is cut to 32 bytes and all but printable ASCII escaped.
void WarnBuildIgnored(const char* word, const char* why, int32_t allowed) {
    if (gBuildWarned.exchange(1, std::memory_order_relaxed)) return;
    char shown[32 * 4 + 4] = {};
    size_t n = 0, i = 0;
    for (; word[i] && i < 32; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\')
            shown[n++] = char(c);
        else
            n += size_t(std::snprintf(shown + n, sizeof shown - n, "\\x%02X", c));
    }
    if (word[i]) std::memcpy(shown + n, "...", 3);
    std::fprintf(stderr, "zandrith: warning: ZANDRITH_PRIMS_BUILD=%s ignored: %s; using %s\n", shown, why,
                 kBuildWords[allowed]);
}

// The request that ZANDRITH_PRIMS_BUILD leaves of the detected mask: lower
// builds only. `allowed` is the index the detected mask selects.
uint64_t RequestForBuildVariable(uint64_t detected, int32_t allowed) {
    const char* word = std::getenv("ZANDRITH_PRIMS_BUILD");
    if (!word || !*word) return detected;
    for (int32_t b = 0; b < 5; ++b) {
        if (std::strcmp(word, kBuildWords[b]) != 0) continue;
        if (b > allowed) {
            WarnBuildIgnored(word, "above what this processor allows", allowed);
            return detected;
        }
        return detected & ~kAboveBuild[b];
    }
    WarnBuildIgnored(word, "not one of ssse3, sse4, avx, avx2, avx512", allowed);
    return detected;
}

// Publishes a cache result: size first, then its status, which readers test.
void PublishCache(int32_t size, int32_t status) {
    gPrimCacheSize.store(size, std::memory_order_relaxed);
    gPrimCacheStatus.store(status, std::memory_order_release);
}

}  // namespace

extern "C" {

const PrimCacheDescriptor kPrimCacheDescriptors[56] = {
    {0xEC, 24u << 20},  {0xEB, 18u << 20},  {0x4D, 16u << 20},  {0xEA, 12u << 20},
    {0x4C, 12u << 20},  {0xE4, 8u << 20},   {0xDE, 8u << 20},   {0x4B, 8u << 20},
    {0x47, 8u << 20},   {0x4E, 6u << 20},   {0x4A, 6u << 20},   {0xE3, 4u << 20},
    {0xDD, 4u << 20},   {0xD8, 4u << 20},   {0x49, 4u << 20},   {0x29, 4u << 20},
    {0x46, 4u << 20},   {0x48, 3u << 20},   {0xE2, 2u << 20},   {0xDC, 2u << 20},
    {0xD7, 2u << 20},   {0xD2, 2u << 20},   {0x25, 2u << 20},   {0x7D, 2u << 20},
    {0x85, 2u << 20},   {0x45, 2u << 20},   {0xD6, 1u << 20},   {0xD1, 1u << 20},
    {0x23, 1u << 20},   {0x87, 1u << 20},   {0x7C, 1u << 20},   {0x78, 1u << 20},
    {0x84, 1u << 20},   {0x44, 1u << 20},   {0xD0, 512u << 10}, {0x22, 512u << 10},
    {0x7B, 512u << 10}, {0x80, 512u << 10}, {0x86, 512u << 10}, {0x3E, 512u << 10},
    {0x7F, 512u << 10}, {0x83, 512u << 10}, {0x43, 512u << 10}, {0x3D, 384u << 10},
    {0x21, 256u << 10}, {0x7A, 256u << 10}, {0x82, 256u << 10}, {0x3C, 256u << 10},
    {0x3F, 256u << 10}, {0x42, 256u << 10}, {0x3A, 192u << 10}, {0x79, 128u << 10},
    {0x39, 128u << 10}, {0x3B, 128u << 10}, {0x41, 128u << 10}, {0, 0},
};

void primCpuid(PrimCpuidRegs* regs, int32_t leaf, int32_t subleaf) { *regs = Cpuid(uint32_t(leaf), uint32_t(subleaf)); }

uint32_t primCpuMaxLeaf(void) { return Cpuid(0).eax; }

int32_t primCpuHasCpuid(void) { return 1; }

int32_t primCpuIsGenuineIntel(void) {
    const PrimCpuidRegs r = Cpuid(0);
    char v[12];
    std::memcpy(v, &r.ebx, 4);
    std::memcpy(v + 4, &r.edx, 4);
    std::memcpy(v + 8, &r.ecx, 4);
    return std::memcmp(v, "GenuineIntel", 12) == 0 ? 1 : 0;
}

int32_t primCpuHasAvxState(void) {
    const PrimCpuidRegs l1 = Cpuid(1);
    if (!Bit(l1.ecx, 27) || !Bit(l1.ecx, 28)) return 0;
    return (Xgetbv0() & 0x6) == 0x6 ? 1 : 0;
}

int32_t primCpuHasAvx512State(void) {
    const PrimCpuidRegs l1 = Cpuid(1);
    if (!Bit(l1.ecx, 27)) return 0;
    return (Xgetbv0() & 0xE0) == 0xE0 ? 1 : 0;
}

int32_t primDetectFeatures(uint64_t* mask) {
    if (gPrimFeaturesDetected.load(std::memory_order_acquire)) {
        *mask = gPrimDetectedFeatures.load(std::memory_order_relaxed);
        return 1;
    }
    if (!primCpuHasCpuid()) return 0;
    const uint64_t m = ProbeFeatures();
    gPrimDetectedFeatures.store(m, std::memory_order_relaxed);
    gPrimFeaturesDetected.store(1, std::memory_order_release);
    *mask = m;
    return 1;
}

int32_t primStoreEnabledFeatures(uint64_t mask) {
    gPrimEnabledFeatures.store(mask, std::memory_order_release);
    return 1;
}

PrimStatus primSetEnabledFeatures(uint64_t mask) {
    primStoreEnabledFeatures(mask);
    return kPrimOk;
}

int32_t primCpuHasFeatures(uint64_t mask) {
    return (gPrimEnabledFeatures.load(std::memory_order_acquire) & mask) == mask ? 1 : 0;
}

void primForceFeatures(void) {
    gPrimDetectedFeatures.store(gPrimEnabledFeatures.load(std::memory_order_acquire), std::memory_order_relaxed);
    gPrimFeaturesDetected.store(1, std::memory_order_release);
}

PrimStatus primSelectTarget(uint64_t requested, int32_t* index) {
    *index = 0;
    PrimStatus status = kPrimOk;
    uint64_t req = requested;

    if (req & kPrimFeatForce) {
        req &= ~kPrimFeatForce;
        // Forcing may lower the build, never raise it past what the processor
        // really has: checked against a fresh probe, not the cached mask.
        if (primCpuHasCpuid()) {
            const uint64_t real = ProbeFeatures();
            if (req & ~real) {
                req &= real;
                status = kPrimWarnFeatureDropped;
            }
        }
        primForceFeatures();
    } else {
        uint64_t detected = 0;
        primDetectFeatures(&detected);
        if (req & kUnknownFeatureBits) status = kPrimWarnFeatureUnknown;
        if ((req & 0x8100) && !(detected & kPrimFeatAvxState)) {
            req &= ~uint64_t(0x8100);
            status = kPrimWarnFeatureDropped;
        }
        if ((req & kAvx512Bits) && !(detected & kPrimFeatAvx512State)) {
            req &= ~kAvx512Bits;
            status = kPrimWarnFeatureDropped;
        }
        if (req & ~detected) status = kPrimWarnFeatureDropped;
    }

    int32_t idx = 0;
    uint64_t required = 0x1;
    PrimStatus rowResult = kPrimWarnNoCpuSupport;
    for (const SelectionRow& row : kSelectionRows) {
        if ((req & row.test) == row.test) {
            idx = row.index;
            required = row.required;
            if (row.test == 0x2)
                rowResult = kPrimWarnNoCpuSupport;
            else
                rowResult = (req & required) == required ? kPrimOk : kPrimWarnFeatureIncomplete;
            break;
        }
    }
    *index = idx;
    primSetEnabledFeatures(req | required);
    return status != kPrimOk ? status : rowResult;
}

PrimStatus primGetCpuFeatures(uint64_t* mask, PrimCpuidRegs* regs) {
    uint64_t detected = 0;
    if (!primDetectFeatures(&detected)) return kPrimWarnNoCpuSupport;
    if (!mask) return kPrimErrNullPointer;
    const uint64_t previous = *mask;
    *mask = detected;
    if (regs) {
        if (previous == 0x616F666E69746567ull)  // "getinfoa"
            *regs = Cpuid(regs->eax, regs->ecx);
        else
            *regs = Cpuid(1, 0);
    }
    return kPrimOk;
}

PrimStatus primCpuInit(void) {
    uint64_t detected = 0;
    PrimStatus status = primGetCpuFeatures(&detected, nullptr);
    int32_t index = 0;
    if (status != kPrimOk) {
        // Detection cannot fail on x86-64; if it ever did, take the lowest
        // build and let start-up refuse the processor.
        primSetEnabledFeatures(7);
    } else {
        status = primSelectTarget(detected, &index);
        const uint64_t request = RequestForBuildVariable(detected, index);
        if (request != detected) status = primSelectTarget(request, &index);
    }
    gPrimTargetIndex.store(index, std::memory_order_release);
    if (!primCpuIsGenuineIntel()) status = kPrimWarnNotIntel;
    return status;
}

void primDispatchInit(void) {
    gStubCalls.fetch_add(1, std::memory_order_relaxed);
    (void)primCpuInit();
}

int32_t primCacheSizeFromDescriptors(const PrimCacheDescriptor* table) {
    const PrimCpuidRegs r = Cpuid(2);
    if ((r.eax & 0xFF) != 1) return -1;
    uint8_t bytes[15];
    int n = 0;
    const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    for (int i = 0; i < 4; ++i) {
        if (regs[i] & 0x80000000u) continue;
        for (int b = (i == 0 ? 1 : 0); b < 4; ++b) bytes[n++] = uint8_t(regs[i] >> (8 * b));
    }
    if (n == 0) return -1;
    for (const PrimCacheDescriptor* p = table; p->descriptor != 0; ++p) {
        for (int i = 0; i < n; ++i)
            if (bytes[i] == p->descriptor) return int32_t(p->size);
    }
    return -1;
}

PrimStatus primGetMaxCacheSize(int32_t* size) {
    if (!size) return kPrimErrNullPointer;
    const int32_t known = gPrimCacheStatus.load(std::memory_order_acquire);
    if (known != 1) {
        // Success or a remembered failure: the pair is complete.
        *size = gPrimCacheSize.load(std::memory_order_relaxed);
        return known;
    }
    if (!primCpuHasCpuid() || primCpuMaxLeaf() < 2 || !primCpuIsGenuineIntel()) {
        PublishCache(-1, kPrimWarnNoCpuSupport);
        *size = -1;
        return kPrimWarnNoCpuSupport;
    }
    int64_t largest = 0;
    const uint32_t maxLeaf = primCpuMaxLeaf();
    if (maxLeaf <= 3) {
        const int32_t s = primCacheSizeFromDescriptors(kPrimCacheDescriptors);
        largest = s < 0 ? 0 : s;
    } else {
        for (uint32_t sub = 0; sub < 32; ++sub) {
            const PrimCpuidRegs r = Cpuid(4, sub);
            const uint32_t type = r.eax & 0x1F;
            if (type == 0) break;
            if (type == 2) continue;
            const int64_t ways = ((r.ebx >> 22) & 0x3FF) + 1;
            const int64_t parts = ((r.ebx >> 12) & 0x3FF) + 1;
            const int64_t line = (r.ebx & 0xFFF) + 1;
            const int64_t sets = int64_t(r.ecx) + 1;
            int64_t bytes = ways * parts * line * sets;
            if (bytes > 0x7FFFFFFF) bytes = 0x7FFFFFFF;
            if (bytes > largest) largest = bytes;
        }
    }
    if (largest == 0) {
        PublishCache(0, kPrimWarnNoCacheInfo);
        *size = 0;
        return kPrimWarnNoCacheInfo;
    }
    PublishCache(int32_t(largest), kPrimOk);
    *size = int32_t(largest);
    return kPrimOk;
}

// Test seams.

void primTestSetCpuProbe(PrimCpuProbeFn probe) { gProbe.store(probe ? probe : RealProbe, std::memory_order_release); }

void primTestResetCpuState(void) {
    gPrimFeaturesDetected.store(0, std::memory_order_release);
    gPrimDetectedFeatures.store(0, std::memory_order_relaxed);
    gPrimEnabledFeatures.store(7, std::memory_order_relaxed);
    gPrimCacheSize.store(-1, std::memory_order_relaxed);
    gPrimCacheStatus.store(1, std::memory_order_release);
    gPrimTargetIndex.store(-1, std::memory_order_release);
    gBuildWarned.store(0, std::memory_order_relaxed);
}

void primTestSetCacheFacts(int32_t size, int32_t status) { PublishCache(size, status); }

uint64_t primTestStubCalls(void) { return gStubCalls.load(std::memory_order_relaxed); }

void primTestRealCpuid(uint32_t leaf, uint32_t subleaf, PrimCpuidRegs* out) {
    RealProbe(kPrimProbeCpuid, leaf, subleaf, out);
}

}  // extern "C"

bool primTestBuildAvailable(int index) {
    if (index < 0 || index > 4) return false;
    // The real processor, whatever fake a test has installed.
    const uint64_t real = ProbeFeatures(RealProbe);
    return (real & kPrimBuildRequirements[index]) == kPrimBuildRequirements[index];
}
