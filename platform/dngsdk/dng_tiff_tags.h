// TIFF directory entries. A tag knows its code, type and count and writes its
// value in the stream's byte order; pointer variants do not own their data.
#pragma once

#include <vector>

#include "platform/dngsdk/dng_matrix.h"
#include "platform/dngsdk/dng_memory.h"
#include "platform/dngsdk/dng_pixel_buffer.h"
#include "platform/dngsdk/dng_stream.h"
#include "platform/dngsdk/dng_string.h"

class tiff_tag {
public:
    virtual ~tiff_tag() = default;

    uint16 Code() const { return fCode; }
    uint32 Type() const { return fType; }
    uint32 Count() const { return fCount; }
    // Bytes of the value (100016 when it overflows 32 bits).
    uint32 Size() const { return SafeUint32Mult(TagTypeSize(fType), fCount); }

    virtual void Put(dng_stream& stream) const = 0;

protected:
    tiff_tag(uint16 code, uint32 type, uint32 count) : fCode(code), fType(type), fCount(count) {}
    void SetType(uint32 type) { fType = type; }
    void SetCount(uint32 count) { fCount = count; }

private:
    uint16 fCode;
    uint32 fType;
    uint32 fCount;
};

// Values of any TIFF type in memory (host order), written element by element
// in the stream's byte order.
class tag_data_ptr : public tiff_tag {
public:
    tag_data_ptr(uint16 code, uint32 type, uint32 count, const void* data) : tiff_tag(code, type, count), fData(data) {}
    void Put(dng_stream& stream) const override;

protected:
    void SetData(const void* data) { fData = data; }

private:
    const void* fData;
};

class tag_uint8_ptr : public tag_data_ptr {
public:
    tag_uint8_ptr(uint16 code, const uint8* data, uint32 count = 1, uint32 type = ttByte)
        : tag_data_ptr(code, type, count, data) {}
};

class tag_uint16_ptr : public tag_data_ptr {
public:
    tag_uint16_ptr(uint16 code, const uint16* data, uint32 count = 1) : tag_data_ptr(code, ttShort, count, data) {}
};

class tag_uint32_ptr : public tag_data_ptr {
public:
    tag_uint32_ptr(uint16 code, const uint32* data, uint32 count = 1) : tag_data_ptr(code, ttLong, count, data) {}
};

class tag_urational_ptr : public tag_data_ptr {
public:
    tag_urational_ptr(uint16 code, const dng_urational* data, uint32 count = 1)
        : tag_data_ptr(code, ttRational, count, data) {}
};

class tag_srational_ptr : public tag_data_ptr {
public:
    tag_srational_ptr(uint16 code, const dng_srational* data, uint32 count = 1)
        : tag_data_ptr(code, ttSRational, count, data) {}
};

class tag_real32_ptr : public tag_data_ptr {
public:
    tag_real32_ptr(uint16 code, const real32* data, uint32 count = 1) : tag_data_ptr(code, ttFloat, count, data) {}
};

class tag_real64_ptr : public tag_data_ptr {
public:
    tag_real64_ptr(uint16 code, const real64* data, uint32 count = 1) : tag_data_ptr(code, ttDouble, count, data) {}
};

class tag_uint16 : public tag_uint16_ptr {
public:
    tag_uint16(uint16 code, uint16 value = 0) : tag_uint16_ptr(code, &fValue), fValue(value) {}
    void Set(uint16 value) { fValue = value; }

private:
    uint16 fValue;
};

class tag_uint32 : public tag_uint32_ptr {
public:
    tag_uint32(uint16 code, uint32 value = 0) : tag_uint32_ptr(code, &fValue), fValue(value) {}
    void Set(uint32 value) { fValue = value; }

private:
    uint32 fValue;
};

class tag_urational : public tag_urational_ptr {
public:
    tag_urational(uint16 code, const dng_urational& value) : tag_urational_ptr(code, &fValue), fValue(value) {}

private:
    dng_urational fValue;
};

class tag_srational : public tag_srational_ptr {
public:
    tag_srational(uint16 code, const dng_srational& value) : tag_srational_ptr(code, &fValue), fValue(value) {}

private:
    dng_srational fValue;
};

// The text and a terminating zero. ASCII; with forceASCII false a text holding
// a byte of 0x80 or more is written as BYTE instead.
class tag_string : public tiff_tag {
public:
    tag_string(uint16 code, const dng_string& text, bool forceASCII = true);
    void Put(dng_stream& stream) const override;

private:
    std::string fText;
};

// A matrix row by row as SRATIONAL over 10000, numerators rounded half away
// from zero and saturated.
class tag_matrix : public tag_srational_ptr {
public:
    tag_matrix(uint16 code, const dng_matrix& m);

private:
    std::vector<dng_srational> fValues;
};

// The XMP packet (tag 700) as BYTE.
class tag_xmp : public tag_uint8_ptr {
public:
    tag_xmp(const uint8* packet, uint32 length) : tag_uint8_ptr(700, packet, length) {}
};

// Noise model S·x + O per channel.
struct dng_noise_function {
    real64 scale = 0.0;
    real64 offset = 0.0;
};

class dng_noise_profile {
public:
    dng_noise_profile() = default;
    explicit dng_noise_profile(std::vector<dng_noise_function> functions) : fFunctions(std::move(functions)) {}
    uint32 NumFunctions() const { return uint32(fFunctions.size()); }
    const dng_noise_function& NoiseFunction(uint32 i) const { return fFunctions[i]; }
    // One function, or 2 to 4, each with scale > 0 and offset >= 0; channel
    // count checks are the writer's.
    bool IsValid() const;

private:
    std::vector<dng_noise_function> fFunctions;
};

// NoiseProfile 51041: (scale, offset) pairs as DOUBLE. More than 4 functions
// throw 100000 "Too many noise functions in tag_dng_noise_profile.".
class tag_dng_noise_profile : public tag_real64_ptr {
public:
    explicit tag_dng_noise_profile(const dng_noise_profile& profile);

private:
    real64 fValues[8] = {};
};

// The black-level denominator: the negative's own when not 0, else by |v|:
// 1 from 32768 on, 32768 from 1 on, 1073741824 below 1.
uint32 BlackLevelDenominator(real64 v, uint32 negativeDenominator);
// round(v × denominator) over the black denominator (negatives 0).
dng_urational EncodeBlackLevel(real64 v, uint32 negativeDenominator);
// v × denominator rounded half away from zero, over the black denominator.
dng_srational EncodeBlackLevelDelta(real64 v, uint32 negativeDenominator);
