// Vector memory: allocation, copies, set and zero, with the byte-copy engines
// and the fill kernels of every build that the other families call directly.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// Declares a direct (undispatched) function in all five builds.
#ifndef PRIM_DECLARE_DIRECT5
#define PRIM_DECLARE_DIRECT5(ret, name, params) \
    extern "C" {                                \
    ret name##_ssse3 params;                    \
    ret name##_sse4 params;                     \
    ret name##_avx params;                      \
    ret name##_avx2 params;                     \
    ret name##_avx512 params;                   \
    }
#endif

// Dispatched entries.
PRIM_DECLARE_ENTRY(uint8_t*, primVecMalloc8u, (int32_t length))
PRIM_DECLARE_ENTRY(float*, primVecMalloc32f, (int32_t length))
PRIM_DECLARE_ENTRY(void, primVecFree, (void* block))
PRIM_DECLARE_ENTRY(PrimStatus, primVecCopy32f, (const float* src, float* dst, int32_t length))

// Direct members of every build: pointers are checked in order (-8), then the
// length (-6), before anything is written.
PRIM_DECLARE_DIRECT5(PrimStatus, primVecCopy8u, (const uint8_t* src, uint8_t* dst, int32_t length))
PRIM_DECLARE_DIRECT5(PrimStatus, primVecCopy16u, (const uint16_t* src, uint16_t* dst, int32_t length))
PRIM_DECLARE_DIRECT5(PrimStatus, primVecCopy32s, (const int32_t* src, int32_t* dst, int32_t length))
PRIM_DECLARE_DIRECT5(PrimStatus, primVecSet32f, (float value, float* dst, int32_t length))
PRIM_DECLARE_DIRECT5(PrimStatus, primVecZero8u, (uint8_t * dst, int32_t length))
PRIM_DECLARE_DIRECT5(PrimStatus, primVecZero16u, (uint16_t * dst, int32_t length))
PRIM_DECLARE_DIRECT5(PrimStatus, primVecZero32f, (float* dst, int32_t length))

extern "C" {

// Byte-copy engines. They check nothing; the ranges must not overlap (equal is
// allowed). Each returns the destination where it has a result.
void* primVecCopyBytes_ssse3(const void* src, void* dst, uint32_t count);
void* primVecCopyBytes_sse4(const void* src, void* dst, int32_t count);
void* primVecCopyBytes_avx(const void* src, void* dst, int32_t count);
void* primVecCopyBytes_avx2(const void* src, void* dst, int32_t count);
void* primVecCopyBytes_avx512(const void* src, void* dst, int32_t count);
// Ordinary stores only, any count from 1 to 0x7FFFFFFF and any alignment.
void* primVecCopyBytesShort_avx(const void* src, void* dst, int32_t count);
void* primVecCopyBytesShort_avx2(const void* src, void* dst, int32_t count);
void* primVecCopyBytesShort_avx512(const void* src, void* dst, int32_t count);
// One string move in the widest unit the relative alignment allows.
void primVecCopyBytesLong_avx(const void* src, void* dst, int32_t count);
void primVecCopyBytesLong_avx2(const void* src, void* dst, int32_t count);
void primVecCopyBytesLong_avx512(const void* src, void* dst, int32_t count);
// Whole 64-byte blocks: streamed to a 64-byte aligned destination (the caller
// fences), or copied from the last to the first with dst + count 32-byte aligned.
void primVecCopyBytesStream_avx2(const void* src, void* dst, int32_t count);
void primVecCopyBytesStream_avx512(const void* src, void* dst, int32_t count);
void primVecCopyBytesBackward_avx2(const void* src, void* dst, int32_t count);
void primVecCopyBytesBackward_avx512(const void* src, void* dst, int32_t count);

// Pattern fills of the SSE builds: (address of one element, destination,
// element count) -> destination.
void* primVecSetKernel16u_ssse3(const uint16_t* value, void* dst, uint32_t count);
void* primVecSetKernel32f_ssse3(const float* value, void* dst, uint32_t count);
void* primVecSetKernel64s_ssse3(const int64_t* value, void* dst, uint32_t count);
void* primVecSetKernel64sc_ssse3(const void* value, void* dst, uint32_t count);
void* primVecSetKernel16u_sse4(const uint16_t* value, void* dst, uint32_t count);
void* primVecSetKernel32f_sse4(const float* value, void* dst, uint32_t count);
void* primVecSetKernel64f_sse4(const double* value, void* dst, uint32_t count);
void* primVecSetKernel64fc_sse4(const void* value, void* dst, uint32_t count);
void* primVecSetHelper32f_ssse3(float value, float* dst, int32_t length);
void* primVecSetHelper32f_sse4(float value, float* dst, int32_t length);

// Zero engines of the SSE builds: (destination, byte count) -> destination.
void* primVecZeroKernel8u_ssse3(void* dst, int32_t count);
void* primVecZeroBytes_sse4(void* dst, int32_t count);

// Set kernels of the AVX builds: (value bits in the low bits, destination,
// element count) -> destination. Ordinary stores.
void* primVecSetKernel32f_avx(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetKernel32f_avx2(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetKernel32f_avx512(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetKernel16u_avx(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetKernel16u_avx2(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetKernel16u_avx512(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetKernel8u_avx(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetKernel8u_avx2(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetKernel8u_avx512(uint64_t valueBits, void* dst, int32_t count);
// The streaming fill of the public float set: above 0x200000 bytes, a 4-byte
// aligned destination and more bytes than the largest cache.
void* primVecSetLarge32f_avx(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetLarge32f_avx2(uint64_t valueBits, void* dst, int32_t count);
void* primVecSetLarge32f_avx512(uint64_t valueBits, void* dst, int32_t count);

// Zero kernels of the AVX builds (byte counts): ordinary stores, the byte
// string-store, and the routine that picks between them at 0x8000 bytes.
void* primVecZeroKernel8u_avx(void* dst, int32_t count);
void* primVecZeroKernel8u_avx2(void* dst, int32_t count);
void* primVecZeroKernel8u_avx512(void* dst, int32_t count);
void primVecZeroLong8u_avx(void* dst, int32_t count);
void primVecZeroLong8u_avx2(void* dst, int32_t count);
void primVecZeroLong8u_avx512(void* dst, int32_t count);
void* primVecZeroLarge8u_avx(void* dst, int32_t count);
void* primVecZeroLarge8u_avx2(void* dst, int32_t count);
void* primVecZeroLarge8u_avx512(void* dst, int32_t count);
// The same AVX zero routines under their other names.
void* primVecZeroBytesShort_avx(void* dst, int32_t count);
void primVecZeroBytesLong_avx(void* dst, int32_t count);

}  // extern "C"
