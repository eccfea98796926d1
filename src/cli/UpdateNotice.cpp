#include "cli/UpdateNotice.h"

#include "core/L10n.h"

namespace telvoria {

void UpdateNoticeNotifier::notify(const std::string& title, const std::string& body) {
    if (next_) next_->notify(title, body);
    // The session words its notices through the same tables, in the same
    // language, so the title tells the update notice apart.
    if (title == L10n::tr("tv_update_needed_title")) out_ << "telvoria-send: " << body << std::endl;
}

}  // namespace telvoria
