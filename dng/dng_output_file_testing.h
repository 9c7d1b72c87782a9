// Test seam of the output file. Only tests include this.
#pragma once

#include <string>

struct DngOutputFileSeam {
    // Called as Commit starts: the writer is done, the temporary file holds
    // the DNG and is still locked under its temporary name.
    void (*beforeCommit)(void* context, const std::string& temporaryPath) = nullptr;
    void* context = nullptr;
};

// Every later Commit reads the seam once; null puts the real code back.
void SetDngOutputFileSeamForTesting(const DngOutputFileSeam* seam);
