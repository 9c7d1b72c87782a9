// Spec sizes and initialisation: the step kind is built here; the linear and
// cubic kinds go to this build's builders.
#pragma once

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/lut/lut_build_impl.h"
#include "prims/lut/lut_fill_impl.h"
#include "prims/lut/prim_lut.h"

namespace PRIM_NS {
namespace lut {

// Rounds a non-negative byte count up to a multiple of 64: 64 stays 64, 65 becomes 128.
static inline int64_t Up64(int64_t x) { return (x + 63) & ~int64_t(63); }

// The amount beyond the 288 header bytes, in 64 bits.
static inline int64_t SpecAmount(PrimLutKind kind, PrimDataType type, int32_t channels, const int32_t* n) {
    const int32_t m = MappedChannels(channels);
    if (type == kPrimType8u) return int64_t(256) * m;
    if (type == kPrimType16u || type == kPrimType16s) {
        const int64_t tables = int64_t(131072) * m;
        // Lines, cubics and these two step layouts keep no copy of the points, only 65536 two-byte
        // entries per table.
        if (kind != kPrimLutStep || channels == 4 || channels == 9) return tables;
        // One-channel points follow the table, 4 bytes per value and 4 per level. Three-channel
        // points come before the tables, so their total is rounded up to keep the tables on a
        // 64-byte boundary.
        if (channels == 1) return tables + 8 * int64_t(n[0]);
        return tables + Up64(8 * (int64_t(n[0]) + n[1] + n[2]));
    }
    // 32f: the points alone, and for lines and cubics 8 or 24 bytes per step.
    int64_t sum = 0;
    bool all4 = true;
    for (int32_t c = 0; c < (channels == 4 ? 4 : m); ++c) {
        sum += n[c];
        all4 = all4 && n[c] >= 4;
    }
    if (kind == kPrimLutStep) return channels == 1 ? 8 * sum : Up64(8 * sum);
    // One channel under four levels puts every channel on the 8-byte rate. A channel has one
    // interval fewer than levels, hence sum - m: a one-channel cubic with 5 levels takes 64 + 24 *
    // 4 = 160 bytes.
    const int64_t perStep = kind == kPrimLutCubic && all4 ? 24 : 8;
    return Up64(8 * sum) + perStep * (sum - m);
}

// Three-part fill of one step table; a later part overwrites an earlier one.
static inline void StepChannel(uint16_t* T, const int32_t* L, const int32_t* V, int32_t n) {
    // Levels 10, 20, 30 with values 5, 7, 9 give 5 in entries 10 to 19 and 7 in 20 to 29, with the
    // index elsewhere; the last value is not used.
    IdentityHead(T, L[0]);
    for (int32_t i = 0; i + 1 < n; ++i) {
        // Both ends clamp to 65536, one past the last entry, so an interval wholly outside the
        // table is empty, as is an equal or reversed pair.
        const int32_t lo = Clamp(L[i], 0, 65536), hi = Clamp(L[i + 1], 0, 65536);
        if (lo < hi) FillConst(T + lo, hi - lo, uint16_t(Clamp(V[i], 0, 65535)));
    }
    IdentityTail(T, L[n - 1]);
}

}  // namespace lut
}  // namespace PRIM_NS

