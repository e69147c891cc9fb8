#include "platform/process_tuning.h"

namespace platform {

// The Windows heap already keeps and reuses freed blocks of this size.
void tuneAllocatorForServing() {}

// The system reads its time zone settings once per process already.
void settleLocalTimeZone() {}

} // namespace platform
