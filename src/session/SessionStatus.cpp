/*
 * Turns a session status into localized text for display, and a stop reason into a fixed,
 * untranslated tag for the log. Statuses that carry an argument, such as a host or an error, pass
 * it to the formatted string.
 */
#include "session/SessionStatus.h"

#include "core/L10n.h"

namespace telvoria {

std::string SessionStatus::text() const {
    switch (kind) {
        case Kind::ready: return L10n::tr("ready");
        case Kind::connectingTo: return L10n::format("status_connecting_host", {argument});
        case Kind::connecting: return L10n::tr("status_connecting");
        case Kind::sending: return L10n::tr("status_sending");
        case Kind::sendingTo: return L10n::format("status_sending_n", {argument});
        case Kind::paused: return L10n::tr("status_paused");
        case Kind::notAnswering: return L10n::format("status_not_answering", {argument});
        case Kind::protectedContent: return L10n::tr("status_protected");
        case Kind::stoppedForProtectedContent: return L10n::tr("status_protected_stopped");
        case Kind::preempted: return L10n::tr("status_preempted");
        case Kind::screenAccessDenied:
            // One of two messages, chosen by whether argument equals kUserRefused.
            return L10n::tr(argument == kUserRefused ? "status_screen_refused" : "status_screen_perm");
        case Kind::startFailed: return L10n::format("status_error", {argument});
        case Kind::captureFailed: return L10n::format("status_capture_failed", {argument});
        case Kind::testPatternFailed: return L10n::tr("status_mire_error");
    }
    // Reached only for a kind outside the listed values, which yields an empty string.
    return {};
}

// The failure tags append detail. For example, a captureFailed reason gives "capture: " followed
// by the detail text.
std::string StopReason::text() const {
    switch (kind) {
        case Kind::user: return "user";
        case Kind::quit: return "quit";
        case Kind::receiverGoodbye: return "tv-goodbye";
        case Kind::receiverPreempted: return "tv-preempted";
        case Kind::startFailed: return "start-error: " + detail;
        case Kind::captureFailed: return "capture: " + detail;
    }
    return {};
}

}  // namespace telvoria
