#pragma once
// Writes PNG snapshots on a thread of its own, so that compressing a large
// picture never holds up the receiver's answers and its reading of the
// socket. At most kMaxPending pictures wait; more are dropped and counted.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvoria::receiver {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows of width x 3 bytes: R, G, B
};

// Encodes `image` as a PNG file at `path`; false when it cannot.
bool writePng(const std::string& path, const RgbImage& image);

class SnapshotWriter {
public:
    static constexpr size_t kMaxPending = 4;

    SnapshotWriter();
    ~SnapshotWriter();  // writes what is queued, then stops
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;

    // Any thread: queues the picture, or drops it when kMaxPending wait already.
    void write(std::string path, RgbImage image);
    // Returns once everything queued so far is written (or failed).
    void drain();
    // The paths written so far, in order, and how many pictures were dropped.
    std::vector<std::string> written() const;
    int dropped() const;

private:
    struct Job {
        std::string path;
        RgbImage image;
    };
    void run();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::vector<std::string> written_;
    int dropped_ = 0;
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace telvoria::receiver
