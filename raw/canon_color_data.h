// Makernote tag 0x4001: white balance and levels, laid out by value count.
#pragma once

#include <cstdint>

#include "raw/checked_reader.h"
#include "core/raw_image_context.h"

// Reads the block of count 16-bit values at file offset blockOffset through
// the reader (in the makernote's byte order). Counts below 5 change nothing.
void ParseCanonColorData(CheckedReader& in, uint64_t blockOffset, uint32_t count, RawImageContext& context);

// An as-shot or second white balance that was never read, or whose ratios are
// not finite and positive, becomes (1, 1, 1): later stages divide by it.
void SettleWhiteBalance(RawImageContext& context);
