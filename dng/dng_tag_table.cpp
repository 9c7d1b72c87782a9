/*
 * Turns the negative's raw, colour, profile and general metadata into TIFF tags and keeps alive
 * what those tags point to. Each method that adds tags passes them through Add, which gives the
 * directory a bare pointer and keeps the tag itself in the table, so the table must outlive the
 * writing of the directories. Buffers made on the way, such as spooled opcode lists and the XMP
 * packet, are kept in fBlocks for the same reason, while other tags point straight into data the
 * negative or profile owns. Values that equal their default or are unset are mostly left out.
 * Extra profile offsets are reserved first and filled in later.
 */
#include "dng/dng_tag_table.h"

#include <utility>

#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_metadata.h"
#include "platform/dngsdk/dng_negative.h"

namespace {

// A tag that owns its values.
template <typename T>
class owned_values_tag : public tag_data_ptr {
public:
    // The base is initialised before fValues, so the size is read while the parameter still holds
    // its elements. The data pointer can only be set in the body, once the vector has reached its
    // final place.
    owned_values_tag(uint16 code, uint32 type, std::vector<T> values)
        : tag_data_ptr(code, type, ConvertUint64ToUint32(values.size()), nullptr), fValues(std::move(values)) {
        SetData(fValues.data());
    }

private:
    std::vector<T> fValues;
};

// The count written is the number of elements, so T must be the in-memory form of the TIFF type
// given in `type`, as uint16 is for ttShort.
template <typename T>
std::unique_ptr<tiff_tag> Values(uint16 code, uint32 type, std::vector<T> values) {
    return std::make_unique<owned_values_tag<T>>(code, type, std::move(values));
}

// Fixes the denominator at one million, which keeps six decimals: 0.5 becomes 500000/1000000.
dng_urational Millionths(real64 v) {
    dng_urational r;
    r.Set_real64(v, 1000000);
    return r;
}

// Compares by value, so 4/4 passes just as 1/1 does, and a zero denominator never does.
bool IsOneOne(const dng_urational& r) { return r.d != 0 && r.As_real64() == 1.0; }

uint32 Rounded(real64 v) { return RoundHalfUpToUint32(v); }

}  // namespace

kv_dng_tag_table::~kv_dng_tag_table() = default;

// The directory gets the raw pointer and the table the ownership. Moving the unique_ptr into fTags
// does not move the tag, so the directory's pointer stays good even when fTags grows.
void kv_dng_tag_table::Add(dng_tiff_directory& directory, std::unique_ptr<tiff_tag> tag) {
    directory.Add(tag.get());
    fTags.push_back(std::move(tag));
}

// Decides which of the three original-size tags are needed by comparing the stored original sizes
// with those that follow from the present crop and scale. A size that could be worked out again
// from the other tags is left out. For a 6000 x 4000 crop with all scales 1, a stored final size
// of 6000 x 4000 needs no tag, while 8000 x 5333 does.
DngOriginalSizeTags ChooseOriginalSizeTags(const dng_negative& negative) {
    const real64 cropH = negative.DefaultCropSizeH().As_real64();
    const real64 cropV = negative.DefaultCropSizeV().As_real64();
    const real64 scaleH = negative.DefaultScaleH().As_real64();
    const real64 scaleV = negative.DefaultScaleV().As_real64();
    const real64 q = negative.BestQualityScale().As_real64();
    const uint32 finalH = Rounded(cropH * scaleH);
    // Multiplying and dividing by scaleH cancels on paper, but in floating point it can move a
    // product lying near one half to the other side. Shortening the expression could therefore
    // change the rounded size and with it the tags chosen.
    const uint32 finalV = Rounded(cropV * scaleH * scaleV / scaleH);
    const uint32 bestH = Rounded(q * scaleH * cropH);
    const uint32 bestV = Rounded(q * scaleH * cropV * scaleV / scaleH);

    const dng_point storedFinal = negative.OriginalDefaultFinalSize();
    const dng_point storedBest = negative.OriginalBestQualityFinalSize();
    // The sign tests matter because a negative coordinate cast to uint32 becomes a large number
    // that could otherwise compare equal.
    auto equals = [](const dng_point& p, uint32 h, uint32 v) {
        return uint32(p.h) == h && uint32(p.v) == v && p.h >= 0 && p.v >= 0;
    };
    DngOriginalSizeTags which;
    // While the final size matches, the other two are held against the best-quality size and the
    // present crop. Once it differs, both are held against the present final size instead: with a
    // present size of 4000 x 3000 and stored sizes of 8000 x 6000 throughout, all three tags are
    // chosen.
    if (equals(storedFinal, finalH, finalV)) {
        which.mBestQualityFinalSize = !equals(storedBest, bestH, bestV);
        which.mDefaultCropSize = negative.OriginalDefaultCropSizeH() != negative.DefaultCropSizeH() ||
                                 negative.OriginalDefaultCropSizeV() != negative.DefaultCropSizeV();
    } else {
        which.mDefaultFinalSize = true;
        which.mBestQualityFinalSize = !equals(storedBest, finalH, finalV);
        which.mDefaultCropSize = negative.OriginalDefaultCropSizeH() != dng_urational(finalH, 1) ||
                                 negative.OriginalDefaultCropSizeV() != dng_urational(finalV, 1);
    }
    return which;
}

