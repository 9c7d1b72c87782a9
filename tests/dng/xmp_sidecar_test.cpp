// The sidecar beside the raw file: which one is found, what it replaces, and
// that a bad one never stops the build.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/job_warnings.h"
#include "raw/xmp_sidecar.h"
#include "tests/dng/xmp_build_support.h"
#include "tests/platform/xmp/tiff_fixture.h"
#include "tests/platform/xmp/xmp_test_support.h"
#include "tests/support/as_user.h"

namespace {

using Properties = std::map<std::string, std::string>;
// What Value returns for a property that is not in the map, so a table row can demand absence
// beside ordinary values: {"xmp:Label", kAbsent} fails as soon as any label turns up.
constexpr char kAbsent[] = "<absent>";
// This marker and the three after it stand in a table's content column for something other than
// file text. The setup loops compare the content with them and create a folder, a link or a file
// of mode 0 instead of writing the string.
constexpr char kFolder[] = "<folder>";
constexpr char kUnreadable[] = "<unreadable>";
constexpr char kLoop[] = "<a link to itself>";
constexpr char kDangling[] = "<a link to nothing>";

// Looks up with find, not operator[], because the map is const and because a missing property has
// to differ from one whose value is empty.
std::string Value(const Properties& p, const std::string& path) {
    const auto it = p.find(path);
    return it == p.end() ? kAbsent : it->second;
}

// The baseline for every build here: rating 1, one keyword "from raw" and an exposure time of
// 1/80. The sidecars carry other ratings, so a final rating of 1 means no sidecar was merged,
// while 2, 3 or 5 tells which one was.
std::vector<uint8_t> RawFile() {
    TiffFixture t;
    t.ifd0 = {t.Ascii(271, "Canon"), t.Ascii(272, "Canon EOS R5"),
              t.Bytes(700, 1,
                      XmpPacket("<xmp:Rating>1</xmp:Rating><dc:subject><rdf:Bag><rdf:li>from raw</rdf:li>"
                                "</rdf:Bag></dc:subject>"))};
    t.exif = {t.Rational(0x829A, {{1, 80}})};
    return t.Build();
}

std::string Sidecar(const std::string& body) { return XmpPacket(body); }

// The ratings show how far the search went. A folder or a looping link under the full name ends
// it, so the rating stays 1 although a short-named sidecar with rating 2 lies beside it. A
// dangling link counts as no file, so the search goes on and gives 2.
TEST(XmpSidecar, FindsMergesAndSurvivesSidecars) {
    // 255 bytes, the most a name may have: the full sidecar name is longer.
    const std::string longest = std::string(251, 'L') + ".CR2", longestShort = std::string(251, 'L') + ".xmp";
    const struct {
        const char* what;
        // For the longest name, 251 + 4 bytes make 255, and appending ".xmp" would need 259, so
        // that sidecar cannot exist. Replacing the extension gives 255 again, which still fits.
        std::string raw;
        // File name to content or marker. Names are created exactly as spelled, so "IMG_0001.XMP"
        // is a different file from "IMG_0001.xmp" where the file system tells case apart.
        std::map<std::string, std::string> files;
        // Only the paths listed here are checked; a property that must not appear needs its own
        // entry with kAbsent.
        Properties expected;
        // Rows that leave this out get the empty string, which also keeps addKeywords off below.
        const char* keywords = "";
    } cases[] = {
        {"both names present: the full name wins",
         "IMG_0001.CR2",
         {{"IMG_0001.CR2.xmp", Sidecar("<xmp:Rating>5</xmp:Rating>")},
          {"IMG_0001.xmp", Sidecar("<xmp:Rating>2</xmp:Rating><xmp:Label>second</xmp:Label>")}},
         {{"xmp:Rating", "5"}, {"xmp:Label", kAbsent}}},
        {"only the extension replaced",
         "IMG_0001.CR2",
         {{"IMG_0001.xmp", Sidecar("<xmp:Rating>2</xmp:Rating>")}},
         {{"xmp:Rating", "2"}}},
        {"names are compared as the file system spells them",
         "IMG_0001.CR2",
         {{"IMG_0001.XMP", Sidecar("<xmp:Rating>2</xmp:Rating>")},
          {"IMG_0001.cr2.xmp", Sidecar("<xmp:Rating>3</xmp:Rating>")}},
         {{"xmp:Rating", "1"}}},
        {"no extension: name..xmp first",
         "IMG_0001",
         {{"IMG_0001..xmp", Sidecar("<xmp:Rating>5</xmp:Rating>")},
          {"IMG_0001.xmp", Sidecar("<xmp:Rating>2</xmp:Rating>")}},
         {{"xmp:Rating", "5"}}},
        {"no extension: then name.xmp",
         "IMG_0001",
         {{"IMG_0001.xmp", Sidecar("<xmp:Rating>2</xmp:Rating>")}},
         {{"xmp:Rating", "2"}}},
        {"a folder under the first name is found but merges nothing",
         "IMG_0001.CR2",
         {{"IMG_0001.CR2.xmp", kFolder}, {"IMG_0001.xmp", Sidecar("<xmp:Rating>2</xmp:Rating>")}},
         {{"xmp:Rating", "1"}}},
        {"a link to nothing under the first name is no sidecar",
         "IMG_0001.CR2",
         {{"IMG_0001.CR2.xmp", kDangling}, {"IMG_0001.xmp", Sidecar("<xmp:Rating>2</xmp:Rating>")}},
         {{"xmp:Rating", "2"}}},
        {"a raw name so long that the first name cannot be: the second is read",
         longest,
         {{longestShort, Sidecar("<xmp:Rating>2</xmp:Rating>")}},
         {{"xmp:Rating", "2"}}},
        {"a link that loops under the first name is found but merges nothing",
         "IMG_0001.CR2",
         {{"IMG_0001.CR2.xmp", kLoop}, {"IMG_0001.xmp", Sidecar("<xmp:Rating>2</xmp:Rating>")}},
         {{"xmp:Rating", "1"}}},
        {"an empty sidecar", "IMG_0001.CR2", {{"IMG_0001.CR2.xmp", ""}}, {{"xmp:Rating", "1"}}},
        {"a sidecar that does not parse",
         "IMG_0001.CR2",
         {{"IMG_0001.CR2.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><xmp:Rating>5"}},
         {{"xmp:Rating", "1"}, {"dc:subject[1]", "from raw"}}},
        {"an unreadable sidecar", "IMG_0001.CR2", {{"IMG_0001.CR2.xmp", kUnreadable}}, {{"xmp:Rating", "1"}}},
        {"sidecar values replace the raw file's",
         "IMG_0001.CR2",
         {{"IMG_0001.CR2.xmp",
           Sidecar("<exif:ExposureTime>1/4000</exif:ExposureTime><crs:Exposure2012>+0.50</crs:Exposure2012>"
                   "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Title</rdf:li></rdf:Alt></dc:title>"
                   "<photoshop:SidecarForExtension>CR2</photoshop:SidecarForExtension>"
                   "<photoshop:EmbeddedXMPDigest>0123</photoshop:EmbeddedXMPDigest>"
                   "<photoshop:City>Bern</photoshop:City>")}},
         {{"exif:ExposureTime", "1/4000"},
          {"crs:Exposure2012", "+0.50"},
          {"dc:title[1]", "Title"},
          {"xmp:Rating", "1"},
          {"photoshop:City", "Bern"},
          {"photoshop:SidecarForExtension", kAbsent},
          {"photoshop:EmbeddedXMPDigest", kAbsent}}},
        {"sidecar keywords and the options' keywords",
         "IMG_0001.CR2",
         {{"IMG_0001.CR2.xmp", Sidecar("<dc:subject><rdf:Bag><rdf:li>from sidecar</rdf:li></rdf:Bag></dc:subject>")}},
         {{"dc:subject[1]", "from sidecar"}, {"dc:subject[2]", "from options"}, {"dc:subject[3]", kAbsent}},
         "from options"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        GiveFolderToUnprivilegedUser(dir.Path());
        for (const auto& [name, content] : c.files) {
            const std::string path = dir.Path() + "/" + name;
            if (content == kFolder) {
                mkdir(path.c_str(), 0755);
            } else if (content == kLoop) {
                // The target is relative, so it is resolved in the link's own folder and leads
                // back to the link itself.
                ASSERT_EQ(symlink(name.c_str(), path.c_str()), 0);
            } else if (content == kDangling) {
                // No row creates a file called nothing.xmp, so the target stays missing.
                ASSERT_EQ(symlink("nothing.xmp", path.c_str()), 0);
            } else if (content == kUnreadable) {
                // The content is sound and rates 5, so a result of 1 can only come from the file
                // not being read, not from a packet that failed to parse.
                dir.Write(name, Sidecar("<xmp:Rating>5</xmp:Rating>"));
                chmod(path.c_str(), 0);
            } else {
                dir.Write(name, content);
            }
        }
        const std::string rawPath = dir.Write(c.raw, RawFile());
        // Mode 0 does not keep root from reading a file, so the unreadable case means something
        // only when the build runs as an ordinary user.
        AsUnprivilegedUser([&] {
            OpenRawFile raw(rawPath);
            XmpBuildSwitches s;
            s.addKeywords = *c.keywords != 0;
            s.keywords = c.keywords;
            // A failed ASSERT returns from the lambda only, so the loop still goes on to the
            // remaining cases.
            ASSERT_EQ(BuildXmp(raw.context, s), 0);
            // The warnings are taken and dropped: this test looks at the merged properties alone.
            TakeJobWarnings();
            const Properties nodes = PropertyMap(ParsePacket(raw.context.mXmpPacket));
            for (const auto& [path, value] : c.expected) EXPECT_EQ(Value(nodes, path), value) << path;
        });
    }
}

// A FIFO, a device or a folder under a sidecar's name is never opened for
// reading (a FIFO would block the build for ever): the build goes on without
// it and a warning names it for the job's log. A control character in its name
// is shown escaped.
TEST(XmpSidecar, ANonRegularSidecarIsSkippedWithANote) {
    const struct {
        const char* what;
        const char* raw;
        const char* sidecar;
        int kind;  // 0 FIFO, 1 device, 2 folder
        // The whole text of the warning. It holds the bare file name, and for the name with a line
        // break it expects a backslash and an n where the file on disk has the real character.
        const char* note;
    } cases[] = {
        {"a FIFO under the full name", "IMG_0001.CR2", "IMG_0001.CR2.xmp", 0,
         "the sidecar \"IMG_0001.CR2.xmp\" is not a regular file: not read"},
        {"a FIFO under the short name", "IMG_0001.CR2", "IMG_0001.xmp", 0,
         "the sidecar \"IMG_0001.xmp\" is not a regular file: not read"},
        {"a device", "IMG_0001.CR2", "IMG_0001.CR2.xmp", 1,
         "the sidecar \"IMG_0001.CR2.xmp\" is not a regular file: not read"},
        {"a folder", "IMG_0001.CR2", "IMG_0001.CR2.xmp", 2,
         "the sidecar \"IMG_0001.CR2.xmp\" is not a regular file: not read"},
        {"a name with a line break", "IMG\n1.CR2", "IMG\n1.CR2.xmp", 0,
         "the sidecar \"IMG\\n1.CR2.xmp\" is not a regular file: not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string sidecar = dir.Path() + "/" + c.sidecar;
        if (c.kind == 0) ASSERT_EQ(mkfifo(sidecar.c_str(), 0644), 0);
        // Making a device node takes privileges, but a link to /dev/zero reaches a device without
        // them. Reading it would never come to an end of file.
        if (c.kind == 1) ASSERT_EQ(symlink("/dev/zero", sidecar.c_str()), 0);
        if (c.kind == 2) ASSERT_EQ(mkdir(sidecar.c_str(), 0755), 0);
        OpenRawFile raw(dir.Write(c.raw, RawFile()));
        // Emptied before the build, so that the exact comparison below sees this build's warnings
        // and nothing left from earlier.
        TakeJobWarnings();
        ASSERT_EQ(BuildXmp(raw.context, XmpBuildSwitches{}), 0);
        // operator[] gives an empty string for a missing rating, so losing the raw file's own
        // value fails here too.
        EXPECT_EQ(PropertyMap(ParsePacket(raw.context.mXmpPacket))["xmp:Rating"], "1");
        // A warning, like every other sidecar that is skipped.
        EXPECT_EQ(TakeJobWarnings(), std::vector<std::string>{c.note});
        EXPECT_EQ(raw.context.mLogNotes, std::vector<std::string>{});
        // Removes the FIFO or the link itself, not /dev/zero. unlink does not remove a folder,
        // hence the exception.
        if (c.kind != 2) unlink(sidecar.c_str());
    }
}

// Calls MergeXmpSidecar directly, with a bare file name as the path. The sidecar can be found only
// if that name is resolved against the current folder.
TEST(XmpSidecar, RelativeRawPathIsMadeAbsolute) {
    ScratchDir dir;
    dir.Write("IMG_0001.CR2.xmp", Sidecar("<xmp:Rating>5</xmp:Rating>"));
    const std::string raw = dir.Write("IMG_0001.CR2", RawFile());
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    SXMPMeta working;
    RawImageContext context;
    context.mPath = "IMG_0001.CR2";
    MergeXmpSidecar(context, &working);
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked.
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(PropertyMap(working)["xmp:Rating"], "5");

    context.mPath = wxString::FromUTF8(raw.c_str());
    MergeXmpSidecar(context, nullptr);  // no working object: nothing to merge into, nothing thrown
}

// A raw path whose folder is now a file (replaced while the job ran) has no
// sidecar under either name: nothing is merged, nothing is said.
TEST(XmpSidecar, NoSidecarBelowAFile) {
    ScratchDir dir;
    const std::string notAFolder = dir.Write("shoot", "not a folder");
    SXMPMeta working;
    RawImageContext context;
    // The parent of this path is a regular file, so looking up either sidecar name fails with "not
    // a directory" rather than "no such file". Both must count as no sidecar.
    context.mPath = wxString::FromUTF8((notAFolder + "/IMG_0001.CR2").c_str());
    TakeJobWarnings();
    MergeXmpSidecar(context, &working);
    EXPECT_EQ(TakeJobWarnings(), std::vector<std::string>{});
    EXPECT_EQ(context.mLogNotes, std::vector<std::string>{});
}

// A sidecar that cannot be used, one the user may not read among them, is
// named in the job's warnings with the reason and skipped; nothing of it
// reaches standard error on its own. Of a sidecar longer than the size
// limit, no more than one byte past it is read.
TEST(XmpSidecar, AnUnusableSidecarIsNamedAndSkipped) {
    std::string deep = "<xmp:Rating>5</xmp:Rating>";
    // The 61 wrappers and the rating make 62 levels. The packet's own outer elements bring the
    // count to the 65 the table names, one past the limit of 64.
    for (int i = 0; i < 61; ++i) deep = "<xmp:S rdf:parseType=\"Resource\">" + deep + "</xmp:S>";
    const struct {
        const char* what;
        std::string content;  // kUnreadable: a sound sidecar of mode 000; kLoop: a link to itself
        // Zero leaves the file as written. off_t is applied before the shift because 64 << 30 does
        // not fit in an int; the sizes come to 4194305 and 68719476736 bytes.
        off_t sparseSize;     // the file grown to this size with a hole
        const char* reason;   // null: merged
    } cases[] = {
        {"a sound sidecar", Sidecar("<xmp:Rating>5</xmp:Rating>"), 0, nullptr},
        {"one that does not parse", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><xmp:Rating>5", 0,
         "XMP packet could not be parsed"},
        {"one that cannot be read", kUnreadable, 0, "Permission denied"},
        {"a link that loops", kLoop, 0, "Too many levels of symbolic links"},
        {"one nested 65 deep", Sidecar(deep), 0, "elements nested deeper than 64"},
        {"one of 4 MiB and a byte", Sidecar("<xmp:Rating>5</xmp:Rating>"), off_t(4 << 20) + 1, "larger than 4 MiB"},
        {"one of 64 GiB, never read whole", Sidecar("<xmp:Rating>5</xmp:Rating>"), off_t(64) << 30,
         "larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        GiveFolderToUnprivilegedUser(dir.Path());
        const std::string sidecar = dir.Path() + "/IMG_0001.CR2.xmp";
        if (c.content == kLoop) {
            ASSERT_EQ(symlink("IMG_0001.CR2.xmp", sidecar.c_str()), 0);
        } else {
            dir.Write("IMG_0001.CR2.xmp", c.content == kUnreadable ? Sidecar("<xmp:Rating>5</xmp:Rating>") : c.content);
        }
        if (c.content == kUnreadable) {
            ASSERT_EQ(chmod(sidecar.c_str(), 0), 0);
        }
        if (c.sparseSize) {
            // Growing a file this way adds zeros without writing them, so even the 64 GiB case
            // needs hardly any disk space.
            ASSERT_EQ(truncate(sidecar.c_str(), c.sparseSize), 0);
        }
        const std::string rawPath = dir.Write("IMG_0001.CR2", RawFile());
        AsUnprivilegedUser([&] {
            OpenRawFile raw(rawPath);
            TakeJobWarnings();
            ::testing::internal::CaptureStderr();
            // The status is kept and asserted only after the capture has ended. An ASSERT in
            // between would leave the lambda with standard error still captured.
            const StatusCode built = BuildXmp(raw.context, XmpBuildSwitches());
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
            ASSERT_EQ(built, 0);
            const std::vector<std::string> warnings = TakeJobWarnings();
            // The sound sidecar must give 5, which shows that the same setup does merge when
            // nothing is wrong; each row with a reason must fall back to the raw file's 1.
            EXPECT_EQ(PropertyMap(ParsePacket(raw.context.mXmpPacket))["xmp:Rating"], c.reason ? "1" : "5");
            if (!c.reason) {
                EXPECT_TRUE(warnings.empty());
                return;
            }
            // Has to be an ASSERT, since the next check reads the first element.
            ASSERT_EQ(warnings.size(), 1u);
            // This warning quotes the sidecar's full path, unlike the one for a sidecar that is
            // not a regular file, which gives the name alone.
            EXPECT_EQ(warnings[0],
                      "the XMP sidecar \"" + sidecar + "\" cannot be read (" + c.reason + "); it was skipped");
        });
    }
}

}  // namespace
