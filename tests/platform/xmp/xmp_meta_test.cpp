// The toolkit operations over exempi: properties, iteration with deletions,
// the template merge, parsing and serialising real sidecars.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/xmp/xmp_error_ids.h"
#include "platform/xmp/xmp_meta.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

// Shared input with one property for each situation the table needs: a valid integer, text that is
// no integer, an empty value, a structure with one field, and a bag with one item.
const std::string kBase = XmpPacket(
    "<exif:ISOSpeed>12800</exif:ISOSpeed><exif:Bad>abc</exif:Bad><exif:Empty></exif:Empty>"
    "<exif:Flash rdf:parseType=\"Resource\"><exif:Fired>True</exif:Fired></exif:Flash>"
    "<dc:subject><rdf:Bag><rdf:li>old</rdf:li></rdf:Bag></dc:subject>");

// Turns a result or an XMP_Error into one string, so a single table can expect values and failures
// alike. An error with id 4 becomes "throws 4"; the message text is not compared here.
std::string Outcome(const std::function<std::string(SXMPMeta&)>& f, SXMPMeta& m) {
    try {
        return f(m);
    } catch (const XMP_Error& e) {
        return "throws " + std::to_string(e.GetID());
    }
}

TEST(XmpMeta, PropertyOperations) {
    // Each row runs on its own fresh parse of kBase, so rows may modify the object freely and can
    // be reordered.
    const struct {
        const char* what;
        std::function<std::string(SXMPMeta&)> run;
        std::string expected;
    } cases[] = {
        {"exists", [](SXMPMeta& m) { return std::to_string(m.DoesPropertyExist(kXmpNsExif, "ISOSpeed")); }, "1"},
        {"exists, missing", [](SXMPMeta& m) { return std::to_string(m.DoesPropertyExist(kXmpNsExif, "Nope")); }, "0"},
        {"exists, composite", [](SXMPMeta& m) { return std::to_string(m.DoesPropertyExist(kXmpNsExif, "Flash")); },
         "1"},
        {"get",
         [](SXMPMeta& m) {
             std::string v;
             // Starts at a value other than the expected 0, so the row shows that GetProperty
             // really writes the options.
             uint32_t o = 99;
             const bool found = m.GetProperty(kXmpNsExif, "ISOSpeed", &v, &o);
             // The pieces are joined without a separator after the flag: found "1", value "12800",
             // then "/" and options "0" make "112800/0".
             return std::to_string(found) + v + "/" + std::to_string(o);
         },
         "112800/0"},
        {"get, missing",
         [](SXMPMeta& m) { return std::to_string(m.GetProperty(kXmpNsExif, "Nope", nullptr, nullptr)); }, "0"},
        {"get, struct field",
         [](SXMPMeta& m) {
             std::string v;
             // A structure field is addressed by a path whose second step carries its own prefix,
             // while the first step takes its namespace from the first argument.
             m.GetProperty(kXmpNsExif, "Flash/exif:Fired", &v, nullptr);
             return v;
         },
         "True"},
        {"integer read",
         [](SXMPMeta& m) {
             int32_t v = 0;
             // A missing property is reported through the false result, whereas a value that
             // exists but cannot be converted throws: id 4 for text and id 5 for an empty value.
             const bool found = m.GetProperty_Int(kXmpNsExif, "ISOSpeed", &v, nullptr);
             return std::to_string(found) + ":" + std::to_string(v);
         },
         "1:12800"},
        {"integer read of text",
         [](SXMPMeta& m) { return std::to_string(m.GetProperty_Int(kXmpNsExif, "Bad", nullptr, nullptr)); },
         "throws 4"},
        {"integer read of an empty value",
         [](SXMPMeta& m) { return std::to_string(m.GetProperty_Int(kXmpNsExif, "Empty", nullptr, nullptr)); },
         "throws 5"},
        {"integer read, missing",
         [](SXMPMeta& m) { return std::to_string(m.GetProperty_Int(kXmpNsExif, "Nope", nullptr, nullptr)); }, "0"},
        {"set replaces",
         [](SXMPMeta& m) {
             m.SetProperty(kXmpNsExif, "ISOSpeed", "100");
             // Indexing the map with an absent path gives an empty string instead of an error, so
             // a lost property would show up as a mismatch with "100".
             return PropertyMap(m)["exif:ISOSpeed"];
         },
         "100"},
        {"integer and Boolean writes",
         [](SXMPMeta& m) {
             m.SetProperty_Int(kXmpNsExif, "SensitivityType", -2);
             m.SetProperty_Bool(kXmpNsAux, "VignetteCorrectionAlreadyApplied", true);
             auto p = PropertyMap(m);
             // Both typed writes are checked in their stored text form: the integer as "-2" and
             // the Boolean as "True" with a capital letter.
             return p["exif:SensitivityType"] + " " + p["aux:VignetteCorrectionAlreadyApplied"];
         },
         "-2 True"},
        {"delete, then delete again",
         [](SXMPMeta& m) {
             m.DeleteProperty(kXmpNsExif, "Flash");
             // Deleting something already gone, or something that never existed, must be silent.
             // The count of 0 also shows that removing the structure took its field along.
             m.DeleteProperty(kXmpNsExif, "Flash");
             m.DeleteProperty(kXmpNsExif, "NeverThere");
             return std::to_string(PropertyMap(m).count("exif:Flash/exif:Fired"));
         },
         "0"},
        {"append to a new bag and a new seq, and to an existing bag",
         [](SXMPMeta& m) {
             // The first append to an absent array creates it, and the option argument decides its
             // kind. Later appends go to the end.
             m.AppendArrayItem(kXmpNsDC, "type", kXmpArrayUnordered, "b1");
             m.AppendArrayItem(kXmpNsAux, "LensInfo", kXmpArrayOrdered, "s1");
             m.AppendArrayItem(kXmpNsAux, "LensInfo", kXmpArrayOrdered, "s2");
             // The bag already holds "old", and appending the same text again keeps both items,
             // which gives "oldold" in the expected string.
             m.AppendArrayItem(kXmpNsDC, "subject", kXmpArrayUnordered, "old");
             auto p = PropertyMap(m);
             // PropertyMap shows an array node itself as a number in angle brackets, here 512 for
             // the bag and 1536 for the seq, and its items under paths with indexes that start at
             // 1.
             return p["dc:type"] + p["dc:type[1]"] + " " + p["aux:LensInfo"] + p["aux:LensInfo[1]"] +
                    p["aux:LensInfo[2]"] + " " + p["dc:subject[1]"] + p["dc:subject[2]"];
         },
         "<512>b1 <1536>s1s2 oldold"},
        {"append to a simple property",
         [](SXMPMeta& m) {
             m.AppendArrayItem(kXmpNsExif, "ISOSpeed", kXmpArrayOrdered, "1");
             // Reached only if the append is accepted; the row expects id 102 because ISOSpeed
             // already exists as a simple value.
             return std::string("appended");
         },
         "throws 102"},
        {"unregistered namespace",
         [](SXMPMeta& m) { return std::to_string(m.DoesPropertyExist("http://nowhere.example/", "X")); }, "throws 101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsed inside the loop because many rows change the object.
        SXMPMeta m = ParsePacket(kBase);
        EXPECT_EQ(Outcome(c.run, m), c.expected);
    }
}

TEST(XmpMeta, DeletingWhileIterating) {
    // Mixes simple values with a seq, a bag and an alternative that holds a structure, so
    // deletions hit nodes with children as well as leaves. The dc property belongs to none of the
    // namespaces visited and must survive.
    const std::string packet = XmpPacket(
        "<tiff:Make>Canon</tiff:Make><tiff:Model>M</tiff:Model><tiff:XResolution>72/1</tiff:XResolution>"
        "<tiff:BitsPerSample><rdf:Seq><rdf:li>8</rdf:li><rdf:li>8</rdf:li></rdf:Seq></tiff:BitsPerSample>"
        "<xmp:Rating>3</xmp:Rating><xmp:Identifier><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li>"
        "<rdf:li>c</rdf:li></rdf:Bag></xmp:Identifier>"
        "<xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType=\"Resource\"><xmp:Format>JPEG</xmp:Format></rdf:li>"
        "</rdf:Alt></xmp:Thumbnails><dc:format>x</dc:format>");
    const struct {
        const char* ns;
        const char* prefix;
    } namespaces[] = {{kXmpNsTiff, "tiff:"}, {kXmpNsXmp, "xmp:"}, {kXmpNsCrs, "crs:"}};
    // Runs once over top-level properties and once with no options, where the walk is not limited
    // to the top level.
    for (uint32_t options : {kXmpIterTopLevel, 0u}) {
        for (const auto& n : namespaces) {
            SCOPED_TRACE(testing::Message() << n.prefix << " options " << options);
            SXMPMeta m = ParsePacket(packet);
            // The iterator stays in use while m loses nodes, so Next has to cope with the node it
            // has just returned being deleted.
            SXMPIterator it(m, n.ns, "", options);
            std::string path;
            int visited = 0;
            while (it.Next(nullptr, &path)) {
                ++visited;
                try {
                    m.DeleteProperty(n.ns, path.c_str());
                } catch (const XMP_Error&) {
                    EXPECT_EQ(path, "");  // only the namespace node itself cannot be deleted
                }
            }
            // The packet has no crs properties, so that namespace must yield no visits, while the
            // other two must yield at least one.
            EXPECT_EQ(visited > 0, n.ns != kXmpNsCrs);
            const auto left = PropertyMap(m);
            // rfind with position 0 can match only at the beginning, which makes this a test for
            // "starts with the prefix". Anything left over means a deletion made the iterator skip
            // a node.
            for (const auto& [p, v] : left) EXPECT_NE(p.rfind(n.prefix, 0), 0u) << p;
            EXPECT_EQ(left.at("dc:format"), "x");
        }
    }
    // Top-level iteration yields prefixed top-level paths only.
    SXMPMeta m = ParsePacket(packet);
    SXMPIterator it(m, kXmpNsTiff, "", kXmpIterTopLevel);
    std::string paths, path;
    while (it.Next(nullptr, &path)) paths += path + ";";
    // BitsPerSample appears once, without its two items, and there is no leading ";", which an
    // empty path for the namespace node would have produced.
    EXPECT_EQ(paths, "tiff:Make;tiff:Model;tiff:XResolution;tiff:BitsPerSample;");
}

TEST(XmpMeta, TemplateMergeReplacesAndAddsDeepCopies) {
    // Overlaps the template in four properties, each richer here than in the template where it is
    // composite, so that a merge into the old contents would leave visible remains. The label
    // exists only on this side.
    const std::string working = XmpPacket(
        "<xmp:Rating>1</xmp:Rating><xmp:Label>keep me</xmp:Label>"
        "<dc:subject><rdf:Bag><rdf:li>w1</rdf:li><rdf:li>w2</rdf:li><rdf:li>w3</rdf:li></rdf:Bag></dc:subject>"
        "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">old</rdf:li><rdf:li xml:lang=\"fr\">vieux</rdf:li>"
        "</rdf:Alt></dc:title>"
        "<exif:Flash rdf:parseType=\"Resource\"><exif:Fired>True</exif:Fired><exif:Mode>2</exif:Mode></exif:Flash>");
    // Besides the overlapping properties it brings new ones: a bag of structures, a seq nested in
    // a structure, a resource link, and a namespace known only from its declaration in this
    // packet. Together they require the copy to go deeper than one level.
    const std::string templ =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
        "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\" "
        "xmlns:zq=\"http://zandrith.example/unknown/1.0/\" xmp:Rating=\"5\" zq:Plain=\"p\">"
        "<dc:subject><rdf:Bag><rdf:li>t1</rdf:li></rdf:Bag></dc:subject>"
        "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">new</rdf:li><rdf:li xml:lang=\"de\">neu</rdf:li>"
        "</rdf:Alt></dc:title>"
        "<exif:Flash rdf:parseType=\"Resource\"><exif:Fired>False</exif:Fired></exif:Flash>"
        "<Iptc4xmpExt:LocationShown><rdf:Bag><rdf:li rdf:parseType=\"Resource\">"
        "<Iptc4xmpExt:City>Paris</Iptc4xmpExt:City><Iptc4xmpExt:Sublocation>Louvre</Iptc4xmpExt:Sublocation>"
        "</rdf:li><rdf:li rdf:parseType=\"Resource\"><Iptc4xmpExt:City>Lyon</Iptc4xmpExt:City></rdf:li>"
        "</rdf:Bag></Iptc4xmpExt:LocationShown>"
        "<zq:Nested rdf:parseType=\"Resource\"><zq:Inner><rdf:Seq><rdf:li>1</rdf:li><rdf:li>2</rdf:li>"
        "</rdf:Seq></zq:Inner></zq:Nested>"
        "<zq:Link rdf:resource=\"http://zandrith.example/\"/>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";

    SXMPMeta w = ParsePacket(working);
    const SXMPMeta t = ParsePacket(templ);
    SXMPUtils::ApplyTemplate(&w, t, kXmpTemplateIncludeInternal | kXmpTemplateReplaceExisting | kXmpTemplateAddNew);

    // A modifiable copy, because operator[] is used on it. A path that did not arrive yields an
    // empty string and fails the comparison wherever the template's value is not empty.
    auto merged = PropertyMap(w);
    // Every template node arrived exactly...
    for (const auto& [path, value] : PropertyMap(t)) EXPECT_EQ(merged[path], value) << path;
    // ...replacing whole properties, not merging into them...
    EXPECT_EQ(merged.count("dc:subject[2]"), 0u);
    // The template's Flash has no Mode field; its absence shows that the whole structure was
    // exchanged, not just the Fired field.
    EXPECT_EQ(merged.count("exif:Flash/exif:Mode"), 0u);
    // ...and what only the working object had stays.
    EXPECT_EQ(merged["xmp:Label"], "keep me");
    // The copy serialises as the template did.
    std::string a, b;
    SXMPMeta onlyTemplate;
    // The target is empty, so each template property counts as new and the replace flag is not
    // needed.
    SXMPUtils::ApplyTemplate(&onlyTemplate, t, kXmpTemplateIncludeInternal | kXmpTemplateAddNew);
    onlyTemplate.SerializeToBuffer(&a, kXMP_ReadOnlyPacket, 0);
    // Both calls use the same options and no padding, so a difference in the text must come from
    // the objects themselves, including things PropertyMap might not show.
    t.SerializeToBuffer(&b, kXMP_ReadOnlyPacket, 0);
    EXPECT_EQ(a, b);

    // Without the replace action existing properties stay; without the add
    // action new ones stay out.
    SXMPMeta keep = ParsePacket(working);
    // With add alone, Rating keeps the working value 1 although the template says 5, and the new
    // zq:Plain comes in.
    SXMPUtils::ApplyTemplate(&keep, t, kXmpTemplateIncludeInternal | kXmpTemplateAddNew);
    EXPECT_EQ(PropertyMap(keep)["xmp:Rating"], "1");
    EXPECT_EQ(PropertyMap(keep)["zq:Plain"], "p");
    SXMPMeta replaceOnly = ParsePacket(working);
    // With replace alone the results are the other way round: Rating becomes 5 and zq:Plain stays
    // out.
    SXMPUtils::ApplyTemplate(&replaceOnly, t, kXmpTemplateIncludeInternal | kXmpTemplateReplaceExisting);
    EXPECT_EQ(PropertyMap(replaceOnly)["xmp:Rating"], "5");
    EXPECT_EQ(PropertyMap(replaceOnly).count("zq:Plain"), 0u);

    try {
        // The working pointer is the one argument that may be null in type; it has to be rejected
        // with an exception before it is used.
        SXMPUtils::ApplyTemplate(nullptr, t, 0x0B);
        ADD_FAILURE() << "a null working object was accepted";
    } catch (const XMP_Error& e) {
        EXPECT_EQ(e.GetID(), 4);
        EXPECT_STREQ(e.GetErrMsg(), "Null working SXMPMeta pointer");
    }
}

TEST(XmpMeta, MalformedPacketsThrowAndLeaveTheObjectEmpty) {
    // Four ways to fail: markup that breaks off, a closing tag that does not match, a prefix
    // without a declaration, and a UTF-16 byte order mark followed by a fragment. The last needs
    // its explicit length of 6 because it contains NUL bytes.
    const std::string cases[] = {
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF",
        XmpPacket("<dc:format>x</dc:forma>"),
        XmpPacket("<undeclared:Thing>1</undeclared:Thing>"),
        std::string("\xff\xfe<\0x\0", 6),
    };
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad);
        // The object is filled first, so that IsEmpty afterwards proves the failed parse discarded
        // the earlier contents; a new object would be empty anyway.
        SXMPMeta m = ParsePacket(XmpPacket("<dc:format>before</dc:format>"));
        EXPECT_THROW(m.ParseFromBuffer(bad.data(), uint32_t(bad.size())), XMP_Error);
        EXPECT_TRUE(m.IsEmpty());
    }
}

