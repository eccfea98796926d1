// Discovery by broadcast, for real: two network namespaces of the test's own,
// joined by a veth pair. telvoria-receiver processes listen in one of them on
// their own addresses; the scan runs in the other, together with a receiver on
// its loopback that only the extra probe address reaches. No datagram leaves
// these namespaces. Needs root (ip netns); skipped otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/AsioQueues.h"
#include "net/ReceiverDiscovery.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnv.h"

using namespace telvoria;
using namespace telvoria::test;
namespace D = telvoria::ReceiverDiscovery;
namespace fs = std::filesystem;

namespace {

const char* ipProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The scanner's namespace and the receivers' namespace, joined by a veth pair:
// 10.213.7.1/24 on the scanner's side, 10.213.7.2-4/24 on the receivers' side.
// Both go when this object goes, whatever the test's outcome (the veth ends go
// with their namespaces).
class NamespacePair {
public:
    NamespacePair()
        : scanNs_("tvd-scan-" + std::to_string(::getpid())), rxNs_("tvd-rx-" + std::to_string(::getpid())) {}
    ~NamespacePair() { remove(); }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Empty when set up; otherwise why it could not be.
    std::string setUp() {
        if (::geteuid() != 0) return "creating network namespaces needs root";
        if (!ipProgram()) return "the ip program (iproute2) is not installed";
        removeStale();
        const std::string ip = ipProgram();
        const std::string s = ip + " -n " + scanNs_ + " ", r = ip + " -n " + rxNs_ + " ";
        const std::string id = std::to_string(::getpid() % 100000);
        for (const std::string& c : {
                 ip + " netns add " + scanNs_,
                 ip + " netns add " + rxNs_,
                 // Created straight inside the namespaces: nothing appears in ours.
                 ip + " link add tvds" + id + " netns " + scanNs_ + " type veth peer name tvdr" + id + " netns " + rxNs_,
                 s + "link set lo up",
                 s + "addr add 10.213.7.1/24 brd + dev tvds" + id,
                 s + "link set tvds" + id + " up",
                 // A route for the limited broadcast, as a LAN's default route gives.
                 s + "route add default dev tvds" + id,
                 r + "link set lo up",
                 r + "addr add 10.213.7.2/24 brd + dev tvdr" + id,
                 r + "addr add 10.213.7.3/24 brd + dev tvdr" + id,
                 r + "addr add 10.213.7.4/24 brd + dev tvdr" + id,
                 r + "link set tvdr" + id + " up",
             }) {
            if (shell(c) != 0) return "could not set up the namespaces: " + c;
        }
        created_ = true;
        return "";
    }

    const std::string& scanNs() const { return scanNs_; }
    const std::string& rxNs() const { return rxNs_; }

