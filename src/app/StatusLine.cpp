/*
 * Shows the panel's own message in place of the session status until that status changes and
 * kMessageHold has passed since the message went up.
 */
#include "app/StatusLine.h"

namespace telvoria {

void StatusLine::showMessage(std::string text, MonoTime now, const std::string& sessionStatus) {
    message_ = Message{std::move(text), now, sessionStatus};
}

std::string StatusLine::text(MonoTime now, const std::string& sessionStatus) {
    if (message_ && message_->sessionStatusThen != sessionStatus && now - message_->shownAt >= kMessageHold) {
        message_.reset();
    }
    return message_ ? message_->text : sessionStatus;
}

}  // namespace telvoria
