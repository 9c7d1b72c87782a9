/*
 * Turns the working XMP object into the packet that a DNG carries. FinishXmpBuild merges the
 * sidecar first, so that the rewrite also sees the sidecar's values, then runs one Rewrite over
 * the same object and serialises the result. The steps of Rewrite speak to each other only through
 * that metadata: what one sets or removes decides what a later one finds. An XMP_Error inside
 * Quietly ends just that step or deletion, while one thrown elsewhere in Run leaves FinishXmpBuild
 * before the packet is cleared.
 */
#include "raw/xmp_rewrite.h"

#include <wx/strconv.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "raw/xmp_sidecar.h"
#include "core/job_warnings.h"
#include "core/wx_helpers.h"
#include "platform/os/shown_name.h"

namespace {

// UTF-8 whatever the locale; false when a non-empty text does not convert.
bool ToUtf8(const wxString& text, std::string& out) {
    out = WxStringToStdString(text, wxConvUTF8);
    // A failed conversion shows only as an empty result, so empty text has to be told apart from
    // it here.
    return text.empty() || !out.empty();
}

// Holds nothing but references, so the context, the metadata and the options must outlive it;
// FinishXmpBuild uses it as a temporary within one statement.
class Rewrite {
public:
    Rewrite(const RawImageContext& context, SXMPMeta& meta, const XmpRewriteOptions& options)
        : c(context), m(meta), o(options) {}

    // The order matters: later steps see what earlier ones moved or removed.
    void Run() {
        Sensitivity();
        HighIso();
        MoveDuplicate(kXmpNsAux, "OwnerName", "CameraOwnerName");
        MoveDuplicate(kXmpNsAux, "SerialNumber", "BodySerialNumber");
        MoveDuplicate(kXmpNsExif, "LensMake", "LensMake");
        MoveDuplicate(kXmpNsAux, "Lens", "LensModel");
        MoveDuplicate(kXmpNsAux, "LensSerialNumber", "LensSerialNumber");
        LensInfo();
        TiffProperties();
        ImageStructure();
        Dates();
        m.SetProperty(kXmpNsXmp, "CreatorTool", kXmpCreatorTool);
        m.SetProperty(kXmpNsDC, "format", "image/dng");
        // Has to come before the crs writes below and in IptcOrProfile: ProcessVersion, the zeroed
        // settings, AutoLateralCA and CameraProfile would otherwise be deleted along with the old
        // settings.
        if (o.stripCameraRawSettings) Quietly([&] { DeleteAll(kXmpNsCrs, kXmpIterTopLevel); });
        // With stripExif this empties the aux namespace, so it must run before the two aux
        // correction flags are set below; they reach the packet even when EXIF is stripped.
        ExifOrOverrides();
        IptcOrProfile();
        // Fills in a missing version only: one from the raw file or the sidecar stays, unless
        // stripCameraRawSettings removed it above.
        if (!m.DoesPropertyExist(kXmpNsCrs, "ProcessVersion")) m.SetProperty(kXmpNsCrs, "ProcessVersion", "99.0");
        if (o.zeroSharpness) m.SetProperty(kXmpNsCrs, "Sharpness", "0");
        if (o.zeroLuminanceSmoothing) m.SetProperty(kXmpNsCrs, "LuminanceSmoothing", "0");
        if (o.zeroColorNoiseReduction) m.SetProperty(kXmpNsCrs, "ColorNoiseReduction", "0");
        m.SetProperty(kXmpNsCrs, "AutoLateralCA", "1");
        if (o.lateralCaApplied)
            m.SetProperty_Bool(kXmpNsAux, "LateralChromaticAberrationCorrectionAlreadyApplied", true);
        if (o.vignetteApplied) m.SetProperty_Bool(kXmpNsAux, "VignetteCorrectionAlreadyApplied", true);
        if (o.addKeywords) Keywords();
    }

private:
    // Runs a step whose failure ends only that step.
    template <class F>
    static void Quietly(F f) {
        // Changes that f made before the throw stay made. Other exceptions, such as
        // std::bad_alloc, pass through and end the build.
        try {
            f();
        } catch (const XMP_Error&) {
        }
    }

    bool CanRead(const char* ns, const char* name, std::string* value = nullptr) {
        return m.GetProperty(ns, name, value, nullptr);
    }
    bool CanReadInt(const char* ns, const char* name, int32_t* value = nullptr) {
        return m.GetProperty_Int(ns, name, value, nullptr);
    }

    // Every top-level property (or every node) of ns goes; a deletion that
    // fails is passed over, an iteration that fails throws.
    void DeleteAll(const char* ns, uint32_t options) {
        SXMPIterator it(m, ns, "", options);
        std::string path;
        while (it.Next(nullptr, &path))
            if (!path.empty()) Quietly([&] { m.DeleteProperty(ns, path.c_str()); });  // not the namespace node
    }

