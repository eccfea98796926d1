#pragma once
// Why a check, a download or an installation failed. The kind decides what
// the user is told; the message names the file, address or value at fault.

#include <string>

namespace telvoria {

struct UpdateError {
    enum class Kind {
        insecureUrl,    // not https://, or a redirect away from it
        network,        // connection, TLS or HTTP failure
        timeout,        // nothing arrived for too long
        tooLarge,       // more bytes than the cap or the declared length
        badFeed,        // the feed is not a well-formed update feed
        badLength,      // the download's size differs from the feed's
        badSignature,   // the download is not signed by the project's key
        badKey,         // the compiled-in public key is unusable
        install,        // unpacking or replacing the program failed
    };
    Kind kind;
    std::string message;
};

const char* kindName(UpdateError::Kind kind);

}  // namespace telvoria
