// Mirror borders of 1- to 16-byte pixels, copy and in place, one plan for
// every build. The reflection is worked out once per call (one remainder per
// axis); the side frames are then written as rising and falling runs of
// source pixels and the rows follow a vertical walk. When both the top and the
// bottom frame are lower than the image, the frame rows are copies of finished
// rows; otherwise every row is built from its source row. The only piece that
// differs by build is the row copy.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/border/border_contract.h"
#include "prims/border/border_rows_impl.h"
#include "prims/border/prim_border_mirror.h"
#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_memory.h"

namespace PRIM_NS {
namespace border_mirror {

// This build's row copy: n >= 1 bytes between ranges that do not overlap.
static inline void RowCopy(const uint8_t* s, uint8_t* d, int64_t n) {
#if PRIM_TARGET == PRIM_TARGET_SSSE3
    PRIM_FN(primVecCopy8u)(s, d, int32_t(n));
#else
    PRIM_FN(primVecCopyBytes)(s, d, int32_t(n));
#endif
}

// count pixels taken from pixel `from` downwards: d[j] = from[-j].
template <int P>
static inline void FallingRun(const uint8_t* from, uint8_t* d, int64_t count) {
    int64_t j = 0;
    if constexpr (P == 1 || P == 2 || P == 4 || P == 8) {
        constexpr int64_t kPer = 16 / P;
        __m128i order;
        if constexpr (P == 1)
            order = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        else if constexpr (P == 2)
            order = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
        else if constexpr (P == 4)
            order = _mm_setr_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
        else
            order = _mm_setr_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
        for (; j + kPer <= count; j += kPer) {
            const __m128i v = _mm_loadu_si128((const __m128i*)(from + P - (j + kPer) * P));
            _mm_storeu_si128((__m128i*)(d + j * P), _mm_shuffle_epi8(v, order));
        }
    }
    for (; j < count; ++j) std::memcpy(d + j * P, from - j * P, P);
}

template <int P>
static inline void Repeat(uint8_t* d, const uint8_t* pixel, int64_t count) {
    uint8_t v[P];
    std::memcpy(v, pixel, P);
    for (int64_t i = 0; i < count; ++i, d += P) std::memcpy(d, v, P);
}

// `count` pixels from source row `row` into d as alternating runs, the first
// from column c rising or falling. A rising run from c takes columns c .. W-1
// and is followed by a falling run from W-2; a falling run from c takes c .. 1
// and is followed by a rising run from 0. The last run is cut to fit.
template <int P>
static inline void Runs(const uint8_t* row, uint8_t* d, int32_t W, int64_t count, int32_t c, bool rising) {
    if (W == 1) {
        Repeat<P>(d, row, count);
        return;
    }
    while (count > 0) {
        int64_t n;
        if (rising) {
            n = W - c < count ? W - c : count;
            border_rows::CopyDisjoint(row + int64_t(c) * P, d, n * P);
            c = W - 2;
        } else {
            n = c < count ? c : count;
            if (n > 0) FallingRun<P>(row + int64_t(c) * P, d, n);
            c = 0;
        }
        rising = !rising;
        d += n * P;
        count -= n;
    }
}

// What one call works out before it writes: the frame widths, the source
// column of destination column 0 with the direction of the left frame's first
// run, the source row of destination row 0 with the walk's first direction,
// and the strategy.
struct Plan {
    int32_t right, bottom;
    int32_t startColumn;
    bool startRising;
    int32_t startRow, startDirection;
    bool rowCopy;
};

static inline Plan MakePlan(PrimSize srcSize, PrimSize dstSize, int32_t top, int32_t left) {
    const int32_t W = srcSize.width, H = srcSize.height;
    Plan p;
    p.right = dstSize.width - left - W;
    p.bottom = dstSize.height - top - H;
    const int64_t h = W >= 2 ? int64_t(left) % (2 * int64_t(W) - 2) : 0;
    const int64_t v = H >= 2 ? int64_t(top) % (2 * int64_t(H) - 2) : 0;
    if (h == 0) {
        p.startColumn = 0, p.startRising = true;
    } else if (h < W) {
        p.startColumn = int32_t(h), p.startRising = false;
    } else {
        p.startColumn = int32_t(2 * int64_t(W) - 2 - h), p.startRising = true;
    }
    if (v == 0) {
        p.startRow = 0, p.startDirection = 1;
    } else if (v < H) {
        p.startRow = int32_t(v), p.startDirection = -1;
    } else {
        p.startRow = int32_t(2 * int64_t(H) - 2 - v), p.startDirection = 1;
    }
    p.rowCopy = top < H && p.bottom < H;
    return p;
}

// The source row of successive destination rows, turning at the image's
// first and last rows.
struct Walk {
    int32_t row, direction, height;
    void Next() {
        if (height == 1) return;
        row += direction;
        if (row <= 0) {
            row = 0, direction = 1;
        } else if (row >= height - 1) {
            row = height - 1, direction = -1;
        }
    }
};

template <int P>
static inline void LeftFrame(const uint8_t* srcRow, uint8_t* dstRow, int32_t W, int32_t left, const Plan& p) {
    Runs<P>(srcRow, dstRow, W, left, p.startColumn, p.startRising);
}

template <int P>
static inline void RightFrame(const uint8_t* srcRow, uint8_t* dstRow, int32_t W, int32_t left, const Plan& p) {
    Runs<P>(srcRow, dstRow + (int64_t(left) + W) * P, W, p.right, W - 2, false);
}

template <int P>
static inline void CopyBody(const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* dst, int32_t dstStep,
                            PrimSize dstSize, int32_t top, int32_t left) {
    const int32_t W = srcSize.width, H = srcSize.height;
    const Plan p = MakePlan(srcSize, dstSize, top, left);
    const int64_t middle = int64_t(W) * P, whole = int64_t(dstSize.width) * P;
    auto dstRow = [&](int64_t y) { return dst + y * dstStep; };
    auto build = [&](const uint8_t* s, uint8_t* d) {
        LeftFrame<P>(s, d, W, left, p);
        RowCopy(s, d + int64_t(left) * P, middle);
        RightFrame<P>(s, d, W, left, p);
    };
    if (p.rowCopy) {
        for (int32_t i = 0; i < H; ++i) build(src + int64_t(i) * srcStep, dstRow(int64_t(top) + i));
        for (int32_t j = 0; j < p.bottom; ++j)
            RowCopy(dstRow(int64_t(top) + H - 2 - j), dstRow(int64_t(top) + H + j), whole);
        for (int32_t k = 0; k < top; ++k) RowCopy(dstRow(2 * int64_t(top) - k), dstRow(k), whole);
        return;
    }
    Walk w{p.startRow, p.startDirection, H};
    for (int32_t y = 0; y < dstSize.height; ++y, w.Next()) build(src + int64_t(w.row) * srcStep, dstRow(y));
}

// The image's pixels are read and never written: frames of the image rows come
// from the rows' own pixels, and frame rows are copied only once finished.
template <int P>
static inline void InPlaceBody(uint8_t* image, int32_t step, PrimSize srcSize, PrimSize dstSize, int32_t top,
                               int32_t left) {
    const int32_t W = srcSize.width, H = srcSize.height;
    const Plan p = MakePlan(srcSize, dstSize, top, left);
    uint8_t* const origin = image - int64_t(top) * step - int64_t(left) * P;
    auto row = [&](int64_t y) { return origin + y * step; };
    auto pixels = [&](int64_t y) { return row(y) + int64_t(left) * P; };
    if (p.rowCopy) {
        const bool single = left < W && p.right < W;
        for (int32_t i = 0; i < H; ++i) {
            uint8_t* r = row(int64_t(top) + i);
            const uint8_t* s = pixels(int64_t(top) + i);
            if (single) {
                // Each frame pixel is one reflection away from the image.
                if (left > 0) FallingRun<P>(s + int64_t(left) * P, r, left);
                if (p.right > 0) FallingRun<P>(s + int64_t(W - 2) * P, r + (int64_t(left) + W) * P, p.right);
            } else {
                LeftFrame<P>(s, r, W, left, p);
                RightFrame<P>(s, r, W, left, p);
            }
        }
        const int64_t whole = int64_t(dstSize.width) * P;
        for (int32_t j = 0; j < p.bottom; ++j) RowCopy(row(int64_t(top) + H - 2 - j), row(int64_t(top) + H + j), whole);
        for (int32_t k = 0; k < top; ++k) RowCopy(row(2 * int64_t(top) - k), row(k), whole);
        return;
    }
    Walk w{p.startRow, p.startDirection, H};
    for (int32_t y = 0; y < dstSize.height; ++y, w.Next()) {
        const uint8_t* s = pixels(int64_t(top) + w.row);
        uint8_t* r = row(y);
        LeftFrame<P>(s, r, W, left, p);
        if (y < top || y - top >= H) border_rows::CopyDisjoint(s, r + int64_t(left) * P, int64_t(W) * P);
        RightFrame<P>(s, r, W, left, p);
    }
}

template <int P>
static inline PrimStatus CheckInPlace(const void* srcDst, int32_t step, PrimSize srcSize, PrimSize dstSize, int32_t top,
                                      int32_t left) {
    const PrimStatus st = primBorderCheckInPlace(srcDst, step, srcSize, dstSize, top, left);
    return st != kPrimOk ? st : primBorderCheckRowBytes(dstSize.width, P);
}

template <int P>
static inline PrimStatus CheckCopy(const void* src, int32_t srcStep, PrimSize srcSize, const void* dst, int32_t dstStep,
                                   PrimSize dstSize, int32_t top, int32_t left) {
    const PrimStatus st = primBorderCheckCopy(src, srcStep, srcSize, dst, dstStep, dstSize, top, left);
    return st != kPrimOk ? st : primBorderCheckRowBytes(dstSize.width, P);
}

}  // namespace border_mirror
}  // namespace PRIM_NS

