/*
 * Records every line passed to the Log sinks while the object is alive and answers substring
 * queries over them. A mutex guards the list, so lines pushed from other threads don't race with
 * reads from the test.
 */
#pragma once
// Collects the diagnostic lines written while it is alive.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"

namespace telvoria::test {

class LogCapture {
public:
    // The sink's lambda captures this and is removed by id in the destructor, which is why copying
    // is deleted.
    LogCapture() : id_(Log::addSink([this](const std::string& l) { push(l); })) {}
    ~LogCapture() { Log::removeSink(id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts lines that contain needle, not occurrences: a line with two matches counts once.
    size_t count(const std::string& needle) const {
        std::lock_guard lock(mutex_);
        return size_t(std::count_if(lines_.begin(), lines_.end(),
                                    [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    void push(const std::string& l) {
        std::lock_guard lock(mutex_);
        lines_.push_back(l);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int id_;
};

}  // namespace telvoria::test