    // Runs `body` on a thread that has entered the scanner's namespace (a
    // namespace is a thread's own; threads it creates inherit it).
    template <typename F>
    auto inScanner(F body) -> decltype(body()) {
        std::packaged_task<decltype(body())()> task([&] {
            const int fd = ::open(("/run/netns/" + scanNs_).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (!entered) throw std::runtime_error("cannot enter " + scanNs_);
            return body();
        });
        auto result = task.get_future();
        std::thread(std::move(task)).join();
        return result.get();
    }

private:
    void remove() {
        if (!created_ || !ipProgram()) return;
        shell(std::string(ipProgram()) + " netns del " + scanNs_);
        shell(std::string(ipProgram()) + " netns del " + rxNs_);
    }
    // Namespaces left by an earlier run of this test that was killed.
    void removeStale() {
        FILE* list = ::popen((std::string(ipProgram()) + " netns list 2>/dev/null").c_str(), "r");
        if (!list) return;
        char line[256];
        while (std::fgets(line, sizeof line, list)) {
            std::string name = std::string(line).substr(0, std::string(line).find_first_of(" \n"));
            for (const std::string prefix : {"tvd-scan-", "tvd-rx-"}) {
                if (name.rfind(prefix, 0) != 0) continue;
                const pid_t owner = pid_t(std::atoi(name.c_str() + prefix.size()));
                if (owner > 0 && ::kill(owner, 0) != 0) shell(std::string(ipProgram()) + " netns del " + name);
            }
        }
        ::pclose(list);
    }

    std::string scanNs_, rxNs_;
    bool created_ = false;
};

struct Receiver {
    Receiver(const std::string& ns, const std::string& address, std::vector<std::string> extra, const fs::path& dir)
        : summaryPath(dir / (address + ".json")), logPath(dir / (address + ".log")) {
        std::vector<std::string> args{"netns", "exec", ns, TELVORIA_RECEIVER_PATH, "--bind", address + ":9400",
                                      "--summary-json", summaryPath.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(ipProgram(), args, logPath.string());
    }
    nlohmann::json finish() {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        std::ifstream in(summaryPath);
        auto j = nlohmann::json::parse(in, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << summaryPath;
        return j;
    }
    fs::path summaryPath, logPath;
    std::unique_ptr<ChildProcess> process;
};

int discovers(const nlohmann::json& summary) { return summary["control"].value("DISCOVER", 0); }

struct Sent {
    int status;
    std::string out, err;
};

}  // namespace

TEST(BroadcastDiscovery, ReceiversInAnotherNamespaceAnswerScansOnceEach) {
    NamespacePair net;
    if (const std::string why = net.setUp(); !why.empty()) GTEST_SKIP() << "broadcast discovery not tested: " << why;
    const fs::path dir = fs::temp_directory_path() / ("telvoria-netns-" + std::to_string(::getpid()));
    fs::create_directories(dir / "probe-config" / "telvoria");
    fs::create_directories(dir / "plain-config" / "telvoria");
    std::ofstream(dir / "probe-config" / "telvoria" / "settings.json")
        << R"({")" << D::kProbeAddressKey << R"(": "127.0.0.60"})";

    {
        Receiver salon(net.rxNs(), "10.213.7.2", {"--name", "Salon", "--device-id", "tv-salon"}, dir);
        Receiver cuisine(net.rxNs(), "10.213.7.3", {"--name", "Cuisine", "--device-id", ""}, dir);
        Receiver hidden(net.rxNs(), "10.213.7.4", {"--no-announce"}, dir);
        Receiver probed(net.scanNs(), "127.0.0.60", {"--name", "Probe", "--device-id", "tv-probe"}, dir);
        for (auto* r : {&salon, &cuisine, &hidden}) {
            ASSERT_TRUE(r->process->waitForOutput("receiver: hearing scans on 255.255.255.255:9400"));
            ASSERT_TRUE(r->process->waitForOutput("receiver: hearing scans on 10.213.7.255:9400"));
        }
        ASSERT_TRUE(probed.process->waitForOutput("receiver: listening on 127.0.0.60:9400"));

        // The blocking scan, with the extra probe address from the settings.
        SettingsStore settings(dir / "probe-config" / "telvoria" / "settings.json");
        auto [broadcasts, result] = net.inScanner([&] {
            return std::make_pair(D::localBroadcastAddresses(),
                                  D::scanBlocking(*SystemClock::shared(), settings, 1200ms, 9400));
        });
        EXPECT_EQ(broadcasts, (std::vector<std::string>{"10.213.7.255"}));
        EXPECT_EQ(result.receivers, (std::vector<DiscoveredReceiver>{{"10.213.7.2", "Salon", "tv-salon"},
                                                                     {"10.213.7.3", "Cuisine", ""},
                                                                     {"127.0.0.60", "Probe", "tv-probe"}}));
        ASSERT_TRUE(result.nearestHost);

        // The asynchronous scan, from a main loop inside the scanner's namespace.
        auto [asyncResult, onMain] = net.inScanner([&] {
            auto mainLoop = std::make_shared<AsioMainLoop>();
            const D::Environment env{SystemClock::shared(), nullptr, std::make_shared<AsioQueueFactory>(), mainLoop};
            DiscoveryResult found;
            bool completedOnMain = false;
            D::scan(env, 800ms, 9400, [&](DiscoveryResult r) {
                found = std::move(r);
                completedOnMain = mainLoop->isCurrent();
                mainLoop->quit();
            });
            mainLoop->run();
            return std::make_pair(found, completedOnMain);
        });
        EXPECT_EQ(asyncResult.receivers.size(), 2u) << "no extra probe address without settings";
        EXPECT_TRUE(onMain);

        // telvoria-send --scan, with the same settings.
        Sent scan;
        {
            ScopedEnv config("XDG_CONFIG_HOME", (dir / "probe-config").c_str());
            ChildProcess send(ipProgram(), {"netns", "exec", net.scanNs(), TELVORIA_SEND_PATH, "--scan", "1"},
                              (dir / "scan.out").string());
            scan = {send.wait(), readFile(dir / "scan.out"), readFile(dir / "scan.out.err")};
        }
        EXPECT_EQ(scan.status, 0) << scan.err;
        EXPECT_NE(scan.out.find("3 receivers answered within 1 s:"), std::string::npos) << scan.out;
        EXPECT_NE(scan.out.find("10.213.7.2       \"Salon\"  device-id tv-salon"), std::string::npos) << scan.out;
        EXPECT_NE(scan.out.find("10.213.7.3       \"Cuisine\"  device-id (none)"), std::string::npos) << scan.out;
        EXPECT_NE(scan.out.find("127.0.0.60       \"Probe\"  device-id tv-probe"), std::string::npos) << scan.out;
        const auto firstMark = scan.out.find("(answered first)");
        EXPECT_NE(firstMark, std::string::npos) << scan.out;
        EXPECT_EQ(scan.out.find("(answered first)", firstMark + 1), std::string::npos) << "only one answered first";

        // telvoria-send --nearest mirrors the test pattern to the first that answers.
        Sent nearest;
        {
            ScopedEnv config("XDG_CONFIG_HOME", (dir / "plain-config").c_str());
            ChildProcess send(ipProgram(),
                              {"netns", "exec", net.scanNs(), TELVORIA_SEND_PATH, "--nearest", "--test-pattern",
                               "--duration", "3"},
                              (dir / "nearest.out").string());
            nearest = {send.wait(std::chrono::seconds(30)), readFile(dir / "nearest.out"),
                       readFile(dir / "nearest.out.err")};
        }
        EXPECT_EQ(nearest.status, 0) << nearest.err;
        const bool salonFirst = nearest.out.find("Nearest receiver: 10.213.7.2 \"Salon\" answered first (2 answered)") !=
                                std::string::npos;
        const bool cuisineFirst =
            nearest.out.find("Nearest receiver: 10.213.7.3 \"Cuisine\" answered first (2 answered)") != std::string::npos;
        EXPECT_TRUE(salonFirst != cuisineFirst) << nearest.out;

        const auto s = salon.finish(), c = cuisine.finish(), h = hidden.finish(), p = probed.finish();
        // Each scan reached the receivers twice (limited and interface
        // broadcast), yet each is listed once; the loopback one only by the probe.
        EXPECT_EQ(discovers(s), 2 * 4);
        EXPECT_EQ(discovers(c), 2 * 4);
        EXPECT_EQ(discovers(h), 2 * 4) << "heard, never answered";
        EXPECT_EQ(discovers(p), 2);
        const auto& mirrored = salonFirst ? s : c;
        const auto& other = salonFirst ? c : s;
        EXPECT_GE(mirrored["control"].value("WELCOME", 0), 1) << mirrored.dump();
        EXPECT_GE(mirrored["video"]["frames"].get<int>(), 1) << mirrored.dump();
        EXPECT_EQ(other["control"].value("HELLO", 0), 0);
        EXPECT_TRUE(h["peers"].empty()) << "a scanner is not a session peer";
    }

    // Nobody left to answer.
    {
        ScopedEnv config("XDG_CONFIG_HOME", (dir / "plain-config").c_str());
        ChildProcess scan(ipProgram(), {"netns", "exec", net.scanNs(), TELVORIA_SEND_PATH, "--scan", "0.5"},
                          (dir / "none.out").string());
        EXPECT_EQ(scan.wait(), 0);
        EXPECT_NE(readFile(dir / "none.out").find("No receiver answered within 0.5 s."), std::string::npos);
        ChildProcess nearest(ipProgram(), {"netns", "exec", net.scanNs(), TELVORIA_SEND_PATH, "--nearest"},
                             (dir / "none-nearest.out").string());
        EXPECT_EQ(nearest.wait(), 1);
        EXPECT_NE(readFile(dir / "none-nearest.out.err").find("no receiver answered a scan of 1.4 s"),
                  std::string::npos);
    }

    // No network at all (a namespace with only its loopback, down): the scan
    // says it could not be sent, rather than that nobody answered.
    {
        const std::string bare = "tvd-bare-" + std::to_string(::getpid());
        ASSERT_EQ(shell(std::string(ipProgram()) + " netns add " + bare), 0);
        ScopedEnv config("XDG_CONFIG_HOME", (dir / "plain-config").c_str());
        ChildProcess scan(ipProgram(), {"netns", "exec", bare, TELVORIA_SEND_PATH, "--scan", "0.5"},
                          (dir / "bare.out").string());
        const int status = scan.wait();
        shell(std::string(ipProgram()) + " netns del " + bare);
        EXPECT_EQ(status, 1);
        EXPECT_NE(readFile(dir / "bare.out.err").find("The scan could not be sent (Network is unreachable)"),
                  std::string::npos)
            << readFile(dir / "bare.out.err");
    }
    fs::remove_all(dir);
}
