// EXIF for use inside a DNG: the values, their synchronisation from XMP, and
// the tag set that puts them into IFD0, the EXIF directory and the GPS directory.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/dngsdk/dng_tiff_directory.h"

class dng_xmp;

// A date as EXIF stores it: the date and time text, its fraction of a second
// and its zone, each in its own tag.
struct dng_exif_date {
    dng_string fDateTime;  // "YYYY:MM:DD HH:MM:SS"
    dng_string fSubSec;    // the fraction's digits
    dng_string fOffset;    // "+hh:mm" or "-hh:mm"
    bool IsEmpty() const { return fDateTime.IsEmpty(); }
};

class dng_exif {
public:
    // Replaces everything with what the XMP holds, by the layer's mapping
    // (see dng_exif.cpp). Absent or unconvertible properties leave their
    // tags out; an empty XMP gives empty EXIF.
    void UpdateFromXMP(const dng_xmp& xmp);
    bool HasExifIFDValues() const;
    bool HasGPSValues() const;

    // IFD0.
    dng_string fMake, fModel, fImageDescription, fArtist, fCopyright, fSoftware;
    dng_exif_date fDateTime;  // DateTime 306 with SubSecTime and OffsetTime
    dng_string fCameraSerialNumber;
    std::optional<std::vector<dng_urational>> fLensInfo;  // four values, also LensSpecification

    // EXIF directory.
    dng_exif_date fDateTimeOriginal;
    dng_exif_date fDateTimeDigitized;
    dng_urational fExposureTime, fFNumber, fApertureValue, fMaxApertureValue, fFocalLength;
    dng_urational fFocalPlaneXResolution, fFocalPlaneYResolution;
    dng_srational fShutterSpeedValue, fExposureBiasValue;
    std::optional<uint16> fExposureProgram, fMeteringMode, fFocalPlaneResolutionUnit, fCustomRendered, fExposureMode,
        fWhiteBalance, fSceneCaptureType, fFocalLengthIn35mmFilm, fSensitivityType, fISO, fFlash;
    std::optional<uint32> fRecommendedExposureIndex, fISOSpeed;
    dng_string fOwnerName, fLensMake, fLensName, fLensSerialNumber;

    // GPS directory.
    std::optional<std::vector<uint8>> fGPSVersionID;
    dng_string fGPSLatitudeRef, fGPSLongitudeRef;
    std::optional<std::vector<dng_urational>> fGPSLatitude, fGPSLongitude, fGPSTimeStamp;
    std::optional<uint8> fGPSAltitudeRef;
    dng_urational fGPSAltitude;
    dng_string fGPSDateStamp;  // "YYYY:MM:DD"
};

// The EXIF tag set for use inside a DNG: adds the EXIF-derived tags and the
// ExifIFD (34665) and GPSInfo (34853) pointers to IFD0, and fills the EXIF and
// GPS directories, which the writer places and then reports with Locate.
// ExifVersion is "0231" whenever the EXIF directory is written; GPSVersionID
// is 2.3.0.0 when GPS tags come without one. MakerNote and MakerNoteSafety
// appear only with a makernote.
class exif_tag_set {
public:
    exif_tag_set(dng_tiff_directory& ifd0, const dng_exif& exif, bool makerNoteSafe = false,
                 const uint8* makerNote = nullptr, uint32 makerNoteLength = 0);
    exif_tag_set(const exif_tag_set&) = delete;
    exif_tag_set& operator=(const exif_tag_set&) = delete;
    ~exif_tag_set() = default;

    dng_tiff_directory& ExifIFD() { return fExifIFD; }
    dng_tiff_directory& GPSIFD() { return fGPSIFD; }
    // Where the writer put the two directories (ignored for an empty one).
    void Locate(uint64 exifOffset, uint64 gpsOffset);

private:
    dng_tiff_directory fExifIFD;
    dng_tiff_directory fGPSIFD;
    tag_uint32* fExifPointer = nullptr;
    tag_uint32* fGPSPointer = nullptr;
};
