#include <wx/init.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>

#include "app/stop_signals.h"
#include "cli/front_end.h"
#include "platform/os/immediate_exit.h"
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
    // A stop as the run starts cancels it as it would later.
    TakeStopsFromStart();
    // Character handling from the environment, UTF-8 when it names none;
    // numbers keep the C locale, so the log's figures look the same everywhere.
    if (!std::setlocale(LC_CTYPE, "") || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
    wxInitializer initializer;
    if (!initializer.IsOk()) {
        std::fputs("zandrith: the string library could not start\n", stderr);
        return kExitFailure;
    }
    if (!CheckProcessorAtStartup(stderr)) return kExitFailure;
    FrontEndConfig config;
    config.services.endsWithLastJob = true;
    bool leaveMemory = false;
    config.endLeavesMemory = &leaveMemory;
    const int status = RunZandrith(argc, argv, config);
    std::fflush(nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // the sanitizers report at exit
    // The run's memory is freed after the caller sees the end, not before.
    if (leaveMemory) EndProcessLeavingItsMemory(status);
#endif
    return status;
}