    // The exif value wins, and the exifEX one is moved over only when exif has none: exifEX 2 with
    // no exif entry becomes exif 2. PhotographicSensitivity is dropped without being copied.
    void Sensitivity() {
        int32_t value = 0;
        if (m.DoesPropertyExist(kXmpNsExif, "SensitivityType")) {
            if (CanReadInt(kXmpNsExifEX, "SensitivityType")) m.DeleteProperty(kXmpNsExifEX, "SensitivityType");
        } else if (CanReadInt(kXmpNsExifEX, "SensitivityType", &value)) {
            m.SetProperty_Int(kXmpNsExif, "SensitivityType", value);
            m.DeleteProperty(kXmpNsExifEX, "SensitivityType");
        }
        if (CanReadInt(kXmpNsExifEX, "PhotographicSensitivity"))
            m.DeleteProperty(kXmpNsExifEX, "PhotographicSensitivity");
    }

    // The exif ISO entry stops at 65535, the largest 16-bit number, and ISOSpeed takes the full
    // value. ISO 102400 gives ISO 65535 and ISOSpeed 102400; ISO 64000 changes nothing. This
    // replaces the SensitivityType that Sensitivity kept or moved.
    void HighIso() {
        if (c.mIso < 65535) return;
        m.SetProperty_Int(kXmpNsExif, "ISO", 65535);
        // Capped before the cast, because a larger unsigned value would come out negative.
        m.SetProperty_Int(kXmpNsExif, "ISOSpeed", static_cast<int32_t>(std::min<uint32_t>(c.mIso, INT32_MAX)));
        m.SetProperty_Int(kXmpNsExif, "SensitivityType", 2);
    }

    // The kept property wins; the exifEX duplicate goes either way.
    void MoveDuplicate(const char* keptNs, const char* kept, const char* duplicate) {
        std::string value;
        // Presence alone decides: the two values are not compared, so a differing duplicate is
        // lost.
        if (m.DoesPropertyExist(keptNs, kept)) {
            if (CanRead(kXmpNsExifEX, duplicate)) m.DeleteProperty(kXmpNsExifEX, duplicate);
        } else if (CanRead(kXmpNsExifEX, duplicate, &value)) {
            m.SetProperty(keptNs, kept, value);
            m.DeleteProperty(kXmpNsExifEX, duplicate);
        }
    }

    // Turns the space-separated LensSpecification text into an ordered array, unless aux already
    // has a LensInfo. "24/1 70/1 28/10 28/10" gives four items, starting at 0, 5, 10 and 16.
    void LensInfo() {
        std::string text;
        if (m.DoesPropertyExist(kXmpNsAux, "LensInfo")) {
            if (CanRead(kXmpNsExifEX, "LensSpecification")) m.DeleteProperty(kXmpNsExifEX, "LensSpecification");
        } else if (CanRead(kXmpNsExifEX, "LensSpecification", &text)) {
            size_t at = 0;
            while (at <= text.size()) {
                // Without a further space, find returns npos and the end becomes the text's size;
                // the next start then lies one past it and ends the loop. Two spaces in a row give
                // end equal to at, and no item.
                const size_t end = std::min(text.find(' ', at), text.size());
                if (end > at)
                    m.AppendArrayItem(kXmpNsAux, "LensInfo", kXmpArrayOrdered, text.substr(at, end - at).c_str());
                at = end + 1;
            }
            m.DeleteProperty(kXmpNsExifEX, "LensSpecification");
        }
    }

    // Deletes the top-level tiff properties that match no name in kKept; tiff:Orientation, for
    // one, goes. Make and Model survive here and may be replaced later by the overrides.
    void TiffProperties() {
        static const char* const kKept[] = {"tiff:ImageDescription", "tiff:Make", "tiff:Model", "tiff:Artist",
                                            "tiff:Copyright"};
        auto kept = [](const std::string& path) {
            for (const char* k : kKept) {
                const size_t n = std::strlen(k);
                // Compares only the first n characters and ignores case, so a longer path that
                // begins with a kept name is kept too.
                if (path.size() >= n && strncasecmp(path.c_str(), k, n) == 0) return true;
            }
            return false;
        };
        SXMPIterator it(m, kXmpNsTiff, "", kXmpIterTopLevel);
        std::string path;
        while (it.Next(nullptr, &path))
            if (!kept(path)) Quietly([&] { m.DeleteProperty(kXmpNsTiff, path.c_str()); });
    }

    // One Quietly spans the whole loop, so a deletion that throws leaves the names after it in
    // place, unlike in DeleteAll, which goes on to the next.
    void ImageStructure() {
        Quietly([&] {
            for (const char* name : {"ColorSpace", "CompressedBitsPerPixel", "FlashpixVersion",
                                     "ComponentsConfiguration", "PixelXDimension", "PixelYDimension", "CFAPattern"})
                if (m.DoesPropertyExist(kXmpNsExif, name)) m.DeleteProperty(kXmpNsExif, name);
        });
    }

