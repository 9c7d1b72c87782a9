// The decoder program's confinement while LibRaw decodes outside input:
// once it holds the file's bytes, it may use memory, write to its result
// pipe and to standard error, and end (an abort included); any other system
// call ends it by SIGSYS, and nothing it could still run would gain
// privileges. Only the decoder program links it.
#pragma once

// 0 once the whole process is confined, else the errno of what failed (and
// nothing is confined).
int ConfineToDecoding(int resultFd);
