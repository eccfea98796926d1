/*
 * Checks an address the user typed. checkBlocking trims it and classifies it, and for a host name
 * it runs a lookup that blocks. It sets error to a localized message when the address is invalid
 * or has no IPv4 address. check runs that work on a fresh worker queue and delivers the result to
 * done on the main queue.
 */
#include "app/AddressEntry.h"

#include "app/HostList.h"
#include "core/L10n.h"

namespace telvoria::AddressEntry {

Checked checkBlocking(const std::string& typed) {
    const std::string trimmed = HostList::trimmed(typed);
    // The host is returned without brackets even when error is set, so a caller always has a host
    // to show.
    Checked checked{HostAddress::withoutBrackets(trimmed), std::nullopt};
    switch (HostAddress::classify(trimmed)) {
        case HostAddress::Kind::ipv4:
        case HostAddress::Kind::ipv6:
            break;
        case HostAddress::Kind::hostName:
            if (!HostAddress::resolvesToIpv4(checked.host)) {
                checked.error = L10n::format("address_unknown", {checked.host});
            }
            break;
        case HostAddress::Kind::invalid:
            checked.error = L10n::tr("address_invalid");
            break;
    }
    return checked;
}

void check(const ReceiverDiscovery::Environment& env, std::string typed, std::function<void(Checked)> done) {
    TaskQueuePtr worker = env.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".lookup");
    worker->post([worker, main = env.mainQueue, typed = std::move(typed), done = std::move(done)]() mutable {
        Checked checked = checkBlocking(typed);
        // The task drops the last reference it holds to its own queue, so the worker queue is
        // freed once the lookup is done.
        worker.reset();
        main->post([checked = std::move(checked), done = std::move(done)]() mutable { done(std::move(checked)); });
    });
}

}  // namespace telvoria::AddressEntry