void kv_dng_tag_table::AddRawDirectoryTags(dng_host& host, dng_tiff_directory& dir, const dng_negative& negative,
                                           const dng_image& rawImage) {
    // Pairs in this directory go out horizontal first, then vertical; the rectangles further down
    // go out top, left, bottom, right.
    Add(dir, Values<dng_urational>(50718, ttRational, {negative.DefaultScaleH(), negative.DefaultScaleV()}));
    Add(dir, std::make_unique<tag_urational>(50780, negative.BestQualityScale()));
    Add(dir, Values<dng_urational>(50719, ttRational, {negative.DefaultCropOriginH(), negative.DefaultCropOriginV()}));
    Add(dir, Values<dng_urational>(50720, ttRational, {negative.DefaultCropSizeH(), negative.DefaultCropSizeV()}));
    const dng_urational* crop = negative.DefaultUserCrop();
    // The user crop is given as fractions, and 0, 0, 1, 1 means the whole default crop, which is
    // the default and needs no tag.
    if (!(crop[0].As_real64() == 0.0 && crop[1].As_real64() == 0.0 && IsOneOne(crop[2]) && IsOneOne(crop[3])))
        Add(dir, Values<dng_urational>(51125, ttRational, {crop[0], crop[1], crop[2], crop[3]}));

    const uint32 planes = rawImage.Planes();
    const dng_linearization_info* info = negative.GetLinearizationInfo();
    if (info) {
        const dng_rect& area = info->fActiveArea;
        if (area.NotEmpty() && area.W() != rawImage.Width() && area.H() != rawImage.Height())
            Add(dir, Values<uint32>(50829, ttLong, {uint32(area.t), uint32(area.l), uint32(area.b), uint32(area.r)}));
        if (info->fMaskedAreaCount >= 1) {
            std::vector<uint32> masked;
            // At most four masked areas are written, all in one tag with four values each, so two
            // areas give eight values.
            for (uint32 i = 0; i < info->fMaskedAreaCount && i < 4; ++i) {
                const dng_rect& m = info->fMaskedArea[i];
                masked.insert(masked.end(), {uint32(m.t), uint32(m.l), uint32(m.b), uint32(m.r)});
            }
            Add(dir, Values<uint32>(50830, ttLong, std::move(masked)));
        }
        if (info->fLinearizationTable) {
            const dng_memory_block& t = *info->fLinearizationTable;
            // The count is in 16-bit entries, not bytes: a block of 8192 bytes holds 4096 entries.
            // The tag points into the block owned by the linearization info, so the negative has
            // to stay alive until the directory is written.
            Add(dir, std::make_unique<tag_uint16_ptr>(50712, t.Buffer_uint16(), t.LogicalSize() / 2));
        }
        const uint32 rows = info->fBlackLevelRepeatRows;
        const uint32 cols = info->fBlackLevelRepeatCols;
        // Checked before the loops below, which use these numbers to index the fixed-size
        // fBlackLevel array.
        if (rows < 1 || cols < 1 || rows > dng_linearization_info::kMaxBlackPattern ||
            cols > dng_linearization_info::kMaxBlackPattern || planes > kMaxColorPlanes)
            ThrowDngError(kDngErrorGeneral, "Bad black level pattern");
        Add(dir, Values<uint16>(50713, ttShort, {uint16(rows), uint16(cols)}));
        std::vector<dng_urational> black;
        // The plane runs fastest, then the column, then the row. A 2 x 2 pattern gives 4 values
        // for one plane and 12 for three.
        for (uint32 r = 0; r < rows; ++r)
            for (uint32 c = 0; c < cols; ++c)
                for (uint32 p = 0; p < planes; ++p)
                    black.push_back(EncodeBlackLevel(info->fBlackLevel[r][c][p], info->fBlackDenom));
        Add(dir, Values<dng_urational>(50714, ttRational, std::move(black)));
        // Column deltas go to 50715 and row deltas to 50716. They are signed, unlike the levels,
        // but are encoded with the same fBlackDenom.
        for (const auto& [code, deltas] : {std::pair<uint16, const std::vector<real64>*>{50715, &info->fBlackDeltaH},
                                           std::pair<uint16, const std::vector<real64>*>{50716, &info->fBlackDeltaV}}) {
            if (deltas->empty()) continue;
            std::vector<dng_srational> v;
            for (real64 d : *deltas) v.push_back(EncodeBlackLevelDelta(d, info->fBlackDenom));
            Add(dir, Values<dng_srational>(code, ttSRational, std::move(v)));
        }
    }

    // One white level is written per plane. Without linearization info it is 1 for float data and
    // 65535 for the integer types.
    std::vector<uint32> white;
    bool wide = false;
    for (uint32 p = 0; p < planes && p < kMaxColorPlanes; ++p) {
        const uint32 w = info ? Rounded(info->fWhiteLevel[p]) : rawImage.PixelType() == ttFloat ? 1 : 65535;
        wide = wide || w > 65535;
        white.push_back(w);
    }
    // A tag has a single type for all its values, so one level above 65535 makes them all LONG.
    // With levels of 16383 and 100000 both are written as LONG; when none exceeds 65535, the
    // narrowing to uint16 loses nothing.
    if (wide) {
        Add(dir, Values<uint32>(50717, ttLong, std::move(white)));
    } else {
        Add(dir, Values<uint16>(50717, ttShort, std::vector<uint16>(white.begin(), white.end())));
    }

    const dng_mosaic_info* mosaic = negative.GetMosaicInfo();
    if (mosaic && mosaic->fCFAPatternSize.v > 0 && mosaic->fCFAPatternSize.h > 0) {
        const uint32 rows = uint32(mosaic->fCFAPatternSize.v), cols = uint32(mosaic->fCFAPatternSize.h);
        // These limits guard the reads below: the pattern sides index fCFAPattern, and
        // fColorPlanes sets how many entries are copied from fCFAPlaneColor.
        if (rows > 8 || cols > 8 || mosaic->fColorPlanes > kMaxColorPlanes)
            ThrowDngError(kDngErrorGeneral, "Bad CFA pattern");
        Add(dir, Values<uint16>(33421, ttShort, {uint16(rows), uint16(cols)}));
        std::vector<uint8> pattern;
        // Stored row by row, so a 2 x 2 pattern with rows 0 1 and 1 2 becomes 0, 1, 1, 2.
        for (uint32 r = 0; r < rows; ++r)
            for (uint32 c = 0; c < cols; ++c) pattern.push_back(mosaic->fCFAPattern[r][c]);
        Add(dir, Values<uint8>(33422, ttByte, std::move(pattern)));
        Add(dir,
            Values<uint8>(50710, ttByte,
                          std::vector<uint8>(mosaic->fCFAPlaneColor, mosaic->fCFAPlaneColor + mosaic->fColorPlanes)));
        Add(dir, std::make_unique<tag_uint16>(50711, uint16(mosaic->fCFALayout)));
        // The green split only has a meaning for a Bayer layout, taken here as a 2 x 2 pattern of
        // three colours.
        if (rows == 2 && cols == 2 && mosaic->fColorPlanes == 3)
            Add(dir, std::make_unique<tag_uint32>(50733, mosaic->fBayerGreenSplit));
    }

    // A zero denominator marks the value as unset. The test looks at the denominator alone, so a
    // real value of zero, such as 0/1, is still written.
    if (negative.ChromaBlurRadiusR().d != 0)
        Add(dir, std::make_unique<tag_urational>(50737, negative.ChromaBlurRadiusR()));
    if (negative.AntiAliasStrengthR().d != 0)
        Add(dir, std::make_unique<tag_urational>(50738, negative.AntiAliasStrengthR()));

    const std::pair<uint16, const dng_opcode_list*> lists[] = {
        {51008, &negative.OpcodeList1()}, {51009, &negative.OpcodeList2()}, {51022, &negative.OpcodeList3()}};
    for (const auto& [code, list] : lists) {
        if (list->IsEmpty()) continue;
        std::unique_ptr<dng_memory_block> block = list->Spool(host);
        if (!block) continue;
        // The tag keeps a pointer into the spooled block, so the pointer is fetched before the
        // block moves into fBlocks. The move hands over ownership without relocating the buffer.
        Add(dir, std::make_unique<tag_uint8_ptr>(code, block->Buffer_uint8(), block->LogicalSize(), ttUndefined));
        fBlocks.push_back(std::move(block));
    }
}

