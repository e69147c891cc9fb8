#include "platform/process_tuning.h"

namespace platform {

// The Windows heap already keeps and reuses freed blocks of this size.
void tuneAllocatorForServing() {}

} // namespace platform
