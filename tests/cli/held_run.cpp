// The front end with scripted stages and two workers, each job held in its
// demosaic until the test lets it go, so that a stop always finds the files
// it is to cancel running:
//
//   held_run STATE FILE...
//
// STATE is a folder: "ready" appears once two jobs are held, "NAME.held" for
// each held job's file, "NAME.canceled" once a held job has seen its cancel;
// the jobs go on once "release" exists (or after 60 s, a hang guard). A job
// that starts after it is not held. Ends with the front end's status.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/front_end.h"
#include "tests/app/scripted_engine.h"

namespace {
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

void Mark(const std::string& path) { std::ofstream(path) << "x"; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: held_run STATE FILE...\n", stderr);
        return 2;
    }
    const std::string state = argv[1];
    const std::string release = state + "/release";
    const int toHold = argc - 2 < 2 ? argc - 2 : 2;
    setenv("XDG_CONFIG_HOME", (state + "/config").c_str(), 1);

    ScriptedEngine engine;
    // Each job runs on one worker thread: its file's name, as loading saw
    // it (a plain array: a worker may outlive main's return).
    static thread_local char input[256];
    engine.script().hook = [](const std::string& stage, const std::string& name) {
        if (stage == "LoadRawImage") std::snprintf(input, sizeof input, "%s", name.c_str());
    };
    EngineSeam seam = engine.seam();
    std::atomic<int> held{0};
    seam.DemosaicRawImage = [real = seam.DemosaicRawImage, &held, state, release, toHold](RawImageContext& c,
                                                                                          int32_t method) {
        if (!Exists(release)) {
            const std::string name(input);
            Mark(state + "/" + name + ".held");
            if (held.fetch_add(1) + 1 == toHold) Mark(state + "/ready");
            bool canceled = false;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!Exists(release) && std::chrono::steady_clock::now() < giveUp) {
                if (!canceled && c.mContinue && !c.mContinue->load()) {
                    canceled = true;
                    Mark(state + "/" + name + ".canceled");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return real(c, method);
    };
    QuietWorkerPlatform quiet;
    WorkerPlatform platform = quiet.platform();
    FrontEndConfig config;
    config.services.engine = &seam;
    config.services.workerPlatform = &platform;
    config.services.physicalCoreCount = [] { return 2; };
    config.services.runLimits = [] { return RunLimits(); };
    config.services.libraries.initializeXmpToolkit = [] {};
    config.services.libraries.terminateXmpToolkit = [] {};
    config.services.libraries.initializeDngXmp = [](const char*) {};
    config.services.libraries.terminateDngXmp = [] {};
    std::vector<std::string> args = {"zandrith", "--set", "batchImagesOneByOne=NO"};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> argvOfRun;
    for (std::string& a : args) argvOfRun.push_back(a.data());
    argvOfRun.push_back(nullptr);
    const int status = RunZandrith(int(args.size()), argvOfRun.data(), config);
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