// Writes the embedded profile first, then the calibration, balance and white point of the negative
// itself. The second part does not depend on the first, so a negative without a usable profile
// still gets it. A single-channel negative has no colour to describe and gets nothing.
void kv_dng_tag_table::AddColorTags(dng_tiff_directory& ifd0, const dng_negative& negative,
                                    const dng_metadata& metadata) {
    const uint32 c = negative.ColorChannels();
    if (c == 1) return;

    const dng_camera_profile* profile = negative.CameraProfileToEmbed(metadata);
    // With no profile the row count is 0. The profile tags need a first colour matrix of r rows by
    // 3 columns with r at least 2, and r then fixes the size the other matrices must have.
    const uint32 r = profile ? profile->ColorMatrix1().Rows() : 0;
    if (profile && profile->ColorMatrix1().Cols() == 3 && r >= 2) {
        const dng_camera_profile& p = *profile;
        auto elements = [](const dng_matrix& m) { return m.Rows() * m.Cols(); };
        Add(ifd0, std::make_unique<tag_uint16>(50778, uint16(p.CalibrationIlluminant1())));
        Add(ifd0, std::make_unique<tag_matrix>(50721, p.ColorMatrix1()));
        // A forward matrix is 3 x r where the colour matrix is r x 3, so the element count is
        // compared and not the shape: 12 for four channels.
        if (p.ForwardMatrix1().NotEmpty() && elements(p.ForwardMatrix1()) == r * 3)
            Add(ifd0, std::make_unique<tag_matrix>(50964, p.ForwardMatrix1()));
        // Reduction matrices bring more than three channels down to three, so they are written
        // only when r is above 3.
        if (r > 3 && elements(p.ReductionMatrix1()) == r * 3)
            Add(ifd0, std::make_unique<tag_matrix>(50725, p.ReductionMatrix1()));
        // The second illuminant and its matrices go in only when the second colour matrix has the
        // same size as the first. The second hue/saturation map below depends on this as well.
        const bool second = p.ColorMatrix2().Cols() == 3 && p.ColorMatrix2().Rows() == r;
        if (second) {
            Add(ifd0, std::make_unique<tag_uint16>(50779, uint16(p.CalibrationIlluminant2())));
            Add(ifd0, std::make_unique<tag_matrix>(50722, p.ColorMatrix2()));
            if (p.ForwardMatrix2().NotEmpty() && elements(p.ForwardMatrix2()) == r * 3)
                Add(ifd0, std::make_unique<tag_matrix>(50965, p.ForwardMatrix2()));
            if (r > 3 && elements(p.ReductionMatrix2()) == r * 3)
                Add(ifd0, std::make_unique<tag_matrix>(50726, p.ReductionMatrix2()));
        }
        if (p.Name().NotEmpty()) Add(ifd0, std::make_unique<tag_string>(50936, p.Name(), false));
        if (p.ProfileCalibrationSignature().NotEmpty())
            Add(ifd0, std::make_unique<tag_string>(50932, p.ProfileCalibrationSignature(), false));
        Add(ifd0, std::make_unique<tag_uint32>(50941, p.EmbedPolicy()));
        if (p.Copyright().NotEmpty()) Add(ifd0, std::make_unique<tag_string>(50942, p.Copyright(), false));

        const dng_hue_sat_map& map1 = p.HueSatDeltas1();
        const dng_hue_sat_map& map2 = p.HueSatDeltas2();
        const bool map1Valid = map1.IsValid();
        const bool map2Valid = map2.IsValid() && second;
        // One dimensions tag and one encoding tag serve both maps. The dimensions come from the
        // first map when it is valid, otherwise from the second.
        if (map1Valid || map2Valid) {
            const dng_hue_sat_map& m = map1Valid ? map1 : map2;
            Add(ifd0, Values<uint32>(50937, ttLong, {m.HueDivisions(), m.SatDivisions(), m.ValDivisions()}));
            // An encoding of 0 is the default and is left out; the look table's encoding is
            // treated the same way.
            if (p.HueSatMapEncoding()) Add(ifd0, std::make_unique<tag_uint32>(51107, p.HueSatMapEncoding()));
        }
        if (map1Valid) Add(ifd0, std::make_unique<tag_real32_ptr>(50938, map1.Deltas().data(), map1.DeltaCount()));
        if (map2Valid) Add(ifd0, std::make_unique<tag_real32_ptr>(50939, map2.Deltas().data(), map2.DeltaCount()));
        const dng_hue_sat_map& look = p.LookTable();
        if (look.IsValid()) {
            Add(ifd0, Values<uint32>(50981, ttLong, {look.HueDivisions(), look.SatDivisions(), look.ValDivisions()}));
            Add(ifd0, std::make_unique<tag_real32_ptr>(50982, look.Deltas().data(), look.DeltaCount()));
            if (p.LookTableEncoding()) Add(ifd0, std::make_unique<tag_uint32>(51108, p.LookTableEncoding()));
        }
        // An offset of zero changes nothing, so here the numerator is tested along with the
        // denominator.
        if (p.BaselineExposureOffset().d != 0 && p.BaselineExposureOffset().n != 0)
            Add(ifd0, std::make_unique<tag_srational>(51109, p.BaselineExposureOffset()));
        if (p.DefaultBlackRender()) Add(ifd0, std::make_unique<tag_uint32>(51110, p.DefaultBlackRender()));
        if (p.ToneCurveIsValid())
            Add(ifd0, std::make_unique<tag_real32_ptr>(50940, p.ToneCurve().data(),
                                                       ConvertUint64ToUint32(p.ToneCurve().size())));
    }

    bool calibrated = false;
    const std::pair<uint16, const dng_matrix*> calibrations[] = {{50723, &negative.CameraCalibration1()},
                                                                 {50724, &negative.CameraCalibration2()}};
    for (const auto& [code, m] : calibrations) {
        // The calibration matrix must be square in the number of channels: 9 elements for three.
        // The test for c >= 2 also keeps a negative with zero channels from matching an empty
        // matrix, as 0 elements would equal 0 x 0.
        if (c >= 2 && m->Rows() * m->Cols() == c * c) {
            Add(ifd0, std::make_unique<tag_matrix>(code, *m));
            calibrated = true;
        }
    }
    // The signature belongs to the calibration matrices, so it is written only if at least one of
    // them was.
    if (calibrated && negative.CameraCalibrationSignature().NotEmpty())
        Add(ifd0, std::make_unique<tag_string>(50931, negative.CameraCalibrationSignature(), true));
    if (negative.AsShotProfileName().NotEmpty())
        Add(ifd0, std::make_unique<tag_string>(50934, negative.AsShotProfileName(), true));

    std::vector<dng_urational> balance;
    for (uint32 i = 0; i < c; ++i) balance.push_back(Millionths(negative.AnalogBalance(i)));
    Add(ifd0, Values<dng_urational>(50727, ttRational, std::move(balance)));
    // The white point is given in one form only: the camera neutral wins, and the xy coordinates
    // are used just when there is none and both are positive.
    if (negative.HasCameraNeutral()) {
        std::vector<dng_urational> neutral;
        for (uint32 i = 0; i < c; ++i)
            neutral.push_back(Millionths(i < negative.CameraNeutral().Count() ? negative.CameraNeutral()[i] : 0.0));
        Add(ifd0, Values<dng_urational>(50728, ttRational, std::move(neutral)));
    } else if (negative.CameraWhiteXY().h > 0.0 && negative.CameraWhiteXY().v > 0.0) {
        Add(ifd0,
            Values<dng_urational>(50729, ttRational,
                                  {Millionths(negative.CameraWhiteXY().h), Millionths(negative.CameraWhiteXY().v)}));
    }
    Add(ifd0, std::make_unique<tag_urational>(50734, negative.LinearResponseLimitR()));
}

