// InitWarningStreams: this unit's static initialiser constructs the two
// streams in the order they are defined here.
#include "stages/warning_streams.h"

#include <iostream>

namespace Message {

Warning_stream gWarningStream(false, true, "warning : ", &std::cerr);
Warning_stream gFatalErrorStream(true, true, "fatal error : ", &std::cerr);

}  // namespace Message