extern "C" {

PrimStatus PRIM_FN(primLutGetSpecSize)(PrimLutKind kind, PrimDataType dataType, int32_t channels, PrimSize roi,
                                       const int32_t* levelCounts, int32_t* specSize) {
    using namespace PRIM_NS::lut;
    if (kind != kPrimLutStep && kind != kPrimLutLinear && kind != kPrimLutCubic) return kPrimErrInterpolation;
    if (!levelCounts || !specSize) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    const int32_t* n = levelCounts;
    // Falls through from the highest channel down, so only the counts this layout uses are read.
    switch (channels) {
        case 4:
            if (n[3] < 2) return kPrimErrLutLevels;
            [[fallthrough]];
        case 3:
        case 9:
            if (n[2] < 2 || n[1] < 2) return kPrimErrLutLevels;
            [[fallthrough]];
        case 1:
            if (n[0] < 2) return kPrimErrLutLevels;
            break;
        default: return kPrimErrChannelCount;
    }
    if (dataType != kPrimType8u && dataType != kPrimType16u && dataType != kPrimType16s && dataType != kPrimType32f)
        return kPrimErrDataType;
    int64_t size = 288 + SpecAmount(kind, dataType, channels, n);
    // primLutInit writes 16-bit direct tables whatever the data type: a block
    // for 8u or 32f data gets at least the 16u room.
    if (dataType == kPrimType8u || dataType == kPrimType32f) {
        // A one-channel 8u step with 2 levels needs 288 + 256 = 544 bytes by its own type but 288
        // + 131072 + 16 = 131376 here, so the larger is reported.
        const int64_t room16 = 288 + SpecAmount(kind, kPrimType16u, channels, n);
        if (room16 > size) size = room16;
    }
    // The sum is held in 64 bits so that huge counts are caught here instead of wrapping;
    // *specSize is untouched on every error.
    if (size > INT32_MAX) return kPrimErrSizeOverflow;
    *specSize = int32_t(size);
    return kPrimOk;
}

// The spec holds absolute pointers into its own block, so a byte copy placed elsewhere would still
// point at the old one. The id is written last, and a failed call leaves it as it was.
PrimStatus PRIM_FN(primLutInit)(PrimLutKind kind, int32_t channels, PrimSize roi, const int32_t* const* values,
                                const int32_t* const* levels, const int32_t* levelCounts, PrimLutSpec* spec) {
    using namespace PRIM_NS::lut;
    if (kind == kPrimLutLinear) return PRIM_FN(primLutBuildLinear)(channels, roi, values, levels, levelCounts, spec);
    if (kind == kPrimLutCubic) return PRIM_FN(primLutBuildCubic)(channels, roi, values, levels, levelCounts, spec);
    if (kind != kPrimLutStep) return kPrimErrInterpolation;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (!values || !levels || !levelCounts || !spec) return kPrimErrNullPointer;
    // The area starts at most 287 bytes into the block, which the 288 header bytes of the size
    // cover.
    uint16_t* const area = TableArea(spec);
    spec->table = area;
    switch (channels) {
        case 1: {
            if (!values[0] || !levels[0]) return kPrimErrNullPointer;
            const int32_t n = levelCounts[0];
            if (n < 2) return kPrimErrLutLevels;
            StepChannel(area, levels[0], values[0], n);
            spec->levelCounts[0] = n;
            spec->values[0] = reinterpret_cast<int32_t*>(area + kPrimLutEntries);
            spec->levels[0] = spec->values[0] + n;
            std::memcpy(spec->values[0], values[0], size_t(n) * 4);
            std::memcpy(spec->levels[0], levels[0], size_t(n) * 4);
            spec->id = kPrimLutIdStepC1;
            return kPrimOk;
        }
        case 4:
            // Checks and fills alternate, so an error in a later channel leaves the earlier tables
            // already written.
            for (int32_t c = 0; c < 4; ++c) {
                if (!values[c] || !levels[c]) return kPrimErrNullPointer;
                if (levelCounts[c] < 2) return kPrimErrLutLevels;
                StepChannel(area + int64_t(kPrimLutEntries) * c, levels[c], values[c], levelCounts[c]);
            }
            spec->id = kPrimLutIdStepC4;
            return kPrimOk;
        case 3:
        case 9: {
            int32_t* cursor = reinterpret_cast<int32_t*>(area);
            for (int32_t c = 0; c < 3; ++c) {
                if (!values[c] || !levels[c]) return kPrimErrNullPointer;
                const int32_t n = levelCounts[c];
                if (n < 2) return kPrimErrLutLevels;
                // Code 9 keeps no points: its cursor stays at the aligned area and the rounding
                // below moves nothing.
                if (channels == 3) {
                    spec->levelCounts[c] = n;
                    spec->values[c] = cursor;
                    spec->levels[c] = cursor + n;
                    std::memcpy(cursor, values[c], size_t(n) * 4);
                    std::memcpy(cursor + n, levels[c], size_t(n) * 4);
                    cursor += 2 * int64_t(n);
                }
            }
            // The tables' place depends on all three counts, so filling waits for the loop to end.
            // Counts 2, 3 and 4 take 72 bytes of points and put the tables 128 bytes into the
            // area.
            uint16_t* const tables =
                reinterpret_cast<uint16_t*>((reinterpret_cast<uintptr_t>(cursor) + 63) & ~uintptr_t(63));
            spec->table = tables;
            for (int32_t c = 0; c < 3; ++c)
                StepChannel(tables + int64_t(kPrimLutEntries) * c, levels[c], values[c], levelCounts[c]);
            spec->id = channels == 3 ? kPrimLutIdStepC3 : kPrimLutIdStepAC4;
            return kPrimOk;
        }
        default: return kPrimErrChannelCount;
    }
}

}  // extern "C"
