// Runs of a direct table: equal entries and identity runs, a vector at a time
// after single entries up to the vector boundary.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace lut {

#if PRIM_TARGET >= PRIM_TARGET_AVX2
constexpr int64_t kRunLanes = 16;
typedef __m256i RunVec;
static inline RunVec RunSet1(uint16_t v) { return _mm256_set1_epi16(int16_t(v)); }
static inline RunVec RunRamp(int32_t first) {
    return _mm256_add_epi16(_mm256_set1_epi16(int16_t(first)),
                            _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}
static inline RunVec RunAdd(RunVec a, RunVec b) { return _mm256_add_epi16(a, b); }
static inline void RunStore(uint16_t* p, RunVec v) { _mm256_store_si256((__m256i*)p, v); }
#else
constexpr int64_t kRunLanes = 8;
typedef __m128i RunVec;
static inline RunVec RunSet1(uint16_t v) { return _mm_set1_epi16(int16_t(v)); }
static inline RunVec RunRamp(int32_t first) {
    return _mm_add_epi16(_mm_set1_epi16(int16_t(first)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
}
static inline RunVec RunAdd(RunVec a, RunVec b) { return _mm_add_epi16(a, b); }
static inline void RunStore(uint16_t* p, RunVec v) { _mm_store_si128((__m128i*)p, v); }
#endif

// Entries up to the next vector boundary, or all n when fewer.
static inline int64_t RunHead(const uint16_t* p, int64_t n) {
    const int64_t toBoundary = int64_t((-(reinterpret_cast<uintptr_t>(p) >> 1)) & uintptr_t(kRunLanes - 1));
    return toBoundary < n ? toBoundary : n;
}

// p[0..n) = v.
static inline void FillConst(uint16_t* p, int64_t n, uint16_t v) {
    const int64_t head = RunHead(p, n);
    for (int64_t i = 0; i < head; ++i) p[i] = v;
    p += head;
    n -= head;
    const RunVec w = RunSet1(v);
    for (; n >= kRunLanes; p += kRunLanes, n -= kRunLanes) RunStore(p, w);
    for (int64_t i = 0; i < n; ++i) p[i] = v;
}

// p[i] = first + i for i in 0..n; the entries stay within 0..65535.
static inline void FillIdentity(uint16_t* p, int64_t n, int32_t first) {
    const int64_t head = RunHead(p, n);
    for (int64_t i = 0; i < head; ++i) p[i] = uint16_t(first + i);
    p += head;
    n -= head;
    first += int32_t(head);
    RunVec w = RunRamp(first);
    const RunVec step = RunSet1(uint16_t(kRunLanes));
    for (; n >= kRunLanes; p += kRunLanes, n -= kRunLanes, first += int32_t(kRunLanes)) {
        RunStore(p, w);
        w = RunAdd(w, step);
    }
    for (int64_t i = 0; i < n; ++i) p[i] = uint16_t(first + i);
}

// Table entries [0, min(first level, 65536)) and [max(last level, 0), 65536)
// keep their index.
static inline void IdentityHead(uint16_t* table, int32_t firstLevel) {
    if (firstLevel > 0) FillIdentity(table, firstLevel < 65536 ? firstLevel : 65536, 0);
}
static inline void IdentityTail(uint16_t* table, int32_t lastLevel) {
    if (lastLevel <= 65535) {
        const int32_t from = lastLevel > 0 ? lastLevel : 0;
        FillIdentity(table + from, 65536 - from, from);
    }
}

static inline int32_t Clamp(int64_t x, int64_t lo, int64_t hi) { return int32_t(x < lo ? lo : x > hi ? hi : x); }

}  // namespace lut
}  // namespace PRIM_NS
