// The bilateral run: its checks, the per-build kernel table, and the run body
// that filters the interior straight from the caller's memory and gives the
// kernels bordered copies of the edge strips (or of the whole image when it
// is smaller than the disc) built in the work buffer. The strip builders,
// frame builders and output copies are one call each of the build's border
// copies and image copies.
#pragma once

#include "prims/bilateral/bilateral_common_impl.h"
#include "prims/border/prim_border.h"

namespace PRIM_NS {
namespace bilateral {

// ---- Pixel types: their border copies and image copy ----------------------

#define PRIM_BILATERAL_PIXEL_(Name, Type, Channels, Bytes, ValueExpr)                                                  \
    struct Px##Name {                                                                                                  \
        using T = Type;                                                                                                \
        static constexpr int kChannels = Channels;                                                                     \
        static constexpr int kBytes = Bytes;                                                                           \
        static void Copy(const void* s, int32_t ss, void* d, int32_t ds, PrimSize size) {                              \
            PRIM_FN(primCopy##Name)(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, size);                       \
        }                                                                                                              \
        static void Border(int32_t kind, const T* s, int32_t ss, PrimSize ssize, T* d, int32_t ds, PrimSize dsize,     \
                           int32_t top, int32_t left, const void* value) {                                             \
            switch (kind) {                                                                                            \
                case kPrimBorderReplicate:                                                                             \
                    PRIM_FN(primBorderReplicate##Name)(s, ss, ssize, d, ds, dsize, top, left);                         \
                    break;                                                                                             \
                case kPrimBorderMirror: PRIM_FN(primBorderMirror##Name)(s, ss, ssize, d, ds, dsize, top, left); break; \
                case kPrimBorderConst: {                                                                               \
                    const T zeros[3] = {};                                                                             \
                    const T* v = value ? static_cast<const T*>(value) : zeros;                                         \
                    PRIM_FN(primBorderConst##Name)(s, ss, ssize, d, ds, dsize, top, left, ValueExpr);                  \
                    break;                                                                                             \
                }                                                                                                      \
                default: break;                                                                                        \
            }                                                                                                          \
        }                                                                                                              \
    };
// The last argument follows the channel count: *v hands a one-channel border copy the sample
// itself, v hands a three-channel one the address of its three samples. A null border value turns
// into zeros, and three of them are enough for either case.
PRIM_BILATERAL_PIXEL_(8uC1, uint8_t, 1, 1, *v)
PRIM_BILATERAL_PIXEL_(8uC3, uint8_t, 3, 3, v)
PRIM_BILATERAL_PIXEL_(32fC1, float, 1, 4, *v)
PRIM_BILATERAL_PIXEL_(32fC3, float, 3, 12, v)
#undef PRIM_BILATERAL_PIXEL_

template <class P>
static inline const typename P::T* At(const void* base, int32_t step, int64_t row, int64_t col) {
    // The column counts pixels and is scaled to samples, so column 2 of a three-channel image lies
    // 6 samples in. Row and column may be negative: the strip builders use that to reach memory
    // outside the ROI.
    return primRow(static_cast<const typename P::T*>(base), step, row) + col * P::kChannels;
}

// Source columns of the top and bottom strips: the flagged sides' memory
// columns included.
struct StripColumns {
    // With w = 100 and r = 3, no flags give first 0, last 99, left 3. The left flag alone gives
    // first -3, last 99, left 0: 103 source columns now start at strip column 0, and the border
    // copy fills just the final 3 of the 106.
    StripColumns(int32_t w, int32_t r, int32_t flags)
        : first((flags & kPrimBorderInMemLeft) ? -r : 0),
          last((flags & kPrimBorderInMemRight) ? w - 1 + r : w - 1),
          left((flags & kPrimBorderInMemLeft) ? 0 : r) {}
    // last is inclusive, hence the + 1 wherever a width is formed. left is the strip column that
    // receives the first source column.
    int32_t first, last, left;
};

// Top: ROI rows 0 to 2r - 1 placed at strip row r of a (W + 2r) x 3r strip.
template <class P>
static void StripTop(const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t r, const void* value,
                     int32_t flags, int32_t kind) {
    // Filtering ROI rows 0 to r - 1 reaches down to row 2r - 1, so 2r source rows are enough. With
    // r = 2, rows 0 to 3 land on strip rows 2 to 5 and the border copy makes strip rows 0 and 1.
    const StripColumns c(roi.width, r, flags);
    const int32_t w = roi.width + 2 * r;
    // The strip is packed, its step being exactly its width in bytes; the run body computes the
    // same step again as rowsStep, and the two must agree.
    P::Border(kind, At<P>(src, srcStep, 0, c.first), srcStep, PrimSize{c.last - c.first + 1, 2 * r},
              static_cast<typename P::T*>(area), w * P::kBytes, PrimSize{w, 3 * r}, r, c.left, value);
}

// Bottom: ROI rows H - 2r to H - 1 placed at strip row 0.
template <class P>
static void StripBottom(const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t r, const void* value,
                        int32_t flags, int32_t kind) {
    // The mirror case of the top: ROI rows H - r to H - 1 reach up to row H - 2r, so the source
    // fills strip rows 0 to 2r - 1 and the border copy makes the last r rows.
    const StripColumns c(roi.width, r, flags);
    const int32_t w = roi.width + 2 * r;
    P::Border(kind, At<P>(src, srcStep, roi.height - 2 * r, c.first), srcStep, PrimSize{c.last - c.first + 1, 2 * r},
              static_cast<typename P::T*>(area), w * P::kBytes, PrimSize{w, 3 * r}, 0, c.left, value);
}

// Left: rows -r to h + r - 1 of the block, columns 0 to 2r - 1, placed at
// strip column r of a 3r x (h + 2r) strip.
template <class P>
static void StripLeft(const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t r, const void* value,
                      int32_t flags, int32_t kind) {
    // The r rows above and below the block are read from memory, so no vertical border is made.
    // They exist because the run passes a block already shortened by r rows at each unflagged end.
    // flags goes unread and is there only to fit the shared strip signature.
    P::Border(kind, At<P>(src, srcStep, -r, 0), srcStep, PrimSize{2 * r, roi.height + 2 * r},
              static_cast<typename P::T*>(area), 3 * r * P::kBytes, PrimSize{3 * r, roi.height + 2 * r}, 0, r, value);
}

// Right: columns W - 2r to W - 1, placed at strip column 0.
template <class P>
static void StripRight(const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t r, const void* value,
                       int32_t flags, int32_t kind) {
    // With W = 50 and r = 2, columns 46 to 49 land on strip columns 0 to 3, and the border copy
    // makes columns 4 and 5.
    P::Border(kind, At<P>(src, srcStep, -r, roi.width - 2 * r), srcStep, PrimSize{2 * r, roi.height + 2 * r},
              static_cast<typename P::T*>(area), 3 * r * P::kBytes, PrimSize{3 * r, roi.height + 2 * r}, 0, 0, value);
}

// Here the caller decides the placement: srcSize lands at (top, left), and whatever it leaves of
// the packed frame is filled by the border kind.
template <class P>
static void Frame(const void* src, int32_t srcStep, PrimSize srcSize, void* frame, PrimSize frameSize, int32_t top,
                  int32_t left, int32_t kind, const void* value) {
    P::Border(kind, static_cast<const typename P::T*>(src), srcStep, srcSize, static_cast<typename P::T*>(frame),
              frameSize.width * P::kBytes, frameSize, top, left, value);
}

}  // namespace bilateral
}  // namespace PRIM_NS

// Wraps the typed templates in functions on void pointers, so that one function type per job
// covers all four pixel types and their addresses can share a table.
#define PRIM_BILATERAL_EDGE_MEMBERS_(Name)                                                                             \
    extern "C" void PRIM_FN(primBilateralCopy##Name)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,     \
                                                     PrimSize size) {                                                  \
        PRIM_NS::bilateral::Px##Name::Copy(src, srcStep, dst, dstStep, size);                                          \
    }                                                                                                                  \
    extern "C" void PRIM_FN(primBilateralStripTop##Name)(const void* src, int32_t srcStep, void* area, PrimSize roi,   \
                                                         int32_t radius, const void* value, int32_t flags,             \
                                                         int32_t kind) {                                               \
        PRIM_NS::bilateral::StripTop<PRIM_NS::bilateral::Px##Name>(src, srcStep, area, roi, radius, value, flags,      \
                                                                   kind);                                              \
    }                                                                                                                  \
    extern "C" void PRIM_FN(primBilateralStripBottom##Name)(const void* src, int32_t srcStep, void* area,              \
                                                            PrimSize roi, int32_t radius, const void* value,           \
                                                            int32_t flags, int32_t kind) {                             \
        PRIM_NS::bilateral::StripBottom<PRIM_NS::bilateral::Px##Name>(src, srcStep, area, roi, radius, value, flags,   \
                                                                      kind);                                           \
    }                                                                                                                  \
    extern "C" void PRIM_FN(primBilateralStripLeft##Name)(const void* src, int32_t srcStep, void* area, PrimSize roi,  \
                                                          int32_t radius, const void* value, int32_t flags,            \
                                                          int32_t kind) {                                              \
        PRIM_NS::bilateral::StripLeft<PRIM_NS::bilateral::Px##Name>(src, srcStep, area, roi, radius, value, flags,     \
                                                                    kind);                                             \
    }                                                                                                                  \
    extern "C" void PRIM_FN(primBilateralStripRight##Name)(const void* src, int32_t srcStep, void* area, PrimSize roi, \
                                                           int32_t radius, const void* value, int32_t flags,           \
                                                           int32_t kind) {                                             \
        PRIM_NS::bilateral::StripRight<PRIM_NS::bilateral::Px##Name>(src, srcStep, area, roi, radius, value, flags,    \
                                                                     kind);                                            \
    }                                                                                                                  \
    extern "C" void PRIM_FN(primBilateralFrame##Name)(const void* src, int32_t srcStep, PrimSize srcSize, void* frame, \
                                                      PrimSize frameSize, int32_t top, int32_t left, int32_t kind,     \
                                                      const void* value) {                                             \
        PRIM_NS::bilateral::Frame<PRIM_NS::bilateral::Px##Name>(src, srcStep, srcSize, frame, frameSize, top, left,    \
                                                                kind, value);                                          \
    }
