// telvoria-send's answers to a wrong command line: one line on standard
// error, exit status 2, nothing streamed.

#include <gtest/gtest.h>

#include <fstream>

#include "cli/HostCheck.h"
#include "support/ChildProcess.h"
#include "support/TestDir.h"

using namespace telvoria;
using namespace telvoria::test;

// Each case runs the real binary: exit status 2, the exact line on standard error and nothing on
// standard output.
TEST(SendErrors, AWrongCommandLineGetsOneLineAndExitStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The cases cover an unknown option, a bad fit word, a bad scan value, malformed addresses and
    // a name that does not resolve.
    const Case cases[] = {
        {{"--bogus"}, "telvoria-send: unknown option --bogus (try --help)"},
        {{"--fit", "crop"}, "telvoria-send: unknown fit mode \"crop\": use fit, zoom or stretch (try --help)"},
        {{"--scan", "abc"},
         "telvoria-send: --scan takes only a number of seconds, above 0 and at most 60, not \"abc\" (try --help)"},
        {{"300.1.2.3"}, "telvoria-send: \"300.1.2.3\" is not a valid address"},
        {{"hello world!"}, "telvoria-send: \"hello world!\" is not a valid address"},
        // .invalid never resolves.
        {{"--test-pattern", "tv-salon.invalid"}, "telvoria-send: no computer named \"tv-salon.invalid\" found"},
    };
    TestDir dir("send-errors");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each run gets its own log, numbered from 1; standard error is read from the same path
        // with ".err" appended.
        const std::string log = (dir / ("run" + std::to_string(++n) + ".log")).string();
        ChildProcess send(TELVORIA_SEND_PATH, c.args, log);
        EXPECT_EQ(send.wait(), 2);
        std::ifstream err(log + ".err");
        // Comparing the whole file, trailing newline included, checks there is exactly one line.
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(err)), {}), c.line + "\n");
        EXPECT_EQ(send.output(), "") << "nothing is streamed";
    }
}

TEST(HostCheck, AddressesAndNamesAreCheckedBeforeStreaming) {
    struct Case {
        std::string host;
        std::optional<std::string> problem;
    };
    // Only these two names resolve in this lookup.
    const auto known = [](const std::string& name) { return name == "tv-salon.local" || name == "tv"; };
    // 64 letters is one over the 63 that DNS allows in a label; a trailing dot or an unknown name
    // is well formed, so it fails lookup, not the syntax check.
    const Case cases[] = {
        {"192.168.1.20", std::nullopt},
        {"fe80::1", std::nullopt},
        {"tv-salon.local", std::nullopt},
        {"tv", std::nullopt},
        {"tv-salon.local.", "no computer named \"tv-salon.local.\" found"},  // well formed, unknown here
        {"300.1.2.3", "\"300.1.2.3\" is not a valid address"},
        {"10.0.1", "\"10.0.1\" is not a valid address"},
        {"hello world!", "\"hello world!\" is not a valid address"},
        {"-tv", "\"-tv\" is not a valid address"},
        {"tv..salon", "\"tv..salon\" is not a valid address"},
        {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\" is not a valid address"},
        {"kitchen-tv", "no computer named \"kitchen-tv\" found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(hostProblem(c.host, known), c.problem);
    }
    // With no lookup passed, the system resolver answers.
    EXPECT_EQ(hostProblem("localhost"), std::nullopt) << "the system resolver knows localhost";
}
