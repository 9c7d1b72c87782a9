#include "platform/os/shown_name.h"

#include <gtest/gtest.h>

namespace {

TEST(ShownNameTest, ControlCharactersAndBrokenBytesAreEscaped) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"IMG_0001.CR2", "IMG_0001.CR2"},
        {"Größe 東京 😀.cr3", "Größe 東京 😀.cr3"},
        {"a\nb.CR2", "a\\nb.CR2"},
        {"\x1b[2J\x1b[H.CR2", "\\x1b[2J\\x1b[H.CR2"},
        {"tab\there\rcr\a\b\v\f", "tab\\there\\rcr\\a\\b\\v\\f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\xc2\\x9b31m"},  // the one-byte CSI of some terminals
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {"cut \xe6\x9d", "cut \\xe6\\x9d"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(ShownName(c.name), c.shown) << c.shown;
}

}  // namespace
