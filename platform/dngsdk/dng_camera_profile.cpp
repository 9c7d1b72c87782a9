#include "platform/dngsdk/dng_camera_profile.h"

#include <cmath>
#include <memory>
#include <new>

#include "platform/dngsdk/dng_tiff_directory.h"

void dng_hue_sat_map::SetDivisions(uint32 hue, uint32 sat, uint32 val) {
    const uint32 count = SafeUint32Mult(SafeUint32Mult(hue, sat), val, 3);
    fHue = hue;
    fSat = sat;
    fVal = val;
    fDeltas.assign(count, 0.0f);
}

bool dng_hue_sat_map::IsValid() const {
    return fHue != 0 && fSat > 1 && fVal != 0 && !fDeltas.empty() && uint64(fHue) * fSat * fVal * 3 == fDeltas.size();
}

bool dng_camera_profile::ToneCurveIsValid() const {
    const size_t n = fToneCurve.size() / 2;
    if (n < 2 || fToneCurve.size() % 2) return false;
    for (size_t i = 0; i < n; ++i) {
        const real32 x = fToneCurve[2 * i], y = fToneCurve[2 * i + 1];
        if (!(x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f)) return false;
        if (i && !(x > fToneCurve[2 * i - 2])) return false;
    }
    return true;
}

namespace {

// One directory entry of the profile being parsed, its value located and
// checked to lie inside the stream.
struct ParsedEntry {
    uint16 tag;
    uint16 type;
    uint32 count;
    uint64 valuePos;
};

class ProfileParser {
public:
    explicit ProfileParser(dng_stream& s) : fStream(s) {}

    bool Parse(dng_camera_profile& p) {
        const uint64 base = fStream.Position();
        const uint64 length = fStream.Length();
        if (length < base || length - base < 8) return false;
        const uint64 avail = length - base;
        uint8 mark[2];
        fStream.Get(mark, 2);
        if (mark[0] == 'I' && mark[1] == 'I')
            fStream.SetLittleEndian();
        else if (mark[0] == 'M' && mark[1] == 'M')
            fStream.SetBigEndian();
        else
            return false;
        if (fStream.Get_uint16() != 0x4352) return false;
        const uint64 ifd = fStream.Get_uint32();
        if (ifd < 8 || ifd + 2 > avail) return false;
        fStream.SetReadPosition(base + ifd);
        const uint32 n = fStream.Get_uint16();
        if (n == 0 || ifd + 2 + 12ull * n > avail) return false;
        for (uint32 i = 0; i < n; ++i) {
            ParsedEntry e;
            const uint64 at = base + ifd + 2 + 12ull * i;
            fStream.SetReadPosition(at);
            e.tag = fStream.Get_uint16();
            e.type = fStream.Get_uint16();
            e.count = fStream.Get_uint32();
            const uint64 size = uint64(TagTypeSize(e.type)) * e.count;
            if (TagTypeSize(e.type) == 0) continue;  // an unknown type: skipped, as TIFF readers do
            if (size > 4) {
                const uint64 offset = fStream.Get_uint32();
                if (offset > avail || size > avail - offset) return false;
                e.valuePos = base + offset;
            } else {
                e.valuePos = at + 8;
            }
            fEntries.push_back(e);
        }
        // A profile is one directory; a chain that leads back to it is damage.
        const uint64 next = ifd + 2 + 12ull * n;
        if (next + 4 <= avail) {
            fStream.SetReadPosition(base + next);
            if (fStream.Get_uint32() == ifd) return false;
        }
        return Interpret(p);
    }

private:
    const ParsedEntry* Find(uint16 tag) const {
        for (const ParsedEntry& e : fEntries)
            if (e.tag == tag) return &e;
        return nullptr;
    }

    static bool Numeric(uint16 type) {
        switch (type) {
            case ttByte:
            case ttShort:
            case ttLong:
            case ttRational:
            case ttSByte:
            case ttSShort:
            case ttSLong:
            case ttSRational:
            case ttFloat:
            case ttDouble: return true;
            default: return false;
        }
    }

