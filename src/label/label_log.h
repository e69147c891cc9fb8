#pragma once

#include <functional>
#include <string>

// Levels of the lines the encoders report. `console` marks lines meant for the developer
// console only, never for the log files.
enum class LabelLogLevel { debug, info, warn, error, console };

// Where the encoders send their timing lines. The encoders know nothing of the program's
// logger: the caller passes a sink (or none, to stay silent). encodeAsync calls it from
// its worker thread, so a sink handed to it must be safe to call from any thread.
using LabelLogSink = std::function<void(LabelLogLevel level, const std::string& category, const std::string& message)>;
