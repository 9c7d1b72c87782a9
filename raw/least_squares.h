// Small dense linear solver for the normal equations of the lens fits.
#pragma once

// Largest system SolveNormalEquations accepts; the lens fits use 4 and 5.
inline constexpr int kMaxNormalEquations = 8;

// Solves A·x = b (A row-major n×n) by Gauss-Jordan elimination with partial
// pivoting on a local copy; A and b are not changed. Returns false, with x
// untouched, when n is outside 1..kMaxNormalEquations, when a pivot is 0 or
// not finite, or when the solution is not finite. Conditioning is not judged:
// callers make sure their systems have full rank.
bool SolveNormalEquations(int n, const double* A, const double* b, double* x);
