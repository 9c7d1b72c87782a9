/*
 * Turns a block of 16-bit words into white balance ratios and black and white levels. The value
 * count picks a layout, a version word or a probed value refines the offsets in some of them, and
 * the readers write straight into the image context. Words outside the view read as zero, so a
 * short block leaves unusable ratios instead of raising an error. Settling therefore has to run
 * after parsing, to turn such ratios into ones. The plausibility test only reads the levels.
 */
#include "raw/canon_color_data.h"

#include <cmath>
#include <limits>

namespace {

// n 16-bit values at the offset; all zeros when they do not all lie inside.
void Words(ByteView& in, uint64_t at, uint16_t* values, int n) {
    // The buffer limits n to 8; the largest request here is 6.
    uint8_t bytes[16] = {};
    in.Read(at, bytes, 2 * size_t(n));
    for (int i = 0; i < n; ++i) values[i] = in.U16At(bytes + 2 * i);
}

// A zero green gives NaN as a marker: UsableRatios rejects it, so an entry that could not be read
// ends as (1, 1, 1) after settling.
float Ratio(uint16_t numerator, uint16_t denominator) {
    return denominator != 0 ? float(numerator) / float(denominator) : std::numeric_limits<float>::quiet_NaN();
}

// R, G1, G2, B, colour temperature: stored as (R / G1, 1, B / G2).
void ReadWhiteBalance(ByteView& in, uint64_t at, float (&wb)[3]) {
    uint16_t v[4];
    Words(in, at, v, 4);
    wb[0] = Ratio(v[0], v[1]);
    wb[1] = 1.0f;
    wb[2] = Ratio(v[3], v[2]);
}

// The as-shot entry: judged anew by the settling after the makernote.
void ReadAsShotWhiteBalance(ByteView& in, uint64_t at, RawImageContext& context) {
    ReadWhiteBalance(in, at, context.mAsShotWhiteBalance);
    context.mNeutralWhiteBalance = false;
}

// The sum is taken in 32 bits because four 16-bit values can exceed 65535; adding 2 rounds to
// nearest. For 2047, 2048, 2048, 2048 it is 8193 >> 2 = 2048.
uint16_t RoundedMean(const uint16_t (&v)[4]) { return uint16_t((uint32_t(v[0]) + v[1] + v[2] + v[3] + 2) >> 2); }

void SetLevels(RawImageContext& context, uint16_t black, uint16_t white) {
    for (int i = 0; i < 4; ++i) {
        context.mBlackLevels[i] = black;
        context.mWhiteLevels[i] = white;
    }
}

// Leaves the white levels alone, so they keep the 16383 set at the start of the parse.
void ReadBlackOnly(ByteView& in, uint64_t at, RawImageContext& context) {
    uint16_t v[4];
    Words(in, at, v, 4);
    for (uint16_t& b : context.mBlackLevels) b = RoundedMean(v);
}

// Four blacks, one value not used, the white level; returns the white.
uint16_t ReadLevelBlock(ByteView& in, uint64_t at, RawImageContext& context) {
    // The six words succeed or fail together: a block partly outside the view gives black 0 and
    // white 0, which LevelsPlausible rejects.
    uint16_t v[6];
    Words(in, at, v, 6);
    const uint16_t blacks[4] = {v[0], v[1], v[2], v[3]};
    SetLevels(context, RoundedMean(blacks), v[5]);
    return v[5];
}

bool OneOf(uint32_t n, std::initializer_list<uint32_t> list) {
    for (uint32_t v : list)
        if (v == n) return true;
    return false;
}

bool UsableRatios(const float (&wb)[3]) {
    for (float r : wb)
        if (!std::isfinite(r) || !(r > 0.0f)) return false;
    return true;
}

}  // namespace

