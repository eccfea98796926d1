#pragma once
// An eventfd a capture thread polls beside its X connection, so stop() can
// wake it at once instead of waiting for the next frame or timeout.

namespace telvoria {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void notify();  // thread-safe
    void clear();

private:
    int fd_;
};

}  // namespace telvoria
