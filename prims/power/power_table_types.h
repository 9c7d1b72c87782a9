// Record types of the power family's constant tables.
#pragma once

// -1/c_j for 32 equal steps of [1, 2), then the head and tail of (c_j 2^q)^1.5.
struct PrimThreeHalvesInterval {
    float r[32];
    float headTail[64][2];
};

// -1/c_k, then (2^j c_k)^p rounded toward zero at 32 j + k, then the same as
// (head, rest) pairs; c_k = 1 + k/32 + 1/64.
struct PrimRootInterval {
    float r[32];
    float root[96];
    float pair[96][2];
};
// -1/c_k, then (head, rest) pairs of (2^j c_k)^(2/3).
struct PrimTwoThirdsInterval {
    float r[32];
    float pair[96][2];
};
// (head, rest) pairs that the AVX-512 kernels hold in registers.
struct PrimRootPairs17 {
    float hi[17];
    float lo[17];
};
struct PrimRootPairs3 {
    float hi[3];
    float lo[3];
};
