// The 3x4 colour matrix: one pixel is three broadcasts, three products and
// three sums on one 128-bit vector whose fourth lane carries no result. Every
// build runs the same 128-bit sequence, so the results are the same bits.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/tone/prim_tone.h"

namespace PRIM_NS {
namespace {

// Turns rows of pixels into matrix-weighted sums, for planar or interleaved layouts and float or
// integer elements. The matrix is held by column, so a pixel's three inputs each scale one column
// and the fourth column is added as a constant. Row types supply Read, which yields products, and
// Write, which stores a finished sum; CmReadAhead and CmDirect differ only in how they interleave
// the two. CmAlignedC3 is a separate path for interleaved floats that loads four pixels at a time.
// The two plane-image entry points check their arguments, rearrange the matrix once and call the
// planar float row function for each line.
struct CmCols {
    __m128 c0, c1, c2, c3;
};
struct CmProducts {
    __m128 p0, p1, p2;
};

inline CmCols CmLoadCols(const PrimColorMatrixCols* m) {
    return {_mm_loadu_ps(m->col[0]), _mm_loadu_ps(m->col[1]), _mm_loadu_ps(m->col[2]), _mm_loadu_ps(m->col[3])};
}
inline CmProducts CmMultiply(const CmCols& c, __m128 x0, __m128 x1, __m128 x2) {
    return {_mm_mul_ps(x0, c.c0), _mm_mul_ps(x1, c.c1), _mm_mul_ps(x2, c.c2)};
}
inline CmProducts CmMultiply(const CmCols& c, float x0, float x1, float x2) {
    return CmMultiply(c, _mm_set1_ps(x0), _mm_set1_ps(x1), _mm_set1_ps(x2));
}
// The grouping (c3 + p0) + (p2 + p1) is part of the result: float addition is not associative, so
// another grouping can change the last bit. Operand order matters too when both operands are NaN,
// since the SSE add then passes on the first one.
inline __m128 CmSum(const CmCols& c, const CmProducts& p) {
    return _mm_add_ps(_mm_add_ps(c.c3, p.p0), _mm_add_ps(p.p2, p.p1));
}

// Elements are read and written bytewise: steps and plane distances need not
// keep them aligned.
template <typename T>
inline float CmLoad(const T* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
}

// Left undefined so that an integer element type without its own limits fails to compile. The
// limits are all whole numbers below 2^24, hence exact as floats.
template <typename T>
struct CmLimits;
template <>
struct CmLimits<int16_t> {
    static constexpr float kLow = -32768.0f, kHigh = 32767.0f;
};
template <>
struct CmLimits<uint16_t> {
    static constexpr float kLow = 0.0f, kHigh = 65535.0f;
};
template <>
struct CmLimits<uint8_t> {
    static constexpr float kLow = 0.0f, kHigh = 255.0f;
};

// Lanes 0 to 2 of a sum as elements: floats unchanged; integers by minimum
// with the upper limit (a NaN gives it), maximum with the lower, then the
// conversion in the current rounding mode.
template <typename T>
inline void CmElements(__m128 s, T out[3]) {
    // A four-byte T is taken to be float and copied without clamping; the integer branch is then
    // discarded, so float needs no CmLimits.
    if constexpr (sizeof(T) == 4) {
        alignas(16) float v[4];
        _mm_store_ps(v, s);
        for (int r = 0; r < 3; ++r) out[r] = v[r];
    } else {
        // The sum has to be the first operand of the minimum, because that instruction returns its
        // second operand when either is NaN. Clamping comes before conversion since a float beyond
        // the int32 range converts to 0x80000000, whose low byte is 0, where 255 is wanted. For
        // uint8_t, 300.7 gives 255, -4 gives 0, and 2.5 gives 2 under the default round-to-even
        // mode.
        const __m128 clamped =
            _mm_max_ps(_mm_min_ps(s, _mm_set1_ps(CmLimits<T>::kHigh)), _mm_set1_ps(CmLimits<T>::kLow));
        alignas(16) int32_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_cvtps_epi32(clamped));
        for (int r = 0; r < 3; ++r) out[r] = static_cast<T>(v[r]);
    }
}

template <typename T>
inline void CmStore(T* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The distance is in bytes, may be negative, and need not be a multiple of sizeof(T).
template <typename T>
inline T* CmShift(T* p, int64_t bytes) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(p) + bytes);
}
template <typename T>
inline const T* CmShift(const T* p, int64_t bytes) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(p) + bytes);
}

