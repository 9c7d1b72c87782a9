/*
 * Checks, fills, rounds and compares small vectors and matrices held in fixed arrays. The
 * constructors refuse sizes above kMaxColorPlanes, which keeps the loops over the counts inside
 * the arrays; SetIdentity goes through them and so starts from zeros under the same check.
 * Equality is exact, with no tolerance.
 */
#include "platform/dngsdk/dng_matrix.h"

#include <algorithm>
#include <cmath>

real64 RoundToDecimals(real64 x, uint32 decimals) {
    const real64 scale = std::pow(10.0, real64(decimals));
    const real64 y = x * scale;
    // From 2^53 up a double has no fraction left. NaN, infinity and an overflowing product also
    // return x unchanged.
    if (!std::isfinite(y) || std::fabs(y) >= 9007199254740992.0) return x;  // nothing to round
    // Negative values go through ceil so that halves move away from zero: -0.125 to 2 decimals is
    // -12.5, then -13, then -0.13.
    return (y >= 0.0 ? std::floor(y + 0.5) : std::ceil(y - 0.5)) / scale;
}

dng_vector::dng_vector(uint32 count) {
    if (count > kMaxColorPlanes) ThrowDngError(kDngErrorGeneral, "dng_vector too large");
    fCount = count;
}

void dng_vector::SetIdentity(uint32 count) {
    *this = dng_vector(count);
    for (uint32 i = 0; i < count; ++i) fData[i] = 1.0;
}

real64 dng_vector::MaxEntry() const {
    // max_element would return the end pointer for an empty range, which must not be read.
    if (fCount == 0) return 0.0;
    return *std::max_element(fData, fData + fCount);
}

real64 dng_vector::MinEntry() const {
    if (fCount == 0) return 0.0;
    return *std::min_element(fData, fData + fCount);
}

void dng_vector::Scale(real64 factor) {
    for (uint32 i = 0; i < fCount; ++i) fData[i] *= factor;
}

void dng_vector::Round(uint32 decimals) {
    for (uint32 i = 0; i < fCount; ++i) fData[i] = RoundToDecimals(fData[i], decimals);
}

bool dng_vector::operator==(const dng_vector& o) const {
    if (fCount != o.fCount) return false;
    for (uint32 i = 0; i < fCount; ++i)
        if (fData[i] != o.fData[i]) return false;
    return true;
}

dng_matrix::dng_matrix(uint32 rows, uint32 cols) {
    if (rows > kMaxColorPlanes || cols > kMaxColorPlanes) ThrowDngError(kDngErrorGeneral, "dng_matrix too large");
    // A matrix with one side of 0 becomes 0 × 0, so it equals a default one.
    if (rows == 0 || cols == 0) rows = cols = 0;
    fRows = rows;
    fCols = cols;
}

void dng_matrix::SetIdentity(uint32 count) {
    *this = dng_matrix(count, count);
    for (uint32 i = 0; i < count; ++i) fData[i][i] = 1.0;
}

// The test is for exact zeros; an empty matrix counts as diagonal, and the matrix need not be
// square.
bool dng_matrix::IsDiagonal() const {
    for (uint32 i = 0; i < fRows; ++i)
        for (uint32 j = 0; j < fCols; ++j)
            if (i != j && fData[i][j] != 0.0) return false;
    return true;
}

void dng_matrix::Round(uint32 decimals) {
    for (uint32 i = 0; i < fRows; ++i)
        for (uint32 j = 0; j < fCols; ++j) fData[i][j] = RoundToDecimals(fData[i][j], decimals);
}

bool dng_matrix::operator==(const dng_matrix& o) const {
    if (fRows != o.fRows || fCols != o.fCols) return false;
    for (uint32 i = 0; i < fRows; ++i)
        for (uint32 j = 0; j < fCols; ++j)
            if (fData[i][j] != o.fData[i][j]) return false;
    return true;
}

dng_matrix_3by3::dng_matrix_3by3(real64 a00, real64 a01, real64 a02, real64 a10, real64 a11, real64 a12, real64 a20,
                                 real64 a21, real64 a22)
    : dng_matrix(3, 3) {
    fData[0][0] = a00;
    fData[0][1] = a01;
    fData[0][2] = a02;
    fData[1][0] = a10;
    fData[1][1] = a11;
    fData[1][2] = a12;
    fData[2][0] = a20;
    fData[2][1] = a21;
    fData[2][2] = a22;
}

dng_matrix_3by3::dng_matrix_3by3(real64 d0, real64 d1, real64 d2) : dng_matrix(3, 3) {
    fData[0][0] = d0;
    fData[1][1] = d1;
    fData[2][2] = d2;
}
