/*
 * Joins the program's name, the project's version and LibRaw's into two lines, each ended by a
 * newline.
 */
#include "app/program_version.h"

#include "core/version.h"
#include "raw/raw_library.h"

std::string ProgramVersionText(const char* program) {
    return std::string(program) + " " + ZANDRITH_VERSION + "\nLibRaw " + RawLibraryVersion() + "\n";
}
