#include "raw/least_squares.h"

#include <cmath>

bool SolveNormalEquations(int n, const double* A, const double* b, double* x) {
    if (n <= 0 || n > kMaxNormalEquations) return false;

    // Augmented rows stay where they are; perm maps the logical row to its
    // working row, so the elimination order is that of a plain row swap.
    double work[kMaxNormalEquations][kMaxNormalEquations + 1];
    int perm[kMaxNormalEquations];
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) work[i][j] = A[i * n + j];
        work[i][n] = b[i];
        perm[i] = i;
    }

    for (int k = 0; k < n; ++k) {
        int best = k;
        double bestAbs = std::fabs(work[perm[k]][k]);
        for (int i = k + 1; i < n; ++i) {
            const double v = std::fabs(work[perm[i]][k]);
            if (v > bestAbs) {  // strictly larger: the earliest row wins ties
                best = i;
                bestAbs = v;
            }
        }
        const int swap = perm[k];
        perm[k] = perm[best];
        perm[best] = swap;

        double* pivotRow = work[perm[k]];
        const double pivot = pivotRow[k];
        if (pivot == 0.0 || !std::isfinite(pivot)) return false;
        for (int j = k + 1; j <= n; ++j) pivotRow[j] /= pivot;

        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            double* row = work[perm[i]];
            const double f = row[k];
            for (int j = k + 1; j <= n; ++j) row[j] -= pivotRow[j] * f;
        }
    }

    double result[kMaxNormalEquations];
    for (int i = 0; i < n; ++i) {
        result[i] = work[perm[i]][n];
        if (!std::isfinite(result[i])) return false;
    }
    for (int i = 0; i < n; ++i) x[i] = result[i];
    return true;
}