// These expansions have to come before kKernelTable, whose initialiser takes the addresses of the
// functions they define.
PRIM_BILATERAL_EDGE_MEMBERS_(8uC1)
PRIM_BILATERAL_EDGE_MEMBERS_(8uC3)
PRIM_BILATERAL_EDGE_MEMBERS_(32fC1)
PRIM_BILATERAL_EDGE_MEMBERS_(32fC3)
#undef PRIM_BILATERAL_EDGE_MEMBERS_

namespace PRIM_NS {
namespace bilateral {

// Kernels (narrow kernels at +16 from SSE4 up), output copies, strip
// builders, frame builders. Kernel index min(r - 1, 3) + 4 (three
// channels) + 8 (32f).
struct PrimBilateralKernelTable {
    // kNarrowSlots has to agree with the PRIM_TARGET condition in the initialiser below. If it
    // were set without the extra entries, kernels 16 to 31 would be null pointers.
    static constexpr int kKernels = Build::kNarrowSlots ? 32 : 16;
    // For example, 32f with three channels and radius 2 gives 1 + 4 + 8 = 13, and its narrow
    // kernel sits at 29.
    PrimBilateralKernelFn kernel[kKernels];
    // The run indexes this by 4 for 32f plus 1 for three channels, so it reaches entries 0, 1, 4
    // and 5; the others fill up the groups of four.
    PrimBilateralCopyFn copy[8];
    // Index 8 for 32f, plus 4 for three channels, plus the side. The right strip of one-channel
    // 32f is thus 8 + 3 = 11.
    PrimBilateralStripFn strip[16];
    PrimBilateralFrameFn frame[8];
};

// Repeats its third argument because kernel indices 2 (radius 3) and 3 (radius 4 and up) both mean
// the disc kernel. In the copy and frame groups the repeat is only padding.
#define PRIM_BILATERAL_FOUR_(a, b, c) a, b, c, c
// The order top, bottom, left, right is the one the run body relies on when it calls sides[0] to
// sides[3].
#define PRIM_BILATERAL_SIDES_(Name)                                                \
    PRIM_FN(primBilateralStripTop##Name), PRIM_FN(primBilateralStripBottom##Name), \
        PRIM_FN(primBilateralStripLeft##Name), PRIM_FN(primBilateralStripRight##Name)
// The groups must stay in the order 8u one-channel, 8u three-channel, 32f one-channel, 32f
// three-channel, since the run computes its index from that order and nothing checks it.
static const PrimBilateralKernelTable kKernelTable = {
    {
        PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralKernel8uC1R1), PRIM_FN(primBilateralKernel8uC1R2),
                             PRIM_FN(primBilateralKernel8uC1Disc)),
        PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralKernel8uC3R1), PRIM_FN(primBilateralKernel8uC3R2),
                             PRIM_FN(primBilateralKernel8uC3Disc)),
        PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralKernel32fC1R1), PRIM_FN(primBilateralKernel32fC1R2),
                             PRIM_FN(primBilateralKernel32fC1Disc)),
        PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralKernel32fC3R1), PRIM_FN(primBilateralKernel32fC3R2),
                             PRIM_FN(primBilateralKernel32fC3Disc)),
