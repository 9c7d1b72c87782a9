// Writes the manual pages and the bash completion at build time, from the
// same tables as --help: make_docs FOLDER.
#include <wx/init.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cli/command_text.h"

namespace {
bool Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::fprintf(stderr, "make_docs: %s could not be written\n", path.c_str());
    return static_cast<bool>(out);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_docs FOLDER\n", stderr);
        return 2;
    }
    wxInitializer initializer;
    const std::string dir = argv[1];
    const bool ok = Write(dir + "/zandrith.1", ManualPage(ManualProgram::kCommand)) &&
                    Write(dir + "/zandrith-quillmark.1", ManualPage(ManualProgram::kWindow)) &&
                    Write(dir + "/zandrith.bash", BashCompletionScript());
    return ok ? 0 : 1;
}
