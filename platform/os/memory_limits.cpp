#include "platform/os/memory_limits.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {
// Cgroup v1 writes its "no limit" as the largest page count in bytes;
// anything this large limits nothing a run could reach.
constexpr uint64_t kUnlimitedFrom = uint64_t(1) << 62;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first unsigned number of the file; none when it holds none ("max").
std::optional<uint64_t> ReadNumber(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) return std::nullopt;
    try {
        return std::stoull(word);
    } catch (...) {
        return std::nullopt;
    }
}

// The number after "key" at the start of a line of a "key value" file (the
// unit, "kB", multiplied in).
std::optional<uint64_t> FieldOf(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0 || line.size() == key.size()) continue;
        const char after = line[key.size()];
        if (after != ' ' && after != ':' && after != '\t') continue;
        std::istringstream fields(line.substr(key.size() + 1));
        uint64_t value = 0;
        std::string unit;
        if (!(fields >> value)) return std::nullopt;
        fields >> unit;
        return unit == "kB" ? value * 1024 : value;
    }
    return std::nullopt;
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    return parts;
}

// A mount point as the tree under test holds it.
std::string UnderSys(const std::string& mountPoint, const LimitSources& s) {
    if (mountPoint == "/sys" || mountPoint.rfind("/sys/", 0) == 0) return s.sys + mountPoint.substr(4);
    return mountPoint;
}

// Mountinfo writes blanks and backslashes in paths as octal escapes.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

struct Hierarchy {
    bool v2 = false;
    std::string path;  // the process's cgroup in it
};

// The memory hierarchies the process is in: the v1 one with the memory
// controller, and the v2 one.
std::vector<Hierarchy> MemoryHierarchies(const LimitSources& s) {
    std::vector<Hierarchy> found;
    std::istringstream in(ReadText(s.proc + "/self/cgroup"));
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            found.push_back({true, path});
            continue;
        }
        const std::vector<std::string> names = Split(controllers, ',');
        if (std::find(names.begin(), names.end(), "memory") != names.end()) found.push_back({false, path});
    }
    return found;
}

// The folder of the process's cgroup in the hierarchy, and the hierarchy's
// mount point (where the walk up stops); empty when it is not mounted.
std::pair<std::string, std::string> CgroupFolder(const Hierarchy& h, const LimitSources& s) {
    std::istringstream in(ReadText(s.proc + "/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = Split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
        const std::string type = *(dash + 1);
        if (h.v2 ? type != "cgroup2" : type != "cgroup") continue;
        if (!h.v2) {
            const std::vector<std::string> options =
                dash + 3 < fields.end() ? Split(*(dash + 3), ',') : std::vector<std::string>{};
            if (std::find(options.begin(), options.end(), "memory") == options.end()) continue;
        }
        const std::string root = Unescape(fields[3]);
        const std::string mount = UnderSys(Unescape(fields[4]), s);
        // A mount of a part of the tree (a container's) holds the path less
        // that part; a path outside it is not reachable through it.
        std::string rest = h.path;
        if (root != "/") {
            if (rest.compare(0, root.size(), root) != 0 || (rest.size() > root.size() && rest[root.size()] != '/'))
                continue;
            rest = rest.substr(root.size());
        }
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        return {mount + rest, mount};
    }
    return {};
}

// Memory the group holds that the kernel cannot take back: its usage less
// the file pages it would drop first.
uint64_t Held(const std::string& folder, bool v2) {
    const std::optional<uint64_t> usage = ReadNumber(folder + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (!usage) return 0;
    const std::optional<uint64_t> inactive =
        FieldOf(ReadText(folder + "/memory.stat"), v2 ? "inactive_file" : "total_inactive_file");
    return *usage - std::min(*usage, inactive.value_or(0));
}
}  // namespace

CgroupMemory ReadCgroupMemory(const LimitSources& s) {
    CgroupMemory result;
    for (const Hierarchy& h : MemoryHierarchies(s)) {
        const auto [folder, mount] = CgroupFolder(h, s);
        if (folder.empty()) continue;
        // Every ancestor's limit holds as well: the least of them, and the
        // least room left under any.
        for (std::string level = folder;; level = level.substr(0, level.rfind('/'))) {
            const std::optional<uint64_t> limit = ReadNumber(level + (h.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
            if (limit && *limit < kUnlimitedFrom) {
                result.limit = std::min(result.limit, *limit);
                const uint64_t held = Held(level, h.v2);
                result.room = std::min(result.room, *limit - std::min(*limit, held));
            }
            if (level.size() <= mount.size() || level.rfind('/') == std::string::npos) break;
        }
    }
    return result;
}

RunLimits ReadRunLimits(const LimitSources& s) {
    RunLimits r;
    const CgroupMemory cgroup = ReadCgroupMemory(s);
    if (cgroup.limit != kNoLimit) {
        r.memoryRoom = cgroup.room;
        r.memoryLimit = cgroup.limit;
        r.memoryBound = MemoryBound::kCgroup;
    }
    if (const std::optional<uint64_t> available = FieldOf(ReadText(s.proc + "/meminfo"), "MemAvailable");
        available && *available < r.memoryRoom) {
        r.memoryRoom = *available;
        r.memoryLimit = *available;
        r.memoryBound = MemoryBound::kAvailable;
    }

    auto limitOf = [](const std::optional<rlimit>& given, int resource) -> uint64_t {
        rlimit l{RLIM_INFINITY, RLIM_INFINITY};
        if (given)
            l = *given;
        else if (getrlimit(resource, &l) != 0)
            return kNoLimit;
        return l.rlim_cur == RLIM_INFINITY ? kNoLimit : uint64_t(l.rlim_cur);
    };
    const std::string status = ReadText(s.proc + "/self/status");
    if (const uint64_t space = limitOf(s.addressSpace, RLIMIT_AS); space != kNoLimit) {
        const uint64_t held = FieldOf(status, "VmSize").value_or(0);
        r.addressSpaceLimit = space;
        r.addressSpaceRoom = space - std::min(space, held);
    }

    // Root is not held to the process limit.
    const uid_t user = s.user ? *s.user : getuid();
    if (const uint64_t processes = limitOf(s.processes, RLIMIT_NPROC); processes != kNoLimit && user != 0) {
        uint64_t tasks = 0;
        if (DIR* dir = opendir(s.proc.c_str())) {
            while (const dirent* e = readdir(dir)) {
                if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
                const std::string text = ReadText(s.proc + "/" + e->d_name + "/status");
                const std::optional<uint64_t> uid = FieldOf(text, "Uid");
                if (uid && *uid == user) tasks += FieldOf(text, "Threads").value_or(1);
            }
            closedir(dir);
        }
        r.processLimit = processes;
        r.processRoom = processes - std::min(processes, tasks);
    }

    if (const uint64_t descriptors = limitOf(s.descriptors, RLIMIT_NOFILE); descriptors != kNoLimit) {
        uint64_t open = 0;
        // The listing's own descriptor is among them: one too many at most.
        if (DIR* dir = opendir((s.proc + "/self/fd").c_str())) {
            while (const dirent* e = readdir(dir))
                if (e->d_name[0] != '.') ++open;
            closedir(dir);
        }
        r.descriptorLimit = descriptors;
        r.descriptorRoom = descriptors - std::min(descriptors, open);
    }
    return r;
}
