// Byte-level helpers of the threshold tests: elements at any address, and
// the bits of a row of results for exact comparison.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

template <class N>
N Get(const uint8_t* p) {
    N v;
    std::memcpy(&v, p, sizeof(N));
    return v;
}

template <class N>
void Put(uint8_t* p, N v) {
    std::memcpy(p, &v, sizeof(N));
}

template <class N>
std::vector<uint64_t> Bits(const std::vector<N>& v) {
    std::vector<uint64_t> b;
    for (N x : v) {
        uint64_t u = 0;
        std::memcpy(&u, &x, sizeof(N));
        b.push_back(u);
    }
    return b;
}