// Collects the profiles to be written outside the main directory: those read from a DNG, except
// the one AddColorTags embeds, which is recognised by its address. The caller writes the returned
// profiles and reports each position through SetExtraCameraProfileOffset, using the index in this
// result.
std::vector<const dng_camera_profile*> kv_dng_tag_table::AddExtraCameraProfilesTag(dng_tiff_directory& ifd0,
                                                                                   const dng_negative& negative,
                                                                                   const dng_metadata& metadata) {
    std::vector<const dng_camera_profile*> extra;
    const dng_camera_profile* embedded = negative.CameraProfileToEmbed(metadata);
    for (uint32 i = 0; i < negative.ProfileCount(); ++i) {
        const dng_camera_profile& p = negative.ProfileByIndex(i);
        if (&p != embedded && p.WasReadFromDNG()) extra.push_back(&p);
    }
    if (!extra.empty()) {
        // The tag points into this vector, so it has to reach its full size before the tag is made
        // and must not be resized afterwards. The zeros hold the places until the real offsets are
        // known.
        fExtraProfileOffsets.assign(extra.size(), 0);
        Add(ifd0, std::make_unique<tag_uint32_ptr>(50933, fExtraProfileOffsets.data(),
                                                   ConvertUint64ToUint32(fExtraProfileOffsets.size())));
    }
    return extra;
}

