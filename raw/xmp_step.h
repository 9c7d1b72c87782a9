// The XMP step that loading calls: the packet for the DNG, built from the
// raw file's own metadata (or a CR3 file's metadata blocks), a sidecar and
// the options. 0 when mXmpPacket holds the packet, a negative code otherwise.
#pragma once

#include "raw/xmp_metadata.h"
