// Many clients at once against the real server, built with ThreadSanitizer by tsan.sh. The
// end-to-end tests speak to the server one connection at a time; here every worker loop, the
// hand-over from the accept loop and the shared logger are busy together, which is where a race
// would show. The answers are checked too, so that a loop that mixed up two connections fails.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_process.h"

namespace e2e {
namespace {

constexpr int kClients = 16;
constexpr int kRounds = 40;
// Requests of one round that reach the program's handler and so write a log line each.
constexpr int kLoggedPerRound = 6;

std::string clipBytes() {
  std::string clip(200000, '\0');
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>('a' + i % 26);
  return clip;
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// One client's rounds on one keep-alive connection, with short-lived connections between them.
// Returns a description of the first fault, or "".
std::string runClient(int id, const std::string& clip) {
  try {
    Client keep;
    for (int round = 0; round < kRounds; ++round) {
      keep.send(get("/clip.mp4"));
      Answer whole = keep.readAnswer();
      if (whole.statusLine != "HTTP/1.1 200 OK" || whole.body != clip) return "whole file: " + whole.statusLine;

      keep.send(get("/clip.mp4", "Range: bytes=" + std::to_string(id) + "-" + std::to_string(id + 9) + "\r\n"));
      Answer range = keep.readAnswer();
      if (range.statusLine != "HTTP/1.1 206 Partial Content" || range.body != clip.substr(id, 10)) {
        return "single range: " + range.statusLine;
      }

      // Two ranges and a pipelined HEAD behind them, in one write.
      keep.send(get("/clip.mp4", "Range: bytes=0-4,100-104\r\n") + "HEAD /manifest.mpd HTTP/1.1\r\nHost: x\r\n\r\n");
      Answer multi = keep.readAnswer();
      if (multi.statusLine != "HTTP/1.1 206 Partial Content" ||
          multi.body.find(clip.substr(100, 5)) == std::string::npos) {
        return "multipart: " + multi.statusLine;
      }
      Answer head = keep.readAnswer("HEAD");
      if (head.statusLine != "HTTP/1.1 200 OK" || !head.body.empty()) return "head: " + head.statusLine;

      keep.send(get("/dir/") + get("/missing-" + std::to_string(id)));
      if (keep.readAnswer().statusLine != "HTTP/1.1 200 OK") return "listing";
      if (keep.readAnswer().statusLine != "HTTP/1.1 404 Not Found") return "not found";

      // Through the accept path again: a refused head, and a connection that ends mid-head.
      Client refused;
      refused.send("GET / HTTP/1.1\r\n\r\n");
      if (refused.readAll().rfind("HTTP/1.1 400 ", 0) != 0) return "refusal";
      Client cut;
      cut.send("GET /clip.mp4 HTTP/1.1\r\nHo");
      cut.shutdownWrite();
      if (!cut.closedByServer()) return "a connection ended mid-head stays open";
    }
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ConcurrentClients, EveryAnswerIsWholeAndEveryLineIsLogged) {
  TempTree tree;
  const std::string clip = clipBytes();
  tree.write("clip.mp4", clip);
  tree.write("manifest.mpd", "<?xml version=\"1.0\"?><MPD/>");
  tree.write("dir/a.m4s", "segment");
  ServerProcess server(tree.work());
  ASSERT_TRUE(server.waitReady()) << server.stderrText();

  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] { faults[id] = runClient(id, clip); });
  }
  for (std::thread& t : clients) t.join();
  for (int id = 0; id < kClients; ++id) EXPECT_EQ(faults[id], "") << "client " << id;

  // The start line and one whole line per logged request, none torn by another.
  const size_t expected = 1 + size_t{kClients} * kRounds * kLoggedPerRound;
  const std::vector<std::string> lines = server.waitLines(expected, std::chrono::seconds(20));
  EXPECT_EQ(lines.size(), expected);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (Starting server on http://localhost:9000|)"
                        R"(GET /clip\.mp4|HEAD /manifest\.mpd|GET /dir/|GET /missing-\d+))");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
}  // namespace e2e