    // Fills whichever of the two dates is missing from the other. Two existing dates stay as they
    // are even if they differ, and with neither present nothing is set.
    void Dates() {
        std::string date;
        if (CanRead(kXmpNsPhotoshop, "DateCreated", &date) && !m.DoesPropertyExist(kXmpNsXmp, "CreateDate"))
            m.SetProperty(kXmpNsXmp, "CreateDate", date);
        if (CanRead(kXmpNsXmp, "CreateDate", &date) && !m.DoesPropertyExist(kXmpNsPhotoshop, "DateCreated"))
            m.SetProperty(kXmpNsPhotoshop, "DateCreated", date);
    }

    // Either strips or overrides: with stripExif the make and model overrides are not applied.
    void ExifOrOverrides() {
        if (o.stripExif) {
            Quietly([&] {
                DeleteAll(kXmpNsExif, kXmpIterTopLevel);
                DeleteAll(kXmpNsExifEX, kXmpIterTopLevel);
                DeleteAll(kXmpNsAux, kXmpIterTopLevel);
                // Dates may have copied one date into the other, so both must go, or the date
                // would survive in the one left behind.
                if (m.DoesPropertyExist(kXmpNsXmp, "CreateDate")) m.DeleteProperty(kXmpNsXmp, "CreateDate");
                if (m.DoesPropertyExist(kXmpNsPhotoshop, "DateCreated"))
                    m.DeleteProperty(kXmpNsPhotoshop, "DateCreated");
            });
            return;
        }
        for (const auto& [text, name] : {std::pair<const wxString&, const char*>{o.makeOverride, "Make"},
                                         std::pair<const wxString&, const char*>{o.modelOverride, "Model"}}) {
            std::string utf8;
            // An empty override means that none was given, so the existing value stays; text that
            // does not convert is passed over the same way.
            if (text.empty() || !ToUtf8(text, utf8)) continue;
            const char* const property = name;  // clang-tidy 14 cannot parse a captured structured binding
            Quietly([&] { m.SetProperty(kXmpNsTiff, property, utf8); });
        }
    }

    // The camera profile is considered only when stripIptcXmp is off, since the strip branch
    // returns early.
    void IptcOrProfile() {
        if (o.stripIptcXmp) {
            Quietly([&] {
                DeleteAll(kXmpNsIptcCore, kXmpIterTopLevel);
                DeleteAll(kXmpNsIptcExt, kXmpIterTopLevel);
                // This takes xmp:CreateDate with the rest of its namespace, so only its photoshop
                // counterpart is left to remove by name.
                DeleteAll(kXmpNsXmp, 0);
                if (m.DoesPropertyExist(kXmpNsPhotoshop, "DateCreated"))
                    m.DeleteProperty(kXmpNsPhotoshop, "DateCreated");
            });
            return;
        }
        // Read as a signed 16-bit number, 0xFFFF becomes -1 and is turned away below as no style.
        const int16_t style = static_cast<int16_t>(c.mPictureStyle);
        if (!o.profileFromPictureStyle || style <= 0) return;
        if (m.DoesPropertyExist(kXmpNsCrs, "CameraProfileDigest")) m.DeleteProperty(kXmpNsCrs, "CameraProfileDigest");
        static const char* const kProfiles[] = {"Camera Standard", "Camera Portrait", "Camera Landscape",
                                                "Camera Neutral",  "Camera Faithful", "Camera Monochrome"};
        // Styles count from 1, the table from 0: style 1 gives Camera Standard, 3 Camera Landscape
        // and 6 Camera Monochrome. Above 6 CameraProfile stays as it was.
        if (style <= 6) m.SetProperty(kXmpNsCrs, "CameraProfile", kProfiles[style - 1]);
    }

    // Appends to dc:subject, so keywords already there stay, and repeats are not looked for. "a,
    // b,,c" adds "a", " b", an empty item and "c". A token that does not convert is skipped alone,
    // but an append that throws drops the rest.
    void Keywords() {
        // Default mode with a non-blank delimiter: an empty token in the
        // middle counts, none at the end; tokens keep their spaces.
        wxStringTokenizer tokens(o.keywords, ",");
        Quietly([&] {
            while (tokens.HasMoreTokens()) {
                std::string keyword;
                if (!ToUtf8(tokens.GetNextToken(), keyword)) continue;
                m.AppendArrayItem(kXmpNsDC, "subject", kXmpArrayUnordered, keyword.c_str());
            }
        });
    }

    const RawImageContext& c;
    SXMPMeta& m;
    const XmpRewriteOptions& o;
};

}  // namespace

void FinishXmpBuild(RawImageContext& context, SXMPMeta& working, std::string& packet,
                    const XmpRewriteOptions& options) {
    // With stripIptcXmp the sidecar is not read at all, so its values from other namespaces are
    // missing too.
    if (!options.stripIptcXmp) MergeXmpSidecar(context, &working);
    Rewrite(context, working, options).Run();
    packet.clear();
    working.SerializeToBuffer(&packet, kXMP_ReadOnlyPacket, 0, "", "", 0);
}

void WarnOfSkippedPacket(const RawImageContext& context, const std::string& reason) {
    AddJobWarning("the XMP packet in \"" + ShownName(context.mPath.utf8_string()) + "\" cannot be read (" + reason +
                  "); it was skipped");
}