    real64 Value(const ParsedEntry& e, uint32 i) {
        const uint64 at = e.valuePos + uint64(i) * TagTypeSize(e.type);
        fStream.SetReadPosition(at);
        switch (e.type) {
            case ttByte: return fStream.Get_uint8();
            case ttSByte: return fStream.Get_int8();
            case ttShort: return fStream.Get_uint16();
            case ttSShort: return fStream.Get_int16();
            case ttLong: return fStream.Get_uint32();
            case ttSLong: return fStream.Get_int32();
            case ttRational: {
                const uint32 num = fStream.Get_uint32();
                const uint32 den = fStream.Get_uint32();
                return dng_urational(num, den).As_real64();
            }
            case ttSRational: {
                const int32 num = fStream.Get_int32();
                const int32 den = fStream.Get_int32();
                return dng_srational(num, den).As_real64();
            }
            case ttFloat: return fStream.Get_real32();
            case ttDouble: return fStream.Get_real64();
            default: ThrowDngError(kDngErrorBadFormat);
        }
    }

    // A count-1 integer tag.
    bool Integer(uint16 tag, uint32& out) {
        const ParsedEntry* e = Find(tag);
        if (!e) return true;
        if (!Numeric(e->type) || e->count != 1) return false;
        const real64 v = Value(*e, 0);
        if (!(v >= 0.0 && v <= 4294967295.0)) return false;
        out = uint32(v);
        return true;
    }

    bool Text(uint16 tag, dng_string& out) {
        const ParsedEntry* e = Find(tag);
        if (!e) return true;
        if (e->type != ttAscii && e->type != ttByte) return false;
        std::string s(e->count, '\0');
        fStream.SetReadPosition(e->valuePos);
        if (e->count) fStream.Get(s.data(), e->count);
        out.Set_UTF8(s.c_str());  // stops at the first zero
        return true;
    }

    // A matrix of fixedRows rows (0: count / 3 rows of 3 columns) or of 3 rows
    // and count / 3 columns.
    bool Matrix(uint16 tag, bool threeColumns, dng_matrix& out) {
        const ParsedEntry* e = Find(tag);
        if (!e) return true;
        if (!Numeric(e->type) || e->count % 3 || e->count < 3 || e->count > 12) return false;
        const uint32 other = e->count / 3;
        const uint32 rows = threeColumns ? other : 3;
        const uint32 cols = threeColumns ? 3 : other;
        dng_matrix m(rows, cols);
        for (uint32 r = 0; r < rows; ++r)
            for (uint32 c = 0; c < cols; ++c) {
                const real64 v = Value(*e, r * cols + c);
                // Entries are written back as n / 10000 with a 32-bit n: a
                // larger one could not reach the DNG as it was read.
                if (!std::isfinite(v) || std::fabs(v) > 214748.3647) return false;
                m[r][c] = v;
            }
        out = m;
        return true;
    }

    bool Dims(uint16 tag, uint32 (&dims)[3], bool& present) {
        const ParsedEntry* e = Find(tag);
        present = e != nullptr;
        if (!e) return true;
        if (!Numeric(e->type) || (e->count != 2 && e->count != 3)) return false;
        dims[2] = 1;
        for (uint32 i = 0; i < e->count; ++i) {
            const real64 v = Value(*e, i);
            if (!(v >= 0.0 && v <= 65535.0)) return false;
            dims[i] = uint32(v);
        }
        return true;
    }

    bool Table(uint16 tag, const uint32 (&dims)[3], bool dimsPresent, dng_hue_sat_map& map) {
        const ParsedEntry* e = Find(tag);
        if (!e) return true;
        if (!dimsPresent || e->type != ttFloat) return false;
        const uint64 count = uint64(dims[0]) * dims[1] * dims[2] * 3;
        if (count != e->count) return false;
        map.SetDivisions(dims[0], dims[1], dims[2]);
        std::vector<real32>& d = map.Deltas();
        fStream.SetReadPosition(e->valuePos);
        for (uint32 i = 0; i < e->count; ++i) {
            d[i] = fStream.Get_real32();
            if (!std::isfinite(d[i])) return false;
        }
        return true;
    }

