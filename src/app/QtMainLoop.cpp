#include "app/QtMainLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace telvoria {

QtMainLoop::QtMainLoop(std::shared_ptr<TimerService> timers)
    : MainLoop("main", std::move(timers)), receiver_(new QObject) {}

QtMainLoop::~QtMainLoop() {
    // Deleting the receiver drops the tasks still queued to it. A QObject
    // must be deleted on its own thread: from elsewhere, leave it to the loop.
    if (!receiver_) return;
    if (receiver_->thread() == QThread::currentThread()) {
        delete receiver_.data();
    } else {
        receiver_->deleteLater();
    }
}

void QtMainLoop::post(Task task) {
    // Queued calls to one receiver run in the order they were posted.
    QMetaObject::invokeMethod(
        receiver_.data(),
        [this, task = std::move(task)] {
            CurrentScope scope(this);
            task();
        },
        Qt::QueuedConnection);
}

void QtMainLoop::run() {
    CurrentScope scope(this);
    QCoreApplication::exec();
}

void QtMainLoop::quit() {
    // QCoreApplication::quit is thread-safe only through the event loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace telvoria
