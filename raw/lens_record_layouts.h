// Internal to the lens-record parsers: the record's words and one parser per
// layout family.
#pragma once

#include <cstdint>

#include "raw/lens_fitting.h"
#include "raw/lens_records.h"

// The words of one record held in memory, in the makernote's byte order.
// A word outside the record reads as 0; the layouts bound their counts so
// that they never ask for one.
class LensRecordWords {
public:
    LensRecordWords(const std::uint8_t* data, std::uint32_t size, std::uint16_t byteOrder)
        : mData(data), mSize(size), mBigEndian(byteOrder == 0x4d4d) {}

    std::uint32_t Size() const { return mSize; }

    // True when `bytes` bytes from `offset` lie inside the record.
    bool Holds(std::uint64_t offset, std::uint64_t bytes) const { return offset <= mSize && bytes <= mSize - offset; }

    std::uint16_t U16(std::uint64_t offset) const {
        if (!Holds(offset, 2)) return 0;
        const std::uint8_t* p = mData + offset;
        return mBigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    }

    std::uint32_t U32(std::uint64_t offset) const {
        if (!Holds(offset, 4)) return 0;
        const std::uint8_t* p = mData + offset;
        return mBigEndian ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                          : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
    }

    std::int32_t S32(std::uint64_t offset) const { return static_cast<std::int32_t>(U32(offset)); }

private:
    const std::uint8_t* mData;
    std::uint32_t mSize;
    bool mBigEndian;
};

inline LensModelSlots SlotsOf(const LensRecordTarget& target) {
    return LensModelSlots{target.mLensWarpModel, target.mLensVignetteModel};
}

// The vignetting centre of a W×H lens-data image placed at the crop origin on
// the sensor; 0.5, 0.5 when any of the four record fields is 0.
void LensVignetteCenter(const LensRecordTarget& target, std::uint32_t width, std::uint32_t height, double* centerX,
                        double* centerY);

void ParseLensRecord472(const LensRecordWords& words, const LensRecordTarget& target);
void ParseLensRecord66(const LensRecordWords& words, const LensRecordTarget& target);
void ParseVariableTablesRecord(const LensRecordWords& words, const LensRecordTarget& target, bool secondLayout);
void ParseSixEntryTablesRecord(const LensRecordWords& words, const LensRecordTarget& target);
void ParseWords32Record(const LensRecordWords& words, const LensRecordTarget& target);
void ParseSmallTablesRecord(const LensRecordWords& words, const LensRecordTarget& target);
