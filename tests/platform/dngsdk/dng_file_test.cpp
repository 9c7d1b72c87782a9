// A minimal DNG written with the layer's own directories, tags, strip writer
// and EXIF tag set, read back by exiftool.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <vector>
#include <string>

#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/dng_metadata.h"

namespace {

// Runs a command through the shell and returns what it wrote to standard output. A failed popen
// and a command that prints nothing both give an empty string, and the exit status is dropped, so
// callers test for emptiness. Standard error comes back only if the command itself redirects it
// with 2>&1.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    // Bytes are appended by count, not as a C string, because the PPM read by DecodeWithLibRaw
    // holds zero bytes.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Tag name -> value, from `exiftool -s -s -G1 ...` lines "[Group] Name: value".
std::map<std::string, std::string> Tags(const std::string& text) {
    std::map<std::string, std::string> tags;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A last line without a newline moves the position to the end of the text, which ends the
        // loop.
        at = end == std::string::npos ? text.size() : end + 1;
        // The first ": " splits the line, so colons inside a value survive: "[IFD0] ModifyDate:
        // 2018:02:21 12:08:56" gives the key "[IFD0] ModifyDate". Lines without that separator are
        // skipped, and a repeated key keeps its last value.
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) tags[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return tags;
}

// Writes a linear-raw DNG: IFD0 holds the version tags, UniqueCameraModel,
// the image's structure and, when given, the EXIF tag set and the XMP; the
// EXIF and GPS directories follow IFD0, the image data come last.
void WriteDng(const std::string& path, dng_host& host, const dng_image& image, const dng_ifd& ifd,
              dng_metadata* metadata) {
    dng_tiff_directory ifd0;
    const uint8 version[4] = {1, 5, 0, 0}, backward[4] = {1, 1, 0, 0};
    tag_uint8_ptr dngVersion(50706, version, 4), dngBackward(50707, backward, 4);
    ifd0.Add(&dngVersion);
    ifd0.Add(&dngBackward);
    dng_string model;
    model.Set_ASCII("Canon EOS 6D");
    tag_string uniqueModel(50708, model);
    ifd0.Add(&uniqueModel);
    dng_basic_tag_set basic(ifd0, ifd);
    // These owners are declared outside the if so that the tag objects, handed to ifd0 by address,
    // are still alive when ifd0.Put runs.
    std::unique_ptr<exif_tag_set> exifTags;
    std::unique_ptr<dng_memory_block> xmp;
    std::unique_ptr<tag_xmp> xmpTag;
    if (metadata) {
        exifTags = std::make_unique<exif_tag_set>(ifd0, metadata->GetExif());
        xmp = metadata->GetXMP().Serialize();
        // A failed ASSERT returns from this helper only: no file is written, and the calling test
        // goes on.
        ASSERT_NE(xmp, nullptr);
        xmpTag = std::make_unique<tag_xmp>(xmp->Buffer_uint8(), xmp->LogicalSize());
        ifd0.Add(xmpTag.get());
    }
    dng_memory_stream stream(DefaultMemoryAllocator());
    // The header takes 8 bytes: byte order mark 2, magic number 2, offset of IFD0 4. All tags must
    // be in ifd0 by now, since a later one would change Size() and shift everything behind it.
    // Without metadata the three offsets are equal and the image data follow IFD0 directly.
    const uint64 exifAt = 8 + ifd0.Size();
    const uint64 gpsAt = exifAt + (exifTags ? exifTags->ExifIFD().Size() : 0);
    const uint64 dataAt = gpsAt + (exifTags ? exifTags->GPSIFD().Size() : 0);
    if (exifTags) exifTags->Locate(exifAt, gpsAt);
    stream.SetWritePosition(dataAt);
    // The image goes out before the directories, because WriteImage records in the basic tag set
    // where the data landed and how long they are. IFD0 can be written only once these values are
    // known.
    dng_image_writer().WriteImage(host, ifd, basic, stream, image);
    stream.SetWritePosition(0);
    // The TIFF header: "II" for low byte first, the magic number 42, then the offset of IFD0,
    // which starts right behind these 8 bytes.
    stream.Put("II", 2);
    stream.Put_uint16(42);
    stream.Put_uint32(8);
    ifd0.Put(stream);
    // Put must write exactly as many bytes as Size() announced, or the EXIF and GPS directories
    // would miss the offsets given to Locate.
    ASSERT_EQ(stream.Position(), exifAt);
    if (exifTags) {
        exifTags->ExifIFD().Put(stream);
        exifTags->GPSIFD().Put(stream);
    }
    stream.Flush();
    auto bytes = stream.AsMemoryBlock(DefaultMemoryAllocator());
    std::ofstream f(path, std::ios::binary);
    f.write(bytes->Buffer_char(), bytes->LogicalSize());
}

TEST(DngFile, MinimalDngWithExifPassesExiftool) {
    // The shell's "not found" message goes to /dev/null, so a missing tool yields empty output and
    // the test is skipped, not failed.
    if (RunCommand("exiftool -ver 2>/dev/null").empty()) GTEST_SKIP() << "exiftool is not installed";

    dng_host host;
    auto metadata = host.Make_dng_metadata();
    // This packet is the only source of camera metadata here, so the EXIF values checked below
    // must have been derived from its XMP properties.
    const std::string packet =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
        "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\" "
        "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">"
        "<tiff:Make>Canon</tiff:Make><tiff:Model>Canon EOS 6D</tiff:Model>"
        "<xmp:ModifyDate>2018-02-21T12:08:56.21+01:00</xmp:ModifyDate>"
        "<exif:DateTimeOriginal>2018-02-21T12:08:56.21+01:00</exif:DateTimeOriginal>"
        "<exif:ExposureTime>1/80</exif:ExposureTime><exif:FNumber>7/2</exif:FNumber>"
        "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>12800</rdf:li></rdf:Seq></exif:ISOSpeedRatings>"
        "<exif:SensitivityType>2</exif:SensitivityType>"
        "<exif:Flash rdf:parseType=\"Resource\"><exif:Fired>True</exif:Fired><exif:Return>3</exif:Return>"
        "</exif:Flash>"
        "<aux:LensInfo>24/1 105/1 4/1 4/1</aux:LensInfo><aux:SerialNumber>123456</aux:SerialNumber>"
        "<exif:GPSLatitude>48,51.5N</exif:GPSLatitude><exif:GPSLongitude>2,17.25E</exif:GPSLongitude>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    ASSERT_TRUE(metadata->SetEmbeddedXMP(packet.data(), uint32(packet.size())));
    dng_image_writer().CleanUpMetadata(host, *metadata, 0, "image/dng");

    // An 8 × 8 linear raw image in one strip.
    dng_simple_image image(dng_rect(0, 0, 8, 8), 3, ttShort, DefaultMemoryAllocator());
    // Each sample gets its own step by row, column and plane; the largest, 7 * 4000 + 7 * 500 + 2
    // = 31502, fits 16 bits.
    for (int32 r = 0; r < 8; ++r)
        for (int32 c = 0; c < 8; ++c)
            for (uint32 p = 0; p < 3; ++p) *image.Buffer().DirtyPixel_uint16(r, c, p) = uint16(r * 4000 + c * 500 + p);
    dng_ifd ifd;
    ifd.fImageWidth = ifd.fImageLength = 8;
    ifd.fSamplesPerPixel = 3;
    for (uint32 i = 0; i < 3; ++i) ifd.fBitsPerSample[i] = 16;
    ifd.SetSingleStrip();

    const std::string path = testing::TempDir() + "/minimal_exif.dng";
    WriteDng(path, host, image, ifd, metadata.get());
    // With -n exiftool prints plain numbers, such as 0.0125 for 1/80, and -a keeps duplicate tags.
    // Its error output is merged in so that the trace shows it on a failure.
    const std::string report = RunCommand("exiftool -s -s -G1 -n -a -validate -warning -all '" + path + "' 2>&1");
    std::remove(path.c_str());
    SCOPED_TRACE(report);
    const auto found = Tags(report);
    auto tags = [&](const char* key) {
        const auto it = found.find(key);
        return it == found.end() ? std::string("<absent>") : it->second;
    };
    // The three numbers count errors, warnings and minor warnings.
    EXPECT_EQ(tags("[ExifTool] Validate"), "0 0 0");
    EXPECT_EQ(found.count("[ExifTool] Warning"), 0u);
    EXPECT_EQ(tags("[IFD0] Make"), "Canon");
    EXPECT_EQ(tags("[IFD0] Model"), "Canon EOS 6D");
    // One XMP date feeds three tags: 2018-02-21T12:08:56.21+01:00 splits into the date and time,
    // the fraction "21" and the offset "+01:00".
    EXPECT_EQ(tags("[IFD0] ModifyDate"), "2018:02:21 12:08:56");
    EXPECT_EQ(tags("[ExifIFD] SubSecTime"), "21");
    EXPECT_EQ(tags("[ExifIFD] OffsetTime"), "+01:00");
    EXPECT_EQ(tags("[ExifIFD] ExposureTime"), "0.0125");
    EXPECT_EQ(tags("[ExifIFD] FNumber"), "3.5");
    EXPECT_EQ(tags("[ExifIFD] ISO"), "12800");
    // Fired sets bit 0 and Return fills bits 1 and 2: 1 + (3 << 1) = 7.
    EXPECT_EQ(tags("[ExifIFD] Flash"), "7");
    EXPECT_EQ(tags("[ExifIFD] ExifVersion"), "0231");
    EXPECT_EQ(tags("[ExifIFD] LensInfo"), "24 105 4 4");
    EXPECT_EQ(tags("[IFD0] DNGLensInfo"), "24 105 4 4");
    EXPECT_EQ(tags("[IFD0] CameraSerialNumber"), "123456");
    EXPECT_EQ(tags("[ExifIFD] SerialNumber"), "123456");
    EXPECT_EQ(tags("[GPS] GPSVersionID"), "2 3 0 0");
    EXPECT_EQ(tags("[GPS] GPSLatitudeRef"), "N");
    // XMP holds degrees and decimal minutes: 48,51.5N is 48 + 51.5 / 60 = 48.858333 degrees. The
    // tolerance leaves room for rounding in the stored rationals.
    EXPECT_NEAR(std::stod(tags("[GPS] GPSLatitude")), 48 + 51.5 / 60, 1e-6);
    EXPECT_NEAR(std::stod(tags("[GPS] GPSLongitude")), 2 + 17.25 / 60, 1e-6);
    EXPECT_EQ(tags("[IFD0] UniqueCameraModel"), "Canon EOS 6D");
    EXPECT_EQ(tags("[XMP-dc] Format"), "image/dng");
}

// dcraw_emu's 16-bit PPM of a file, raw colour, no scaling: the stored samples.
std::vector<uint16> DecodeWithLibRaw(const std::string& path, uint32& width, uint32& height) {
    // Unit multipliers, black 0 and saturation 65535 let samples pass unscaled, also for 12-bit
    // files, where 4095 must stay 4095.
    const std::string ppm =
        RunCommand("dcraw_emu -4 -o 0 -r 1 1 1 1 -k 0 -S 65535 -c 0 -j -t 0 -Z - '" + path + "' 2>/dev/null");
    std::vector<uint16> samples;
    unsigned w = 0, h = 0, max = 0;
    int consumed = 0;
    // On a failure the sizes stay untouched, so the caller's zeros fail its size check. The %n
    // does not count towards the 3 conversions; it gives the header's length.
    if (std::sscanf(ppm.c_str(), "P6 %u %u %u%n", &w, &h, &max, &consumed) != 3 || max != 65535) return samples;
    // Exactly one whitespace byte separates the maximum value from the samples.
    const size_t start = size_t(consumed) + 1;
    if (ppm.size() < start + size_t(w) * h * 6) return samples;
    // PPM stores 16-bit samples high byte first, three to a pixel, hence 6 bytes per pixel in the
    // length check above.
    for (size_t i = 0; i < size_t(w) * h * 3; ++i)
        samples.push_back(uint16(uint8(ppm[start + 2 * i]) << 8 | uint8(ppm[start + 2 * i + 1])));
    width = w;
    height = h;
    return samples;
}

TEST(DngFile, LosslessTilesDecodeInAnIndependentReader) {
    if (RunCommand("command -v dcraw_emu").empty()) GTEST_SKIP() << "dcraw_emu is not installed";
    for (uint32 bits : {16u, 12u}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        const uint32 w = 70, h = 45;  // ragged against 32 × 32 tiles
        dng_simple_image image(dng_rect(0, 0, int32(h), int32(w)), 3, ttShort, DefaultMemoryAllocator());
        // The multiplication scatters neighbouring values, and the mask keeps them within the
        // declared precision: at most 4095 for 12 bits.
        for (uint32 r = 0; r < h; ++r)
            for (uint32 c = 0; c < w; ++c)
                for (uint32 p = 0; p < 3; ++p)
                    *image.Buffer().DirtyPixel_uint16(int32(r), int32(c), p) =
                        uint16(((r * 977 + c * 131 + p * 3001) * 2654435761u >> 7) & ((1u << bits) - 1));
        dng_ifd ifd;
        ifd.fImageWidth = w;
        ifd.fImageLength = h;
        ifd.fSamplesPerPixel = 3;
        for (uint32 i = 0; i < 3; ++i) ifd.fBitsPerSample[i] = bits;
        ifd.fCompression = ccJPEG;
        ifd.fTileWidth = ifd.fTileLength = 32;
        ifd.fUsesTiles = true;
        dng_host host;
        const std::string path = testing::TempDir() + "/lossless_tiles.dng";
        WriteDng(path, host, image, ifd, nullptr);
        uint32 dw = 0, dh = 0;
        const std::vector<uint16> decoded = DecodeWithLibRaw(path, dw, dh);
        std::remove(path.c_str());
        // The sizes are checked first, and fatally, because a failed decode returns an empty
        // vector that the loop below would index.
        ASSERT_EQ(dw, w);
        ASSERT_EQ(dh, h);
        for (uint32 r = 0; r < h; ++r)
            for (uint32 c = 0; c < w; ++c)
                for (uint32 p = 0; p < 3; ++p)
                    ASSERT_EQ(decoded[(size_t(r) * w + c) * 3 + p],
                              *image.Buffer().ConstPixel_uint16(int32(r), int32(c), p))
                        << r << "," << c << "," << p;
    }
}

}  // namespace
