// The raw library this process runs, as it names itself at run time: the
// shared library loaded, which may differ from the headers built against.
#pragma once

#include <string>

std::string RawLibraryVersion();
