// What `--version` prints for either program: its name and the project's
// version, then the raw library it runs, so that a report names the build.
#pragma once

#include <string>

std::string ProgramVersionText(const char* program);
