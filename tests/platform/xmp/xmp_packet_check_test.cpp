// The check every packet passes before the toolkit: each limit just reached
// and just passed, the names the toolkit cannot write back, and the same
// verdict as the toolkit on input that is odd but parses, and on input that
// does not.
#include <gtest/gtest.h>

#include <exempi/xmp.h>

#include <string>

#include "platform/xmp/xmp_error_ids.h"
#include "platform/xmp/xmp_packet_check.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

std::string Rdf(const std::string& descriptions) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
           "xmlns:t=\"http://example.com/t/\">" +
           descriptions + "</rdf:RDF></x:xmpmeta>";
}

std::string Description(const std::string& body, const std::string& attributes = "") {
    return "<rdf:Description rdf:about=\"\"" + attributes + ">" + body + "</rdf:Description>";
}

// Seven nodes (three elements, rdf:about, three namespaces) around the body.
std::string Wrap(const std::string& body, const std::string& attributes = "") {
    return Rdf(Description(body, attributes));
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string Nested(int n) {
    return Repeat("<t:s rdf:parseType=\"Resource\">", n - 1) + "<t:s>v</t:s>" + Repeat("</t:s>", n - 1);
}

std::string Fields(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += " t:f" + std::to_string(i) + "=\"v\"";
    return out;
}

std::string Namespaces(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "<u:p" + std::to_string(i) + " xmlns:u=\"http://example.com/n" + std::to_string(i) + "/\">v</u:p" +
               std::to_string(i) + ">";
    return out;
}

constexpr char kUnwritable[] = "a namespace or rdf:about holding <, &, \" or a tab or line break";

// Small limits, so that each packet shows one of them.
constexpr XmpPacketLimits kSmall{2000, 6, 40, 4, 6, 5, 12};

TEST(XmpPacketCheck, FitsAtEachLimitAndNamesWhatItRefuses) {
    const auto bag = [](const std::string& items) { return Wrap("<t:b><rdf:Bag>" + items + "</rdf:Bag></t:b>"); };
    const struct {
        const char* what;
        std::string packet;
        const char* reason;  // null: fits
    } cases[] = {
        {"6 elements deep", Wrap(Nested(3)), nullptr},
        {"7 elements deep", Wrap(Nested(4)), "elements nested deeper than 6"},
        {"40 nodes", bag(Repeat("<rdf:li/>", 31)), nullptr},
        {"41 nodes", bag(Repeat("<rdf:li/>", 32)), "more than 40 elements and attributes"},
        {"namespace declarations are nodes", bag(Repeat("<rdf:li xmlns:t=\"http://example.com/t/\"/>", 16)),
         "more than 40 elements and attributes"},
        {"list items are no properties", bag(Repeat("<rdf:li/>", 8)), nullptr},
        {"4 properties in a struct", Wrap("<t:s><rdf:Description" + Fields(4) + "/></t:s>"), nullptr},
        {"5 properties in a struct",
         Wrap("<t:s><rdf:Description" + Fields(3) + "><t:a/><t:b/></rdf:Description></t:s>"),
         "more than 4 properties in one element"},
        {"6 at the top level over two descriptions",
         Rdf(Description("<t:a/><t:b/>") + Description("<t:c/>", Fields(1))), nullptr},
        {"7 at the top level over two descriptions",
         Rdf(Description("<t:a/><t:b/>") + Description("<t:c/>", Fields(2))),
         "more than 6 properties at the top level"},
        {"5 namespaces", Wrap(Namespaces(2)), nullptr},
        {"a namespace declared again counts once", Wrap(Namespaces(2) + "<t:x xmlns:t=\"http://example.com/t/\"/>"),
         nullptr},
        {"6 namespaces", Wrap(Namespaces(3)), "more than 5 namespaces"},
        // A break for each piece the text is kept in, and for each tab, line
        // feed, carriage return, <, > and &.
        {"12 text breaks", Wrap("<t:v>" + std::string(11, '\t') + "</t:v>"), nullptr},
        {"13 text breaks", Wrap("<t:v>" + std::string(12, '\t') + "</t:v>"),
         "more than 12 line breaks, tabs and markup characters in its text"},
        {"6 references, each a piece and a <", Wrap("<t:v>" + Repeat("&lt;", 6) + "</t:v>"), nullptr},
        {"7 references", Wrap("<t:v>" + Repeat("&lt;", 7) + "</t:v>"),
         "more than 12 line breaks, tabs and markup characters in its text"},
        {"6 line feeds, each a piece and a break", Wrap("<t:v>" + std::string(6, '\n') + "</t:v>"), nullptr},
        {"7 line feeds", Wrap("<t:v>" + std::string(7, '\n') + "</t:v>"),
         "more than 12 line breaks, tabs and markup characters in its text"},
        {"attribute values count", Wrap("", " t:v=\"" + Repeat("&#x9;", 13) + "\""),
         "more than 12 line breaks, tabs and markup characters in its text"},
        // Written back unescaped, these would make the DNG's packet
        // unreadable or name another namespace.
        {"a namespace holding <", Wrap("<u:v xmlns:u=\"http://example.com/&lt;/\">v</u:v>"), kUnwritable},
        {"a namespace holding \"", Wrap("<u:v xmlns:u=\"http://example.com/&quot;/\">v</u:v>"), kUnwritable},
        {"a namespace holding a line break", Wrap("<u:v xmlns:u=\"http://example.com/&#xA;/\">v</u:v>"), kUnwritable},
        {"an rdf:about holding &", Rdf("<rdf:Description rdf:about=\"a&amp;b\"/>"), kUnwritable},
        {"a bare about holding <", Rdf("<rdf:Description about=\"a&lt;b\"/>"), kUnwritable},
        {"a namespace and an rdf:about holding >", Rdf("<rdf:Description rdf:about=\"a>b\" xmlns:u=\"u:>\"/>"),
         nullptr},
        {"2000 bytes", Wrap("") + std::string(2000 - Wrap("").size(), ' '), nullptr},
        {"2001 bytes", Wrap("") + std::string(2001 - Wrap("").size(), ' '), "larger than 2000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const XmpPacketCheck check = CheckXmpPacket(c.packet.data(), c.packet.size(), kSmall);
        if (!c.reason) {
            EXPECT_EQ(check.verdict, XmpPacketVerdict::kFits) << check.reason;
        } else {
            EXPECT_EQ(check.verdict, XmpPacketVerdict::kRefused);
            EXPECT_EQ(check.reason, c.reason);
        }
    }
}

// The toolkit takes a packet only when the check finds it well formed, and
// takes every such packet unless its RDF is at fault.
TEST(XmpPacketCheck, AgreesWithTheToolkitOnWhatIsWellFormed) {
    const std::string good = Wrap("<t:v>v</t:v>");
    std::string utf16;
    for (char ch : good) utf16 += std::string{ch, '\0'};
    std::string utf32;
    for (char ch : good) utf32 += std::string{ch, '\0', '\0', '\0'};
    const struct {
        const char* what;
        std::string packet;
        bool wellFormed;
        bool rdfAtFault = false;
    } cases[] = {
        {"a packet", good, true},
        {"well formed, no RDF", "<a><b/></a>", true, true},
        {"RDF the toolkit refuses", Wrap("<t:v rdf:resource=\"r\">v</t:v>"), true, true},
        {"control characters",
         Wrap("<t:v>a\x01\x1f\x7f"
              "b</t:v>"),
         true},
        {"a control character in a name", Wrap("<t:v\x01>v</t:v>"), true},
        {"Windows-1252 and Latin-1 bytes", Wrap("<t:v>\x80\x81\x9f\xe9</t:v>"), true},
        {"a Windows-1252 byte in a name", Wrap("<t:v\x80>v</t:v\x80>"), false},
        {"a Latin-1 letter in a name", Wrap("<t:v\xe9>v</t:v\xe9>"), true},
        {"references the toolkit replaces", Wrap("<t:v>&#x1;&#x01;&#x41;&#x7f;</t:v>"), true},
        {"references it leaves", Wrap("<t:v>&#x9;&#xA;&#x0d;&#x20AC;</t:v>"), true},
        {"a reference to a control character it leaves", Wrap("<t:v>&#x001;</t:v>"), false},
        {"a cut UTF-8 sequence", Wrap("<t:v>\xe2\x82</t:v>"), true},
        {"UTF-16", utf16, true},
        {"UTF-8 with its mark", "\xef\xbb\xbf" + good, true},
        {"inside another element", "<a>" + good + "</a>", true},
        {"a processing instruction", "<?xpacket begin=\"\"?>" + good + "<?xpacket end=\"w\"?>", true},
        {"cut", good.substr(0, good.size() - 5), false},
        {"a tag that does not match", Wrap("<t:v>v</t:w>"), false},
        {"an undeclared prefix", Wrap("<u:v>v</u:v>"), false},
        {"a namespace name with the separator", Wrap("<u:v xmlns:u=\"mailto:a@b\">v</u:v>"), true},
        {"a DOCTYPE", "<!DOCTYPE x [<!ENTITY e \"v\">]>" + Wrap("<t:v>&e;</t:v>"), false},
        {"UTF-16 declared, UTF-8 given", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + good, false},
        {"Latin-1 declared, ASCII given", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + good, true},
        {"an encoding expat does not know", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>" + good, false},
        {"an element after the root", good + "<a/>", false},
        {"text after the root", good + "text", false},
        {"spaces only", "   ", false},
        {"UTF-32", utf32, false},
        {"UTF-32 with its mark", std::string("\xff\xfe\0\0", 4) + utf32, false},
    };
    EnsureXmpToolkit();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckXmpPacket(c.packet.data(), c.packet.size()).verdict,
                  c.wellFormed ? XmpPacketVerdict::kFits : XmpPacketVerdict::kNotWellFormed);
        XmpPtr x = xmp_new_empty();
        ::testing::internal::CaptureStderr();
        const bool parsed = xmp_parse(x, c.packet.data(), c.packet.size());
        ::testing::internal::GetCapturedStderr();
        xmp_free(x);
        EXPECT_EQ(parsed, c.wellFormed && !c.rdfAtFault);
    }
}

// What the toolkit would refuse is named where the check can tell why: a
// DOCTYPE (and with it any entity, none of which expat is let expand), text
// in UTF-32, an encoding declaration the bytes do not match or one expat does
// not read. Other XML at fault has no reason of its own. Parsing throws the
// reason, or the general one.
TEST(XmpPacketCheck, NamesWhatTheToolkitWouldRefuse) {
    const std::string good = Wrap("<t:v>v</t:v>");
    const auto wide = [](const std::string& text, size_t width, bool bigEndian) {
        std::string out;
        for (char ch : text) {
            std::string unit(width, '\0');
            unit[bigEndian ? width - 1 : 0] = ch;
            out += unit;
        }
        return out;
    };
    std::string laughs = "<!ENTITY l0 \"ha\">";
    for (int i = 1; i < 10; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + Repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
    const char* const doctype = "a DOCTYPE, which XMP does not allow";
    const char* const utf32 = "text in UTF-32";
    const char* const mismatch = "an encoding declaration its bytes do not match";
    const struct {
        const char* what;
        std::string packet;
        const char* reason;  // null: fits; empty: not well formed, no reason of its own
    } cases[] = {
        {"a DOCTYPE", "<!DOCTYPE x:xmpmeta>" + good, doctype},
        {"entities that double a billion times", "<!DOCTYPE x:xmpmeta [" + laughs + "]>" + Wrap("<t:v>&l9;</t:v>"),
         doctype},
        {"an external entity",
         "<!DOCTYPE x:xmpmeta [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + Wrap("<t:v>&e;</t:v>"), doctype},
        {"a DOCTYPE after the packet's instruction", "<?xpacket begin=\"\"?><!DOCTYPE x:xmpmeta>" + good, doctype},
        {"UTF-32, little-endian", wide(good, 4, false), utf32},
        {"UTF-32, big-endian", wide(good, 4, true), utf32},
        {"UTF-32 with its mark, little-endian", std::string("\xff\xfe\0\0", 4) + wide(good, 4, false), utf32},
        {"UTF-32 with its mark, big-endian", std::string("\0\0\xfe\xff", 4) + wide(good, 4, true), utf32},
        {"UTF-16 declared, UTF-8 given", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + good, mismatch},
        {"UTF-8 declared, UTF-16 given", wide("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + good, 2, false), mismatch},
        {"an encoding expat does not know", "<?xml version=\"1.0\" encoding=\"UTF-32\"?>" + good,
         "an encoding other than UTF-8, UTF-16, ISO-8859-1 or US-ASCII"},
        {"a tag that does not match", Wrap("<t:v>v</t:w>"), ""},
        {"UTF-16, which is no UTF-32", wide(good, 2, false), nullptr},
    };
    EnsureXmpToolkit();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const XmpPacketCheck check = CheckXmpPacket(c.packet.data(), c.packet.size());
        if (!c.reason) {
            EXPECT_EQ(check.verdict, XmpPacketVerdict::kFits);
            continue;
        }
        EXPECT_EQ(check.verdict, XmpPacketVerdict::kNotWellFormed);
        EXPECT_EQ(check.reason, c.reason);
        SXMPMeta m;
        try {
            m.ParseFromBuffer(c.packet.data(), uint32_t(c.packet.size()));
            ADD_FAILURE() << "parsed";
        } catch (const XMP_Error& e) {
            EXPECT_EQ(e.GetID(), kXmpErrBadXml);
            EXPECT_STREQ(e.GetErrMsg(), *c.reason ? c.reason : "XMP packet could not be parsed");
        }
    }
}

// Through the toolkit's parse: a packet past a limit is refused with the
// limit, and the object is left empty; the real limits hold at their edge.
TEST(XmpPacketCheck, ParsingRefusesAPacketPastALimit) {
    const struct {
        std::string packet;
        const char* reason;
    } cases[] = {
        {Wrap(Nested(kXmpPacketLimits.depth - 3)), nullptr},
        {Wrap(Nested(kXmpPacketLimits.depth - 2)), "elements nested deeper than 64"},
        {Wrap("", Fields(int(kXmpPacketLimits.topLevel) - 1)), nullptr},
        {Wrap("", Fields(int(kXmpPacketLimits.topLevel))), "more than 1024 properties at the top level"},
        {std::string(kXmpPacketLimits.bytes + 1, ' '), "larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        SXMPMeta m = ParsePacket(Wrap("<t:before>v</t:before>"));
        try {
            m.ParseFromBuffer(c.packet.data(), uint32_t(c.packet.size()));
            EXPECT_EQ(c.reason, nullptr);
            EXPECT_FALSE(m.IsEmpty());
        } catch (const XMP_Error& e) {
            ASSERT_NE(c.reason, nullptr) << e.GetErrMsg();
            EXPECT_EQ(e.GetID(), kXmpErrPacketRefused);
            EXPECT_STREQ(e.GetErrMsg(), c.reason);
            EXPECT_TRUE(m.IsEmpty());
        }
    }
}

// The namespaces a packet brings the toolkit count against the run's budget
// once each: a packet whose new ones are more than is left is refused and
// takes nothing; one whose namespaces the toolkit knows takes nothing.
TEST(XmpPacketCheck, NewNamespacesCountAgainstTheRunsBudget) {
    const auto declaring = [](const std::string& run, int first, int n) {
        std::string body;
        for (int i = first; i < first + n; ++i) {
            const std::string name = "p" + std::to_string(i);
            body += "<t:" + name + " xmlns:t=\"http://example.com/budget-" + run + "/" + std::to_string(i) +
                    "/\">v</t:" + name + ">";
        }
        return Wrap(body);  // the wrapper's namespaces are known or counted once
    };
    static int runs = 0;  // names of namespaces no earlier run of the test declared
    const std::string run = std::to_string(++runs);
    SXMPMeta m;
    m.ParseFromBuffer(Wrap("").data(), uint32_t(Wrap("").size()));
    SetXmpNewNamespacesLeftForTesting(10);
    const struct {
        std::string packet;
        bool parses;
    } steps[] = {
        {declaring(run, 0, 11), false},  // 11 of 10
        {declaring(run, 0, 6), true},    // 4 left
        {declaring(run, 0, 6), true},    // known now: still 4 left
        {declaring(run, 6, 5), false},   // 5 of 4
        {declaring(run, 3, 7), true},    // 4 of them new: none left
        {declaring(run, 20, 1), false},  // a single new one
    };
    for (const auto& step : steps) {
        try {
            m.ParseFromBuffer(step.packet.data(), uint32_t(step.packet.size()));
            EXPECT_TRUE(step.parses);
        } catch (const XMP_Error& e) {
            EXPECT_FALSE(step.parses);
            EXPECT_EQ(e.GetID(), kXmpErrPacketRefused);
            EXPECT_STREQ(e.GetErrMsg(),
                         "the run's budget of 4096 new namespaces is used up; converting the file in a run of its "
                         "own keeps its metadata");
        }
    }
    SetXmpNewNamespacesLeftForTesting(kXmpNewNamespacesPerRun);
}

}  // namespace
