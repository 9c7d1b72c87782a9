// The command's last line on standard error: how many files converted,
// failed and were canceled, and how long the run took.
#pragma once

#include <regex>
#include <string>

// The summary line of those counts, its time written as "X".
inline std::string SummaryLine(int converted, int failed, int canceled) {
    return std::to_string(converted) + " converted, " + std::to_string(failed) + " failed, " +
           std::to_string(canceled) + " canceled in X s\n";
}

// The last line of `err` when it is a summary line, its time written as "X";
// else empty.
inline std::string SummaryOf(const std::string& err) {
    static const std::regex last("([0-9]+ converted, [0-9]+ failed, [0-9]+ canceled in )[0-9]+\\.[0-9] s\n$");
    std::smatch m;
    if (!std::regex_search(err, m, last)) return std::string();
    return std::string(m[1]) + "X s\n";
}

// `err` without its last line when that is a summary line.
inline std::string BeforeSummary(const std::string& err) {
    static const std::regex last("[0-9]+ converted, [0-9]+ failed, [0-9]+ canceled in [0-9]+\\.[0-9] s\n$");
    std::smatch m;
    if (!std::regex_search(err, m, last)) return err;
    return err.substr(0, size_t(m.position(0)));
}

// `err` with the time of every summary line in it written as "X".
inline std::string WithoutRunTime(const std::string& err) {
    static const std::regex time("([0-9]+ converted, [0-9]+ failed, [0-9]+ canceled in )[0-9]+\\.[0-9] s\n");
    return std::regex_replace(err, time, "$1X s\n");
}
