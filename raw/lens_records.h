// Canon lens-correction records (makernote tag 0x4015): dispatch by byte count
// and body, reading, and fitting them into the two lens models.
#pragma once

#include <cstdint>

#include "core/byte_view.h"
#include "raw/lens_model_check.h"
#include "raw/lens_record_target.h"

enum class LensRecordLayout : std::uint8_t {
    kIgnored,
    kTables472,             // 472 bytes: distortion, red and blue, vignetting
    kDistortion66,          // 66 bytes: distortion only
    kVariableTablesFirst,   // 1334 bytes of the three early bodies
    kVariableTablesSecond,  // 1100, 1334, 1500 bytes of five later bodies
    kSixEntryTables,        // 1334 bytes of other bodies, 632 bytes of 0x412
    kWords32,               // 968, 1004, 1012 bytes of 32-bit words
    kSmallTables,           // 116 to 632 bytes, three table forms
};

// kLensRecordDispatch: the layout of a record of byteCount bytes on the body
// canonModelId; kIgnored for a size the table does not list.
LensRecordLayout SelectLensRecordLayout(std::uint32_t byteCount, std::uint32_t canonModelId);

// No dispatched record is longer.
inline constexpr std::uint32_t kMaxLensRecordBytes = 1500;

// Fits the record's models from its byteCount bytes (byteOrder 0x4949 or
// 0x4d4d) and installs them through target as its layout says, whatever
// they are. Reads nothing outside the bytes given; a record that cannot be
// used leaves the models as its layout says. For tools that study the fits.
void FitLensRecord(const std::uint8_t* record, std::uint32_t byteCount, std::uint16_t byteOrder,
                   const LensRecordTarget& target);

// FitLensRecord on copies of the current models, then each model the record
// changed is judged (raw/lens_model_check.h) over the image the target
// describes: a warp model whose distortion fails, or a vignetting model that
// fails, is refused and the model in place stays as it was, as for a record
// that cannot be used; a warp model whose distortion passes but whose red or
// blue plane fails keeps the distortion in every plane.
void ParseLensRecord(const std::uint8_t* record, std::uint32_t byteCount, std::uint16_t byteOrder,
                     const LensRecordTarget& target);

// The image the target's models will serve: the crop when it is known, else
// the sensor, else unknown (0 × 0).
LensModelImage LensRecordImage(const LensRecordTarget& target);

// The makernote parser's handler of tag 0x4015: takes the tag only when its
// type is 7 and its count at least 5 and the dispatch lists it; copies the
// record at valueOffset in tiff (the makernote's TIFF structure) into a
// zero-filled block (bytes past the end of the structure stay 0) and parses
// the block.
void HandleLensCorrectionTag(const ByteView& tiff, std::uint16_t type, std::uint32_t count, std::uint32_t valueOffset,
                             std::uint16_t byteOrder, const LensRecordTarget& target);
