// The thread table of docs/ARCHITECTURE.md against the program: every
// thread a telvoria-send shows while it starts and streams a screen with
// its sound and pointer (a private Xvfb and PulseAudio daemon, a
// telvoria-receiver on 127.0.0.2) is named there as the kernel shows it, and
// every owner of a queue there is a class whose source checks its queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/XvfbServer.h"
#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/Threads.h"

using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The kernel keeps this many bytes of a thread's name.
constexpr size_t kCommBytes = 15;

struct ThreadRow {
    std::vector<std::string> names;   // the threads, as the kernel shows them
    std::string kind;                 // queue, worker, thread or library
    std::vector<std::string> owners;  // classes in backquotes; a library's plain name
};

std::string trimmed(const std::string& text) {
    const auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const auto end = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); });
    return begin < end.base() ? std::string(begin, end.base()) : std::string();
}

// The cells of a Markdown table row, trimmed.
std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));  // after the leading bar
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trimmed(cell));
    return cells;
}

// What stands between pairs of backquotes.
std::vector<std::string> quoted(const std::string& cell) {
    std::vector<std::string> out;
    for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
        const size_t close = cell.find('`', open + 1);
        if (close == std::string::npos) break;
        out.push_back(cell.substr(open + 1, close - open - 1));
        open = close;
    }
    return out;
}

// The rows of the table whose first column is headed "thread".
std::vector<ThreadRow> threadTable(const fs::path& doc) {
    std::ifstream in(doc);
    std::vector<ThreadRow> rows;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        const bool tableLine = line.starts_with("|");
        if (!inTable) {
            const auto header = tableLine ? cellsOf(line) : std::vector<std::string>{};
            inTable = !header.empty() && header.front().starts_with("thread");
            continue;
        }
        if (!tableLine) break;
        const auto cells = cellsOf(line);
        if (cells.size() < 4 || cells[0].starts_with("---")) continue;
        ThreadRow row{quoted(cells[0]), cells[1].substr(0, cells[1].find(' ')), quoted(cells[2])};
        if (row.owners.empty() && !cells[2].empty()) row.owners.push_back(cells[2]);
        rows.push_back(std::move(row));
    }
    return rows;
}

// A name the kernel shows as `comm`: its first 15 bytes.
bool inTable(const std::vector<ThreadRow>& rows, const std::string& comm) {
    return std::any_of(rows.begin(), rows.end(), [&](const ThreadRow& row) {
        return std::any_of(row.names.begin(), row.names.end(),
                           [&](const std::string& name) { return name.substr(0, kCommBytes) == comm; });
    });
}

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(ThreadTable, EveryThreadOfASenderStreamingScreenSoundAndPointerIsInIt) {
    const auto rows = threadTable(TELVORIA_ARCHITECTURE_DOC);
    ASSERT_FALSE(rows.empty()) << "no table headed \"thread\" in " << TELVORIA_ARCHITECTURE_DOC;

    TempDir dir("thread-table");
    PulseClients clients(dir.path);
    PulseAudioServer sound(dir.path);
    ASSERT_TRUE(sound.ready());
    XvfbServer xvfb(1280, 720);
    ScopedEnvVar display("DISPLAY", xvfb.display().c_str());
    ScopedEnvVar config("XDG_CONFIG_HOME", dir.path.c_str());

    ChildProcess receiver(TELVORIA_RECEIVER_PATH, {"--bind", "127.0.0.2:9400"}, (dir.path / "receiver.log").string());
    ASSERT_TRUE(receiver.waitForOutput("receiver: listening on"));
    ChildProcess sender(TELVORIA_SEND_PATH, {"--verbose", "127.0.0.2"}, (dir.path / "send.log").string());
    ASSERT_TRUE(sender.started());

    // Every thread seen from the start until the receiver has decoded video
    // and got the pointer, and two seconds of sound have gone out.
    std::map<std::string, pid_t> seen;
    const bool streaming = waitUntil(
        [&] {
            for (const auto& [tid, name] : threadNamesOf(sender.pid())) seen.emplace(name, tid);
            return receiver.outputCount("receiver: decoded 1 frame") > 0 &&
                   receiver.outputCount("receiver: pointer shape") > 0 &&
                   sender.outputCount("Telvoria audio emit n=200 ") > 0;
        },
        30s);
    for (const auto& [tid, name] : threadNamesOf(sender.pid())) seen.emplace(name, tid);
    sender.signal(SIGINT);
    EXPECT_EQ(sender.wait(), 0) << sender.output();
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0);
    ASSERT_TRUE(streaming) << "sender:\n" << sender.output() << "\nreceiver:\n" << receiver.output();

    EXPECT_TRUE(seen.count("telvoria-send")) << "the main thread was never seen";
    for (const auto& [name, tid] : seen) {
        EXPECT_TRUE(inTable(rows, name)) << "thread \"" << name << "\" (" << tid << ") of telvoria-send is not in "
                                         << TELVORIA_ARCHITECTURE_DOC;
    }
}

TEST(ThreadTable, EachRowHasAKindAndAnOwnerAndEveryQueueOwnerChecksItsQueue) {
    const auto rows = threadTable(TELVORIA_ARCHITECTURE_DOC);
    ASSERT_FALSE(rows.empty()) << "no table headed \"thread\" in " << TELVORIA_ARCHITECTURE_DOC;
    std::map<std::string, fs::path> sources;  // class name -> its .cpp under src/
    for (const auto& entry : fs::recursive_directory_iterator(TELVORIA_SOURCE_DIR)) {
        if (entry.path().extension() == ".cpp") sources[entry.path().stem().string()] = entry.path();
    }
    for (const auto& row : rows) {
        const std::string what = row.names.empty() ? std::string("a row") : row.names.front();
        EXPECT_FALSE(row.names.empty()) << "a row names no thread";
        EXPECT_TRUE(row.kind == "queue" || row.kind == "worker" || row.kind == "thread" || row.kind == "library")
            << what << ": kind \"" << row.kind << "\"";
        EXPECT_FALSE(row.owners.empty()) << what << " has no owner";
        if (row.kind != "queue") continue;
        for (const auto& owner : row.owners) {
            const auto source = sources.find(owner);
            if (source == sources.end()) {
                ADD_FAILURE() << what << ": no " << owner << ".cpp under " << TELVORIA_SOURCE_DIR;
                continue;
            }
            EXPECT_NE(contents(source->second).find("TELVORIA_DCHECK_RUN_ON("), std::string::npos)
                << what << ": " << source->second << " checks no queue";
        }
    }
}