void ParseCanonColorData(ByteView block, uint32_t n, RawImageContext& context) {
    ByteView& in = block;
    if (n < 5) return;
    // Set before the layout is chosen, so a count that matches no layout, or a version without a
    // level offset, still ends with defined levels.
    SetLevels(context, 0, 16383);
    uint16_t versionWord;
    Words(in, 0, &versionWord, 1);
    const int version = int16_t(versionWord);

    if (n >= 1816 && n <= 3656) {
        // The CR3 bodies: as shot at word 0x47, daylight at 0x88, levels at
        // 0x318; 14 words further on from count 2024.
        const uint64_t e = n > 2023 ? 28 : 0;
        // Offsets are in bytes, twice the word index: word 0x47 is byte 142, and for a count of
        // 2024 the entry moves to byte 170.
        ReadAsShotWhiteBalance(in, 142 + e, context);
        ReadWhiteBalance(in, 272 + e, context.mWhiteBalance2);
        const uint16_t w = ReadLevelBlock(in, 1584 + e, context);
        // The white level decides the bit depth: 15871 gives 14, 4095 gives 12. An unreadable
        // level block (white 0) gives 8. The other layouts leave the depth as it was.
        context.mRawBitsPerSample = w > 16383 ? 16 : w > 4095 ? 14 : w > 255 ? 12 : 8;
    } else if (n == 582) {
        ReadAsShotWhiteBalance(in, 50, context);
        ReadWhiteBalance(in, 70, context.mWhiteBalance2);
    } else if (n == 653) {
        ReadAsShotWhiteBalance(in, 68, context);
        ReadWhiteBalance(in, 78, context.mWhiteBalance2);
    } else if (n == 796) {
        ReadAsShotWhiteBalance(in, 126, context);
        ReadWhiteBalance(in, 156, context.mWhiteBalance2);
        ReadBlackOnly(in, 392, context);
    } else if (OneOf(n, {1312, 1313, 1316, 1353, 1506, 1560, 1592, 1602})) {
        ReadAsShotWhiteBalance(in, 126, context);
        ReadWhiteBalance(in, (version >= 12 && version <= 15 ? 266 : 256), context.mWhiteBalance2);
        const int at = version == 10                                     ? 1008
                       : version == 11                                   ? 1456
                       : version == 12 || version == 13 || version == 15 ? 1556
                       : version == 14                                   ? 1112
                                                                         : 0;
        // Offset 0 stands for a version without a known level block; the defaults from the top
        // then remain.
        if (at) ReadLevelBlock(in, at, context);
    } else if (n == 1273 || n == 1275) {
        ReadAsShotWhiteBalance(in, 126, context);
        ReadWhiteBalance(in, 206, context.mWhiteBalance2);
        ReadLevelBlock(in, 958, context);
    } else if (OneOf(n, {674, 692, 702, 1227, 1250, 1251, 1337, 1338, 1346})) {
        ReadAsShotWhiteBalance(in, 126, context);
        ReadWhiteBalance(in, 166, context.mWhiteBalance2);
        const int at = version == 4 || version == 5   ? 1384
                       : version == 6 || version == 7 ? 1430
                       : version == 9                 ? 1438
                                                      : 0;
        if (at) {
            ReadLevelBlock(in, at, context);
        } else {
            // Versions not listed above take only their blacks from the block, with a fixed white.
            ReadBlackOnly(in, 462, context);
            for (uint16_t& w : context.mWhiteLevels) w = 16383;
        }
    } else if (n == 5120) {
        ReadAsShotWhiteBalance(in, 142, context);
        uint16_t probe;
        Words(in, 150, &probe, 1);
        // The probe is the word right after the four as-shot values, where a colour temperature is
        // stored. A value from 2000 to 32000 selects byte 172, anything else 190; 5200 gives 172
        // and 0 gives 190.
        ReadWhiteBalance(in, (probe < 2000 || probe > 32000 ? 190 : 172), context.mWhiteBalance2);
        uint16_t p;
        uint64_t at = 528;
        Words(in, at, &p, 1);
        // A first black of 4096 or more moves the read 138 bytes on, from byte 528 to 666, and p
        // is replaced by the word found there.
        if (p >= 4096) {
            at += 2 + 136;
            Words(in, at, &p, 1);
        }
        uint16_t qrs[3];
        Words(in, at + 2, qrs, 3);
        // p is the first of four consecutive blacks. If it is still 4095 or more, the four are not
        // averaged and 2048 is used.
        const uint16_t black = p >= 4095 ? 2048 : uint16_t((uint32_t(p) + qrs[0] + qrs[1] + qrs[2] + 2) >> 2);
        SetLevels(context, black, 15871);
    }
}

void SettleWhiteBalance(RawImageContext& context) {
    // Returns true when it replaced the triple. One bad ratio discards all three, as a mix of real
    // and substitute ratios would tint the image.
    auto settle = [](float(&triple)[3]) {
        if (UsableRatios(triple)) return false;
        triple[0] = triple[1] = triple[2] = 1.0f;
        return true;
    };
    // The flag is only raised here; ReadAsShotWhiteBalance lowers it when a new entry is read.
    if (settle(context.mAsShotWhiteBalance)) context.mNeutralWhiteBalance = true;
    settle(context.mWhiteBalance2);
}

bool LevelsPlausible(const RawImageContext& context) {
    const uint32_t black = context.mBlackLevels[0], white = context.mWhiteLevels[0];
    // The order test comes first because the unsigned difference would wrap if black were above
    // white.
    if (white <= black || white - black < kMinimumLevelSteps) return false;
    const uint32_t bits = context.mRawBitsPerSample;
    // The range test guards the shift, which is undefined for 32 bits or more. With 14 bits, white
    // 16383 passes and 16384 fails.
    return bits >= 1 && bits <= 16 && white < (1u << bits);
}
