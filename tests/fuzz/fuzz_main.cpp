// libFuzzer's entry for one target; ZANDRITH_FUZZ_FUNCTION names it.
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return ZANDRITH_FUZZ_FUNCTION(data, size); }
