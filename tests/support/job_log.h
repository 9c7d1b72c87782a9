// A job log's error lines and the lines before them: every job that fails
// says why in a line of its own before its error line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The error lines of the log ("NAME: ERROR: ...") whose file's line before
// them is missing, a progress line ("...") or a warning: each should be a
// line naming what stopped the job. Lines of other files in between (several
// workers) are passed over.
inline std::vector<std::string> ErrorsWithoutCause(const std::string& log) {
    std::vector<std::string> lines, missing;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t at = lines[i].find(": ERROR: ");
        if (at == std::string::npos) continue;
        const std::string prefix = lines[i].substr(0, at + 2);
        size_t k = i;
        while (k > 0 && lines[k - 1].compare(0, prefix.size(), prefix) != 0) --k;
        const std::string before = k > 0 ? lines[k - 1].substr(prefix.size()) : std::string();
        const bool progress = before.size() >= 3 && before.compare(before.size() - 3, 3, "...") == 0;
        if (before.empty() || progress || before.rfind("WARNING: ", 0) == 0 || before.rfind("ERROR: ", 0) == 0)
            missing.push_back(lines[i]);
    }
    return missing;
}
