#include "platform/dngsdk/dng_exif.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/dngsdk/dng_xmp.h"

// The mapping from XMP (read through the toolkit, which resolves the tiff:
// aliases to their dc: base properties):
//   tiff:Make, tiff:Model, dc:description, dc:creator ("; "), dc:rights,
//   xmp:CreatorTool                          -> IFD0 text
//   xmp:ModifyDate                           -> DateTime; SubSecTime, OffsetTime
//   exif:DateTimeOriginal, xmp:CreateDate    -> 0x9003/0x9291/0x9011, 0x9004/0x9292/0x9012
//   exif: rationals, signed rationals, shorts as their tags
//   exif:ISOSpeedRatings[1], else exif:ISO    -> ISO (at most 65535)
//   exifEX:RecommendedExposureIndex; exif:ISOSpeed, else exifEX:ISOSpeed -> LONG
//   exif:SensitivityType, else exifEX:SensitivityType -> SHORT
//   exif:Flash (structure)                   -> Flash bits
//   aux:OwnerName, aux:SerialNumber, aux:LensInfo, exif:LensMake, aux:Lens,
//   aux:LensSerialNumber                     -> their EXIF tags (serial and lens
//                                               info also into IFD0)
//   exif:GPS...                              -> the GPS directory

namespace {

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

bool ParseUnsigned(const std::string& text, uint64 max, uint64& out) {
    const std::string s = Trim(text);
    if (s.empty() || s.size() > 20) return false;
    uint64 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        if (v > (~uint64(0) - 9) / 10) return false;
        v = v * 10 + uint64(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

bool ParseSigned(const std::string& text, int64 lo, int64 hi, int64& out) {
    const std::string s = Trim(text);
    if (s.empty()) return false;
    const bool negative = s[0] == '-';
    uint64 v;
    if (!ParseUnsigned((s[0] == '-' || s[0] == '+') ? s.substr(1) : s, uint64(1) << 40, v)) return false;
    const int64 x = negative ? -int64(v) : int64(v);
    if (x < lo || x > hi) return false;
    out = x;
    return true;
}

// "n/d" or a whole number; a zero denominator only where allowed.
bool ParseRational(const std::string& text, dng_urational& r, bool allowZeroDenominator = false) {
    const std::string s = Trim(text);
    const size_t slash = s.find('/');
    uint64 n, d = 1;
    if (slash == std::string::npos) {
        if (!ParseUnsigned(s, 0xFFFFFFFFu, n)) return false;
    } else if (!ParseUnsigned(s.substr(0, slash), 0xFFFFFFFFu, n) ||
               !ParseUnsigned(s.substr(slash + 1), 0xFFFFFFFFu, d)) {
        return false;
    }
    if (d == 0 && !(allowZeroDenominator && n == 0)) return false;
    r = dng_urational(uint32(n), uint32(d));
    return true;
}

bool ParseSRational(const std::string& text, dng_srational& r) {
    const std::string s = Trim(text);
    const size_t slash = s.find('/');
    int64 n, d = 1;
    if (slash == std::string::npos) {
        if (!ParseSigned(s, INT32_MIN, INT32_MAX, n)) return false;
    } else if (!ParseSigned(s.substr(0, slash), INT32_MIN, INT32_MAX, n) ||
               !ParseSigned(s.substr(slash + 1), INT32_MIN, INT32_MAX, d)) {
        return false;
    }
    if (d == 0) return false;
    if (d < 0) {  // keep the sign on the numerator
        if (n == INT32_MIN || d == INT32_MIN) return false;
        n = -n;
        d = -d;
    }
    r = dng_srational(int32(n), int32(d));
    return true;
}

bool ParseBool(const std::string& text, bool& b) {
    const std::string s = Trim(text);
    if (s == "True" || s == "true" || s == "1")
        b = true;
    else if (s == "False" || s == "false" || s == "0")
        b = false;
    else
        return false;
    return true;
}

int64 DaysFromCivil(int64 y, int64 m, int64 d) {
    y -= m <= 2;
    const int64 era = (y >= 0 ? y : y - 399) / 400;
    const int64 yoe = y - era * 400;
    const int64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64 z, int64& y, int64& m, int64& d) {
    z += 719468;
    const int64 era = (z >= 0 ? z : z - 146096) / 146097;
    const int64 doe = z - era * 146097;
    const int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64 mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y = yoe + era * 400 + (m <= 2);
}

struct IsoDate {
    int year, month, day, hour = 0, minute = 0, second = 0;
    std::string fraction;
    bool hasZone = false;
    int zoneMinutes = 0;
};

// YYYY-MM-DD[Thh:mm[:ss[.s+]]][Z|±hh:mm]
bool ParseIsoDate(const std::string& text, IsoDate& out) {
    const std::string s = Trim(text);
    size_t p = 0;
    auto digits = [&](size_t n, int& v) {
        if (p + n > s.size()) return false;
        v = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = s[p + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        p += n;
        return true;
    };
    auto sep = [&](char c) {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    };
    IsoDate d{};
    if (!digits(4, d.year) || !sep('-') || !digits(2, d.month) || !sep('-') || !digits(2, d.day)) return false;
    if (sep('T')) {
        if (!digits(2, d.hour) || !sep(':') || !digits(2, d.minute)) return false;
        if (sep(':')) {
            if (!digits(2, d.second)) return false;
            if (sep('.')) {
                while (p < s.size() && s[p] >= '0' && s[p] <= '9') d.fraction.push_back(s[p++]);
                if (d.fraction.empty()) return false;
            }
        }
        if (sep('Z')) {
            d.hasZone = true;
        } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
            const bool minus = s[p++] == '-';
            int zh, zm;
            if (!digits(2, zh) || !sep(':') || !digits(2, zm) || zh > 23 || zm > 59) return false;
            d.hasZone = true;
            d.zoneMinutes = (minus ? -1 : 1) * (zh * 60 + zm);
        }
    }
    if (p != s.size()) return false;
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 60)
        return false;
    out = d;
    return true;
}

bool ConvertDate(const std::string& text, dng_exif_date& out) {
    IsoDate d;
    if (!ParseIsoDate(text, d)) return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
    out = dng_exif_date();
    out.fDateTime.Set_ASCII(buf);
    out.fSubSec.Set_ASCII(d.fraction.c_str());
    if (d.hasZone) {
        const int z = std::abs(d.zoneMinutes);
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", d.zoneMinutes < 0 ? '-' : '+', z / 60, z % 60);
        out.fOffset.Set_ASCII(buf);
    }
    return true;
}

dng_urational Seconds(real64 s) {
    const real64 whole = std::floor(s);
    if (s == whole) return dng_urational(uint32(s), 1);
    return dng_urational(uint32(std::floor(s * 1000.0 + 0.5)), 1000);
}

// "DDD,MM.mmk" or "DDD,MM,SSk", k one of the two allowed directions.
bool ParseCoordinate(const std::string& text, const char* refs, int maxDegrees, dng_string& ref,
                     std::vector<dng_urational>& value) {
    std::string s = Trim(text);
    if (s.size() < 4) return false;
    const char k = char(std::toupper(static_cast<unsigned char>(s.back())));
    if (k != refs[0] && k != refs[1]) return false;
    s.pop_back();
    const size_t c1 = s.find(',');
    if (c1 == std::string::npos) return false;
    uint64 deg;
    if (!ParseUnsigned(s.substr(0, c1), uint64(maxDegrees), deg)) return false;
    const std::string rest = s.substr(c1 + 1);
    const size_t c2 = rest.find(',');
    real64 minutes, seconds;
    char* end = nullptr;
    if (c2 == std::string::npos) {
        const std::string m = Trim(rest);
        if (m.empty() || m.find_first_not_of("0123456789.") != std::string::npos) return false;
        minutes = std::strtod(m.c_str(), &end);
        if (*end) return false;
        seconds = (minutes - std::floor(minutes)) * 60.0;
        minutes = std::floor(minutes);
    } else {
        uint64 m;
        if (!ParseUnsigned(rest.substr(0, c2), 59, m)) return false;
        const std::string sec = Trim(rest.substr(c2 + 1));
        if (sec.empty() || sec.find_first_not_of("0123456789.") != std::string::npos) return false;
        seconds = std::strtod(sec.c_str(), &end);
        if (*end) return false;
        minutes = real64(m);
    }
    if (!(minutes < 60.0) || !(seconds < 60.0)) return false;
    seconds = std::floor(seconds * 1000.0 + 0.5) / 1000.0;
    if (seconds >= 60.0) seconds = 59.999;
    const char r[2] = {k, 0};
    ref.Set_ASCII(r);
    value = {dng_urational(uint32(deg), 1), dng_urational(uint32(minutes), 1), Seconds(seconds)};
    return true;
}

class XmpReader {
public:
    explicit XmpReader(const dng_xmp& xmp) : fXmp(xmp) {}

    bool Text(const char* ns, const char* path, dng_string& out) {
        dng_string s;
        if (!fXmp.GetString(ns, path, s) || s.IsEmpty()) return false;
        out = s;
        return true;
    }
    void Into(const char* ns, const char* path, dng_string& out) { Text(ns, path, out); }
    void Rational(const char* path, dng_urational& out) {
        dng_string s;
        dng_urational r;
        if (Text(XMP_NS_EXIF, path, s) && ParseRational(s.Str(), r)) out = r;
    }
    void SRational(const char* path, dng_srational& out) {
        dng_string s;
        dng_srational r;
        if (Text(XMP_NS_EXIF, path, s) && ParseSRational(s.Str(), r)) out = r;
    }
    bool Short(const char* ns, const char* path, std::optional<uint16>& out) {
        dng_string s;
        uint64 v;
        if (Text(ns, path, s) && ParseUnsigned(s.Str(), 65535, v)) {
            out = uint16(v);
            return true;
        }
        return false;
    }
    bool Long(const char* ns, const char* path, std::optional<uint32>& out) {
        dng_string s;
        uint64 v;
        if (Text(ns, path, s) && ParseUnsigned(s.Str(), 0xFFFFFFFFu, v)) {
            out = uint32(v);
            return true;
        }
        return false;
    }
    void Date(const char* ns, const char* path, dng_exif_date& out) {
        dng_string s;
        if (Text(ns, path, s)) ConvertDate(s.Str(), out);
    }

    const dng_xmp& fXmp;
};

}  // namespace

void dng_exif::UpdateFromXMP(const dng_xmp& xmp) {
    *this = dng_exif();
    XmpReader x(xmp);

    x.Into(XMP_NS_TIFF, "Make", fMake);
    x.Into(XMP_NS_TIFF, "Model", fModel);
    dng_string s;
    if (xmp.GetLocalizedText(XMP_NS_DC, "description", s) && s.NotEmpty()) fImageDescription = s;
    if (const uint32 n = xmp.CountArrayItems(XMP_NS_DC, "creator")) {
        std::string joined;
        for (uint32 i = 1; i <= n; ++i)
            if (xmp.GetArrayItem(XMP_NS_DC, "creator", i, s) && s.NotEmpty())
                joined += (joined.empty() ? "" : "; ") + s.Str();
        fArtist.Set_UTF8(joined);
    }
    s.Clear();
    if (xmp.GetLocalizedText(XMP_NS_DC, "rights", s) && s.NotEmpty()) fCopyright = s;
    x.Into(XMP_NS_XAP, "CreatorTool", fSoftware);
    x.Date(XMP_NS_XAP, "ModifyDate", fDateTime);
    x.Date(XMP_NS_EXIF, "DateTimeOriginal", fDateTimeOriginal);
    x.Date(XMP_NS_XAP, "CreateDate", fDateTimeDigitized);

    x.Rational("ExposureTime", fExposureTime);
    x.Rational("FNumber", fFNumber);
    x.Rational("ApertureValue", fApertureValue);
    x.Rational("MaxApertureValue", fMaxApertureValue);
    x.Rational("FocalLength", fFocalLength);
    x.Rational("FocalPlaneXResolution", fFocalPlaneXResolution);
    x.Rational("FocalPlaneYResolution", fFocalPlaneYResolution);
    x.SRational("ShutterSpeedValue", fShutterSpeedValue);
    x.SRational("ExposureBiasValue", fExposureBiasValue);
    x.Short(XMP_NS_EXIF, "ExposureProgram", fExposureProgram);
    x.Short(XMP_NS_EXIF, "MeteringMode", fMeteringMode);
    x.Short(XMP_NS_EXIF, "FocalPlaneResolutionUnit", fFocalPlaneResolutionUnit);
    x.Short(XMP_NS_EXIF, "CustomRendered", fCustomRendered);
    x.Short(XMP_NS_EXIF, "ExposureMode", fExposureMode);
    x.Short(XMP_NS_EXIF, "WhiteBalance", fWhiteBalance);
    x.Short(XMP_NS_EXIF, "SceneCaptureType", fSceneCaptureType);
    x.Short(XMP_NS_EXIF, "FocalLengthIn35mmFilm", fFocalLengthIn35mmFilm);
    if (!x.Short(XMP_NS_EXIF, "SensitivityType", fSensitivityType))
        x.Short(XMP_NS_EXIFEX, "SensitivityType", fSensitivityType);

    // ISO: the first rating, else exif:ISO; values above 65535 saturate.
    s.Clear();
    bool haveIso = xmp.CountArrayItems(XMP_NS_EXIF, "ISOSpeedRatings") > 0 &&
                   xmp.GetArrayItem(XMP_NS_EXIF, "ISOSpeedRatings", 1, s);
    if (!haveIso) haveIso = x.Text(XMP_NS_EXIF, "ISO", s);
    uint64 iso;
    if (haveIso && ParseUnsigned(s.Str(), 0xFFFFFFFFu, iso)) fISO = uint16(iso > 65535 ? 65535 : iso);

    x.Long(XMP_NS_EXIFEX, "RecommendedExposureIndex", fRecommendedExposureIndex);
    if (!x.Long(XMP_NS_EXIF, "ISOSpeed", fISOSpeed)) x.Long(XMP_NS_EXIFEX, "ISOSpeed", fISOSpeed);

    // Flash: Fired bit 0, Return bits 1-2, Mode bits 3-4, Function bit 5,
    // RedEyeMode bit 6; one unconvertible field drops the whole tag.
    if (xmp.Exists(XMP_NS_EXIF, "Flash")) {
        uint32 bits = 0;
        bool any = false, ok = true;
        auto flag = [&](const char* field, uint32 bit) {
            dng_string v;
            bool b;
            if (!xmp.GetStructField(XMP_NS_EXIF, "Flash", XMP_NS_EXIF, field, v)) return;
            any = true;
            if (!ParseBool(v.Str(), b))
                ok = false;
            else if (b)
                bits |= 1u << bit;
        };
        auto field2 = [&](const char* field, uint32 shift) {
            dng_string v;
            uint64 n;
            if (!xmp.GetStructField(XMP_NS_EXIF, "Flash", XMP_NS_EXIF, field, v)) return;
            any = true;
            if (!ParseUnsigned(v.Str(), 3, n))
                ok = false;
            else
                bits |= uint32(n) << shift;
        };
        flag("Fired", 0);
        field2("Return", 1);
        field2("Mode", 3);
        flag("Function", 5);
        flag("RedEyeMode", 6);
        if (any && ok) fFlash = uint16(bits);
    }

    x.Into(XMP_NS_AUX, "OwnerName", fOwnerName);
    x.Into(XMP_NS_AUX, "SerialNumber", fCameraSerialNumber);
    x.Into(XMP_NS_EXIF, "LensMake", fLensMake);
    x.Into(XMP_NS_AUX, "Lens", fLensName);
    x.Into(XMP_NS_AUX, "LensSerialNumber", fLensSerialNumber);

    // aux:LensInfo: four rationals as array items or as one text.
    std::vector<std::string> parts;
    if (const uint32 n = xmp.CountArrayItems(XMP_NS_AUX, "LensInfo")) {
        for (uint32 i = 1; i <= n; ++i)
            if (xmp.GetArrayItem(XMP_NS_AUX, "LensInfo", i, s)) parts.push_back(s.Str());
    } else if (x.Text(XMP_NS_AUX, "LensInfo", s)) {
        std::string cur;
        for (char c : s.Str() + " ") {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!cur.empty()) parts.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
    }
    if (parts.size() == 4) {
        std::vector<dng_urational> v(4);
        bool ok = true;
        for (size_t i = 0; i < 4; ++i) ok = ok && ParseRational(parts[i], v[i], true);
        if (ok) fLensInfo = v;
    }

    // GPS.
    if (x.Text(XMP_NS_EXIF, "GPSVersionID", s)) {
        std::vector<uint8> v;
        std::string cur;
        bool ok = true;
        for (char c : s.Str() + ".") {
            if (c == '.') {
                uint64 b;
                if (!ParseUnsigned(cur, 255, b)) ok = false;
                v.push_back(uint8(b));
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        if (ok && v.size() == 4) fGPSVersionID = v;
    }
    std::vector<dng_urational> coordinate;
    if (x.Text(XMP_NS_EXIF, "GPSLatitude", s) && ParseCoordinate(s.Str(), "NS", 90, fGPSLatitudeRef, coordinate))
        fGPSLatitude = coordinate;
    if (x.Text(XMP_NS_EXIF, "GPSLongitude", s) && ParseCoordinate(s.Str(), "EW", 180, fGPSLongitudeRef, coordinate))
        fGPSLongitude = coordinate;
    if (x.Text(XMP_NS_EXIF, "GPSAltitudeRef", s)) {
        uint64 v;
        if (ParseUnsigned(s.Str(), 1, v)) fGPSAltitudeRef = uint8(v);
    }
    x.Rational("GPSAltitude", fGPSAltitude);
    IsoDate d;
    if (x.Text(XMP_NS_EXIF, "GPSTimeStamp", s) && ParseIsoDate(s.Str(), d)) {
        // GPS time is UTC.
        const int64 secs = DaysFromCivil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second -
                           int64(d.zoneMinutes) * 60;
        int64 days = secs / 86400, rem = secs % 86400;
        if (rem < 0) {
            rem += 86400;
            --days;
        }
        int64 y, m, dd;
        CivilFromDays(days, y, m, dd);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d:%02d:%02d", int(y), int(m), int(dd));
        fGPSDateStamp.Set_ASCII(buf);
        real64 seconds = real64(rem % 60);
        if (!d.fraction.empty()) seconds += std::strtod(("0." + d.fraction).c_str(), nullptr);
        fGPSTimeStamp = std::vector<dng_urational>{dng_urational(uint32(rem / 3600), 1),
                                                   dng_urational(uint32(rem / 60 % 60), 1), Seconds(seconds)};
    }
}

bool dng_exif::HasExifIFDValues() const {
    return fDateTime.fSubSec.NotEmpty() || fDateTime.fOffset.NotEmpty() || !fDateTimeOriginal.IsEmpty() ||
           !fDateTimeDigitized.IsEmpty() || fExposureTime.IsValid() || fFNumber.IsValid() || fApertureValue.IsValid() ||
           fMaxApertureValue.IsValid() || fFocalLength.IsValid() || fFocalPlaneXResolution.IsValid() ||
           fFocalPlaneYResolution.IsValid() || fShutterSpeedValue.IsValid() || fExposureBiasValue.IsValid() ||
           fExposureProgram || fMeteringMode || fFocalPlaneResolutionUnit || fCustomRendered || fExposureMode ||
           fWhiteBalance || fSceneCaptureType || fFocalLengthIn35mmFilm || fSensitivityType || fISO || fFlash ||
           fRecommendedExposureIndex || fISOSpeed || fOwnerName.NotEmpty() || fCameraSerialNumber.NotEmpty() ||
           fLensInfo || fLensMake.NotEmpty() || fLensName.NotEmpty() || fLensSerialNumber.NotEmpty();
}

bool dng_exif::HasGPSValues() const {
    return fGPSLatitude || fGPSLongitude || fGPSAltitudeRef || fGPSAltitude.IsValid() || fGPSTimeStamp;
}

namespace {

class owned_rationals : public tag_urational_ptr {
public:
    owned_rationals(uint16 code, std::vector<dng_urational> v)
        : tag_urational_ptr(code, nullptr, uint32(v.size())), fValues(std::move(v)) {
        SetData(fValues.data());
    }

private:
    std::vector<dng_urational> fValues;
};

class owned_bytes : public tag_uint8_ptr {
public:
    owned_bytes(uint16 code, std::vector<uint8> v, uint32 type = ttByte)
        : tag_uint8_ptr(code, nullptr, uint32(v.size()), type), fValues(std::move(v)) {
        SetData(fValues.data());
    }

private:
    std::vector<uint8> fValues;
};

void AddText(dng_tiff_directory& dir, uint16 code, const dng_string& s) {
    if (s.NotEmpty()) dir.Add(std::make_unique<tag_string>(code, s));
}

void AddShort(dng_tiff_directory& dir, uint16 code, const std::optional<uint16>& v) {
    if (v) dir.Add(std::make_unique<tag_uint16>(code, *v));
}

void AddLong(dng_tiff_directory& dir, uint16 code, const std::optional<uint32>& v) {
    if (v) dir.Add(std::make_unique<tag_uint32>(code, *v));
}

void AddRational(dng_tiff_directory& dir, uint16 code, const dng_urational& v) {
    if (v.IsValid()) dir.Add(std::make_unique<tag_urational>(code, v));
}

void AddSRational(dng_tiff_directory& dir, uint16 code, const dng_srational& v) {
    if (v.IsValid()) dir.Add(std::make_unique<tag_srational>(code, v));
}

}  // namespace

exif_tag_set::exif_tag_set(dng_tiff_directory& ifd0, const dng_exif& exif, bool makerNoteSafe, const uint8* makerNote,
                           uint32 makerNoteLength) {
    AddText(ifd0, 270, exif.fImageDescription);
    AddText(ifd0, 271, exif.fMake);
    AddText(ifd0, 272, exif.fModel);
    AddText(ifd0, 305, exif.fSoftware);
    AddText(ifd0, 306, exif.fDateTime.fDateTime);
    AddText(ifd0, 315, exif.fArtist);
    AddText(ifd0, 33432, exif.fCopyright);
    AddText(ifd0, 50735, exif.fCameraSerialNumber);
    if (exif.fLensInfo) ifd0.Add(std::make_unique<owned_rationals>(50736, *exif.fLensInfo));

    dng_tiff_directory& e = fExifIFD;
    AddRational(e, 0x829A, exif.fExposureTime);
    AddRational(e, 0x829D, exif.fFNumber);
    AddShort(e, 0x8822, exif.fExposureProgram);
    AddShort(e, 0x8827, exif.fISO);
    AddShort(e, 0x8830, exif.fSensitivityType);
    AddLong(e, 0x8832, exif.fRecommendedExposureIndex);
    AddLong(e, 0x8833, exif.fISOSpeed);
    AddText(e, 0x9003, exif.fDateTimeOriginal.fDateTime);
    AddText(e, 0x9004, exif.fDateTimeDigitized.fDateTime);
    AddText(e, 0x9010, exif.fDateTime.fOffset);
    AddText(e, 0x9011, exif.fDateTimeOriginal.fOffset);
    AddText(e, 0x9012, exif.fDateTimeDigitized.fOffset);
    AddSRational(e, 0x9201, exif.fShutterSpeedValue);
    AddRational(e, 0x9202, exif.fApertureValue);
    AddSRational(e, 0x9204, exif.fExposureBiasValue);
    AddRational(e, 0x9205, exif.fMaxApertureValue);
    AddShort(e, 0x9207, exif.fMeteringMode);
    AddShort(e, 0x9209, exif.fFlash);
    AddRational(e, 0x920A, exif.fFocalLength);
    AddText(e, 0x9290, exif.fDateTime.fSubSec);
    AddText(e, 0x9291, exif.fDateTimeOriginal.fSubSec);
    AddText(e, 0x9292, exif.fDateTimeDigitized.fSubSec);
    AddRational(e, 0xA20E, exif.fFocalPlaneXResolution);
    AddRational(e, 0xA20F, exif.fFocalPlaneYResolution);
    AddShort(e, 0xA210, exif.fFocalPlaneResolutionUnit);
    AddShort(e, 0xA401, exif.fCustomRendered);
    AddShort(e, 0xA402, exif.fExposureMode);
    AddShort(e, 0xA403, exif.fWhiteBalance);
    AddShort(e, 0xA405, exif.fFocalLengthIn35mmFilm);
    AddShort(e, 0xA406, exif.fSceneCaptureType);
    AddText(e, 0xA430, exif.fOwnerName);
    AddText(e, 0xA431, exif.fCameraSerialNumber);
    if (exif.fLensInfo) e.Add(std::make_unique<owned_rationals>(0xA432, *exif.fLensInfo));
    AddText(e, 0xA433, exif.fLensMake);
    AddText(e, 0xA434, exif.fLensName);
    AddText(e, 0xA435, exif.fLensSerialNumber);
    if (makerNote && makerNoteLength) {
        e.Add(std::make_unique<owned_bytes>(0x927C, std::vector<uint8>(makerNote, makerNote + makerNoteLength),
                                            ttUndefined));
        ifd0.Add(std::make_unique<tag_uint16>(50741, makerNoteSafe ? 1 : 0));
    }
    if (!e.IsEmpty()) {
        // Tags of Exif 2.3 and 2.31 are among the possible ones.
        e.Add(std::make_unique<owned_bytes>(0x9000, std::vector<uint8>{'0', '2', '3', '1'}, ttUndefined));
        auto pointer = std::make_unique<tag_uint32>(34665, 0);
        fExifPointer = pointer.get();
        ifd0.Add(std::move(pointer));
    }

    dng_tiff_directory& g = fGPSIFD;
    if (exif.HasGPSValues()) {
        g.Add(std::make_unique<owned_bytes>(0,
                                            exif.fGPSVersionID ? *exif.fGPSVersionID : std::vector<uint8>{2, 3, 0, 0}));
        if (exif.fGPSLatitude) {
            AddText(g, 1, exif.fGPSLatitudeRef);
            g.Add(std::make_unique<owned_rationals>(2, *exif.fGPSLatitude));
        }
        if (exif.fGPSLongitude) {
            AddText(g, 3, exif.fGPSLongitudeRef);
            g.Add(std::make_unique<owned_rationals>(4, *exif.fGPSLongitude));
        }
        if (exif.fGPSAltitudeRef) g.Add(std::make_unique<owned_bytes>(5, std::vector<uint8>{*exif.fGPSAltitudeRef}));
        AddRational(g, 6, exif.fGPSAltitude);
        if (exif.fGPSTimeStamp) {
            g.Add(std::make_unique<owned_rationals>(7, *exif.fGPSTimeStamp));
            AddText(g, 29, exif.fGPSDateStamp);
        }
        auto pointer = std::make_unique<tag_uint32>(34853, 0);
        fGPSPointer = pointer.get();
        ifd0.Add(std::move(pointer));
    }
}

void exif_tag_set::Locate(uint64 exifOffset, uint64 gpsOffset) {
    if (fExifPointer) fExifPointer->Set(ConvertUint64ToUint32(exifOffset));
    if (fGPSPointer) fGPSPointer->Set(ConvertUint64ToUint32(gpsOffset));
}