// Changes the value in the storage the tag already points to, so it takes effect only if called
// before the tag's data is written out. An index outside the list made by
// AddExtraCameraProfilesTag throws std::out_of_range.
void kv_dng_tag_table::SetExtraCameraProfileOffset(uint32 index, uint64 offset) {
    fExtraProfileOffsets.at(index) = ConvertUint64ToUint32(offset);
}

void kv_dng_tag_table::AddNegativeTags(dng_tiff_directory& ifd0, const dng_negative& negative,
                                       const dng_metadata& metadata) {
    Add(ifd0, std::make_unique<tag_uint16>(274, uint16(negative.ComputeOrientation(metadata).GetTIFF())));
    Add(ifd0, std::make_unique<tag_srational>(50730, negative.BaselineExposureR()));
    const dng_urational& noise = negative.BaselineNoiseR();
    // The denominator is tested before the value is used, and a noise level of zero is left out;
    // sharpness below follows the same rule.
    if (noise.d != 0 && noise.As_real64() > 0.0) Add(ifd0, std::make_unique<tag_urational>(50731, noise));
    if (negative.NoiseReductionAppliedR().d != 0)
        Add(ifd0, std::make_unique<tag_urational>(50935, negative.NoiseReductionAppliedR()));
    // Built before its condition is looked at: too many functions fail here.
    auto noiseProfile = std::make_unique<tag_dng_noise_profile>(negative.NoiseProfile());
    const dng_noise_profile& np = negative.NoiseProfile();
    // A profile holds either one function shared by all channels or one for each. With three
    // channels, 1 or 3 functions are written and 2 are silently dropped.
    if (np.IsValid() && (np.NumFunctions() == 1 || np.NumFunctions() == negative.ColorChannels()))
        Add(ifd0, std::move(noiseProfile));
    const dng_urational& sharpness = negative.BaselineSharpnessR();
    if (sharpness.d != 0 && sharpness.As_real64() > 0.0) Add(ifd0, std::make_unique<tag_urational>(50732, sharpness));
    Add(ifd0, std::make_unique<tag_string>(50708, negative.ModelName(), true));
    if (negative.LocalName().NotEmpty()) Add(ifd0, std::make_unique<tag_string>(50709, negative.LocalName(), false));
    Add(ifd0, std::make_unique<tag_urational>(50739, negative.ShadowScaleR()));
    if (negative.ColorimetricReference())
        Add(ifd0, std::make_unique<tag_uint16>(50879, uint16(negative.ColorimetricReference())));
    if (negative.OriginalRawFileName().NotEmpty())
        Add(ifd0, std::make_unique<tag_string>(50827, negative.OriginalRawFileName(), false));
}

