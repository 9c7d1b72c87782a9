// How the log names the raw files of one opening (a command line, a drop, a
// choice in the Open panel): two files of one name in different folders
// must not read alike.
#pragma once

#include <string>
#include <vector>

// For each path, its file name when no other path has that name; else its
// last components, as few as tell it from every other path of that name
// ("card1/IMG_0001.CR2"), or the whole path when none do (the same path
// twice).
std::vector<std::string> DistinctInputNames(const std::vector<std::string>& paths);