    bool Interpret(dng_camera_profile& p) {
        dng_string s;
        if (!Text(50708, s)) return false;
        p.SetUniqueCameraModelRestriction(s.Get());
        s.Clear();
        if (!Text(50936, s)) return false;
        p.SetName(s.Get());
        s.Clear();
        if (!Text(50932, s)) return false;
        p.SetProfileCalibrationSignature(s.Get());
        s.Clear();
        if (!Text(50942, s)) return false;
        p.SetCopyright(s.Get());

        dng_matrix m;
        if (!Matrix(50721, true, m)) return false;
        p.SetColorMatrix1(m);
        m.Clear();
        if (!Matrix(50722, true, m)) return false;
        p.SetColorMatrix2(m);
        m.Clear();
        if (!Matrix(50964, false, m)) return false;
        p.SetForwardMatrix1(m);
        m.Clear();
        if (!Matrix(50965, false, m)) return false;
        p.SetForwardMatrix2(m);
        m.Clear();
        if (!Matrix(50725, false, m)) return false;
        p.SetReductionMatrix1(m);
        m.Clear();
        if (!Matrix(50726, false, m)) return false;
        p.SetReductionMatrix2(m);

        uint32 x = 0;
        // A light source is a SHORT, and is written back as one.
        if (!Integer(50778, x) || x > 0xffff) return false;
        p.SetCalibrationIlluminant1(x);
        x = 0;
        if (!Integer(50779, x) || x > 0xffff) return false;
        p.SetCalibrationIlluminant2(x);
        x = 0;
        if (!Integer(50941, x)) return false;
        p.SetEmbedPolicy(x);
        x = 0;
        if (!Integer(51107, x)) return false;
        p.SetHueSatMapEncoding(x);
        x = 0;
        if (!Integer(51108, x)) return false;
        p.SetLookTableEncoding(x);
        x = 0;
        if (!Integer(51110, x)) return false;
        p.SetDefaultBlackRender(x);

        uint32 dims[3] = {};
        bool present = false;
        if (!Dims(50937, dims, present)) return false;
        if (!Table(50938, dims, present, p.HueSatDeltas1())) return false;
        if (!Table(50939, dims, present, p.HueSatDeltas2())) return false;
        uint32 lookDims[3] = {};
        if (!Dims(50981, lookDims, present)) return false;
        if (!Table(50982, lookDims, present, p.LookTable())) return false;

        if (const ParsedEntry* e = Find(50940)) {
            if (e->type != ttFloat || e->count % 2) return false;
            std::vector<real32> curve(e->count);
            fStream.SetReadPosition(e->valuePos);
            for (uint32 i = 0; i < e->count; ++i) curve[i] = fStream.Get_real32();
            p.SetToneCurve(curve);
        }
        if (const ParsedEntry* e = Find(51109)) {
            if (e->type != ttSRational || e->count != 1) return false;
            fStream.SetReadPosition(e->valuePos);
            const int32 num = fStream.Get_int32();
            const int32 den = fStream.Get_int32();
            p.SetBaselineExposureOffset(dng_srational(num, den));
        }
        return true;
    }

    dng_stream& fStream;
    std::vector<ParsedEntry> fEntries;
};

}  // namespace

