// Stand-ins for the XMP step until the metadata builders land; they say what
// is missing so that a job's line names it.
#include <cstdio>

#include "pipeline/status_codes.h"
#include "pipeline/xmp_step.h"

namespace {
int NotBuilt(const char* function) {
    std::fprintf(stderr, "%s: not built yet\n", function);
    std::fflush(stderr);
    return kStatusStageNotBuilt;
}
}  // namespace

int BuildXmpFromTiffFile(RawImageContext&, std::string&, bool, const wxString&, const wxString&,
                         bool, bool, bool, const wxString&, bool, bool, bool, bool, bool, bool) {
    return NotBuilt("BuildXmpFromTiffFile");
}

int BuildXmpFromCmtBlocks(RawImageContext&, std::string&, bool, const wxString&, const wxString&,
                          bool, bool, bool, const wxString&, bool, bool, bool, bool, bool, bool) {
    return NotBuilt("BuildXmpFromCmtBlocks");
}
