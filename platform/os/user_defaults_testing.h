// Test seam of the settings store. Only tests include this.
#pragma once

#include <string>

struct UserDefaultsSeam {
    // The temporary file holding the new settings was synced to the disk
    // (its fsync returned).
    void (*synced)(void* context, const std::string& temporaryPath) = nullptr;
    // The new settings are written and synced under the temporary name, and
    // the store holds the file's lock; the rename over the file comes next.
    void (*beforeRename)(void* context, const std::string& temporaryPath) = nullptr;
    // The store found its lock file still at its name; it looks at the file
    // once more and renames next.
    void (*lockChecked)(void* context, const std::string& temporaryPath) = nullptr;
    // Another store holds the file's lock; this one waits for it next.
    void (*lockBusy)(void* context) = nullptr;
    // The lock file could not be opened for writing; it is opened for
    // reading next.
    void (*betweenOpens)(void* context, const std::string& lockPath) = nullptr;
    // The lock file or the settings folder was not there; the store looks
    // again after a pause.
    void (*lockGone)(void* context) = nullptr;
    void* context = nullptr;
};

// Every later write and lock reads the seam once; null puts the real code
// back.
void SetUserDefaultsSeamForTesting(const UserDefaultsSeam* seam);
