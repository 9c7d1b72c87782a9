#include "platform/os/memory_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace {
// Cgroup v1 writes its "no limit" as the largest page count in bytes;
// anything this large limits nothing a run could reach.
constexpr uint64_t kUnlimitedFrom = uint64_t(1) << 62;
// Folders a search for the run's group looks at before it gives up: a
// machine's whole tree is seldom larger, and a huge one is not walked.
constexpr size_t kSearchBudget = 4096;
// Processes past which no run's sizing turns on the exact count.
constexpr uint64_t kAmpleProcessRoom = 4096;
// Nothing /proc or /sys writes for this reader is larger.
constexpr size_t kLargestText = size_t(16) << 20;

uint64_t Less(uint64_t a, uint64_t b) { return a - std::min(a, b); }
// Short of kNoLimit, which says no limit was found.
uint64_t Plus(uint64_t a, uint64_t b) { return a >= kNoLimit - 1 || b >= kNoLimit - 1 - a ? kNoLimit - 1 : a + b; }

std::string ReadText(const std::string& path, size_t most = kLargestText) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    while (text.size() < most) {
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, most - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    close(fd);
    return text;
}

// A whole word of decimal digits that fits; none for anything else ("max",
// "-1", "700M", an overflow).
std::optional<uint64_t> Number(std::string_view word) {
    if (word.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (kNoLimit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The words of a line, split at blanks.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size();) {
        while (at < line.size() && Blank(line[at])) ++at;
        size_t end = at;
        while (end < line.size() && !Blank(line[end])) ++end;
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// The file's first word as a number: a cgroup's one-value files.
std::optional<uint64_t> ReadNumber(const std::string& path) {
    const std::string text = ReadText(path, 64);
    const std::vector<std::string_view> words = Words(text);
    return words.empty() ? std::nullopt : Number(words[0]);
}

// A memory limit: none for "max", v1's unlimited value, or no number.
std::optional<uint64_t> ReadLimit(const std::string& path) {
    const std::optional<uint64_t> limit = ReadNumber(path);
    return limit && *limit < kUnlimitedFrom ? limit : std::nullopt;
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The words after "key" on the first line that starts with it, in a "key
// value" or "Key:\tvalue kB" file.
std::vector<std::string_view> WordsOf(std::string_view text, std::string_view key) {
    for (const std::string_view line : Lines(text)) {
        if (line.substr(0, key.size()) != key || line.size() == key.size()) continue;
        const char after = line[key.size()];
        if (after == ' ' || after == ':' || after == '\t') return Words(line.substr(key.size() + 1));
    }
    return {};
}

// The number after "key", in bytes where it is given in kB.
std::optional<uint64_t> FieldOf(std::string_view text, std::string_view key) {
    const std::vector<std::string_view> words = WordsOf(text, key);
    const std::optional<uint64_t> value = words.empty() ? std::nullopt : Number(words[0]);
    if (!value || words.size() > 2) return std::nullopt;
    if (words.size() == 1) return value;
    if (words[1] != "kB" || *value > kNoLimit / 1024) return std::nullopt;
    return *value * 1024;
}

std::vector<std::string> Split(std::string_view text, char by) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t end = text.find(by, at);
        parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A mount point as the tree under test holds it.
std::string UnderSys(const std::string& mountPoint, const LimitSources& s) {
    if (mountPoint == "/sys" || mountPoint.rfind("/sys/", 0) == 0) return s.sys + mountPoint.substr(4);
    return mountPoint;
}

// Mountinfo writes blanks and backslashes in paths as octal escapes.
std::string Unescape(std::string_view field) {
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

// A cgroup path as the process's namespace shows it: the levels it climbs
// above the namespace's root ("/../..") and the names below that.
struct CgroupPath {
    size_t up = 0;
    std::vector<std::string> names;
};

CgroupPath Parsed(std::string_view path) {
    CgroupPath p;
    for (std::string& name : Split(path, '/')) {
        if (name.empty() || name == ".") continue;
        if (name != "..")
            p.names.push_back(std::move(name));
        else if (!p.names.empty())
            p.names.pop_back();
        else
            ++p.up;
    }
    return p;
}

std::string Joined(const std::vector<std::string>& names, size_t from) {
    std::string path;
    for (size_t i = from; i < names.size(); ++i) path += "/" + names[i];
    return path;
}

// Where the process is in each hierarchy and where each is mounted.
struct Membership {
    bool v2 = false;
    std::vector<std::string> controllers;
    std::string path;
};
struct Mount {
    bool v2 = false;
    std::vector<std::string> options;
    std::string root, point;
};
struct Layout {
    std::vector<Membership> groups;
    std::vector<Mount> mounts;
};

Layout ReadLayout(const LimitSources& s) {
    Layout layout;
    const std::string cgroup = ReadText(s.proc + "/self/cgroup");
    for (const std::string_view line : Lines(cgroup)) {
        const size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        Membership m;
        m.controllers = Split(line.substr(a + 1, b - a - 1), ',');
        m.v2 = line.substr(0, a) == "0" && line.substr(a + 1, b - a - 1).empty();
        m.path = std::string(line.substr(b + 1));
        layout.groups.push_back(std::move(m));
    }
    const std::string mountinfo = ReadText(s.proc + "/self/mountinfo");
    for (const std::string_view line : Lines(mountinfo)) {
        const std::vector<std::string_view> fields = Words(line);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end() || dash - fields.begin() < 5)
            continue;
        Mount m;
        m.v2 = *(dash + 1) == "cgroup2";
        if (!m.v2 && *(dash + 1) != "cgroup") continue;
        if (dash + 3 < fields.end()) m.options = Split(*(dash + 3), ',');
        m.root = Unescape(fields[3]);
        m.point = UnderSys(Unescape(fields[4]), s);
        layout.mounts.push_back(std::move(m));
    }
    return layout;
}

// The process's id as the cgroup.procs files it reads list it: in its own
// pid namespace, the last of NSpid, which a /proc mounted for another
// namespace (`unshare --pid` that kept the host's) also gives; Pid, or
// stat's first word, where the kernel writes no NSpid.
std::string OwnPid(const LimitSources& s) {
    const std::string status = ReadText(s.proc + "/self/status");
    const std::vector<std::string_view> ids = WordsOf(status, "NSpid");
    if (!ids.empty()) return Number(ids.back()) ? std::string(ids.back()) : std::string();
    if (const std::optional<uint64_t> pid = FieldOf(status, "Pid")) return std::to_string(*pid);
    const std::string text = ReadText(s.proc + "/self/stat", 64);
    const std::vector<std::string_view> stat = Words(text);
    if (!stat.empty() && Number(stat[0])) return std::string(stat[0]);
    return {};
}

// The folders just below `folder`, by name, links left out; false where the
// search has seen more than it may.
bool AddFolders(const std::string& folder, std::vector<std::string>& into, size_t& seen) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return true;
    std::vector<std::string> names;
    bool within = true;
    while (const dirent* e = readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = e->d_type == DT_DIR;
        struct stat info;
        if (e->d_type == DT_UNKNOWN && lstat((folder + "/" + e->d_name).c_str(), &info) == 0)
            isFolder = S_ISDIR(info.st_mode);
        if (!isFolder) continue;
        if (++seen > kSearchBudget) {
            within = false;
            break;
        }
        names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) into.push_back(folder + "/" + name);
    return within;
}

bool Lists(const std::string& procs, std::string_view pid) {
    const std::string text = ReadText(procs);
    for (const std::string_view line : Lines(text))
        if (line == pid) return true;
    return false;
}

// The folder `depth` levels below the mount point whose `below` holds the
// process: its group, under names its namespace hides from it. Where none
// is found, `why` says why.
std::string FindByPid(const std::string& point, size_t depth, const std::string& below, const LimitSources& s,
                      std::string& why) {
    const std::string pid = OwnPid(s);
    if (pid.empty()) {
        why = "its process id could not be read from " + s.proc + "/self/status";
        return {};
    }
    std::vector<std::string> level = {point};
    size_t seen = 0;
    for (size_t d = 0; d < depth; ++d) {
        std::vector<std::string> next;
        for (const std::string& folder : level)
            if (!AddFolders(folder, next, seen)) {
                why = "the search for its group under " + point + " gave up after " + std::to_string(kSearchBudget) +
                      " folders";
                return {};
            }
        level = std::move(next);
    }
    for (const std::string& folder : level)
        if (Lists(folder + below + "/cgroup.procs", pid)) return folder + below;
    why = "no group under " + point + " lists its process id " + pid;
    return {};
}

// The folder of the process's group under this mount of its hierarchy;
// empty where the group cannot be reached through it (`why` says why where
// it was searched for).
std::string GroupUnder(const Mount& mount, const CgroupPath& group, const LimitSources& s, std::string& why) {
    const CgroupPath root = Parsed(mount.root);
    if (root.up == group.up) {
        // A mount of a part of the tree (a container's) holds the path less
        // that part; a path outside it is not reachable through it.
        if (root.names.size() > group.names.size() ||
            !std::equal(root.names.begin(), root.names.end(), group.names.begin()))
            return {};
        return mount.point + Joined(group.names, root.names.size());
    }
    // The mount's root lies above the namespace's own (a cgroup namespace
    // that kept the mount it was made under): the group is as many levels
    // below the mount point, under names the namespace does not show.
    if (root.up > group.up && root.names.empty())
        return FindByPid(mount.point, root.up - group.up, Joined(group.names, 0), s, why);
    return {};
}

// The folders from the process's group up to the mount point, for each
// hierarchy that has the controller (v2: whose files hold it where enabled).
struct GroupPath {
    bool v2 = false;
    std::vector<std::string> folders;
};
// Whether a v2 hierarchy's root hands the controller out.
bool HandsOut(const Mount& mount, std::string_view controller) {
    const std::string text = ReadText(mount.point + "/cgroup.controllers", 4096);
    const std::vector<std::string_view> names = Words(text);
    return std::find(names.begin(), names.end(), controller) != names.end();
}

// Where a hierarchy with the controller is mounted and the process's group
// in it is not found, `why` says why.
std::vector<GroupPath> Paths(const Layout& layout, std::string_view controller, const LimitSources& s,
                             std::string* why = nullptr) {
    std::vector<GroupPath> paths;
    for (const Membership& g : layout.groups) {
        if (!g.v2 && !Has(g.controllers, controller)) continue;
        const CgroupPath group = Parsed(g.path);
        std::string missed;
        bool found = false;
        for (const Mount& m : layout.mounts) {
            if (m.v2 != g.v2 || (!m.v2 && !Has(m.options, controller))) continue;
            std::string searched;
            std::string folder = GroupUnder(m, group, s, searched);
            if (folder.empty()) {
                if (missed.empty() && (!m.v2 || HandsOut(m, controller)))
                    missed = !searched.empty() ? searched : "its group " + g.path + " is not under " + m.point;
                continue;
            }
            found = true;
            GroupPath path{g.v2, {folder}};
            while (folder.size() > m.point.size()) {
                folder.resize(folder.rfind('/'));
                path.folders.push_back(folder);
            }
            paths.push_back(std::move(path));
            break;
        }
        if (!found && why && why->empty()) *why = missed;
    }
    return paths;
}

// Memory the group holds: less the file pages the kernel drops first (what
// files side by side may not count on), and less every file page, which it
// takes back before it kills (what a kill is measured against).
struct Held {
    uint64_t beyondInactive = 0;
    uint64_t beyondFiles = 0;
};
Held HeldBy(const std::string& folder, bool v2) {
    const std::optional<uint64_t> usage = ReadNumber(folder + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (!usage) return {};
    const std::string stat = ReadText(folder + "/memory.stat");
    const uint64_t inactive = FieldOf(stat, v2 ? "inactive_file" : "total_inactive_file").value_or(0);
    const uint64_t active = FieldOf(stat, v2 ? "active_file" : "total_active_file").value_or(0);
    return {Less(*usage, inactive), Less(*usage, Plus(inactive, active))};
}

// Whether the group's own limit file holds a limit, or says it has none.
bool LimitReadable(const std::string& folder, bool v2) {
    const std::string text = ReadText(folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), 64);
    const std::vector<std::string_view> words = Words(text);
    return words.size() == 1 && (Number(words[0]) || (v2 && words[0] == "max"));
}

// What the group may still swap by its own limit (kNoLimit: none set, or no
// swap accounting, where only the system's swap bounds it).
uint64_t SwapRoom(const std::string& folder, bool v2) {
    if (v2) {
        const std::optional<uint64_t> most = ReadNumber(folder + "/memory.swap.max");
        return most ? Less(*most, ReadNumber(folder + "/memory.swap.current").value_or(0)) : kNoLimit;
    }
    // v1 limits memory and swap together: the swap it may use is what that
    // limit allows beyond the memory limit.
    const std::optional<uint64_t> both = ReadNumber(folder + "/memory.memsw.limit_in_bytes");
    if (!both || *both >= kUnlimitedFrom) return kNoLimit;
    const uint64_t allowed = Less(*both, ReadNumber(folder + "/memory.limit_in_bytes").value_or(0));
    const uint64_t used = Less(ReadNumber(folder + "/memory.memsw.usage_in_bytes").value_or(0),
                               ReadNumber(folder + "/memory.usage_in_bytes").value_or(0));
    return Less(allowed, used);
}

void ReadMemory(const Layout& layout, const LimitSources& s, RunLimits& r) {
    const std::string meminfo = ReadText(s.proc + "/meminfo");
    const uint64_t swapFree = FieldOf(meminfo, "SwapFree").value_or(0);
    std::string why;
    for (const GroupPath& group : Paths(layout, "memory", s, &why)) {
        const bool v2 = group.v2;
        const std::vector<std::string>& path = group.folders;
        // A v2 hierarchy's root has no limit of its own to read.
        if (why.empty() && !(v2 && path.size() == 1) && !LimitReadable(path[0], v2))
            why =
                "its group's limit could not be read from " + path[0] + (v2 ? "/memory.max" : "/memory.limit_in_bytes");
        // v1's memory.stat gives the least limit of the whole path, also of
        // groups above the mount's root (a pod's over its containers). Where a
        // group on the path has it as its own, it is measured below against
        // what that group holds; else its group is above all those seen, and
        // the highest seen, which holds no more, stands in for it.
        uint64_t leastHard = kNoLimit, leastBoth = kNoLimit;
        if (!v2) {
            const std::string stat = ReadText(path[0] + "/memory.stat");
            leastHard = FieldOf(stat, "hierarchical_memory_limit").value_or(kNoLimit);
            leastBoth = FieldOf(stat, "hierarchical_memsw_limit").value_or(kNoLimit);
            if (leastHard >= kUnlimitedFrom) leastHard = kNoLimit;
            if (leastBoth >= kUnlimitedFrom) leastBoth = kNoLimit;
        }
        const auto hidden = [&](uint64_t least, const char* ownFile) {
            if (least == kNoLimit) return false;
            for (const std::string& level : path)
                if (ReadNumber(level + ownFile) == least) return false;
            return true;
        };

        // The run's pages are swapped out of its own group, and the swap they
        // take is charged to every group up the path: the least any of them
        // still allows. A v1 group with swappiness 0 keeps its anonymous
        // pages in memory.
        uint64_t swap = swapFree;
        if (!v2 && ReadNumber(path[0] + "/memory.swappiness") == uint64_t(0)) swap = 0;
        for (const std::string& level : path) swap = std::min(swap, SwapRoom(level, v2));
        if (hidden(leastBoth, "/memory.memsw.limit_in_bytes")) {
            const uint64_t used = Less(ReadNumber(path.back() + "/memory.memsw.usage_in_bytes").value_or(0),
                                       ReadNumber(path.back() + "/memory.usage_in_bytes").value_or(0));
            swap = std::min(swap, Less(Less(leastBoth, leastHard), used));
        }

        // Every ancestor's limit holds as well: the least room left under
        // any, and the limit that left it.
        const auto hardLimit = [&](uint64_t hard, const Held& held) {
            const uint64_t room = Less(hard, held.beyondInactive);
            if (room < r.memoryRoom) {
                r.memoryRoom = room;
                r.memoryLimit = hard;
                r.memoryBound = MemoryBound::kCgroup;
            }
            // Past the hard limit the kernel reclaims and swaps before it
            // kills; past memory.high it only slows the group down.
            const uint64_t kill = Plus(Less(hard, held.beyondFiles), swap);
            if (kill < r.killRoom) {
                r.killRoom = kill;
                r.killLimit = hard;
            }
        };
        for (const std::string& level : path) {
            const uint64_t hard = ReadLimit(level + (v2 ? "/memory.max" : "/memory.limit_in_bytes")).value_or(kNoLimit);
            const uint64_t high = v2 ? ReadLimit(level + "/memory.high").value_or(kNoLimit) : kNoLimit;
            if (hard == kNoLimit && high == kNoLimit) continue;
            const Held held = HeldBy(level, v2);
            if (hard != kNoLimit) hardLimit(hard, held);
            if (high != kNoLimit && Less(high, held.beyondInactive) < r.memoryRoom) {
                r.memoryRoom = Less(high, held.beyondInactive);
                r.memoryLimit = high;
                r.memoryBound = MemoryBound::kCgroupHigh;
            }
        }
        if (hidden(leastHard, "/memory.limit_in_bytes")) hardLimit(leastHard, HeldBy(path.back(), false));
    }
    // Said only where no group's limit was read at all.
    if (r.killLimit == kNoLimit && r.memoryBound == MemoryBound::kNone) r.memoryUnknown = why;
    if (const std::optional<uint64_t> available = FieldOf(meminfo, "MemAvailable");
        available && *available < r.memoryRoom) {
        r.memoryRoom = *available;
        r.memoryLimit = *available;
        r.memoryBound = MemoryBound::kAvailable;
    }
}

uint64_t LimitOf(const std::optional<rlimit>& given, int resource) {
    rlimit l{RLIM_INFINITY, RLIM_INFINITY};
    if (given)
        l = *given;
    else if (getrlimit(resource, &l) != 0)
        return kNoLimit;
    return l.rlim_cur == RLIM_INFINITY ? kNoLimit : uint64_t(l.rlim_cur);
}

void ReadAddressSpace(const LimitSources& s, RunLimits& r) {
    if (const uint64_t space = LimitOf(s.addressSpace, RLIMIT_AS); space != kNoLimit) {
        const uint64_t held = FieldOf(ReadText(s.proc + "/self/status"), "VmSize").value_or(0);
        r.addressSpaceLimit = space;
        r.addressSpaceRoom = Less(space, held);
    }
}

void ReadProcesses(const Layout& layout, const LimitSources& s, RunLimits& r) {
    // Root is not held to the user's process limit, but is to a pids
    // cgroup's.
    const uid_t user = s.user ? *s.user : getuid();
    if (const uint64_t processes = LimitOf(s.processes, RLIMIT_NPROC); processes != kNoLimit && user != 0) {
        // Where the limit is far above every task the system runs (loadavg's
        // count), what it leaves above them is room enough, and the walk of
        // every process's status (milliseconds on a desktop) is skipped.
        uint64_t tasks = 0;
        const std::string load = ReadText(s.proc + "/loadavg", 256);
        const size_t slash = load.find('/');
        uint64_t all = 0;
        if (slash != std::string::npos) {
            const size_t end = load.find(' ', slash);
            all = Number(std::string_view(load).substr(slash + 1, end == std::string::npos ? end : end - slash - 1))
                      .value_or(0);
        }
        if (all > 0 && processes >= all && processes - all >= kAmpleProcessRoom) {
            tasks = all;
        } else if (DIR* dir = opendir(s.proc.c_str())) {
            while (const dirent* e = readdir(dir)) {
                if (!Number(e->d_name)) continue;
                const std::string text = ReadText(s.proc + "/" + e->d_name + "/status");
                const std::vector<std::string_view> uids = WordsOf(text, "Uid");  // real, effective, ...
                if (!uids.empty() && Number(uids[0]) == uint64_t(user)) tasks += FieldOf(text, "Threads").value_or(1);
            }
            closedir(dir);
        }
        r.processLimit = processes;
        r.processRoom = Less(processes, tasks);
        r.processBound = ProcessBound::kUserLimit;
    }
    for (const GroupPath& path : Paths(layout, "pids", s)) {
        for (const std::string& level : path.folders) {
            const std::optional<uint64_t> most = ReadNumber(level + "/pids.max");
            if (!most) continue;
            const uint64_t room = Less(*most, ReadNumber(level + "/pids.current").value_or(0));
            if (room < r.processRoom) {
                r.processRoom = room;
                r.processLimit = *most;
                r.processBound = ProcessBound::kCgroupPids;
            }
        }
    }
}

void ReadDescriptors(const LimitSources& s, RunLimits& r) {
    if (const uint64_t descriptors = LimitOf(s.descriptors, RLIMIT_NOFILE); descriptors != kNoLimit) {
        uint64_t open = 0;
        // The listing's own descriptor is among them: one too many at most.
        if (DIR* dir = opendir((s.proc + "/self/fd").c_str())) {
            while (const dirent* e = readdir(dir))
                if (e->d_name[0] != '.') ++open;
            closedir(dir);
        }
        r.descriptorLimit = descriptors;
        r.descriptorRoom = Less(descriptors, open);
    }
}
}  // namespace

RunLimits ReadMemoryRoom(const LimitSources& s) {
    RunLimits r;
    ReadMemory(ReadLayout(s), s, r);
    ReadAddressSpace(s, r);
    return r;
}

RunLimits ReadRunLimits(const LimitSources& s) {
    RunLimits r;
    const Layout layout = ReadLayout(s);
    ReadMemory(layout, s, r);
    ReadAddressSpace(s, r);
    ReadProcesses(layout, s, r);
    ReadDescriptors(s, r);
    return r;
}

OwnUse ReadOwnUse(const LimitSources& s) {
    const std::string status = ReadText(s.proc + "/self/status");
    return {FieldOf(status, "VmRSS").value_or(0), FieldOf(status, "VmSize").value_or(0)};
}
