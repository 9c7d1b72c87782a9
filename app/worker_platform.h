// The platform services a worker uses around a job: the power assertion it
// holds while the job runs, the checks of where the DNG goes, and the
// post-save steps on the written file. Tests replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/output_folder.h"

struct WorkerPlatform {
    std::function<bool(const char* kind, int level, const char* name, uint32_t* id)> createPowerAssertion;
    std::function<void(uint32_t id)> releasePowerAssertion;
    std::function<bool(const std::string& path, const std::vector<std::string>& tags)> setFileTags;
    std::function<bool(const std::string& from, const std::string& to)> copyModificationTime;
    std::function<bool(const std::string& path, bool on)> setImmutableFlag;
    std::function<bool(const std::string& program, const std::string& file)> openFileWithApplication;
    // Before a job is loaded: why its folder cannot take the DNG (none: not
    // checked). After a failed save: why it failed, from the output path and
    // the DNG's size (none: not said).
    std::function<SaveProblem(const std::string& folder, bool mayCreate)> saveFolderProblem;
    std::function<SaveProblem(const std::string& path, uint64_t bytes)> saveFailureReason;
};

// The services of platform/os.
const WorkerPlatform& SystemWorkerPlatform();
