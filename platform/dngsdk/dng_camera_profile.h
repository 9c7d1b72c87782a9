// Camera colour profiles: parsed from DNG camera profile (DCP) bytes and
// written back as a profile's own small TIFF.
#pragma once

#include <vector>

#include "platform/dngsdk/dng_fingerprint.h"
#include "platform/dngsdk/dng_matrix.h"
#include "platform/dngsdk/dng_stream.h"
#include "platform/dngsdk/dng_string.h"

// A hue/saturation/value table of (hue shift, saturation scale, value scale) triples.
class dng_hue_sat_map {
public:
    // Sizes the table (zeros); a size that overflows 32 bits throws 100016.
    void SetDivisions(uint32 hue, uint32 sat, uint32 val);
    uint32 HueDivisions() const { return fHue; }
    uint32 SatDivisions() const { return fSat; }
    uint32 ValDivisions() const { return fVal; }
    // Floats in the table: hue × sat × val × 3.
    uint32 DeltaCount() const { return uint32(fDeltas.size()); }
    std::vector<real32>& Deltas() { return fDeltas; }
    const std::vector<real32>& Deltas() const { return fDeltas; }
    // Hue divisions ≠ 0, saturation divisions > 1, value divisions ≠ 0, table present.
    bool IsValid() const;

private:
    uint32 fHue = 0, fSat = 0, fVal = 0;
    std::vector<real32> fDeltas;
};

class dng_camera_profile {
public:
    dng_camera_profile() = default;
    dng_camera_profile(const dng_camera_profile&) = default;
    dng_camera_profile& operator=(const dng_camera_profile&) = default;
    dng_camera_profile(dng_camera_profile&&) = default;
    dng_camera_profile& operator=(dng_camera_profile&&) = default;
    virtual ~dng_camera_profile() = default;

    // Reads a DCP file from the stream's position: "IIRC" or "MMCR", magic
    // 0x4352, the first directory at the header's offset. Every offset, count
    // and size is checked against the stream; anything malformed gives false
    // (the profile is then left empty). The stream's byte order is kept.
    bool ParseExtended(dng_stream& stream);

    // A colour matrix of channels rows and 3 columns, and every other part
    // present consistent with it.
    bool IsValid(uint32 channels) const;

    const dng_string& Name() const { return fName; }
    void SetName(const char* name) { fName.Set_UTF8(name); }
    const dng_string& ProfileCalibrationSignature() const { return fProfileCalibrationSignature; }
    void SetProfileCalibrationSignature(const char* s) { fProfileCalibrationSignature.Set_UTF8(s); }
    const dng_string& UniqueCameraModelRestriction() const { return fUniqueCameraModel; }
    void SetUniqueCameraModelRestriction(const char* s) { fUniqueCameraModel.Set_UTF8(s); }
    const dng_string& Copyright() const { return fCopyright; }
    void SetCopyright(const char* s) { fCopyright.Set_UTF8(s); }

    // Nothing in our files depends on the fingerprint; clearing it is enough.
    void ClearFingerprint() { fFingerprint.Clear(); }
    const dng_fingerprint& Fingerprint() const { return fFingerprint; }

    uint32 CalibrationIlluminant1() const { return fCalibrationIlluminant1; }
    uint32 CalibrationIlluminant2() const { return fCalibrationIlluminant2; }
    void SetCalibrationIlluminant1(uint32 x) { fCalibrationIlluminant1 = x; }
    void SetCalibrationIlluminant2(uint32 x) { fCalibrationIlluminant2 = x; }
    const dng_matrix& ColorMatrix1() const { return fColorMatrix1; }
    const dng_matrix& ColorMatrix2() const { return fColorMatrix2; }
    const dng_matrix& ForwardMatrix1() const { return fForwardMatrix1; }
    const dng_matrix& ForwardMatrix2() const { return fForwardMatrix2; }
    const dng_matrix& ReductionMatrix1() const { return fReductionMatrix1; }
    const dng_matrix& ReductionMatrix2() const { return fReductionMatrix2; }
    void SetColorMatrix1(const dng_matrix& m) { fColorMatrix1 = m; }
    void SetColorMatrix2(const dng_matrix& m) { fColorMatrix2 = m; }
    void SetForwardMatrix1(const dng_matrix& m) { fForwardMatrix1 = m; }
    void SetForwardMatrix2(const dng_matrix& m) { fForwardMatrix2 = m; }
    void SetReductionMatrix1(const dng_matrix& m) { fReductionMatrix1 = m; }
    void SetReductionMatrix2(const dng_matrix& m) { fReductionMatrix2 = m; }

