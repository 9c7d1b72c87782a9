// Readers of the TIFF structures of a CR2 file (and of the TIFF blocks inside
// a CR3): the IFDs with the raw image description, and the EXIF IFD with the
// makernote. They read the context's mFileBytes with mByteOrder, relative to
// a base offset, and report nothing but a damaged IFD walk and a file that
// ends before its IFDs or makernote: what they cannot use they leave unset.
#pragma once

#include <cstdint>

#include "core/byte_view.h"
#include "core/raw_image_context.h"

// Reads the IFD at base + ifdOffset into a new record of context.mIfds and
// returns its next-IFD offset; 0 when there is none or the IFD was not read.
// No IFD is read twice: a link back to one already read, like an IFD that
// does not fit the file, sets context.mTiffStructureDamaged; one whose table
// or next link runs past the end of the file also sets mFileEndsEarly.
uint32_t ParseTiffIfd(uint64_t base, uint32_t ifdOffset, RawImageContext& context);

// Reads the EXIF IFD at base + ifdOffset: ISO, dates, focal lengths, CFA
// pattern and the makernote. One that does not fit the file sets
// context.mTiffStructureDamaged; one, or a makernote, that runs past the end
// of the file also sets mFileEndsEarly.
void ParseExifIfd(uint64_t base, uint32_t ifdOffset, RawImageContext& context);

// The same on the TIFF structure tiff alone (its offset 0 is the base, its
// byte order the structure's): nothing outside it is read. The two above run
// these on the context's file from base on.
uint32_t ParseTiffIfd(ByteView tiff, uint32_t ifdOffset, RawImageContext& context);
void ParseExifIfd(ByteView tiff, uint32_t ifdOffset, RawImageContext& context);

// Sets context.mFileEndsEarly when the length bytes at fileOffset, which the
// file's structure points at, run past the end of the file (mFileSize).
void NoteRangeInFile(RawImageContext& context, uint64_t fileOffset, uint64_t length);

// Largest number of strips or sub-IFDs a tag may list.
inline constexpr uint32_t kMaxTiffArrayCount = 65536;
