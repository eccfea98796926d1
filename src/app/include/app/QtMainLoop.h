#pragma once
// The tray application's main thread: the Qt event loop is the session's main
// queue. Posted tasks run from the event loop in order; delays come from the
// given timer service and hop back onto the event loop. Widgets' signal
// handlers run on the same thread, outside any posted task: code that runs
// there (and tests that drive the loop themselves) holds a ThreadBinding, so
// that run-on checks see the main queue as current.

#include <QObject>
#include <QPointer>

#include "core/AsioQueues.h"
#include "core/TaskQueue.h"

namespace telvoria {

class QtMainLoop final : public MainLoop {
public:
    // Must be created on the thread that runs the QCoreApplication.
    explicit QtMainLoop(std::shared_ptr<TimerService> timers = AsioTimerService::shared());
    ~QtMainLoop() override;

    void post(Task task) override;
    // Runs QCoreApplication::exec() with this queue current; returns after quit().
    void run() override;
    void quit() override;

    // Marks the calling (main) thread as this queue for the binding's lifetime.
    class ThreadBinding {
    public:
        explicit ThreadBinding(const QtMainLoop& loop) : scope_(&loop) {}

    private:
        CurrentScope scope_;
    };

private:
    // Lives on the main thread; queued calls to it run there.
    QPointer<QObject> receiver_;
};

}  // namespace telvoria