#if PRIM_TARGET != PRIM_TARGET_SSSE3
        PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralKernel8uC1R1Narrow), PRIM_FN(primBilateralKernel8uC1R2Narrow),
                             PRIM_FN(primBilateralKernel8uC1DiscNarrow)),
        PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralKernel8uC3R1Narrow), PRIM_FN(primBilateralKernel8uC3R2Narrow),
                             PRIM_FN(primBilateralKernel8uC3DiscNarrow)),
        PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralKernel32fC1R1Narrow), PRIM_FN(primBilateralKernel32fC1R2Narrow),
                             PRIM_FN(primBilateralKernel32fC1DiscNarrow)),
        PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralKernel32fC3R1), PRIM_FN(primBilateralKernel32fC3R2),
                             PRIM_FN(primBilateralKernel32fC3Disc)),
#endif
    },
    {PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralCopy8uC1), PRIM_FN(primBilateralCopy8uC3),
                          PRIM_FN(primBilateralCopy8uC1)),
     PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralCopy32fC1), PRIM_FN(primBilateralCopy32fC3),
                          PRIM_FN(primBilateralCopy32fC1))},
    {PRIM_BILATERAL_SIDES_(8uC1), PRIM_BILATERAL_SIDES_(8uC3), PRIM_BILATERAL_SIDES_(32fC1),
     PRIM_BILATERAL_SIDES_(32fC3)},
    {PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralFrame8uC1), PRIM_FN(primBilateralFrame8uC3),
                          PRIM_FN(primBilateralFrame8uC3)),
     PRIM_BILATERAL_FOUR_(PRIM_FN(primBilateralFrame32fC1), PRIM_FN(primBilateralFrame32fC3),
                          PRIM_FN(primBilateralFrame32fC3))},
};
#undef PRIM_BILATERAL_SIDES_
#undef PRIM_BILATERAL_FOUR_

