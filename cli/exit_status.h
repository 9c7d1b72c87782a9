// The command's exit statuses.
#pragma once

inline constexpr int kExitSuccess = 0;  // every job ended with its success line
// A job failed or was cancelled, a file could not be read or was refused,
// there was nothing to convert, or start-up failed.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;          // unknown option, unknown key, bad value, no file
inline constexpr int kExitInterrupted = 130;  // a second Ctrl-C
