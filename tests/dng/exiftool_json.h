// exiftool's reading of a file (`exiftool -j -G1 -n`) as "Group:Tag" -> the
// value's text: strings unescaped, numbers exactly as written.
#pragma once

#include <cctype>
#include <map>
#include <string>

#include "tests/platform/xmp/xmp_test_support.h"

using ExiftoolTags = std::map<std::string, std::string>;

// The cursor i is shared by both lambdas and the loop, which reads key, colon, value and comma in
// turn and stops at the first character that does not fit. Pairs read up to there are still
// returned, and text without a brace gives an empty map. Only the first object is read.
inline ExiftoolTags ParseExiftoolJson(const std::string& json) {
    ExiftoolTags tags;
    size_t i = json.find('{');
    if (i == std::string::npos) return tags;
    ++i;
    auto skipSpace = [&] {
        while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
    };
    auto readString = [&] {
        std::string s;
        ++i;  // opening quote
        while (i < json.size() && json[i] != '"') {
            char c = json[i++];
            if (c == '\\' && i < json.size()) {
                // Taking the character after a backslash here keeps an escaped quote from ending
                // the string; an escaped slash or backslash stands for itself.
                c = json[i++];
                if (c == 'n')
                    c = '\n';
                else if (c == 't')
                    c = '\t';
                else if (c == 'u' && i + 4 <= json.size()) {
                    const unsigned cp = unsigned(std::stoul(json.substr(i, 4), nullptr, 16));
                    i += 4;
                    if (cp < 0x80)
                        s += char(cp);
                    else if (cp < 0x800)
                        s += {char(0xC0 | cp >> 6), char(0x80 | (cp & 0x3F))};
                    else
                        s += {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 0x3F)), char(0x80 | (cp & 0x3F))};
                    // The bytes are already in s; falling through would add the letter u as well.
                    continue;
                }
            }
            s += c;
        }
        ++i;  // closing quote
        return s;
    };
    for (;;) {
        skipSpace();
        if (i >= json.size() || json[i] != '"') break;
        const std::string key = readString();
        skipSpace();
        if (i >= json.size() || json[i] != ':') break;
        ++i;
        skipSpace();
        std::string value;
        if (i < json.size() && json[i] == '"') {
            value = readString();
        } else if (i < json.size() && (json[i] == '[' || json[i] == '{')) {
            // Nested values stay raw text. In ["a]",2] the first ] lies inside a string and is not
            // counted; the second brings depth back to 0.
            int depth = 0;
            bool inString = false;
            const size_t start = i;
            for (; i < json.size(); ++i) {
                const char c = json[i];
                if (inString) {
                    if (c == '\\')
                        ++i;
                    else if (c == '"')
                        inString = false;
                } else if (c == '"') {
                    inString = true;
                } else if (c == '[' || c == '{') {
                    ++depth;
                } else if ((c == ']' || c == '}') && --depth == 0) {
                    // The break skips the loop's own increment, so i moves past the bracket here,
                    // which also keeps the bracket in the value.
                    ++i;
                    break;
                }
            }
            value = json.substr(start, i - start);
        } else {
            const size_t start = i;
            while (i < json.size() && json[i] != ',' && json[i] != '}' && json[i] != '\n') ++i;
            value = json.substr(start, i - start);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
        }
        tags[key] = value;
        skipSpace();
        if (i < json.size() && json[i] == ',')
            ++i;
        else
            break;
    }
    return tags;
}

// Passing options replaces the default, so -G1 must be repeated where keys should carry their
// group. The path is put between single quotes and must not contain one.
inline ExiftoolTags ReadWithExiftool(const std::string& path, const std::string& options = "-G1 -n") {
    return ParseExiftoolJson(RunCommand("exiftool -j " + options + " '" + path + "' 2>/dev/null"));
}