// Offsets are 64-bit byte counts, so a row times a step stays exact as long as the caller widens
// one factor before multiplying.
static inline uint8_t* Bytes(void* p, int64_t offset) { return static_cast<uint8_t*>(p) + offset; }
static inline const uint8_t* Bytes(const void* p, int64_t offset) { return static_cast<const uint8_t*>(p) + offset; }

}  // namespace bilateral
}  // namespace PRIM_NS

// Takes its arguments as already checked and reports no errors. It has three paths: all sides in
// memory, a framed copy for small images, and otherwise edge strips plus interior. In the last
// path the filtered edges wait in the work buffer, and dst is first written by the interior call.
extern "C" void PRIM_FN(primBilateralRunInternal)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                  PrimSize roi, PrimBorderType borderType, const void* borderValue,
                                                  const PrimBilateralSpec* header, uint8_t* work) {
    using namespace PRIM_NS::bilateral;
    const PrimBilateralKernelTable& table = kKernelTable;
    const int32_t r = header->radius;
    // Whatever is not 32f is handled as 8u here, so the header's type and channel count must have
    // been verified before the call.
    const bool f32 = header->dataType == kPrimType32f, three = header->channels == 3;
    // Bytes per pixel: 12 for three-channel 32f, 1 for one-channel 8u. Being 64-bit, it also
    // widens the products it enters.
    const int64_t e = int64_t(header->channels) * (f32 ? 4 : 1);
    const int32_t w = roi.width, h = roi.height;
    // The two bools count as 0 or 1. Radius 7 on one-channel 32f gives min(6, 3) + 0 + 8 = 11, a
    // disc kernel.
    const int k = (r - 1 < 3 ? r - 1 : 3) + 4 * three + 8 * f32;
    // Without narrow slots the table ends at 16 entries, so k + 16 would lie past its end and both
    // names use entry k.
    const int narrowSlot = Build::kNarrowSlots ? k + 16 : k;
    const PrimBilateralKernelFn narrow = table.kernel[narrowSlot];
    // The choice rests on the ROI width, not on what the side strips leave: with w = 20 and r = 3
    // the interior is 14 columns and still goes to the wide kernel.
    const PrimBilateralKernelFn wide = w < 16 ? narrow : table.kernel[k];
    // The weight tables begin right behind the header, so changing the size of PrimBilateralSpec
    // moves them too.
    const float* tables = reinterpret_cast<const float*>(Bytes(header, sizeof(PrimBilateralSpec)));
    // The border type carries two things: the low four bits name the kind of border to make, and
    // the flags name the sides whose outside pixels can be read from memory.
    const int32_t flags = borderType & kPrimBorderInMemAll, kind = borderType & 0x0f;
    const bool inTop = flags & kPrimBorderInMemTop, inBottom = flags & kPrimBorderInMemBottom;
    const bool inLeft = flags & kPrimBorderInMemLeft, inRight = flags & kPrimBorderInMemRight;

    // With every side in memory the kernel may read r pixels beyond the ROI directly from src, so
    // neither the border kind nor its value matters.
    if (flags == kPrimBorderInMemAll) {
        wide(src, srcStep, dst, dstStep, roi, r, tables, work);
        return;
    }

    // Passing this test guarantees that the 2r source rows and columns of each strip exist and
    // that at least one interior row and column remain. With r = 3, a width of 6 takes the frame
    // and a width of 7 does not. The 64-bit form keeps 2 * r from overflowing.
    if (2 * int64_t(r) + 1 > w || 2 * int64_t(r) + 1 > h) {
        // The whole image in a frame r pixels wide, the flagged sides' memory
        // taken along.
        const int32_t top = inTop ? 0 : r, left = inLeft ? 0 : r;
        // A flagged side enlarges the source block, never the frame. With w = 5, r = 3 and only
        // the left flag, the block is 8 wide and starts at column 0 of an 11-wide frame, leaving 3
        // columns to the border copy.
        const PrimSize block{w + (inLeft ? r : 0) + (inRight ? r : 0), h + (inTop ? r : 0) + (inBottom ? r : 0)};
        const PrimSize frame{w + 2 * r, h + 2 * r};
        const int64_t frameStep = frame.width * e;
        // r - top is r when the top is in memory and 0 otherwise, likewise for the left, so the
        // origin steps back only on flagged sides.
        const void* origin = Bytes(src, -int64_t(r - top) * srcStep - (r - left) * e);
        table.frame[4 * f32 + three](origin, srcStep, block, work, frame, top, left, kind, borderValue);
        // The ROI's first pixel sits at row r, column r of the frame. The space handed to the
        // kernel begins after the frame, rounded up to 32 bytes, so that it cannot overlap the
        // pixels being read.
        narrow(work + r * frameStep + r * e, int32_t(frameStep), dst, dstStep, roi, r, tables,
               work + Round32(frameStep * frame.height));
        return;
    }

    // The kernels get work itself as their scratch, so the blocks below start behind it; otherwise
    // a later kernel call could overwrite edges already filtered. For w = 100 this is 870 & ~63 =
    // 832 bytes.
    const int64_t scratch = Build::kScratch && f32 && r <= 2 ? ScratchBytes(w) : 0;
    uint8_t* topOut = work + scratch;
    // Each output block is packed and its size rounded up to 32 bytes: 3 rows of 100 one-byte
    // pixels take 320. Space is set aside for all four sides, even those that are flagged, so the
    // layout does not depend on the flags.
    uint8_t* bottomOut = topOut + Round32(r * w * e);
    uint8_t* leftOut = bottomOut + Round32(r * w * e);
    // Sized for h rows although the side output holds only b - t of them.
    uint8_t* rightOut = leftOut + Round32(r * h * e);
    // One strip area serves all four sides in turn, so each strip must be filtered before the next
    // one is built.
    uint8_t* strip = rightOut + Round32(r * h * e);
    const PrimBilateralStripFn* sides = table.strip + 8 * f32 + 4 * three;
    // These repeat the packed steps the strip builders use: w + 2r pixels for top and bottom, 3r
    // pixels for left and right.
    const int32_t rowsStep = int32_t((w + 2 * r) * e), columnsStep = int32_t(3 * r * e);
    // Bounds of the interior, with b and x1 exclusive. They start as the whole ROI and shrink by r
    // for each side that has to be made from a strip.
    int32_t t = 0, b = h, l = 0, x1 = w;

    if (!inTop) {
        sides[0](src, srcStep, strip, roi, r, borderValue, flags, kind);
        // Strip row r, column r is ROI pixel (0, 0), leaving r strip pixels around the output for
        // the kernel to read. The full width is filtered, corners included.
        wide(strip + r * rowsStep + r * e, rowsStep, topOut, int32_t(w * e), PrimSize{w, r}, r, tables, work);
        t = r;
    }
    if (!inBottom) {
        sides[1](src, srcStep, strip, roi, r, borderValue, flags, kind);
        // Strip row 0 holds ROI row h - 2r, so row r is row h - r, the first row of the bottom
        // edge.
        wide(strip + r * rowsStep + r * e, rowsStep, bottomOut, int32_t(w * e), PrimSize{w, r}, r, tables, work);
        b = h - r;
    }
    // The side strips cover only the rows between the top and bottom edges. With h = 50, r = 3 and
    // no flags, t = 3 and b = 47, a band of 44 rows.
    const void* bandSrc = Bytes(src, int64_t(t) * srcStep);
    const PrimSize band{w, b - t};
    if (!inLeft) {
        // Must come after the top and bottom steps, which settle t and b. Starting at row t lets
        // the builder read its r extra rows from the ROI, or from flagged memory when t is 0.
        sides[2](bandSrc, srcStep, strip, band, r, borderValue, flags, kind);
        narrow(strip + r * columnsStep + r * e, columnsStep, leftOut, int32_t(r * e), PrimSize{r, b - t}, r, tables,
               work);
        l = r;
    }
    if (!inRight) {
        sides[3](bandSrc, srcStep, strip, band, r, borderValue, flags, kind);
        // Strip column 0 holds ROI column w - 2r, so column r is column w - r, where the right
        // edge begins.
        narrow(strip + r * columnsStep + r * e, columnsStep, rightOut, int32_t(r * e), PrimSize{r, b - t}, r, tables,
               work);
        x1 = w - r;
    }

    // No copy is needed here, because each remaining pixel has its r neighbours either inside the
    // ROI or in flagged memory.
    wide(Bytes(src, int64_t(t) * srcStep + l * e), srcStep, Bytes(dst, int64_t(t) * dstStep + l * e), dstStep,
         PrimSize{x1 - l, b - t}, r, tables, work);

    const PrimBilateralCopyFn copy = table.copy[4 * f32 + three];
    // The edge blocks are packed, so their source step is their own row length, while dst keeps
    // the caller's step.
    if (!inTop) copy(topOut, int32_t(w * e), dst, dstStep, PrimSize{w, r});
    if (!inBottom) copy(bottomOut, int32_t(w * e), Bytes(dst, int64_t(h - r) * dstStep), dstStep, PrimSize{w, r});
    // Starts at row t with b - t rows, so the corners written by the top and bottom copies stay
    // untouched.
    if (!inLeft) copy(leftOut, int32_t(r * e), Bytes(dst, int64_t(t) * dstStep), dstStep, PrimSize{r, b - t});
    if (!inRight)
        copy(rightOut, int32_t(r * e), Bytes(dst, int64_t(t) * dstStep + (w - r) * e), dstStep, PrimSize{r, b - t});
}

