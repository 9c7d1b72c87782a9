// Metadata: XMP serialisation, and EXIF taken from XMP by the writer's clean-up.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/dng_metadata.h"

namespace {

std::string Packet(const std::string& body) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
           "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
           "xmlns:exifEX=\"http://cipa.jp/exif/1.0/\" xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\" "
           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
           body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

std::string Seq(const char* name, std::initializer_list<const char*> items) {
    std::string s = std::string("<") + name + "><rdf:Seq>";
    for (const char* i : items) s += std::string("<rdf:li>") + i + "</rdf:li>";
    return s + "</rdf:Seq></" + name + ">";
}

// The EXIF the clean-up takes from a packet.
dng_exif ExifFrom(const std::string& body) {
    dng_host host;
    auto metadata = host.Make_dng_metadata();
    if (!body.empty()) {
        const std::string packet = Packet(body);
        EXPECT_TRUE(metadata->SetEmbeddedXMP(packet.data(), uint32(packet.size())));
    }
    dng_image_writer writer;
    writer.CleanUpMetadata(host, *metadata, 0, "image/dng");
    dng_string format;
    EXPECT_TRUE(metadata->GetXMP().GetString(XMP_NS_DC, "format", format));
    EXPECT_EQ(format.Str(), "image/dng");
    return metadata->GetExif();
}

TEST(DngExifFromXmp, Mapping) {
    using R = dng_urational;
    struct Case {
        const char* what;
        std::string body;
        std::function<void(const dng_exif&)> check;
    };
    const Case cases[] = {
        {"camera", "<tiff:Make>Canon</tiff:Make><tiff:Model>Canon EOS 6D</tiff:Model>",
         [](const dng_exif& e) {
             EXPECT_EQ(e.fMake.Str(), "Canon");
             EXPECT_EQ(e.fModel.Str(), "Canon EOS 6D");
             EXPECT_FALSE(e.HasExifIFDValues());
         }},
        {"modify date", "<xmp:ModifyDate>2018-02-21T12:08:56.21+01:00</xmp:ModifyDate>",
         [](const dng_exif& e) {
             EXPECT_EQ(e.fDateTime.fDateTime.Str(), "2018:02:21 12:08:56");
             EXPECT_EQ(e.fDateTime.fSubSec.Str(), "21");
             EXPECT_EQ(e.fDateTime.fOffset.Str(), "+01:00");
         }},
        {"original and digitized dates",
         "<exif:DateTimeOriginal>2019-07-01T08:00:00Z</exif:DateTimeOriginal><xmp:CreateDate>2019-07-01T"
         "09:30-02:30</xmp:CreateDate>",
         [](const dng_exif& e) {
             EXPECT_EQ(e.fDateTimeOriginal.fDateTime.Str(), "2019:07:01 08:00:00");
             EXPECT_EQ(e.fDateTimeOriginal.fOffset.Str(), "+00:00");
             EXPECT_EQ(e.fDateTimeDigitized.fDateTime.Str(), "2019:07:01 09:30:00");
             EXPECT_EQ(e.fDateTimeDigitized.fOffset.Str(), "-02:30");
             EXPECT_TRUE(e.fDateTimeDigitized.fSubSec.IsEmpty());
         }},
        {"exposure",
         "<exif:ExposureTime>1/80</exif:ExposureTime><exif:FNumber>7/2</exif:FNumber>"
         "<exif:ExposureBiasValue>-2/3</exif:ExposureBiasValue>" +
             Seq("exif:ISOSpeedRatings", {"12800"}),
         [](const dng_exif& e) {
             EXPECT_EQ(e.fExposureTime, R(1, 80));
             EXPECT_EQ(e.fFNumber, R(7, 2));
             EXPECT_EQ(e.fExposureBiasValue, dng_srational(-2, 3));
             EXPECT_EQ(e.fISO, uint16(12800));
         }},
        {"high ISO",
         Seq("exif:ISOSpeedRatings", {"102400"}) +
             "<exif:ISOSpeed>102400</exif:ISOSpeed><exif:SensitivityType>2</exif:SensitivityType>",
         [](const dng_exif& e) {
             EXPECT_EQ(e.fISO, uint16(65535));
             EXPECT_EQ(e.fISOSpeed, 102400u);
             EXPECT_EQ(e.fSensitivityType, uint16(2));
         }},
        {"flash fired, return detected",
         "<exif:Flash rdf:parseType=\"Resource\"><exif:Fired>True</exif:Fired><exif:Return>3</exif:Return>"
         "<exif:Mode>0</exif:Mode><exif:Function>False</exif:Function><exif:RedEyeMode>False</exif:RedEyeMode>"
         "</exif:Flash>",
         [](const dng_exif& e) { EXPECT_EQ(e.fFlash, uint16(0x0007)); }},
        {"lens info as items and serials",
         Seq("aux:LensInfo", {"24/1", "105/1", "4/1", "4/1"}) +
             "<aux:SerialNumber>123456</aux:SerialNumber><aux:Lens>EF24-105mm"
             "</aux:Lens>",
         [](const dng_exif& e) {
             ASSERT_TRUE(e.fLensInfo);
             EXPECT_EQ(*e.fLensInfo, (std::vector<R>{R(24, 1), R(105, 1), R(4, 1), R(4, 1)}));
             EXPECT_EQ(e.fCameraSerialNumber.Str(), "123456");
             EXPECT_EQ(e.fLensName.Str(), "EF24-105mm");
         }},
        {"lens info as one text", "<aux:LensInfo>24/1 105/1 0/0 0/0</aux:LensInfo>",
         [](const dng_exif& e) {
             ASSERT_TRUE(e.fLensInfo);
             EXPECT_EQ(*e.fLensInfo, (std::vector<R>{R(24, 1), R(105, 1), R(0, 0), R(0, 0)}));
         }},
        {"GPS",
         "<exif:GPSLatitude>48,51.5N</exif:GPSLatitude><exif:GPSLongitude>2,17,40.25W</exif:GPSLongitude>"
         "<exif:GPSAltitudeRef>1</exif:GPSAltitudeRef><exif:GPSAltitude>1234/10</exif:GPSAltitude>"
         "<exif:GPSTimeStamp>2018-03-01T00:30:05+01:00</exif:GPSTimeStamp>",
         [](const dng_exif& e) {
             EXPECT_EQ(e.fGPSLatitudeRef.Str(), "N");
             EXPECT_EQ(*e.fGPSLatitude, (std::vector<R>{R(48, 1), R(51, 1), R(30, 1)}));
             EXPECT_EQ(e.fGPSLongitudeRef.Str(), "W");
             EXPECT_EQ((*e.fGPSLongitude)[2], R(40250, 1000));
             EXPECT_EQ(e.fGPSAltitudeRef, uint8(1));
             EXPECT_EQ(e.fGPSAltitude, R(1234, 10));
             EXPECT_EQ(*e.fGPSTimeStamp, (std::vector<R>{R(23, 1), R(30, 1), R(5, 1)}));
             EXPECT_EQ(e.fGPSDateStamp.Str(), "2018:02:28");  // UTC, the day before
             EXPECT_FALSE(e.fGPSVersionID);
         }},
        {"unconvertible values",
         "<exif:ExposureTime>fast</exif:ExposureTime><exif:FNumber>7/0</exif:FNumber>"
         "<exif:MeteringMode>70000</exif:MeteringMode><xmp:ModifyDate>yesterday</xmp:ModifyDate>"
         "<exif:GPSLatitude>48,51.5E</exif:GPSLatitude><aux:LensInfo>24/1 105/1</aux:LensInfo>"
         "<exif:Flash rdf:parseType=\"Resource\"><exif:Fired>maybe</exif:Fired></exif:Flash>",
         [](const dng_exif& e) {
             EXPECT_TRUE(e.fExposureTime.NotValid());
             EXPECT_TRUE(e.fFNumber.NotValid());
             EXPECT_FALSE(e.fMeteringMode);
             EXPECT_TRUE(e.fDateTime.IsEmpty());
             EXPECT_FALSE(e.fGPSLatitude);
             EXPECT_FALSE(e.fLensInfo);
             EXPECT_FALSE(e.fFlash);
             EXPECT_FALSE(e.HasExifIFDValues());
             EXPECT_FALSE(e.HasGPSValues());
         }},
        {"aliases resolve to dc",
         "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">A view</rdf:li>"
         "</rdf:Alt></dc:description>" +
             Seq("dc:creator", {"Ann", "Bo"}) +
             "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">(c) Ann</rdf:li>"
             "</rdf:Alt></dc:rights><xmp:CreatorTool>Tool 1</xmp:CreatorTool>",
         [](const dng_exif& e) {
             EXPECT_EQ(e.fImageDescription.Str(), "A view");
             EXPECT_EQ(e.fArtist.Str(), "Ann; Bo");
             EXPECT_EQ(e.fCopyright.Str(), "(c) Ann");
             EXPECT_EQ(e.fSoftware.Str(), "Tool 1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(ExifFrom(c.body));
    }
}

TEST(DngExifFromXmp, NoXmpNoExif) {
    const dng_exif e = ExifFrom("");
    EXPECT_TRUE(e.fMake.IsEmpty());
    EXPECT_FALSE(e.HasExifIFDValues());
    EXPECT_FALSE(e.HasGPSValues());
    dng_tiff_directory ifd0;
    exif_tag_set tags(ifd0, e);
    EXPECT_TRUE(ifd0.IsEmpty());
    EXPECT_TRUE(tags.ExifIFD().IsEmpty());
    EXPECT_TRUE(tags.GPSIFD().IsEmpty());
}

TEST(DngExifTagSet, DirectoriesAndPointers) {
    dng_exif e;
    e.fMake.Set_ASCII("Canon");
    e.fExposureTime = dng_urational(1, 80);
    e.fGPSAltitude = dng_urational(5, 1);
    dng_tiff_directory ifd0;
    exif_tag_set tags(ifd0, e);
    std::vector<uint16> codes;
    for (uint32 i = 0; i < ifd0.EntryCount(); ++i) codes.push_back(ifd0.Entry(i)->Code());
    EXPECT_EQ(codes, (std::vector<uint16>{271, 34665, 34853}));
    std::vector<uint16> exifCodes;
    for (uint32 i = 0; i < tags.ExifIFD().EntryCount(); ++i) exifCodes.push_back(tags.ExifIFD().Entry(i)->Code());
    EXPECT_EQ(exifCodes, (std::vector<uint16>{0x829A, 0x9000}));
    ASSERT_EQ(tags.GPSIFD().EntryCount(), 2u);
    EXPECT_EQ(tags.GPSIFD().Entry(0)->Code(), 0);  // GPSVersionID 2.3.0.0 by default
    tags.Locate(1000, 2000);
    dng_memory_stream s(DefaultMemoryAllocator());
    ifd0.Entry(1)->Put(s);
    ifd0.Entry(2)->Put(s);
    s.SetReadPosition(0);
    EXPECT_EQ(s.Get_uint32(), 1000u);
    EXPECT_EQ(s.Get_uint32(), 2000u);
}

TEST(DngXmp, SerialisesCompactlyWithPaddingAndParsesBack) {
    dng_host host;
    auto metadata = host.Make_dng_metadata();
    dng_xmp& xmp = metadata->GetXMP();
    EXPECT_TRUE(xmp.IsEmpty());
    EXPECT_EQ(xmp.Serialize(), nullptr);
    dng_string s;
    s.Set_UTF8("Canon EOS 6D");
    xmp.SetString(XMP_NS_TIFF, "Model", s);
    s.Set_UTF8("Zandrith Standard v2 (Canon 6D)");
    xmp.SetString(XMP_NS_CRS, "CameraProfile", s);
    s.Set_UTF8("1");
    xmp.SetString(XMP_NS_TIFF, "Orientation", s);
    xmp.SetString(XMP_NS_CRS, "CameraProfileDigest", s);
    xmp.Remove(XMP_NS_CRS, "CameraProfileDigest");
    xmp.Remove(XMP_NS_CRS, "NotThere");
    EXPECT_FALSE(xmp.Exists(XMP_NS_CRS, "CameraProfileDigest"));

    const auto block = xmp.Serialize();
    ASSERT_NE(block, nullptr);
    const std::string text(block->Buffer_char(), block->LogicalSize());
    EXPECT_EQ(text.rfind("<?xpacket begin", 0), 0u);
    EXPECT_NE(text.find("tiff:Model=\"Canon EOS 6D\""), std::string::npos);  // attribute form
    const size_t end = text.find("<?xpacket end");
    const size_t close = text.find("</x:xmpmeta>");
    ASSERT_NE(end, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const std::string padding = text.substr(close + 12, end - close - 12);
    EXPECT_GE(padding.size(), 4096u);
    EXPECT_EQ(padding.find_first_not_of(" \n"), std::string::npos);

    auto copy = metadata->Clone(DefaultMemoryAllocator());
    auto back = host.Make_dng_metadata();
    ASSERT_TRUE(back->SetEmbeddedXMP(block->Buffer(), block->LogicalSize()));
    for (const dng_metadata* m : {back.get(), copy.get()}) {
        dng_string v;
        EXPECT_TRUE(m->GetXMP().GetString(XMP_NS_TIFF, "Model", v));
        EXPECT_EQ(v.Str(), "Canon EOS 6D");
        EXPECT_TRUE(m->GetXMP().GetString(XMP_NS_CRS, "CameraProfile", v));
        EXPECT_EQ(v.Str(), "Zandrith Standard v2 (Canon 6D)");
        EXPECT_FALSE(m->GetXMP().Exists(XMP_NS_CRS, "CameraProfileDigest"));
    }
    const char junk[] = "<not xmp";
    EXPECT_FALSE(back->SetEmbeddedXMP(junk, sizeof junk - 1));
    EXPECT_TRUE(back->GetXMP().IsEmpty());
}

}  // namespace
