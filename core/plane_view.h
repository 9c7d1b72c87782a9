// A view of one image plane.
#pragma once

#include <cstdint>

struct PlaneView {
    void* mData = nullptr;  // first sample of row 0
    uint64_t mWidth = 0;    // pixels
    uint64_t mHeight = 0;   // rows
    int32_t mStep = 0;      // bytes from one row to the next
    bool mOwnsBuffer = false;
};
