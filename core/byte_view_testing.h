// Test seam of the file reader. Only tests include this.
#pragma once

#include <atomic>
#include <cstdint>

struct FileBytesSeam {
    // Bytes per read (0: the reader's own), and what runs after each read of
    // the file, given the file's descriptor: a test cuts the file there.
    uint64_t readSize = 0;
    void (*betweenReads)(void* context, int fd) = nullptr;
    void* context = nullptr;
    // When set, every read adds the bytes it copied from the file.
    std::atomic<uint64_t>* bytesRead = nullptr;
};

// Every later FileBytes reads the seam once; null puts the real reads back.
void SetFileBytesSeamForTesting(const FileBytesSeam* seam);
