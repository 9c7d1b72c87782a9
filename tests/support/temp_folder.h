// A folder of a test's own under /tmp, removed with all it holds when the
// test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class TempFolder {
public:
    // `prefix` names the test in the folder's name: /tmp/PREFIX-XXXXXX.
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data())) mPath = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return mPath; }
    std::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
    std::filesystem::path mPath;
};
