#pragma once

#include <functional>

// Turns SIGTERM and SIGINT into a call on the event loop (self-pipe), so the agent can
// close its servers and flush its logs before quitting.
void onShutdownSignal(std::function<void()> handler);
