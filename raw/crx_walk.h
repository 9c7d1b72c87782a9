// One plane of CRX raw data of the lossless kind, or one subband of the
// wavelet kind, decoded line by line by the rules LibRaw decodes it with,
// to the end of its data.
#pragma once

#include <cstdint>

// How one plane's walk ended.
enum class CrxWalk {
    kSound,
    kBadCode,       // more zeros than an escape has
    kLongRun,       // a run past the end of its line
    kOutOfRange,    // a value its precision cannot hold, or rules LibRaw refuses
    kPastTheEnd,    // it needs bits past its data
    kWordsLeft,     // a whole 32-bit word of its data is left
    kQuantisation,  // a line's quantisation step LibRaw cannot scale by
    kStepChange,    // a change of step whose parameter LibRaw refuses
};

// The rules a plane is coded by, as the compression header and the plane's
// header give them.
struct CrxPlaneRules {
    int bits = 14;         // the compression header's bit depth
    int encodingType = 0;  // 0, 1 or 3
    bool partial = true;   // the plane header's flag: lines predicted from the line above
    int rounded = 0;       // the plane header's rounded bits, 0 to 3 (only with partial)
};

// A subband of the wavelet kind: its coefficients have no range of their
// own, only one that keeps LibRaw's 32-bit sums of them defined.
inline constexpr int32_t kCrxCoefficientLimit = int32_t(1) << 22;

// The quantisation steps LibRaw 0.20 scales a subband's lines by, 0 to 35;
// past them it reads outside its table or shifts past 32 bits.
inline constexpr int kCrxMostQuantisation = 35;

// How one subband of the wavelet kind is coded.
struct CrxBandRules {
    bool partial = false;    // lines predicted from the line above (the first subband alone)
    bool lineSteps = false;  // the subband header's flag: each line led by a change of its step
    int quantisation = 4;    // the subband header's step
};

// One plane of one tile of the lossless kind: width × height values coded
// in the size bytes at data. Types 0 and 1 hold values of `bits` bits
// (-2^(bits-1) to 2^(bits-1) - 1; type 0's sample is the value plus
// 2^(bits-1)); type 3's four planes are a colour transform whose values
// carry two bits more. A rounded plane of type 0 or 1 may step past its
// range by up to one rounding step (2^rounded), which LibRaw clamps in the
// sample. values, when given, receives them row by row, as
// LibRaw's line buffer holds them. Bits outside 1 to 16, another type, or
// rounded bits outside 0 to 3 or without partial: kOutOfRange.
CrxWalk WalkCrxPlane(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, const CrxPlaneRules& rules,
                     int32_t* values = nullptr);

// One subband of the wavelet kind: width × height coefficients in the size
// bytes at data, each line led by its step's change where the rules say so.
// Values, when given, receive the coefficients as coded (before LibRaw
// scales them).
CrxWalk WalkCrxBand(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, const CrxBandRules& rules,
                    int32_t* values = nullptr);
