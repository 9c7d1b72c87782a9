// How a name from outside (a path, a file name, a settings value) is shown in
// a log, status or message line.
#pragma once

#include <string>
#include <string_view>

// The bytes as they are, except what could end a line, move the cursor or
// make one name look like another: control characters (C0, DEL and the C1
// range), the bidirectional formatting characters and the line and paragraph
// separators, bytes that are not UTF-8, and the backslash, each written as a
// C-style escape ("\n", "\t", "\\", "\x1b", "\xc2\x9b", "\xe2\x80\xae"), as
// `ls -b` does. An empty name is shown as "".
std::string ShownName(std::string_view bytes);
