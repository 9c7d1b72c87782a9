// The file layer's TIFF handler: the XMP of a TIFF-structured file (a CR2, or
// one metadata block of a CR3) read through the client's XMP_IO alone.
#pragma once

#include <string>

#include "platform/xmp/xmp_io.h"
#include "platform/xmp/xmp_meta.h"

// False when the stream is no TIFF ("II" or "MM", magic 42, a first directory
// inside the stream). Otherwise meta holds the embedded packet (tag 700) with
// the TIFF, Exif and GPS tags imported over it; a tag that cannot be read
// contributes nothing. A packet that is past a limit of xmp_packet_check.h
// or does not parse is left out, and skipped (when not null) says why. Every
// offset and count is checked against Length(). Errors of the I/O object
// itself pass through.
bool ImportTiffMetadata(XMP_IO& io, SXMPMeta& meta, std::string* skipped = nullptr);
