// The packing of a finished 16-bit RGB image into rows of fewer bits, as the
// negative's stage-1 image when the output keeps fewer than 16 bits.
#pragma once

#include <cstdint>

#include "core/status_codes.h"

// Bytes of one packed row: ceil(width × 3 × bits / 8).
uint64_t PackedRowBytes(uint32_t width, uint32_t bits);

// Packs the interleaved 16-bit RGB rows in place into rows of `bits`-bit
// fields, most significant bit first, each row from a byte boundary with its
// last byte padded with zeros; only the low `bits` bits of a sample count.
// -1 when the row buffer cannot be allocated.
StatusCode PackRgbRows(uint16_t* rgb, uint32_t width, uint32_t height, uint32_t bits);
