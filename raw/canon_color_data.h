// Makernote tag 0x4001: white balance and levels, laid out by value count.
#pragma once

#include <cstdint>

#include "core/byte_view.h"
#include "core/raw_image_context.h"

// Reads the block of count 16-bit values at the start of block (in the
// makernote's byte order; some layouts read past count values, as far as the
// view goes). Counts below 5 change nothing.
void ParseCanonColorData(ByteView block, uint32_t count, RawImageContext& context);

// An as-shot or second white balance that was never read, or whose ratios are
// not finite and positive, becomes (1, 1, 1): later stages divide by it.
void SettleWhiteBalance(RawImageContext& context);