// Three planes: pixel i is element i of each.
template <typename T>
struct CmPlanar {
    const T* s[3];
    T* d[3];
    CmProducts Read(const CmCols& c, size_t i) const {
        return CmMultiply(c, CmLoad(s[0] + i), CmLoad(s[1] + i), CmLoad(s[2] + i));
    }
    void Write(size_t i, __m128 sum) const {
        T out[3];
        CmElements(sum, out);
        for (int r = 0; r < 3; ++r) CmStore(d[r] + i, out[r]);
    }
};

// Interleaved pixels of N elements; the fourth of AC4 is never touched.
template <typename T, size_t N>
struct CmPacked {
    const T* s;
    T* d;
    CmProducts Read(const CmCols& c, size_t i) const {
        const T* p = s + N * i;
        return CmMultiply(c, CmLoad(p), CmLoad(p + 1), CmLoad(p + 2));
    }
    // Pixels lie N elements apart but three are stored, so with N = 4 the destination's fourth
    // element keeps its old value.
    void Write(size_t i, __m128 sum) const {
        T out[3];
        CmElements(sum, out);
        for (size_t r = 0; r < 3; ++r) CmStore(d + N * i + r, out[r]);
    }
};

// Read-ahead: pixel i + 1 is read and multiplied before pixel i is stored.
template <typename Row>
void CmReadAhead(const Row& row, size_t n, const CmCols& c) {
    // Needs n of at least 1, as pixel 0 is read before the loop tests n. Holding the next pixel's
    // products lets a destination one pixel ahead of the source work: storing pixel 0 overwrites
    // source pixel 1, which has already been read.
    CmProducts next = row.Read(c, 0);
    for (size_t i = 0; i < n; ++i) {
        const __m128 sum = CmSum(c, next);
        // The test keeps the last iteration from reading beyond the row.
        if (i + 1 < n) next = row.Read(c, i + 1);
        row.Write(i, sum);
    }
}

template <typename Row>
void CmDirect(const Row& row, size_t n, const CmCols& c) {
    // Each pixel is stored before the next is read. Exact in-place use gives the same result as
    // CmReadAhead, but with a destination one pixel ahead, pixel 1 would be computed from the
    // output of pixel 0.
    for (size_t i = 0; i < n; ++i) row.Write(i, CmSum(c, row.Read(c, i)));
}

template <typename T>
void CmPlanarRow(const T* src, T* dst, const PrimPlaneOffsets* o, uint32_t width, const PrimColorMatrixCols* m) {
    // Only plane 0 is passed as a pointer; the other planes are found by byte offsets from it,
    // separately for source and destination.
    const CmPlanar<T> row{{src, CmShift(src, o->src1), CmShift(src, o->src2)},
                          {dst, CmShift(dst, o->dst1), CmShift(dst, o->dst2)}};
    CmReadAhead(row, width, CmLoadCols(m));
}

template <typename T, size_t N>
void CmPackedRow(const T* src, T* dst, uint32_t count, const PrimColorMatrixCols* m) {
    // The count is in elements, not pixels, and a partial pixel is dropped: a count of 8 with N =
    // 3 processes two pixels and leaves two elements alone.
    CmReadAhead(CmPacked<T, N>{src, dst}, count / N, CmLoadCols(m));
}

// ---- Aligned groups of four interleaved float pixels -------------------------

template <int K>
inline __m128 CmLane(__m128 b) {
    return _mm_shuffle_ps(b, b, _MM_SHUFFLE(K, K, K, K));
}

// Exactly 12 bytes are written. A full 16-byte store would also overwrite the first float of the
// next pixel, or run past the row at its end.
template <bool Stream>
inline void CmStorePixel(float* d, __m128 s) {
    if constexpr (Stream) {
        alignas(16) int32_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_castps_si128(s));
        // Non-temporal stores of four bytes each, which unlike the 16-byte streaming store do not
        // need a 16-byte aligned address.
        for (int r = 0; r < 3; ++r) _mm_stream_si32(reinterpret_cast<int*>(d + r), v[r]);
    } else {
        // The destination may sit at any byte address.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_castps_si128(s));
        const float c2 = _mm_cvtss_f32(_mm_movehl_ps(s, s));
        std::memcpy(d + 2, &c2, 4);
    }
}

