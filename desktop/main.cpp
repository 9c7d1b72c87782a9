#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>

#include "app/program_version.h"
#include "app/stop_signals.h"
#include "app/usage_text.h"
#include "desktop/quillmark_app.h"
#include "platform/os/processor_check.h"

namespace {
// Before every library's initialisers (the string library's read the
// locale): a stop while the program loads is held for the watch as a later
// one is, never the signal's default action.
void TakeStopsAsTheProgramLoads(int, char**, char**) { TakeStopsFromStart(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kTakeStops)(int, char**,
                                                                       char**) = TakeStopsAsTheProgramLoads;
}  // namespace

int main(int argc, char** argv) {
    // A logout as the window starts stops it as it would later.
    TakeStopsFromStart();
    // Character handling from the environment, UTF-8 when it names none.
    if (!std::setlocale(LC_CTYPE, "") || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
    // Before anything opens a display: a bug report needs it without one,
    // and a reader of the usage has none, perhaps.
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(ProgramVersionText("zandrith-quillmark").c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(WindowUsageText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!CheckProcessorAtStartup(stderr)) return 1;
    return QuillmarkMain(argc, argv);
}
