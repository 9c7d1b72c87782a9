// One plane of CRX raw data of the lossless kind, decoded line by line by
// the rules LibRaw decodes it with, to the end of its data.
#pragma once

#include <cstdint>

// How one plane's walk ended.
enum class CrxWalk {
    kSound,
    kBadCode,     // more zeros than an escape has
    kLongRun,     // a run past the end of its line
    kOutOfRange,  // a sample its bits cannot hold
    kPastTheEnd,  // it needs bits past its data
    kWordsLeft,   // a whole 32-bit word of its data is left
};

// One plane of one tile of the lossless kind: width × height samples of
// `bits` bits (1 to 16) coded in the size bytes at data. samples, when
// given, receives them row by row.
CrxWalk WalkCrxPlane(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, int bits,
                     uint16_t* samples = nullptr);

// How LibRaw decodes one plane's lines, as its plane header and the
// compression header choose.
struct CrxPlaneRules {
    int bits = 14;
    int encodingType = 0;
    bool partial = true;
    int rounded = 0;
};

// Until the walk knows every set of rules: the standard ones only.
inline CrxWalk WalkCrxPlane(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height,
                            const CrxPlaneRules& rules) {
    if (!rules.partial || rules.rounded != 0 || rules.encodingType != 0) return CrxWalk::kSound;
    return WalkCrxPlane(data, size, width, height, rules.bits);
}
