#include "platform/dngsdk/dng_host.h"

#include "platform/dngsdk/dng_abort_sniffer.h"
#include "platform/dngsdk/dng_metadata.h"
#include "platform/dngsdk/dng_negative.h"

dng_host::dng_host(dng_memory_allocator* allocator, dng_abort_sniffer* sniffer)
    : fAllocator(allocator), fSniffer(sniffer) {}

dng_host::~dng_host() = default;

void dng_host::SniffForAbort() { dng_abort_sniffer::SniffForAbort(fSniffer); }

void dng_host::PerformAreaTask(dng_area_task& task, const dng_rect& area, dng_area_task_progress* progress) {
    dng_area_task::Perform(task, area, &Allocator(), fSniffer, progress);
}

std::unique_ptr<dng_negative> dng_host::Make_dng_negative() { return std::make_unique<dng_negative>(*this); }

std::unique_ptr<dng_metadata> dng_host::Make_dng_metadata() { return std::make_unique<dng_metadata>(*this); }