extern "C" {

#define PRIM_BORDER_MIRROR_(type, T, P)                                                                               \
    PrimStatus PRIM_FN(primBorderMirrorBody##type) PRIM_BORDER_COPY_PARAMS(T) {                                       \
        PRIM_NS::border_mirror::CopyBody<P>(reinterpret_cast<const uint8_t*>(src), srcStep, srcSize,                  \
                                            reinterpret_cast<uint8_t*>(dst), dstStep, dstSize, top, left);            \
        return kPrimOk;                                                                                               \
    }                                                                                                                 \
    PrimStatus PRIM_FN(primBorderMirrorInPlaceBody##type) PRIM_BORDER_INPLACE_PARAMS(T) {                             \
        PRIM_NS::border_mirror::InPlaceBody<P>(reinterpret_cast<uint8_t*>(srcDst), srcDstStep, srcSize, dstSize, top, \
                                               left);                                                                 \
        return kPrimOk;                                                                                               \
    }                                                                                                                 \
    PrimStatus PRIM_FN(primBorderMirrorInPlace##type) PRIM_BORDER_INPLACE_PARAMS(T) {                                 \
        const PrimStatus st =                                                                                         \
            PRIM_NS::border_mirror::CheckInPlace<P>(srcDst, srcDstStep, srcSize, dstSize, top, left);                 \
        if (st != kPrimOk) return st;                                                                                 \
        return PRIM_FN(primBorderMirrorInPlaceBody##type)(srcDst, srcDstStep, srcSize, dstSize, top, left);           \
    }                                                                                                                 \
    PrimStatus PRIM_FN(primBorderMirror##type) PRIM_BORDER_COPY_PARAMS(T) {                                           \
        if (src == dst) return PRIM_FN(primBorderMirrorInPlace##type)(dst, dstStep, srcSize, dstSize, top, left);     \
        const PrimStatus st =                                                                                         \
            PRIM_NS::border_mirror::CheckCopy<P>(src, srcStep, srcSize, dst, dstStep, dstSize, top, left);            \
        if (st != kPrimOk) return st;                                                                                 \
        return PRIM_FN(primBorderMirrorBody##type)(src, srcStep, srcSize, dst, dstStep, dstSize, top, left);          \
    }
PRIM_BORDER_MIRROR_(8uC1, uint8_t, 1)
PRIM_BORDER_MIRROR_(8uC3, uint8_t, 3)
PRIM_BORDER_MIRROR_(8uC4, uint8_t, 4)
PRIM_BORDER_MIRROR_(16uC1, uint16_t, 2)
PRIM_BORDER_MIRROR_(16uC3, uint16_t, 6)
PRIM_BORDER_MIRROR_(16uC4, uint16_t, 8)
PRIM_BORDER_MIRROR_(32sC1, int32_t, 4)
PRIM_BORDER_MIRROR_(32sC3, int32_t, 12)
PRIM_BORDER_MIRROR_(32sC4, int32_t, 16)
#undef PRIM_BORDER_MIRROR_

// Second names: the entries of the family of the same pixel size.
#define PRIM_BORDER_MIRROR_ALIAS_(type, T, base, B)                                                     \
    PrimStatus PRIM_FN(primBorderMirror##type) PRIM_BORDER_COPY_PARAMS(T) {                             \
        return PRIM_FN(primBorderMirror##base)(reinterpret_cast<const B*>(src), srcStep, srcSize,       \
                                               reinterpret_cast<B*>(dst), dstStep, dstSize, top, left); \
    }
PRIM_BORDER_MIRROR_ALIAS_(16sC1, int16_t, 16uC1, uint16_t)
PRIM_BORDER_MIRROR_ALIAS_(16sC3, int16_t, 16uC3, uint16_t)
PRIM_BORDER_MIRROR_ALIAS_(16sC4, int16_t, 16uC4, uint16_t)
PRIM_BORDER_MIRROR_ALIAS_(32fC1, float, 32sC1, int32_t)
PRIM_BORDER_MIRROR_ALIAS_(32fC3, float, 32sC3, int32_t)
PRIM_BORDER_MIRROR_ALIAS_(32fC4, float, 32sC4, int32_t)
#undef PRIM_BORDER_MIRROR_ALIAS_

}  // extern "C"