template <bool Stream>
void CmAlignedC3(const float* src, float* dst, uint32_t count, const PrimColorMatrixCols* m) {
    const CmCols c = CmLoadCols(m);
    size_t n = count / 3;
    // Handles one pixel and advances src, dst and n together, for the lead-in, the tail and
    // sources that cannot be aligned.
    const auto single = [&] {
        const __m128 s = CmSum(c, CmMultiply(c, CmLoad(src), CmLoad(src + 1), CmLoad(src + 2)));
        CmStorePixel<Stream>(dst, s);
        src += 3;
        dst += 3;
        --n;
    };
    // Steps of 12 bytes reach a 16-byte boundary only from a multiple of 4. An address 4 past a
    // boundary takes one single pixel, 8 past takes two (8, 4, 0) and 12 past takes three (12, 8,
    // 4, 0). Other addresses do the whole row in single pixels.
    if (reinterpret_cast<uintptr_t>(src) % 4 == 0) {
        while (n && reinterpret_cast<uintptr_t>(src) % 16 != 0) single();
        while (n >= 4) {
            // All twelve inputs are loaded before any output of the group is stored.
            const __m128 b0 = _mm_load_ps(src), b1 = _mm_load_ps(src + 4), b2 = _mm_load_ps(src + 8);
            // Four pixels are twelve floats in three vectors, so pixels straddle them: pixel 1 is
            // floats 3, 4 and 5, meaning lane 3 of b0 and lanes 0 and 1 of b1.
            const __m128 s0 = CmSum(c, CmMultiply(c, CmLane<0>(b0), CmLane<1>(b0), CmLane<2>(b0)));
            const __m128 s1 = CmSum(c, CmMultiply(c, CmLane<3>(b0), CmLane<0>(b1), CmLane<1>(b1)));
            const __m128 s2 = CmSum(c, CmMultiply(c, CmLane<2>(b1), CmLane<3>(b1), CmLane<0>(b2)));
            const __m128 s3 = CmSum(c, CmMultiply(c, CmLane<1>(b2), CmLane<2>(b2), CmLane<3>(b2)));
            CmStorePixel<Stream>(dst, s0);
            CmStorePixel<Stream>(dst + 3, s1);
            CmStorePixel<Stream>(dst + 6, s2);
            CmStorePixel<Stream>(dst + 9, s3);
            src += 12;
            dst += 12;
            n -= 4;
        }
    }
    while (n) single();
    // Streaming stores are weakly ordered; the fence puts them ahead of any store made after the
    // return, such as a flag telling another thread that the row is ready.
    if constexpr (Stream) _mm_sfence();
}

// ---- The public operations ---------------------------------------------------

PrimColorMatrixCols CmColumns(const float* matrix) {
    // Transposes three rows of four into four columns: column j takes matrix[j], matrix[4 + j] and
    // matrix[8 + j], so the added constants come from indices 3, 7 and 11. The copy by memcpy
    // accepts an unaligned matrix, and the zero gives the unused lane a defined value.
    PrimColorMatrixCols cols;
    for (int j = 0; j < 4; ++j) {
        for (int r = 0; r < 3; ++r) std::memcpy(&cols.col[j][r], matrix + 4 * r + j, 4);
        cols.col[j][3] = 0.0f;
    }
    return cols;
}

PrimStatus CmRows(const float* src0, int32_t srcStep, float* dst0, int32_t dstStep, PrimSize size,
                  const PrimPlaneOffsets& offsets, const float* matrix) {
    const PrimColorMatrixCols cols = CmColumns(matrix);
    for (int32_t y = 0; y < size.height; ++y) PRIM_FN(primColorMatrixRow32fP3)
    (CmShift(src0, int64_t(y) * srcStep), CmShift(dst0, int64_t(y) * dstStep), &offsets, uint32_t(size.width), &cols);
    return kPrimOk;
}

// Planes may be separate allocations, where subtracting pointers directly is undefined. The
// unsigned difference wraps and becomes negative when the second plane lies lower: from 0x1400 to
// 0x1000 gives -1024.
inline int64_t CmDistance(const void* from, const void* to) {
    return int64_t(reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from));
}

}  // namespace
}  // namespace PRIM_NS

// The planar functions take a width in pixels, whereas the packed ones take a count of elements.
#define PRIM_CM_P3_(name, T)                                                                             \
    extern "C" void PRIM_FN(name)(const T* src, T* dst, const PrimPlaneOffsets* offsets, uint32_t width, \
                                  const PrimColorMatrixCols* cols) {                                     \
        PRIM_NS::CmPlanarRow<T>(src, dst, offsets, width, cols);                                         \
    }
#define PRIM_CM_PACKED_(name, T, N)                                                                        \
    extern "C" void PRIM_FN(name)(const T* src, T* dst, uint32_t count, const PrimColorMatrixCols* cols) { \
        PRIM_NS::CmPackedRow<T, N>(src, dst, count, cols);                                                 \
    }

