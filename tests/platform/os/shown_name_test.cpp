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
        {"nel \xc2\x85.CR2", "nel \\xc2\\x85.CR2"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        // Bidirectional formatting and line separators: a name that reads as
        // another, or splits its line, in some viewers.
        {"rlo \xe2\x80\xae"
         "2RC.gpj",
         "rlo \\xe2\\x80\\xae2RC.gpj"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xe2\x81\xa6i\xe2\x81\xa9\xe2\x81\xa7\xe2\x81\xa8",
         "\\xe2\\x81\\xa6i\\xe2\\x81\\xa9\\xe2\\x81\\xa7\\xe2\\x81\\xa8"},
        {"lrm\xe2\x80\x8e rlm\xe2\x80\x8f alm\xd8\x9c", "lrm\\xe2\\x80\\x8e rlm\\xe2\\x80\\x8f alm\\xd8\\x9c"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
        // Their neighbours are text: zero width joiner, narrow no-break
        // space, Arabic letters, an unassigned U+2065.
        {"\xe2\x80\x8d\xe2\x80\xaf\xd8\x9b\xd8\xa0\xe2\x81\xa5",
         "\xe2\x80\x8d\xe2\x80\xaf\xd8\x9b\xd8\xa0\xe2\x81\xa5"},
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {"cut \xe6\x9d", "cut \\xe6\\x9d"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(ShownName(c.name), c.shown) << c.shown;
}

}  // namespace
