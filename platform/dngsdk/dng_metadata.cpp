#include "platform/dngsdk/dng_metadata.h"

#include "platform/dngsdk/dng_host.h"

dng_metadata::dng_metadata(dng_host& host)
    : fAllocator(host.Allocator()), fXMP(std::make_unique<dng_xmp>(host.Allocator())) {}

dng_metadata::dng_metadata(dng_memory_allocator& allocator, const dng_metadata& other)
    : fAllocator(allocator),
      fXMP(std::make_unique<dng_xmp>(*other.fXMP)),
      fExif(other.fExif),
      fBaseOrientation(other.fBaseOrientation),
      fMakerNoteSafe(other.fMakerNoteSafe) {
    if (other.fMakerNote)
        fMakerNote = CloneToBlock(allocator, other.fMakerNote->Buffer(), other.fMakerNote->LogicalSize());
}

dng_metadata::~dng_metadata() = default;

std::unique_ptr<dng_metadata> dng_metadata::Clone(dng_memory_allocator& allocator) const {
    return std::unique_ptr<dng_metadata>(new dng_metadata(allocator, *this));
}

bool dng_metadata::SetEmbeddedXMP(const void* buffer, uint32 count) { return fXMP->Parse(buffer, count); }
