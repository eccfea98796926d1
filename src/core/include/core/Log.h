#pragma once
// Diagnostic lines: each is written whole to standard output and flushed at
// once; a mutex keeps lines from different threads from interleaving. There are
// no levels and no log file. Sinks (tests, a program's own short output) see
// every line too; a program may turn the standard output copy off.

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
// Whether lines are written to standard output (the default); sinks see
// them either way.
void setEcho(bool echo);

}  // namespace Log

// Formats a duration with one decimal, as the log lines show durations.
std::string oneDecimal(double value);

}  // namespace telvoria
