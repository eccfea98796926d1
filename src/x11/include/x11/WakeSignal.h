#pragma once
// An eventfd an X11EventLoop polls beside its X connection, so a task or a
// delay given from another thread (a stop among them) wakes it at once
// instead of waiting for the next event or timeout.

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
