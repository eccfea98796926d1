/*
 * Rate-limits repeated log lines: admit lets at most one line through per period and counts the
 * lines it holds back. That count is added to the next line it shows.
 */
#include "core/LogThrottle.h"

#include "core/Log.h"

namespace telvoria {

std::optional<std::string> LogThrottle::admit(MonoTime now, const std::string& text) {
    if (lastShown_ && now - *lastShown_ < period_) {
        ++heldBack_;
        return std::nullopt;
    }
    std::string shown = text;
    if (heldBack_ > 0) {
        // e.g. three lines held back since a line shown 2.5 s earlier add " (3 more like it in the
        // last 2.5 s)".
        shown += " (" + std::to_string(heldBack_) + " more like it in the last " +
                 oneDecimal(millis(now - *lastShown_) / 1e3) + " s)";
    }
    lastShown_ = now;
    heldBack_ = 0;
    return shown;
}

bool LogThrottle::line(MonoTime now, const std::string& text) {
    auto shown = admit(now, text);
    if (shown) Log::line(*shown);
    return shown.has_value();
}

}  // namespace telvoria
