#pragma once
// What the panel's status line says. The panel's own messages ("Looking for
// TVs…", "Picture: zoom", "Select a TV first") stay until something newer
// replaces them: another message at once, a change of the session's status
// once the message has been up for kMessageHold. The half-second refresh,
// which reads the session's unchanged status again, never replaces one.
// Main thread only.

#include <optional>
#include <string>

#include "core/Time.h"

namespace telvoria {

class StatusLine {
public:
    static constexpr Duration kMessageHold = 4s;

    // Puts up `text` now; `sessionStatus` is the session's status at this moment.
    void showMessage(std::string text, MonoTime now, const std::string& sessionStatus);
    // Takes the message down: the user acted on the session itself.
    void clearMessage() { message_.reset(); }
    // The line to show now, given the session's current status.
    std::string text(MonoTime now, const std::string& sessionStatus);

private:
    struct Message {
        std::string text;
        MonoTime shownAt;
        std::string sessionStatusThen;
    };
    std::optional<Message> message_;
};

}  // namespace telvoria
