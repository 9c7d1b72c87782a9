#include "raw/lens_records.h"

#include <cstdint>
#include <cstring>

#include "raw/lens_record_layouts.h"

namespace {

struct LensRecordDispatchRow {
    std::uint32_t mByteCounts[6];  // 0 ends the list
    std::uint32_t mModelIds[5];    // 0 ends the list; an empty list takes any body
    LensRecordLayout mLayout;
};

// The first row that matches applies.
constexpr LensRecordDispatchRow kLensRecordDispatch[] = {
    {{472}, {}, LensRecordLayout::kTables472},
    {{66}, {}, LensRecordLayout::kDistortion66},
    {{1334}, {0x804, 0x805, 0x808}, LensRecordLayout::kVariableTablesFirst},
    {{1100, 1334, 1500},
     {0x80000421, 0x80000424, 0x80000428, 0x80000433, 0x80000453},
     LensRecordLayout::kVariableTablesSecond},
    {{1334}, {}, LensRecordLayout::kSixEntryTables},
    {{632}, {0x412}, LensRecordLayout::kSixEntryTables},
    {{968, 1004, 1012}, {}, LensRecordLayout::kWords32},
    {{116, 452, 456, 458, 460, 612}, {}, LensRecordLayout::kSmallTables},
    {{632}, {}, LensRecordLayout::kSmallTables},
};

bool RowMatches(const LensRecordDispatchRow& row, std::uint32_t byteCount, std::uint32_t canonModelId) {
    bool sizeListed = false;
    for (std::uint32_t size : row.mByteCounts) sizeListed = sizeListed || (size && size == byteCount);
    if (!sizeListed) return false;
    if (row.mModelIds[0] == 0) return true;
    for (std::uint32_t id : row.mModelIds)
        if (id && id == canonModelId) return true;
    return false;
}

}  // namespace

LensRecordLayout SelectLensRecordLayout(std::uint32_t byteCount, std::uint32_t canonModelId) {
    for (const LensRecordDispatchRow& row : kLensRecordDispatch)
        if (RowMatches(row, byteCount, canonModelId)) return row.mLayout;
    return LensRecordLayout::kIgnored;
}

void ParseLensRecord(const std::uint8_t* record, std::uint32_t byteCount, std::uint16_t byteOrder,
                     const LensRecordTarget& target) {
    const LensRecordWords words(ByteView(record, byteCount, byteOrder));
    switch (SelectLensRecordLayout(byteCount, target.mCanonModelId)) {
        case LensRecordLayout::kIgnored: break;
        case LensRecordLayout::kTables472: ParseLensRecord472(words, target); break;
        case LensRecordLayout::kDistortion66: ParseLensRecord66(words, target); break;
        case LensRecordLayout::kVariableTablesFirst: ParseVariableTablesRecord(words, target, false); break;
        case LensRecordLayout::kVariableTablesSecond: ParseVariableTablesRecord(words, target, true); break;
        case LensRecordLayout::kSixEntryTables: ParseSixEntryTablesRecord(words, target); break;
        case LensRecordLayout::kWords32: ParseWords32Record(words, target); break;
        case LensRecordLayout::kSmallTables: ParseSmallTablesRecord(words, target); break;
    }
}

void HandleLensCorrectionTag(const ByteView& tiff, std::uint16_t type, std::uint32_t count, std::uint32_t valueOffset,
                             std::uint16_t byteOrder, const LensRecordTarget& target) {
    if (type != 7 || count < 5) return;
    if (SelectLensRecordLayout(count, target.mCanonModelId) == LensRecordLayout::kIgnored) return;
    if (count > kMaxLensRecordBytes) return;  // no listed size is; kept for the block's sake

    // A record cut by the end of the structure: the missing words read as 0.
    std::uint8_t block[kMaxLensRecordBytes] = {};
    const ByteView record = tiff.Clamped(valueOffset, count);
    if (record.Size() != 0) std::memcpy(block, record.Data(), record.Size());

    ParseLensRecord(block, count, byteOrder, target);
}

void LensVignetteCenter(const LensRecordTarget& target, std::uint32_t width, std::uint32_t height, double* centerX,
                        double* centerY) {
    if (target.mCropLeft == 0 || target.mCropTop == 0 || target.mSensorWidth == 0 || target.mSensorHeight == 0) {
        *centerX = 0.5;
        *centerY = 0.5;
        return;
    }
    *centerX = (static_cast<double>(target.mCropLeft) + width * 0.5) / target.mSensorWidth;
    *centerY = (static_cast<double>(target.mCropTop) + height * 0.5) / target.mSensorHeight;
}
