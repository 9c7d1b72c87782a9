// Dispatched public entries.
//
// Every public primitive is a dispatcher over a table of six code addresses:
// its first-call stub, then its variants for build indexes 0..4. The table is
// indexed from its second slot, so index -1 reaches the stub with no test. The
// dispatcher's body is one load of the index and one indirect tail call.
#pragma once

#include <atomic>

#include "prims/core/prim_types.h"

extern "C" {
// -1 until the first primCpuInit; then the build index 0..4.
extern std::atomic<int32_t> gPrimTargetIndex;
// Runs primCpuInit and drops its status.
void primDispatchInit(void);
}

#define PRIM_VARIANT_NAMES_(name) name##_ssse3, name##_sse4, name##_avx, name##_avx2, name##_avx512

// Declares an entry, its five variants and its stub (in a header).
//   PRIM_DECLARE_ENTRY(PrimStatus, primCopy32fC1,
//                      (const float* src, int srcStep, float* dst, int dstStep, PrimSize size))
#define PRIM_DECLARE_ENTRY(ret, name, params) \
    extern "C" {                              \
    ret name params;                          \
    ret name##_stub params;                   \
    ret name##_ssse3 params;                  \
    ret name##_sse4 params;                   \
    ret name##_avx params;                    \
    ret name##_avx2 params;                   \
    ret name##_avx512 params;                 \
    }

// Defines the table, the dispatcher and the stub (in one baseline source file).
//   PRIM_DEFINE_ENTRY(PrimStatus, primCopy32fC1,
//                     (const float* src, int srcStep, float* dst, int dstStep, PrimSize size),
//                     (src, srcStep, dst, dstStep, size))
#define PRIM_DEFINE_ENTRY(ret, name, params, args)                                                        \
    extern "C" {                                                                                          \
    typedef ret(*name##_fn) params;                                                                       \
    static name##_fn const name##_table[6] = {name##_stub, PRIM_VARIANT_NAMES_(name)};                    \
    ret name params { return (name##_table + 1)[gPrimTargetIndex.load(std::memory_order_acquire)] args; } \
    ret name##_stub params {                                                                              \
        primDispatchInit();                                                                               \
        return name args;                                                                                 \
    }                                                                                                     \
    }
