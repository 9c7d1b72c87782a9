// The Canon makernote: model id, sensor size and borders, aspect frame,
// picture style, colour data and the lens-correction records.
#pragma once

#include <cstdint>

#include "core/byte_view.h"
#include "core/raw_image_context.h"

// Reads the makernote IFD at base + ifdOffset with its own byte order
// (0x4949 or 0x4d4d) and fills the context; follows no next-IFD link.
void ParseCanonMakernote(uint64_t base, uint32_t ifdOffset, uint16_t byteOrder, RawImageContext& context);

// The same within the TIFF structure tiff (its offset 0 is the base the
// makernote's offsets count from): nothing outside it is read.
void ParseCanonMakernote(ByteView tiff, uint32_t ifdOffset, uint16_t byteOrder, RawImageContext& context);