PRIM_CM_P3_(primColorMatrixRow32fP3, float)
PRIM_CM_P3_(primColorMatrixRow16sP3, int16_t)
PRIM_CM_P3_(primColorMatrixRow16uP3, uint16_t)
PRIM_CM_P3_(primColorMatrixRow8uP3, uint8_t)
PRIM_CM_PACKED_(primColorMatrixRow32fC3, float, 3)
PRIM_CM_PACKED_(primColorMatrixRow32fAC4, float, 4)
PRIM_CM_PACKED_(primColorMatrixRow16uC3, uint16_t, 3)
PRIM_CM_PACKED_(primColorMatrixRow16uAC4, uint16_t, 4)
PRIM_CM_PACKED_(primColorMatrixRow16sC3, int16_t, 3)
PRIM_CM_PACKED_(primColorMatrixRow16sAC4, int16_t, 4)

extern "C" void PRIM_FN(primColorMatrixRowAligned32fC3)(const float* src, float* dst, uint32_t count,
                                                        const PrimColorMatrixCols* cols) {
    PRIM_NS::CmAlignedC3<false>(src, dst, count, cols);
}
extern "C" void PRIM_FN(primColorMatrixRowStream32fC3)(const float* src, float* dst, uint32_t count,
                                                       const PrimColorMatrixCols* cols) {
    PRIM_NS::CmAlignedC3<true>(src, dst, count, cols);
}
extern "C" void PRIM_FN(primColorMatrixRow8uC3)(const uint8_t* src, uint8_t* dst, uint32_t count,
                                                const PrimColorMatrixCols* cols) {
    PRIM_NS::CmDirect(PRIM_NS::CmPacked<uint8_t, 3>{src, dst}, count / 3, PRIM_NS::CmLoadCols(cols));
}
extern "C" void PRIM_FN(primColorMatrixRow8uAC4)(const uint8_t* src, uint8_t* dst, uint32_t count,
                                                 const PrimColorMatrixCols* cols) {
    PRIM_NS::CmDirect(PRIM_NS::CmPacked<uint8_t, 4>{src, dst}, count / 4, PRIM_NS::CmLoadCols(cols));
}
// Differs from primColorMatrixRow16sC3 only in storing each pixel before reading the next, which
// shows when source and destination partly overlap.
extern "C" void PRIM_FN(primColorMatrixRowDirect16sC3)(const int16_t* src, int16_t* dst, uint32_t count,
                                                       const PrimColorMatrixCols* cols) {
    PRIM_NS::CmDirect(PRIM_NS::CmPacked<int16_t, 3>{src, dst}, count / 3, PRIM_NS::CmLoadCols(cols));
}

// Source and destination share the same base, step and offsets, so each pixel is written back
// where it was read. The array pointer is tested before its entries, and null, size and step
// errors are reported in that order.
extern "C" PrimStatus PRIM_FN(primColorMatrixInPlace32fP3)(float* const planes[3], int32_t step, PrimSize size,
                                                           const float* matrix) {
    if (!planes || !matrix || !planes[0] || !planes[1] || !planes[2]) return kPrimErrNullPointer;
    if (size.width <= 0 || size.height <= 0) return kPrimErrSize;
    if (step <= 0) return kPrimErrStep;
    const int64_t d1 = PRIM_NS::CmDistance(planes[0], planes[1]), d2 = PRIM_NS::CmDistance(planes[0], planes[2]);
    const PrimPlaneOffsets offsets{d1, d2, d1, d2};
    return PRIM_NS::CmRows(planes[0], step, planes[0], step, size, offsets, matrix);
}

extern "C" PrimStatus PRIM_FN(primColorMatrix32fP3)(const float* const src[3], int32_t srcStep, float* const dst[3],
                                                    int32_t dstStep, PrimSize size, const float* matrix) {
    if (!src || !dst || !matrix) return kPrimErrNullPointer;
    if (!src[0] || !src[1] || !src[2] || !dst[0] || !dst[1] || !dst[2]) return kPrimErrNullPointer;
    if (size.width <= 0 || size.height <= 0) return kPrimErrSize;
    if (srcStep <= 0 || dstStep <= 0) return kPrimErrStep;
    // Source and destination distances are measured separately, so the two images may have
    // different plane layouts.
    const PrimPlaneOffsets offsets{PRIM_NS::CmDistance(src[0], src[1]), PRIM_NS::CmDistance(src[0], src[2]),
                                   PRIM_NS::CmDistance(dst[0], dst[1]), PRIM_NS::CmDistance(dst[0], dst[2])};
    return PRIM_NS::CmRows(src[0], srcStep, dst[0], dstStep, size, offsets, matrix);
}
