// Internal to the lens-record parsers: the record's words and one parser per
// layout family.
#pragma once

#include <cstdint>

#include "core/byte_view.h"
#include "raw/lens_fitting.h"
#include "raw/lens_record_target.h"

// The words of one record held in memory, in the makernote's byte order.
// A word outside the record reads as 0; the layouts bound their counts so
// that they never ask for one.
class LensRecordWords {
public:
    explicit LensRecordWords(const ByteView& record) : mRecord(record) {}

    std::uint32_t Size() const { return static_cast<std::uint32_t>(mRecord.Size()); }

    // True when `bytes` bytes from `offset` lie inside the record.
    bool Holds(std::uint64_t offset, std::uint64_t bytes) const { return mRecord.Holds(offset, bytes); }

    std::uint16_t U16(std::uint64_t offset) const { return mRecord.U16(offset); }
    std::uint32_t U32(std::uint64_t offset) const { return mRecord.U32(offset); }
    std::int32_t S32(std::uint64_t offset) const { return static_cast<std::int32_t>(U32(offset)); }

private:
    ByteView mRecord;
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
