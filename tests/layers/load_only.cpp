// Calls only the loader; check_link_closure.sh reads what the link took in.
#include "core/raw_image_context.h"
#include "raw/raw_loader.h"

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    RawImageContext context;
    return LoadRawImage(wxString::FromUTF8(argv[1]), context, true, true, true, wxString(), wxString(), true, true,
                        false, wxString(), true, false, false, false, false, false, false, false) == 0
               ? 0
               : 1;
}
