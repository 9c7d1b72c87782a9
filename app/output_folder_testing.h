// Test seam of the output folder. Only tests include this.
#pragma once

#include <sys/types.h>

struct OutputFolderSeam {
    // Stands in for mkdir(2) when a save makes its folder: 0, or -1 with
    // errno set (a full disk cannot be had on demand).
    int (*makeFolder)(const char* path, mode_t mode) = nullptr;
};

// Every later save reads the seam once; null puts the real code back.
void SetOutputFolderSeamForTesting(const OutputFolderSeam* seam);
