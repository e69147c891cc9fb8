#pragma once

#include <QtGlobal>

namespace platform {

// Memory of this process that is resident right now (the resident set on Linux, the working
// set on Windows), in bytes; -1 when the system does not tell.
qint64 residentMemoryBytes();

} // namespace platform