    uint32 EmbedPolicy() const { return fEmbedPolicy; }
    void SetEmbedPolicy(uint32 x) { fEmbedPolicy = x; }

    const dng_hue_sat_map& HueSatDeltas1() const { return fHueSatDeltas1; }
    const dng_hue_sat_map& HueSatDeltas2() const { return fHueSatDeltas2; }
    dng_hue_sat_map& HueSatDeltas1() { return fHueSatDeltas1; }
    dng_hue_sat_map& HueSatDeltas2() { return fHueSatDeltas2; }
    uint32 HueSatMapEncoding() const { return fHueSatMapEncoding; }
    void SetHueSatMapEncoding(uint32 x) { fHueSatMapEncoding = x; }
    const dng_hue_sat_map& LookTable() const { return fLookTable; }
    dng_hue_sat_map& LookTable() { return fLookTable; }
    uint32 LookTableEncoding() const { return fLookTableEncoding; }
    void SetLookTableEncoding(uint32 x) { fLookTableEncoding = x; }

    // (input, output) pairs.
    const std::vector<real32>& ToneCurve() const { return fToneCurve; }
    void SetToneCurve(const std::vector<real32>& pairs) { fToneCurve = pairs; }
    // At least 2 points, all within 0 to 1, inputs strictly increasing.
    bool ToneCurveIsValid() const;

    const dng_srational& BaselineExposureOffset() const { return fBaselineExposureOffset; }
    void SetBaselineExposureOffset(const dng_srational& x) { fBaselineExposureOffset = x; }
    uint32 DefaultBlackRender() const { return fDefaultBlackRender; }
    void SetDefaultBlackRender(uint32 x) { fDefaultBlackRender = x; }

    // True for a profile taken from a DNG file the negative parsed; ours never are.
    bool WasReadFromDNG() const { return false; }

private:
    dng_string fName;
    dng_string fProfileCalibrationSignature;
    dng_string fUniqueCameraModel;
    dng_string fCopyright;
    dng_fingerprint fFingerprint;
    uint32 fCalibrationIlluminant1 = 0;
    uint32 fCalibrationIlluminant2 = 0;
    dng_matrix fColorMatrix1, fColorMatrix2;
    dng_matrix fForwardMatrix1, fForwardMatrix2;
    dng_matrix fReductionMatrix1, fReductionMatrix2;
    uint32 fEmbedPolicy = 0;
    dng_hue_sat_map fHueSatDeltas1, fHueSatDeltas2;
    uint32 fHueSatMapEncoding = 0;
    dng_hue_sat_map fLookTable;
    uint32 fLookTableEncoding = 0;
    std::vector<real32> fToneCurve;
    dng_srational fBaselineExposureOffset;
    uint32 fDefaultBlackRender = 0;
};

// A profile as its own small TIFF: a header with the stream's byte-order
// mark, magic 0x4352 and offset 8, then one directory of its tags with value
// offsets counted from the profile's own start.
class tiff_dng_extended_color_profile {
public:
    explicit tiff_dng_extended_color_profile(const dng_camera_profile& profile) : fProfile(profile) {}
    // At the stream's position. The writer leaves UniqueCameraModel out.
    void Put(dng_stream& stream, bool includeModelRestriction = true) const;

private:
    const dng_camera_profile& fProfile;
};
