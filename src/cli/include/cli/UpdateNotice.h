#pragma once
// telvoria-send has no updater and no panel: when the session reports that
// a TV's app must be updated before it can play the stream, the program says
// so in one line on standard error (once per TV, as the session reports
// it), besides the usual notice in the log.

#include <memory>
#include <ostream>

#include "session/SessionEnvironment.h"

namespace telvoria {

class UpdateNoticeNotifier final : public UserNotifier {
public:
    UpdateNoticeNotifier(std::shared_ptr<UserNotifier> next, std::ostream& out) : next_(std::move(next)), out_(out) {}
    void notify(const std::string& title, const std::string& body) override;

private:
    std::shared_ptr<UserNotifier> next_;
    std::ostream& out_;
};

}  // namespace telvoria
