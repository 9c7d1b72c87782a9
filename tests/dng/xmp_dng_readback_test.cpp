// The built packet inside a DNG: a small linear DNG carries it with the EXIF
// derived from it, and exiftool, which nobody here wrote, reads both back.
// Several builds at once give the packets of one at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/dng_metadata.h"
#include "tests/dng/exiftool_json.h"
#include "tests/dng/real_cr3_blocks.h"
#include "tests/dng/xmp_build_support.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

using Properties = std::map<std::string, std::string>;

// Tells whether the file can be opened for reading, so one that exists but is unreadable counts as
// missing too.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

struct RealFile {
    std::string path;
    bool cr3;
};

// Returns just the sample files found on this machine, possibly none. The tests skip on an empty
// list, so a checkout without camera files does not fail.
std::vector<RealFile> RealFiles() {
    std::vector<RealFile> files;
    for (const RealFile& f : {RealFile{ZANDRITH_SAMPLE_CR2, false},
                              RealFile{std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-350D.CR2", false},
                              RealFile{std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-M50.CR3", true}})
        if (Exists(f.path)) files.push_back(f);
    return files;
}

// The raw file as IMG_0001.<ext> in dir, with a sidecar an editor wrote.
std::string PlaceWithSidecar(const ScratchDir& dir, const RealFile& f) {
    // The sidecar's name is the whole raw file name plus ".xmp", so the extension chosen here and
    // the one used for the sidecar below must agree.
    const std::string raw = dir.Path() + (f.cr3 ? "/IMG_0001.CR3" : "/IMG_0001.CR2");
    // Works on a copy, so the sidecar is written to the scratch directory and not beside the test
    // data.
    RunCommand("cp '" + f.path + "' '" + raw + "'");
    dir.Write(f.cr3 ? "IMG_0001.CR3.xmp" : "IMG_0001.CR2.xmp",
              XmpPacket("<xmp:Rating>4</xmp:Rating>"
                        "<dc:subject><rdf:Bag><rdf:li>Holiday</rdf:li></rdf:Bag></dc:subject>"
                        "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Lake at dawn</rdf:li></rdf:Alt></dc:title>"
                        "<crs:Exposure2012>+0.35</crs:Exposure2012>"));
    return raw;
}

// Builds one packet from a file on disk, with default options apart from the keywords. It opens
// its own file and makes its own options on each call, which lets the concurrency test run it from
// several threads. A result of -1 means the CR3 blocks were not found, and packet is then
// untouched; otherwise packet receives the context's text whatever the status.
StatusCode BuildPacket(const std::string& raw, bool cr3, const std::string& keywords, std::string& packet) {
    OpenRawFile file(raw);
    // The CR3 blocks have to be located before BuildXmp, which works from the positions recorded
    // in the context.
    if (cr3 && !LocateCmtBlocks(file.context)) return -1;
    ZandrithConversionOptionsObject options;
    options.mKeywords = wxString::FromUTF8(keywords.c_str());
    const StatusCode status = BuildXmp(file.context, SwitchesFromOptions(options));
    packet = file.context.mXmpPacket;
    return status;
}

// A linear-raw DNG of 8 × 8 pixels with the metadata's EXIF and XMP in IFD0.
void WriteDng(const std::string& path, dng_host& host, dng_metadata& metadata) {
    dng_simple_image image(dng_rect(0, 0, 8, 8), 3, ttShort, DefaultMemoryAllocator());
    // A simple ramp, equal in all three planes. Its largest value is 7 * 4000 + 7 * 500 = 31500,
    // which fits 16 bits.
    for (int32 r = 0; r < 8; ++r)
        for (int32 c = 0; c < 8; ++c)
            for (uint32 p = 0; p < 3; ++p) *image.Buffer().DirtyPixel_uint16(r, c, p) = uint16(r * 4000 + c * 500);
    // These fields must describe the image above exactly (size, three planes, 16 bits), because
    // the writer lays out the pixel data by them.
    dng_ifd ifd;
    ifd.fImageWidth = ifd.fImageLength = 8;
    ifd.fSamplesPerPixel = 3;
    for (uint32 i = 0; i < 3; ++i) ifd.fBitsPerSample[i] = 16;
    // Takes the strip's dimensions from the image's, so it comes after the width and length are
    // set.
    ifd.SetSingleStrip();

    // The directory keeps pointers to the tags added to it. The tags are therefore named locals
    // that live until the directory is written at the end.
    dng_tiff_directory ifd0;
    const uint8 version[4] = {1, 5, 0, 0}, backward[4] = {1, 1, 0, 0};
    tag_uint8_ptr dngVersion(50706, version, 4), dngBackward(50707, backward, 4);
    ifd0.Add(&dngVersion);
    ifd0.Add(&dngBackward);
    dng_string model;
    model.Set_ASCII("Canon EOS");
    tag_string uniqueModel(50708, model);
    ifd0.Add(&uniqueModel);
    dng_basic_tag_set basic(ifd0, ifd);
    exif_tag_set exifTags(ifd0, metadata.GetExif());
    // The XMP tag points into this block, so the block must also outlive the writing of IFD0.
    std::unique_ptr<dng_memory_block> xmp = metadata.GetXMP().Serialize();
    ASSERT_NE(xmp, nullptr);
    tag_xmp xmpTag(xmp->Buffer_uint8(), xmp->LogicalSize());
    ifd0.Add(&xmpTag);

    dng_memory_stream stream(DefaultMemoryAllocator());
    // The layout is the 8-byte TIFF header, IFD0, the Exif directory, the GPS directory and then
    // the pixels. Size() counts the tags present at the time, so each tag must have been added by
    // now; a later one would shift everything behind it.
    const uint64 exifAt = 8 + ifd0.Size();
    const uint64 gpsAt = exifAt + exifTags.ExifIFD().Size();
    const uint64 dataAt = gpsAt + exifTags.GPSIFD().Size();
    // Puts the two directory offsets into the tags of IFD0 that link to them, which has to precede
    // writing IFD0.
    exifTags.Locate(exifAt, gpsAt);
    // The pixels are written first, behind the space kept for the directories. WriteImage records
    // the strip's offset and byte count in the basic tags, and IFD0 can be written correctly only
    // once they are known.
    stream.SetWritePosition(dataAt);
    dng_image_writer().WriteImage(host, ifd, basic, stream, image);
    stream.SetWritePosition(0);
    // The TIFF header: byte order, the number 42 and the offset of IFD0, which follows at once at
    // 8.
    stream.Put("II", 2);
    stream.Put_uint16(42);
    stream.Put_uint32(8);
    // The directories are written in the same order in which their offsets were added up, so each
    // one lands where the links say.
    ifd0.Put(stream);
    exifTags.ExifIFD().Put(stream);
    exifTags.GPSIFD().Put(stream);
    stream.Flush();
    auto bytes = stream.AsMemoryBlock(DefaultMemoryAllocator());
    std::ofstream(path, std::ios::binary).write(bytes->Buffer_char(), std::streamsize(bytes->LogicalSize()));
}

// Turns "1/80" into 0.0125 and also takes a plain number without a slash. Text that is no number
// makes std::stod throw.
double RationalValue(const std::string& text) {
    const size_t slash = text.find('/');
    return slash == std::string::npos ? std::stod(text)
                                      : std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// "2018-02-21T12:08:56.21+00:00" as EXIF writes its date: "2018:02:21 12:08:56".
std::string ExifDate(const std::string& iso) {
    // The first 19 characters end with the seconds. Sub-seconds and zone are cut off because EXIF
    // keeps them in tags of their own.
    std::string d = iso.substr(0, 19);
    d[4] = d[7] = ':';
    d[10] = ' ';
    return d;
}

TEST(XmpInDng, ExiftoolReadsThePacketAndTheExifAgrees) {
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    const std::vector<RealFile> files = RealFiles();
    if (files.empty()) GTEST_SKIP() << "no real camera file here";
    for (const RealFile& f : files) {
        SCOPED_TRACE(f.path);
        ScratchDir dir;
        std::string packet;
        ASSERT_EQ(BuildPacket(PlaceWithSidecar(dir, f), f.cr3, "Alps,Z\xc3\xbcrich", packet), 0);
        const Properties built = PropertyMap(ParsePacket(packet));
        EXPECT_EQ(built.at("dc:subject[1]"), "Holiday");
        // The keywords of the options follow the sidecar's own one: Holiday is item 1, Alps 2 and
        // Zürich 3. The two-byte letter also shows that the text stayed UTF-8.
        EXPECT_EQ(built.at("dc:subject[3]"), "Z\xc3\xbcrich");
        EXPECT_EQ(built.at("xmp:Rating"), "4");

        dng_host host;
        auto metadata = host.Make_dng_metadata();
        // The metadata object is new and gets nothing but this packet, so the EXIF values checked
        // further down can only have been derived from it.
        ASSERT_TRUE(metadata->SetEmbeddedXMP(packet.data(), uint32(packet.size())));
        dng_image_writer().CleanUpMetadata(host, *metadata, 0, "image/dng");
        const std::string dng = dir.Path() + "/IMG_0001.dng";
        WriteDng(dng, host, *metadata);

        // The DNG's XMP, as exiftool sees it, is the built packet.
        const std::string alone = dir.Write("built.xmp", packet);
        // XMPToolkit names the software that serialised the packet and not the picture, so it is
        // left out on both sides. With -n the values come as plain numbers and codes, and -struct
        // keeps nested values together.
        const ExiftoolTags fromDng = ReadWithExiftool(dng, "-G1 -n -struct -XMP:all -x XMP:XMPToolkit");
        const ExiftoolTags fromPacket = ReadWithExiftool(alone, "-G1 -n -struct -XMP:all -x XMP:XMPToolkit");
        // Without this, an empty reading would let both of the following loops pass without
        // comparing anything.
        ASSERT_GT(fromPacket.size(), 10u);
        // This direction finds tags lost or changed in the DNG; the loop after it finds tags that
        // were added. SourceFile is the path given to exiftool and differs by nature.
        for (const auto& [tag, value] : fromPacket) {
            if (tag != "SourceFile") {
                EXPECT_EQ(fromDng.count(tag) ? fromDng.at(tag) : "<absent>", value) << tag;
            }
        }
        for (const auto& [tag, value] : fromDng) {
            if (tag != "SourceFile") {
                EXPECT_TRUE(fromPacket.count(tag)) << "only in the DNG: " << tag;
            }
        }

        // Its EXIF says what the XMP says.
        const ExiftoolTags exif = ReadWithExiftool(dng, "-G1 -n -EXIF:all");
        // A missing tag fails the text comparisons through its marker. The numeric checks pass the
        // marker to std::stod, which throws, so a missing number fails the test as well.
        auto exifValue = [&](const char* tag) { return exif.count(tag) ? exif.at(tag) : "<absent>"; };
        EXPECT_EQ(exifValue("IFD0:Make"), built.at("tiff:Make"));
        EXPECT_EQ(exifValue("IFD0:Model"), built.at("tiff:Model"));
        EXPECT_EQ(exifValue("IFD0:Software"), kXmpCreatorTool);
        // Compared as numbers because the notations differ: exiftool gives a decimal such as
        // 0.0125 where the packet holds "1/80".
        EXPECT_NEAR(std::stod(exifValue("ExifIFD:ExposureTime")), RationalValue(built.at("exif:ExposureTime")), 1e-9);
        EXPECT_NEAR(std::stod(exifValue("ExifIFD:FNumber")), RationalValue(built.at("exif:FNumber")), 1e-9);
        EXPECT_EQ(exifValue("ExifIFD:ISO"), built.at("exif:ISOSpeedRatings[1]"));
        EXPECT_EQ(exifValue("ExifIFD:DateTimeOriginal"), ExifDate(built.at("exif:DateTimeOriginal")));
        EXPECT_EQ(exifValue("ExifIFD:CreateDate"), ExifDate(built.at("xmp:CreateDate")));
        EXPECT_EQ(exifValue("IFD0:ModifyDate"), ExifDate(built.at("xmp:ModifyDate")));
        // Lens and serial where the camera recorded them (the M50 does).
        const struct {
            const char* xmp;
            const char* exif;
        } optional[] = {{"aux:Lens", "ExifIFD:LensModel"},
                        {"aux:SerialNumber", "ExifIFD:SerialNumber"},
                        {"exif:SensitivityType", "ExifIFD:SensitivityType"}};
        for (const auto& o : optional) {
            // A property absent from the packet is no error here, since not every camera records
            // it. One that is present has to reach the EXIF unchanged.
            if (built.count(o.xmp)) {
                EXPECT_EQ(exifValue(o.exif), built.at(o.xmp)) << o.exif;
            }
        }
        // XMP items count from 1, so the presence of item 4 means there are four values to fetch
        // with at(). They are joined with single spaces, the way exiftool prints the tag.
        if (built.count("aux:LensInfo[4]")) {
            std::string lensInfo;
            for (int i = 1; i <= 4; ++i) {
                const double v = RationalValue(built.at("aux:LensInfo[" + std::to_string(i) + "]"));
                lensInfo += (i > 1 ? " " : "") + std::to_string(int(v));
            }
            EXPECT_EQ(exifValue("ExifIFD:LensInfo"), lensInfo);
        }

        // Asks exiftool to judge the structure of the whole file. The -a switch keeps repeated
        // warnings, so each one is reported, and a missing verdict reads as "" and fails against
        // "OK".
        const ExiftoolTags check = ReadWithExiftool(dng, "-G1 -a -validate -warning");
        EXPECT_EQ(check.count("ExifTool:Validate") ? check.at("ExifTool:Validate") : "", "OK");
        for (const auto& [tag, value] : check) EXPECT_EQ(tag.find("Warning"), std::string::npos) << value;
    }
}

TEST(XmpInDng, ConcurrentBuildsGiveTheSamePackets) {
    const std::vector<RealFile> files = RealFiles();
    if (files.empty()) GTEST_SKIP() << "no real camera file here";
    ScratchDir dir;
    // One build, done twice: alone for reference and together with the others. The status starts
    // at -1 so that a result which was never stored cannot pass for success.
    struct Job {
        std::string raw;
        bool cr3;
        std::string keywords;
        std::string alone = {}, together = {};
        StatusCode status = -1;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i < files.size(); ++i) {
        // Each file gets its own directory, because two CR2 files would otherwise both become the
        // same IMG_0001.CR2.
        const std::string sub = dir.Path() + "/" + std::to_string(i);
        RunCommand("mkdir -p '" + sub + "'");
        const std::string raw = sub + (files[i].cr3 ? "/IMG_0001.CR3" : "/IMG_0001.CR2");
        RunCommand("cp '" + files[i].path + "' '" + raw + "'");
        // The rating is the file's index, so a packet that picked up another file's sidecar would
        // differ from its reference.
        dir.Write(std::to_string(i) + (files[i].cr3 ? "/IMG_0001.CR3.xmp" : "/IMG_0001.CR2.xmp"),
                  XmpPacket("<xmp:Rating>" + std::to_string(i) + "</xmp:Rating>"));
        // Four jobs read the same raw file and sidecar at once and differ only in their keyword,
        // k0 to k3. Mixing between builds of one file would show there.
        for (int copy = 0; copy < 4; ++copy) jobs.push_back({raw, files[i].cr3, "k" + std::to_string(copy)});
    }
    // The reference packets are complete before the first thread starts.
    for (Job& j : jobs) ASSERT_EQ(BuildPacket(j.raw, j.cr3, j.keywords, j.alone), 0);
    std::vector<std::thread> threads;
    // Each thread holds a reference to its own element and writes nothing outside it, so jobs must
    // not grow from here on. The results are checked only after all threads have been joined.
    for (Job& j : jobs) threads.emplace_back([&j] { j.status = BuildPacket(j.raw, j.cr3, j.keywords, j.together); });
    for (std::thread& t : threads) t.join();
    for (const Job& j : jobs) {
        EXPECT_EQ(j.status, 0);
        EXPECT_EQ(j.together, j.alone) << j.raw;
    }
}

}  // namespace
