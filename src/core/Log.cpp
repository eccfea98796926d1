/*
 * Writes each log line to standard output while echo is on, and to every registered sink, all
 * under one mutex. Sinks are kept by increasing id, so removeSink drops one without touching the
 * others.
 */
#include "core/Log.h"

#include <cstdio>
#include <map>

#include "core/ThreadAnnotations.h"

namespace telvoria {

namespace {
// The lock also keeps whole lines apart on standard output.
struct Sinks {
    Mutex mutex;
    std::map<int, Log::Sink> byId TELVORIA_GUARDED_BY(mutex);
    int nextId TELVORIA_GUARDED_BY(mutex) = 1;
    bool echo TELVORIA_GUARDED_BY(mutex) = true;
};
Sinks& sinks() {
    static Sinks s;
    return s;
}
}  // namespace

void Log::line(std::string_view text) {
    Sinks& s = sinks();
    MutexLock lock(s.mutex);
    std::string whole(text);
    // The newline is added once for standard output; it is taken off again before the sinks get
    // the line.
    whole.push_back('\n');
    if (s.echo) {
        std::fwrite(whole.data(), 1, whole.size(), stdout);
        std::fflush(stdout);
    }
    if (!s.byId.empty()) {
        whole.pop_back();
        // Sinks are called while the lock is held, in order of their ids.
        for (auto& [id, sink] : s.byId) sink(whole);
    }
}

int Log::addSink(Sink sink) {
    Sinks& s = sinks();
    MutexLock lock(s.mutex);
    // Ids start at 1 and are not reused, so a caller can keep 0 to mean no sink.
    const int id = s.nextId++;
    s.byId.emplace(id, std::move(sink));
    return id;
}

void Log::setEcho(bool echo) {
    Sinks& s = sinks();
    MutexLock lock(s.mutex);
    s.echo = echo;
}

void Log::removeSink(int id) {
    Sinks& s = sinks();
    MutexLock lock(s.mutex);
    s.byId.erase(id);
}

// One digit after the point, e.g. 2.36 gives "2.4".
std::string oneDecimal(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

}  // namespace telvoria
