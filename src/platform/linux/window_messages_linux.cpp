// Linux has no window procedure: device arrivals come from udev instead.
#include "platform/window_messages.h"

namespace platform {

void installWindowMessageHook(WindowMessageHook)
{
}

} // namespace platform
