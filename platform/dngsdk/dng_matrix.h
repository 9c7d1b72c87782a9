// Small vectors and matrices of doubles (colour and lens values, at most 4 × 4).
#pragma once

#include "platform/dngsdk/dng_types.h"

class dng_vector {
public:
    dng_vector() = default;
    explicit dng_vector(uint32 count);  // zeros; a count above 4 throws 100000

    uint32 Count() const { return fCount; }
    bool IsEmpty() const { return fCount == 0; }
    bool NotEmpty() const { return fCount != 0; }
    void Clear() { *this = dng_vector(); }
    void SetIdentity(uint32 count);  // all ones

    real64& operator[](uint32 i) { return fData[i]; }
    const real64& operator[](uint32 i) const { return fData[i]; }

    real64 MaxEntry() const;
    real64 MinEntry() const;
    void Scale(real64 factor);
    // Every entry to `decimals` decimal places, half away from zero.
    void Round(uint32 decimals);

    bool operator==(const dng_vector& o) const;
    bool operator!=(const dng_vector& o) const { return !(*this == o); }

private:
    uint32 fCount = 0;
    real64 fData[kMaxColorPlanes] = {};
};

class dng_matrix {
public:
    dng_matrix() = default;
    dng_matrix(uint32 rows, uint32 cols);  // zeros; more than 4 × 4 throws 100000

    uint32 Rows() const { return fRows; }
    uint32 Cols() const { return fCols; }
    bool IsEmpty() const { return fRows == 0 || fCols == 0; }
    bool NotEmpty() const { return !IsEmpty(); }
    void Clear() { *this = dng_matrix(); }
    void SetIdentity(uint32 count);

    real64* operator[](uint32 row) { return fData[row]; }
    const real64* operator[](uint32 row) const { return fData[row]; }

    bool IsDiagonal() const;
    // Every entry to `decimals` decimal places, half away from zero.
    void Round(uint32 decimals);

    bool operator==(const dng_matrix& o) const;
    bool operator!=(const dng_matrix& o) const { return !(*this == o); }

protected:
    uint32 fRows = 0;
    uint32 fCols = 0;
    real64 fData[kMaxColorPlanes][kMaxColorPlanes] = {};
};

class dng_matrix_3by3 : public dng_matrix {
public:
    dng_matrix_3by3() : dng_matrix(3, 3) {}
    dng_matrix_3by3(real64 a00, real64 a01, real64 a02, real64 a10, real64 a11, real64 a12, real64 a20, real64 a21,
                    real64 a22);
    // A diagonal matrix.
    dng_matrix_3by3(real64 d0, real64 d1, real64 d2);
};

// Round x to `decimals` decimal places, half away from zero.
real64 RoundToDecimals(real64 x, uint32 decimals);