bool dng_camera_profile::ParseExtended(dng_stream& stream) {
    const bool wasBig = stream.BigEndian();
    dng_camera_profile parsed;
    bool ok = false;
    try {
        ProfileParser parser(stream);
        ok = parser.Parse(parsed);
    } catch (const dng_exception&) {
        ok = false;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    stream.SetBigEndian(wasBig);
    *this = ok ? parsed : dng_camera_profile();
    return ok;
}

bool dng_camera_profile::IsValid(uint32 channels) const {
    if (channels < 1 || channels > kMaxColorPlanes) return false;
    auto colorOk = [&](const dng_matrix& m) { return m.Rows() == channels && m.Cols() == 3; };
    auto toXyzOk = [&](const dng_matrix& m) { return m.IsEmpty() || (m.Rows() == 3 && m.Cols() == channels); };
    if (channels > 1 && !colorOk(fColorMatrix1)) return false;
    if (fColorMatrix2.NotEmpty() && !colorOk(fColorMatrix2)) return false;
    if (!toXyzOk(fForwardMatrix1) || !toXyzOk(fForwardMatrix2)) return false;
    if ((fReductionMatrix1.NotEmpty() || fReductionMatrix2.NotEmpty()) && channels <= 3) return false;
    if (!toXyzOk(fReductionMatrix1) || !toXyzOk(fReductionMatrix2)) return false;
    for (const dng_hue_sat_map* map : {&fHueSatDeltas1, &fHueSatDeltas2, &fLookTable})
        if (map->DeltaCount() && !map->IsValid()) return false;
    if (!fToneCurve.empty() && !ToneCurveIsValid()) return false;
    return true;
}

void tiff_dng_extended_color_profile::Put(dng_stream& stream, bool includeModelRestriction) const {
    const dng_camera_profile& p = fProfile;
    const uint64 base = stream.Position();
    stream.Put(stream.BigEndian() ? "MM" : "II", 2);
    stream.Put_uint16(0x4352);
    stream.Put_uint32(8);

    dng_tiff_directory dir;
    if (includeModelRestriction && p.UniqueCameraModelRestriction().NotEmpty())
        dir.Add(std::make_unique<tag_string>(50708, p.UniqueCameraModelRestriction()));
    if (p.ColorMatrix1().NotEmpty()) {
        dir.Add(std::make_unique<tag_uint16>(50778, uint16(p.CalibrationIlluminant1())));
        dir.Add(std::make_unique<tag_matrix>(50721, p.ColorMatrix1()));
        if (p.ForwardMatrix1().NotEmpty()) dir.Add(std::make_unique<tag_matrix>(50964, p.ForwardMatrix1()));
        if (p.ReductionMatrix1().NotEmpty()) dir.Add(std::make_unique<tag_matrix>(50725, p.ReductionMatrix1()));
    }
    if (p.ColorMatrix2().NotEmpty()) {
        dir.Add(std::make_unique<tag_uint16>(50779, uint16(p.CalibrationIlluminant2())));
        dir.Add(std::make_unique<tag_matrix>(50722, p.ColorMatrix2()));
        if (p.ForwardMatrix2().NotEmpty()) dir.Add(std::make_unique<tag_matrix>(50965, p.ForwardMatrix2()));
        if (p.ReductionMatrix2().NotEmpty()) dir.Add(std::make_unique<tag_matrix>(50726, p.ReductionMatrix2()));
    }
    if (p.Name().NotEmpty()) dir.Add(std::make_unique<tag_string>(50936, p.Name(), false));
    if (p.ProfileCalibrationSignature().NotEmpty())
        dir.Add(std::make_unique<tag_string>(50932, p.ProfileCalibrationSignature(), false));
    dir.Add(std::make_unique<tag_uint32>(50941, p.EmbedPolicy()));
    if (p.Copyright().NotEmpty()) dir.Add(std::make_unique<tag_string>(50942, p.Copyright(), false));

    uint32 hueDims[3] = {};
    const dng_hue_sat_map& map1 = p.HueSatDeltas1();
    const dng_hue_sat_map& map2 = p.HueSatDeltas2();
    if (map1.IsValid() || map2.IsValid()) {
        const dng_hue_sat_map& m = map1.IsValid() ? map1 : map2;
        hueDims[0] = m.HueDivisions();
        hueDims[1] = m.SatDivisions();
        hueDims[2] = m.ValDivisions();
        dir.Add(std::make_unique<tag_uint32_ptr>(50937, hueDims, 3));
        if (p.HueSatMapEncoding()) dir.Add(std::make_unique<tag_uint32>(51107, p.HueSatMapEncoding()));
    }
    if (map1.IsValid()) dir.Add(std::make_unique<tag_real32_ptr>(50938, map1.Deltas().data(), map1.DeltaCount()));
    if (map2.IsValid()) dir.Add(std::make_unique<tag_real32_ptr>(50939, map2.Deltas().data(), map2.DeltaCount()));
    uint32 lookDims[3] = {};
    const dng_hue_sat_map& look = p.LookTable();
    if (look.IsValid()) {
        lookDims[0] = look.HueDivisions();
        lookDims[1] = look.SatDivisions();
        lookDims[2] = look.ValDivisions();
        dir.Add(std::make_unique<tag_uint32_ptr>(50981, lookDims, 3));
        dir.Add(std::make_unique<tag_real32_ptr>(50982, look.Deltas().data(), look.DeltaCount()));
        if (p.LookTableEncoding()) dir.Add(std::make_unique<tag_uint32>(51108, p.LookTableEncoding()));
    }
    if (p.ToneCurveIsValid())
        dir.Add(
            std::make_unique<tag_real32_ptr>(50940, p.ToneCurve().data(), ConvertUint64ToUint32(p.ToneCurve().size())));
    if (p.BaselineExposureOffset().IsValid() && p.BaselineExposureOffset().n != 0)
        dir.Add(std::make_unique<tag_srational>(51109, p.BaselineExposureOffset()));
    if (p.DefaultBlackRender()) dir.Add(std::make_unique<tag_uint32>(51110, p.DefaultBlackRender()));
    dir.Put(stream, base);
}
