// Test seams of the raw loader's faulting in of the file's copy. Only tests
// include this.
#pragma once

#include <cstdint>

class ByteView;

// Faults in the whole pages under view on the thread budget, as a load does
// before it reads the raw data into the file's copy.
void FaultInCopyPagesForTesting(const ByteView& view);

// Every later load calls watch with each range of the file (its offset and
// length) it asks to be faulted in, before it decides whether to; null: none.
void WatchCopyFaultingForTesting(void (*watch)(uint64_t offset, uint64_t bytes));
