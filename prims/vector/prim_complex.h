// Complex vector elements: real part first, the parts contiguous.
#pragma once

#include <cstdint>

struct Prim16sc {
    int16_t re, im;
};
struct Prim32fc {
    float re, im;
};
struct Prim64fc {
    double re, im;
};
