/*
 * Copies LibRaw's version text into a std::string.
 */
#include "raw/raw_library.h"

#include <libraw/libraw.h>

std::string RawLibraryVersion() {
    const char* version = libraw_version();
    // A std::string must not be built from null.
    return version ? version : "";
}
