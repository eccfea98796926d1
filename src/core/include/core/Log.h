#pragma once
// Diagnostic lines: each is written whole to standard output and flushed at
// once; a mutex keeps lines from different threads from interleaving. There are
// no levels and no log file. Tests may add a sink that sees every line too.

#include <functional>
#include <string>
#include <string_view>

namespace telvoria {

namespace Log {

void line(std::string_view text);

using Sink = std::function<void(const std::string&)>;
// Adds a sink called (under the log mutex) with every line; returns its id.
int addSink(Sink sink);
void removeSink(int id);

}  // namespace Log

// Formats a duration with one decimal, as the log lines show durations.
std::string oneDecimal(double value);

}  // namespace telvoria