void kv_dng_tag_table::AddXmpTag(dng_tiff_directory& ifd0, const dng_metadata& metadataCopy) {
    std::unique_ptr<dng_memory_block> packet = metadataCopy.GetXMP().Serialize(true, 4096);
    // Without a packet, or with an empty one, the directory simply gets no XMP tag.
    if (!packet || packet->LogicalSize() == 0) return;
    Add(ifd0, std::make_unique<tag_xmp>(packet->Buffer_uint8(), packet->LogicalSize()));
    // The tag points into the packet, so the table has to keep it after this method returns.
    fBlocks.push_back(std::move(packet));
}

// The block belongs to the negative and is not put into fBlocks, so the negative must outlive the
// writing of the tag.
void kv_dng_tag_table::AddPrivateDataTag(dng_tiff_directory& ifd0, const dng_negative& negative) {
    const dng_memory_block* block = negative.PrivateData();
    if (block && block->LogicalSize())
        Add(ifd0, std::make_unique<tag_uint8_ptr>(50740, block->Buffer_uint8(), block->LogicalSize()));
}

// Writes the stored original sizes, not the computed ones they were compared with. `which` should
// come from ChooseOriginalSizeTags for the same negative.
void kv_dng_tag_table::AddOriginalSizeTags(dng_tiff_directory& ifd0, const dng_negative& negative,
                                           const DngOriginalSizeTags& which) {
    if (which.mDefaultFinalSize) {
        const dng_point s = negative.OriginalDefaultFinalSize();
        Add(ifd0, Values<uint32>(51089, ttLong, {uint32(s.h), uint32(s.v)}));
    }
    if (which.mBestQualityFinalSize) {
        const dng_point s = negative.OriginalBestQualityFinalSize();
        Add(ifd0, Values<uint32>(51090, ttLong, {uint32(s.h), uint32(s.v)}));
    }
    if (which.mDefaultCropSize)
        Add(ifd0, Values<dng_urational>(51091, ttRational,
                                        {negative.OriginalDefaultCropSizeH(), negative.OriginalDefaultCropSizeV()}));
}
