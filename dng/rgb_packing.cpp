/*
 * Turns 16-bit samples into a tight bit stream, reusing the source buffer for the result. Each row
 * is packed into a separate row buffer and then copied to its final place. The packed rows so
 * gather at the front of the image while later rows wait unread behind them.
 */
#include "dng/rgb_packing.h"

#include <emmintrin.h>

#include <cstring>

#include "core/aligned_buffer.h"

namespace {

void PackRow(const uint16_t* src, uint64_t samples, uint32_t bits, uint8_t* out) {
    if (bits == 8) {
        uint64_t i = 0;
        // The pack instruction saturates instead of truncating: without the mask 0x0123 would
        // become 0xFF, not 0x23 as in the scalar tail.
        const __m128i low = _mm_set1_epi16(0x00FF);
        for (; i + 16 <= samples; i += 16) {
            const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), low);
            const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8)), low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
        }
        for (; i < samples; ++i) out[i] = uint8_t(src[i]);
        return;
    }
    const uint32_t mask = (1u << bits) - 1;
    uint64_t accumulator = 0;
    uint32_t held = 0;
    for (uint64_t i = 0; i < samples; ++i) {
        // At 12 bits, 0xABC and 0xDEF come out as AB, CD, EF. Fewer than 8 bits are pending before
        // each sample, so older bits may fall off the top.
        accumulator = accumulator << bits | (src[i] & mask);
        held += bits;
        while (held >= 8) {
            held -= 8;
            *out++ = uint8_t(accumulator >> held);
        }
    }
    if (held) *out = uint8_t(accumulator << (8 - held));
}

}  // namespace

// Width 5 at 12 bits is 180 bits, which rounds up to 23 bytes.
uint64_t PackedRowBytes(uint32_t width, uint32_t bits) { return (uint64_t(width) * 3 * bits + 7) / 8; }

StatusCode PackRgbRows(uint16_t* rgb, uint32_t width, uint32_t height, uint32_t bits) {
    const uint64_t rowBytes = PackedRowBytes(width, bits);
    if (rowBytes > 0x7FFFFFFF) return kStatusOutOfMemory;
    const AlignedBuffer<uint8_t> row = AllocateAligned<uint8_t>(int32_t(rowBytes));
    if (!row) return kStatusOutOfMemory;
    const uint64_t samples = uint64_t(width) * 3;
    uint8_t* packed = reinterpret_cast<uint8_t*>(rgb);
    // Rows must go front to back: up to 16 bits a packed row is no longer than its source, so the
    // copy cannot reach a row still to be read.
    for (uint32_t r = 0; r < height; ++r) {
        PackRow(rgb + r * samples, samples, bits, row.get());
        std::memcpy(packed + r * rowBytes, row.get(), rowBytes);
    }
    return 0;
}
