// The XMP sidecar beside a raw file, merged over a build's working metadata.
#pragma once

#include "core/raw_image_context.h"
#include "platform/xmp/xmp_meta.h"

// Looks for <raw name>.<ext>.xmp, then <raw name>.xmp, beside context.mPath
// (names as the file system spells them) and merges the first that exists
// over working: its values replace the working object's, its
// photoshop:SidecarForExtension and photoshop:EmbeddedXMPDigest stay behind.
// A missing or empty sidecar merges nothing; one that cannot be opened or
// read, is past the packet limits (xmp_packet_check.h; no more than one byte
// past the size limit is read) or does not parse merges nothing either, and
// a job warning names it with the reason. No failure leaves the function.
// One that is not a regular file (a FIFO, a device, a folder) is never opened
// for reading: a note in mLogNotes names it.
void MergeXmpSidecar(RawImageContext& context, SXMPMeta* working);