// A sidecar as exiftool writes it: bags, seqs, language alternatives and
// structures, parsed, serialised and parsed again to the same nodes, and
// read the same by exiftool.
TEST(XmpMeta, ExiftoolSidecarSurvivesARoundTrip) {
    // The tool is an optional dependency, so its absence skips the test instead of failing it.
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    ScratchDir dir;
    const std::string original = dir.Path() + "/original.xmp";
    // The values are chosen to stress the round trip: a comma inside one list item, several
    // languages, markup characters and quotes that need escaping, a structure given through
    // flattened tags, and a non-ASCII letter.
    RunCommand("exiftool -q -o '" + original +
               "' -XMP-dc:Subject=alpha -XMP-dc:Subject='beta, gamma' -XMP-dc:Creator=Ann -XMP-dc:Creator=Bob "
               "-XMP-dc:Title='Main title' -XMP-dc:Title-de=Haupttitel -XMP-dc:Title-fr=Titre "
               "-XMP-dc:Description='A <described> & "
               "quoted \"scene\"' -XMP-xmp:Rating=4 -XMP-xmp:Label=Red "
               "-XMP-iptcExt:LocationShownCity=Paris -XMP-iptcExt:LocationShownSublocation=Louvre "
               "-XMP-iptcCore:CreatorWorkEmail=ann@example.org -XMP-crs:Exposure2012=+0.50 "
               "-XMP-crs:ToneCurvePV2012='0, 0' -XMP-crs:ToneCurvePV2012='255, 255' "
               "-XMP-photoshop:City='Zürich' 2>&1");
    std::ifstream in(original, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Stops here if the command wrote nothing, since the later checks would then report misleading
    // errors.
    ASSERT_FALSE(bytes.empty());

    const SXMPMeta first = ParsePacket(bytes);
    std::string serialised;
    first.SerializeToBuffer(&serialised, kXMP_ReadOnlyPacket, 0);
    const SXMPMeta second = ParsePacket(serialised);
    const auto nodes = PropertyMap(first);
    // Comparing the two maps covers all nodes they hold; the lines below pin a few of them, so
    // that a loss already present in the first parse is noticed too.
    EXPECT_EQ(PropertyMap(second), nodes);
    // The comma stays inside the second item instead of splitting it into two.
    EXPECT_EQ(nodes.at("dc:subject[2]"), "beta, gamma");
    // The title given without a language takes the first place, so German, the next one written,
    // is item 2. The language is a qualifier, addressed with "?" in the path.
    EXPECT_EQ(nodes.at("dc:title[2]/?xml:lang"), "de");
    EXPECT_EQ(nodes.at("Iptc4xmpExt:LocationShown[1]/Iptc4xmpExt:City"), "Paris");
    // The letter is spelled as its two UTF-8 bytes, which keeps the expected value independent of
    // the source file's encoding.
    EXPECT_EQ(nodes.at("photoshop:City"), "Z\xc3\xbcrich");

    const std::string copy = dir.Write("copy.xmp", serialised);
    // exiftool's view of both files, less the writer's own name.
    auto read = [](const std::string& path) {
        std::string json = RunCommand("exiftool -j -struct -XMP:all -x XMP:XMPToolkit '" + path + "'");
        const size_t at = json.find("\"SourceFile\"");
        // Removes the line that names the input file, since the two paths differ and would make
        // otherwise equal output unequal. The newline itself stays.
        if (at != std::string::npos) json.erase(at, json.find('\n', at) - at);
        return json;
    };
    const std::string expected = read(original);
    // Two identical error outputs would also compare equal; finding a known value first shows that
    // the tool really read the metadata.
    EXPECT_NE(expected.find("Louvre"), std::string::npos);
    EXPECT_EQ(read(copy), expected);
}

TEST(XmpMeta, AttributeFormSidecarParses) {
    // Here the properties are attributes of rdf:Description instead of child elements, and the
    // packet wrapper stands around the XML. Both have to lead to the same kind of nodes as the
    // element form.
    const std::string sidecar =
        "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" xmp:Rating=\"3\" crs:Exposure2012=\"+0.50\" "
        "crs:HasSettings=\"True\"/></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
    const auto nodes = PropertyMap(ParsePacket(sidecar));
    EXPECT_EQ(nodes.at("xmp:Rating"), "3");
    // The value is kept as text, so the plus sign and the trailing zero are preserved.
    EXPECT_EQ(nodes.at("crs:Exposure2012"), "+0.50");
    EXPECT_EQ(nodes.at("crs:HasSettings"), "True");
}

TEST(XmpMeta, StandardNamespacesHaveTheirPrefixes) {
    // Starts from an empty object and parses nothing, so the prefixes must come from the toolkit's
    // own registration and not from declarations in a packet.
    SXMPMeta m;
    const struct {
        const char* ns;
        const char* prefix;
    } cases[] = {{kXmpNsExif, "exif"},
                 {kXmpNsExifEX, "exifEX"},
                 {kXmpNsAux, "aux"},
                 {kXmpNsTiff, "tiff"},
                 {kXmpNsXmp, "xmp"},
                 {kXmpNsPhotoshop, "photoshop"},
                 {kXmpNsDC, "dc"},
                 {kXmpNsCrs, "crs"},
                 {kXmpNsIptcCore, "Iptc4xmpCore"},
                 {kXmpNsIptcExt, "Iptc4xmpExt"}};
    // Stores the expected prefix as the value, so the check below needs no lookup: the exif entry
    // has to appear as path "exif:Probe" with value "exif".
    for (const auto& c : cases) m.SetProperty(c.ns, "Probe", c.prefix);
    for (const auto& [path, value] : PropertyMap(m)) EXPECT_EQ(path, value + ":Probe");
    std::string packet;
    m.SerializeToBuffer(&packet, kXMP_ReadOnlyPacket, 0);
    EXPECT_NE(packet.find("xmlns:exifEX=\"http://cipa.jp/exif/1.0/\""), std::string::npos);
    EXPECT_NE(packet.find("xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\""), std::string::npos);
    // The read-only option shows up in the packet trailer as "r", where a writable packet has "w".
    EXPECT_NE(packet.find("<?xpacket end=\"r\"?>"), std::string::npos);
}

}  // namespace
