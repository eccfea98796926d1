#include "core/Log.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace telvoria {

namespace {
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
std::map<int, Log::Sink>& sinks() {
    static std::map<int, Log::Sink> s;
    return s;
}
int nextSinkId = 1;
}  // namespace

void Log::line(std::string_view text) {
    std::lock_guard lock(logMutex());
    std::string whole(text);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
    if (!sinks().empty()) {
        whole.pop_back();
        for (auto& [id, sink] : sinks()) sink(whole);
    }
}

int Log::addSink(Sink sink) {
    std::lock_guard lock(logMutex());
    const int id = nextSinkId++;
    sinks().emplace(id, std::move(sink));
    return id;
}

void Log::removeSink(int id) {
    std::lock_guard lock(logMutex());
    sinks().erase(id);
}

std::string oneDecimal(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

}  // namespace telvoria
