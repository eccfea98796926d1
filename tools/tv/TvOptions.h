#pragma once
// Command line of telvoria-tv: the reference receiver's options that apply
// to a TV, and --window.

#include <string>
#include <variant>
#include <vector>

#include "ReceiverOptions.h"

namespace telvoria::tv {

struct TvOptions {
    receiver::ReceiverOptions receiver;  // oneSender set; name and id from the host name unless given
    bool windowed = false;
    bool panelGiven = false;  // --panel: announce that size, not the screen's
};

// hostName fills the defaults of --name and --device-id.
std::variant<TvOptions, std::string> parseTvOptions(const std::vector<std::string>& args, const std::string& hostName);
std::string tvUsage();
// The address shown on the waiting screen: the one bound to, or else the
// first IPv4 address of an interface that is up and not loopback.
std::string addressToShow(const std::string& bindAddress);

}  // namespace telvoria::tv