extern "C" PrimStatus PRIM_FN(primBilateralRun32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                     PrimSize roi, PrimBorderType borderType, const float* borderValue,
                                                     const uint8_t* spec, uint8_t* workBuffer) {
    // A null borderValue is not refused: a constant border then uses zeros.
    if (!src || !dst || !spec || !workBuffer) return kPrimErrNullPointer;
    if (roi.width <= 0 || roi.height <= 0) return kPrimErrSize;
    // The kernels step in whole floats while the border copies step in
    // bytes: a step they would read differently, or one the copies refuse,
    // is refused here before anything is written.
    const int64_t rowBytes = 4 * int64_t(roi.width);
    // The 64-bit row size cannot overflow for any positive width, and the comparison turns away
    // negative steps as well.
    if (srcStep < rowBytes || dstStep < rowBytes) return kPrimErrStep;
    // For a width of 100, a step of 402 passes the size check above but is refused here.
    if (srcStep % 4 != 0 || dstStep % 4 != 0) return kPrimErrStepMultiple;
    const uint32_t border = uint32_t(borderType);
    // The unsigned conversion turns a negative type into a large number, so one comparison covers
    // both ends of the range.
    if (border > 255) return kPrimErrBorderType;
    const uint32_t kind = border & 0x0f;
    // Only the exact all-sides-in-memory value may come without a known kind, as no border is made
    // then. A type that flags just some sides still has to name one.
    if (border != kPrimBorderInMemAll && kind != kPrimBorderReplicate && kind != kPrimBorderMirror &&
        kind != kPrimBorderConst)
        return kPrimErrBorderType;
    // The first byte of the spec tells how many bytes further on the header begins. It is checked
    // before use, and 0 is refused because the header would then cover this very byte.
    const uint8_t offset = spec[0];
    if (offset < 1 || offset > 8) return kPrimErrSpecMismatch;
    const auto* header = reinterpret_cast<const PrimBilateralSpec*>(spec + offset);
    // The type and channel count checked here decide the kernel index and pixel size in the run
    // body, so a spec initialised for another pixel type must not get through.
    if (header->magic != kPrimBilateralMagic || header->filterKind != kPrimBilateralKind ||
        header->distanceMethod != kPrimBilateralDistanceL1 || header->dataType != kPrimType32f || header->channels != 1)
        return kPrimErrSpecMismatch;
    PRIM_FN(primBilateralRunInternal)(src, srcStep, dst, dstStep, roi, borderType, borderValue, header, workBuffer);
    return kPrimOk;
}
