// telvoria-send against a receiver whose app is too old: the program says
// so in one line on standard error, and streams on.

#include <gtest/gtest.h>

#include <fstream>

#include "support/ChildProcess.h"
#include "support/ScopedEnv.h"
#include "support/TestDir.h"

using namespace telvoria::test;

// The receiver reports protocol 0 and app version 0.0.9; the sender streams a two-second test
// pattern to it and must still exit 0.
TEST(SendUpdateNotice, AnOutdatedTvAppGetsOneLineOnStandardError) {
    TestDir dir("send-update-notice");
    ChildProcess tv(TELVORIA_RECEIVER_PATH,
                    {"--bind", "127.0.0.2:9400", "--protocol-version", "0", "--app-version", "0.0.9"},
                    (dir / "tv.log").string());
    // The receiver has to be listening before the sender connects.
    ASSERT_TRUE(tv.waitForOutput("receiver: listening on"));
    std::unique_ptr<ChildProcess> send;
    {
        ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
        ScopedEnv english("LANGUAGE", "en");
        send = std::make_unique<ChildProcess>(
            TELVORIA_SEND_PATH, std::vector<std::string>{"--test-pattern", "--duration", "2", "127.0.0.2"},
            (dir / "send.log").string());
    }
    EXPECT_EQ(send->wait(), 0);
    std::ifstream err(dir / "send.log.err");
    const std::string errText((std::istreambuf_iterator<char>(err)), {});
    EXPECT_EQ(errText, "telvoria-send: The Telvoria app on this TV (0.0.9) is too old. Update it from the TV's app store.\n");
}
