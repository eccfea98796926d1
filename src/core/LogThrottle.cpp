#include "core/LogThrottle.h"

#include "core/Log.h"

namespace telvoria {

std::optional<std::string> LogThrottle::admit(uint64_t nowUs, const std::string& text) {
    if (lastShownUs_ && nowUs - *lastShownUs_ < periodUs_) {
        ++heldBack_;
        return std::nullopt;
    }
    std::string shown = text;
    if (heldBack_ > 0) {
        shown += " (" + std::to_string(heldBack_) + " more like it in the last " +
                 oneDecimal(double(nowUs - *lastShownUs_) / 1e6) + " s)";
    }
    lastShownUs_ = nowUs;
    heldBack_ = 0;
    return shown;
}

bool LogThrottle::line(uint64_t nowUs, const std::string& text) {
    auto shown = admit(nowUs, text);
    if (shown) Log::line(*shown);
    return shown.has_value();
}

}  // namespace telvoria
