#pragma once

#include <QtGlobal>

#include <functional>

namespace platform {

// Sees every message of the program's top-level windows before Qt processes it (Windows:
// the window procedure's messages, such as the device broadcasts). The hook returns true
// when it consumed a message, with the window procedure's result in *result. Systems
// without window messages never call it. One hook per process; a second replaces the first.
using WindowMessageHook = std::function<bool(void* window, quint32 message, quintptr wparam, qintptr lparam, qintptr* result)>;
void installWindowMessageHook(WindowMessageHook hook);

} // namespace platform
