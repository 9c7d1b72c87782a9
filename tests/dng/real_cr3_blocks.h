// Where a real CR3 keeps its CMT1, CMT2 and CMT4 blocks, found by the
// container parser itself, as loading finds them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "raw/cr3_parser.h"
#include "core/raw_image_context.h"

// Walks the boxes of the open c.mFile (whose bytes c.mFileBytes holds) after
// its "ftyp" box; true when the blocks were found.
inline bool LocateCmtBlocks(RawImageContext& c) {
    if (!c.mFile || fseeko(c.mFile, 0, SEEK_END) != 0) return false;
    c.mFileSize = ftello(c.mFile);
    unsigned char head[4] = {};
    if (fseeko(c.mFile, 0, SEEK_SET) != 0 || std::fread(head, 1, 4, c.mFile) != 4) return false;
    const uint32_t ftyp = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    if (ftyp < 8 || fseeko(c.mFile, off_t(ftyp), SEEK_SET) != 0) return false;
    c.mIsCr3 = true;
    ParseCr3Boxes(c, ftyp, c.mFileBytes.Size());
    return c.mCmt1Size != 0 && c.mCmt2Size != 0 && c.mCmt4Size != 0;
}
