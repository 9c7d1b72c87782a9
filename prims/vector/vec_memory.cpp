// Vector memory, baseline part: the dispatched entries, the allocators (the
// same in every build), the inline leaf-2 cache lookup and the test seams of
// the memory engines.
#include <cstdint>

#include "prims/core/prim_core.h"
#include "prims/vector/memory_seams.h"
#include "prims/vector/prim_vector_memory.h"

namespace {

constexpr PrimMemLimits kRealLimits = {0x7FFFFFFF, 0x7FFFFFE0, int64_t(1) << 30, 0x7FFFFFFF, 32};

thread_local uint64_t tPathCounts[kPrimMemPathCount];

uint8_t* Malloc8u(int32_t length) {
    if (length < 1) return nullptr;
    return static_cast<uint8_t*>(primAlignedMalloc(length));
}

float* Malloc32f(int32_t length) {
    if (length < 1 || int64_t(length) * 4 > 0x7FFFFFFF) return nullptr;
    return static_cast<float*>(primAlignedMalloc(length * 4));
}

}  // namespace

extern "C" {

PrimMemLimits gPrimMemLimits = kRealLimits;

// The unified caches of 512 KiB and more, largest first: the leaf-2 table of
// the processor probe cut at 512 KiB, in the same order.
const uint8_t kPrimLeaf2CacheTable[87] = {
    0xEC, 0x35,                                                                                      // 24 MiB
    0xEB, 0x93,                                                                                      // 18 MiB
    0x4D, 0x16,                                                                                      // 16 MiB
    0xEA, 0x34, 0x4C, 0x34,                                                                          // 12 MiB
    0xE4, 0x15, 0xDE, 0x15, 0x4B, 0x15, 0x47, 0x15,                                                  // 8 MiB
    0x4E, 0x33, 0x4A, 0x33,                                                                          // 6 MiB
    0xE3, 0x14, 0xDD, 0x14, 0xD8, 0x14, 0x49, 0x14, 0x29, 0x14, 0x46, 0x14,                          // 4 MiB
    0x48, 0x32,                                                                                      // 3 MiB
    0xE2, 0x13, 0xDC, 0x13, 0xD7, 0x13, 0xD2, 0x13, 0x25, 0x13, 0x7D, 0x13, 0x85, 0x13, 0x45, 0x13,  // 2 MiB
    0xD6, 0x12, 0xD1, 0x12, 0x23, 0x12, 0x87, 0x12, 0x7C, 0x12, 0x78, 0x12, 0x84, 0x12, 0x44, 0x12,  // 1 MiB
    0xD0, 0x11, 0x22, 0x11, 0x7B, 0x11, 0x80, 0x11, 0x86, 0x11, 0x3E, 0x11, 0x7F, 0x11, 0x83, 0x11,
    0x43, 0x11,  // 512 KiB
    0x00,
};

int32_t primCacheSizeLeaf2(void) {
    primMemNotePath(kPrimMemPathLeaf2Lookup);
    PrimCpuidRegs r;
    primCpuid(&r, 0, 0);
    if (r.ebx != 0x756E6547u || r.edx != 0x49656E69u || r.ecx != 0x6C65746Eu)  // "GenuineIntel"
        return -1;
    primCpuid(&r, 2, 0);
    if ((r.eax & 0xFF) != 1) return -1;
    const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    uint8_t bytes[15];
    int count = 0;
    for (int i = 0; i < 4; ++i) {
        if (regs[i] & 0x80000000u) continue;
        for (int b = i == 0 ? 1 : 0; b < 4; ++b) bytes[count++] = uint8_t(regs[i] >> (8 * b));
    }
    for (const uint8_t* e = kPrimLeaf2CacheTable; e[0] != 0; e += 2) {
        for (int i = 0; i < count; ++i) {
            if (bytes[i] == e[0]) return int32_t(uint32_t(e[1] >> 4) << ((e[1] & 15) + 18));
        }
    }
    return -1;
}

PrimStatus primMemMaxCacheSize(int32_t* size) {
    primMemNotePath(kPrimMemPathCacheQuery);
    return primGetMaxCacheSize(size);
}

void primMemNotePath(int32_t path) {
    if (path >= 0 && path < kPrimMemPathCount) ++tPathCounts[path];
}

uint64_t primTestMemPathCount(int32_t path) { return path >= 0 && path < kPrimMemPathCount ? tPathCounts[path] : 0; }

void primTestResetMemPaths(void) {
    for (uint64_t& c : tPathCounts) c = 0;
}

void primTestSetMemLimits(const PrimMemLimits* limits) { gPrimMemLimits = limits ? *limits : kRealLimits; }

}  // extern "C"

// The allocators do not depend on the instruction set: one body for all builds.
#define PRIM_VEC_ALLOC_VARIANTS(sfx)                                                       \
    extern "C" uint8_t* primVecMalloc8u_##sfx(int32_t length) { return Malloc8u(length); } \
    extern "C" float* primVecMalloc32f_##sfx(int32_t length) { return Malloc32f(length); } \
    extern "C" void primVecFree_##sfx(void* block) { primAlignedFree(block); }

PRIM_VEC_ALLOC_VARIANTS(ssse3)
PRIM_VEC_ALLOC_VARIANTS(sse4)
PRIM_VEC_ALLOC_VARIANTS(avx)
PRIM_VEC_ALLOC_VARIANTS(avx2)
PRIM_VEC_ALLOC_VARIANTS(avx512)

PRIM_DEFINE_ENTRY(uint8_t*, primVecMalloc8u, (int32_t length), (length))
PRIM_DEFINE_ENTRY(float*, primVecMalloc32f, (int32_t length), (length))
PRIM_DEFINE_ENTRY(void, primVecFree, (void* block), (block))
PRIM_DEFINE_ENTRY(PrimStatus, primVecCopy32f, (const float* src, float* dst, int32_t length), (src, dst, length))
