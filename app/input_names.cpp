#include "app/input_names.h"

#include <map>
#include <string_view>

namespace {

// The path from the start of its last `components` components; the whole
// path when it has no more.
std::string_view LastComponents(std::string_view path, size_t components) {
    size_t start = path.size();
    for (size_t n = 0; n < components; ++n) {
        const size_t slash = start == 0 ? std::string_view::npos : path.rfind('/', start - 1);
        if (slash == std::string_view::npos) return path;
        start = slash;
    }
    return path.substr(start + 1);
}

}  // namespace

std::vector<std::string> DistinctInputNames(const std::vector<std::string>& paths) {
    std::vector<std::string> names(paths.size());
    // By file name: the paths still without a distinct name.
    std::map<std::string_view, std::vector<size_t>> open;
    for (size_t i = 0; i < paths.size(); ++i) open[LastComponents(paths[i], 1)].push_back(i);
    // One more component each round, counted over those still open: a path
    // told apart with fewer stays apart with more. Never more rounds than
    // the deepest path has components.
    for (size_t components = 1; !open.empty(); ++components) {
        std::map<std::string_view, std::vector<size_t>> next;
        for (auto& [name, group] : open) {
            std::map<std::string_view, size_t> count;
            for (size_t i : group) ++count[LastComponents(paths[i], components)];
            for (size_t i : group) {
                const std::string_view shown = LastComponents(paths[i], components);
                if (count[shown] == 1 || shown.size() == paths[i].size())
                    names[i] = std::string(shown);
                else
                    next[name].push_back(i);
            }
        }
        open.swap(next);
    }
    return names;
}
