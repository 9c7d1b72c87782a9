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
// mNeutralWhiteBalance tells when the as-shot one did (until the colour data
// of a later makernote reads one).
void SettleWhiteBalance(RawImageContext& context);

// Fewest steps between black and white that a sensor's levels can have.
inline constexpr uint32_t kMinimumLevelSteps = 256;

// Whether channel 0's levels are what a sensor can have: white above black
// by at least kMinimumLevelSteps, and below 2^mRawBitsPerSample, the body's
// bits per sample (1 to 16; any other value is no body's). Levels the file
// never gave (black 0, white 65535) fail for any body below 16 bits.
bool LevelsPlausible(const RawImageContext& context);
