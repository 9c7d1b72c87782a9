#include "platform/os/processor_count.h"

#include <cstdio>
#include <set>
#include <utility>

namespace {
bool ReadNumber(const std::string& path, long* value) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    const bool ok = std::fscanf(f, "%ld", value) == 1;
    std::fclose(f);
    return ok;
}
}  // namespace

int CountPhysicalCores(const std::string& cpuFolder, const cpu_set_t& mask) {
    std::set<std::pair<long, long>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &mask)) continue;
        const std::string topology = cpuFolder + "/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0, core = 0;
        if (!ReadNumber(topology + "physical_package_id", &package) || !ReadNumber(topology + "core_id", &core))
            return 1;
        cores.emplace(package, core);
    }
    return cores.empty() ? 1 : static_cast<int>(cores.size());
}

int GetPhysicalCoreCount() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
    return CountPhysicalCores("/sys/devices/system/cpu", mask);
}
