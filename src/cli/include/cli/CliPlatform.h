#pragma once
// The command-line program's answers to the session's user-facing services:
// notices become log lines, and the screen-access hint is printed.

#include "session/SessionEnvironment.h"

namespace telvoria {

class LogNotifier final : public UserNotifier {
public:
    void notify(const std::string& title, const std::string& body) override;
};

// X11 has no screen-recording permission: a refused or unauthorised X
// connection shows up as a capture error. Opening the "settings" tells the
// user how to grant access.
class X11ScreenPermission final : public ScreenPermission {
public:
    bool preflight() override { return true; }
    void openSettings() override;
};

}  // namespace telvoria
