#include "platform/dngsdk/dng_tiff_tags.h"

#include <cmath>
#include <cstring>

void tag_data_ptr::Put(dng_stream& stream) const {
    const uint32 count = Count();
    switch (Type()) {
        case ttShort:
        case ttSShort: {
            const auto* p = static_cast<const uint16*>(fData);
            for (uint32 i = 0; i < count; ++i) stream.Put_uint16(p[i]);
            return;
        }
        case ttLong:
        case ttSLong:
        case ttFloat:
        case ttIFD: {
            const auto* p = static_cast<const uint32*>(fData);
            for (uint32 i = 0; i < count; ++i) stream.Put_uint32(p[i]);
            return;
        }
        case ttRational:
        case ttSRational: {
            const auto* p = static_cast<const uint32*>(fData);
            for (uint32 i = 0; i < 2 * count; ++i) stream.Put_uint32(p[i]);
            return;
        }
        case ttDouble: {
            const auto* p = static_cast<const uint64*>(fData);
            for (uint32 i = 0; i < count; ++i) stream.Put_uint64(p[i]);
            return;
        }
        default: stream.Put(fData, Size()); return;
    }
}

tag_string::tag_string(uint16 code, const dng_string& text, bool forceASCII)
    : tiff_tag(code, ttAscii, 0), fText(text.Str()) {
    SetCount(SafeUint32Add(ConvertUint64ToUint32(fText.size()), 1));
    if (!forceASCII && !text.IsASCII()) SetType(ttByte);
}

void tag_string::Put(dng_stream& stream) const { stream.Put(fText.c_str(), Count()); }

tag_matrix::tag_matrix(uint16 code, const dng_matrix& m) : tag_srational_ptr(code, nullptr, m.Rows() * m.Cols()) {
    for (uint32 r = 0; r < m.Rows(); ++r)
        for (uint32 c = 0; c < m.Cols(); ++c) {
            dng_srational x;
            x.Set_real64(m[r][c], 10000);
            fValues.push_back(x);
        }
    SetData(fValues.data());
}

bool dng_noise_profile::IsValid() const {
    if (fFunctions.empty() || fFunctions.size() > kMaxColorPlanes) return false;
    for (const dng_noise_function& f : fFunctions)
        if (!(f.scale > 0.0) || !(f.offset >= 0.0)) return false;
    return true;
}

tag_dng_noise_profile::tag_dng_noise_profile(const dng_noise_profile& profile) : tag_real64_ptr(51041, fValues, 0) {
    if (profile.NumFunctions() > kMaxColorPlanes)
        ThrowDngError(kDngErrorGeneral, "Too many noise functions in tag_dng_noise_profile.");
    for (uint32 i = 0; i < profile.NumFunctions(); ++i) {
        fValues[2 * i] = profile.NoiseFunction(i).scale;
        fValues[2 * i + 1] = profile.NoiseFunction(i).offset;
    }
    SetCount(2 * profile.NumFunctions());
}

uint32 BlackLevelDenominator(real64 v, uint32 negativeDenominator) {
    if (negativeDenominator) return negativeDenominator;
    const real64 a = std::fabs(v);
    if (a >= 32768.0) return 1;
    if (a >= 1.0) return 32768;
    return 1073741824;
}

dng_urational EncodeBlackLevel(real64 v, uint32 negativeDenominator) {
    dng_urational x;
    x.Set_real64(v, BlackLevelDenominator(v, negativeDenominator));
    return x;
}

dng_srational EncodeBlackLevelDelta(real64 v, uint32 negativeDenominator) {
    const uint32 d = BlackLevelDenominator(v, negativeDenominator);
    dng_srational x;
    x.Set_real64(v, int32(d > 0x7FFFFFFFu ? 0x7FFFFFFFu : d));
    return x;
}
