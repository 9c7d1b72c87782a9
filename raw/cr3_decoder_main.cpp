// zandrith-cr3-decoder: LibRaw's decode of one CR3, in a process of its own,
// for the converter that starts it.
#include <unistd.h>

#include "raw/cr3_decoder_process.h"

int main(int argc, char** argv) {
    // Straight out: nothing of this process is left to tidy.
    _exit(Cr3DecoderMain(argc, argv));
}
