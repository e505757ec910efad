// End-to-end support: the real server binary in a temporary working directory, spoken to with
// raw bytes over 127.0.0.1:9000.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/unique_fd.h"

namespace e2e {

// A temporary tree laid out as the server expects it: <root>/work is the working directory, and
// <root>/videos/dash the video directory ("../videos/dash" from work). Removed on destruction.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path videos() const { return root_ / "videos" / "dash"; }
  // Writes a file under the video directory, creating its parents.
  void write(const std::string& relative, std::string_view content) const;

 private:
  std::filesystem::path root_;
};

// The server binary, started in a working directory with its standard error captured.
class ServerProcess {
 public:
  // A negative `descriptorLimit` keeps the limits this process has; any other value becomes both the
  // soft and the hard RLIMIT_NOFILE of the server, so that it cannot raise it at start. A descriptor
  // `errorFd` becomes the server's standard error in place of the file that stderrText() reads.
  explicit ServerProcess(const std::filesystem::path& workDir, long descriptorLimit = -1, int errorFd = -1);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the server accepts connections on port 9000.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end; returns its exit status, or -1 when it did not end in time.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int sig);
  // Everything written to standard error so far.
  std::string stderrText() const;
  // Waits until standard error holds `count` lines.
  std::vector<std::string> waitLines(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  int pid() const { return pid_; }
  // The number of descriptors the server holds open now, from /proc/<pid>/fd.
  size_t openDescriptors() const;
  // Polls until the server holds exactly `count` descriptors; returns the last count seen.
  size_t waitDescriptors(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  int pid_ = -1;
  std::filesystem::path errFile_;
  bool exited_ = false;
};

// A parsed answer.
struct Answer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;  // in wire order
  std::string head;                                         // status line to the empty line, as sent
  std::string body;
  // The first value of a field, or "" (names compared as sent).
  std::string field(std::string_view name) const;
  bool has(std::string_view name) const;
};

class Client {
 public:
  Client();  // connects to 127.0.0.1:9000
  void send(std::string_view bytes);
  // Reads one answer to a request with `method`, framed by its length, its chunks, or the end of
  // the connection.
  Answer readAnswer(std::string_view method = "GET");
  // Reads until the server closes the connection (or the limit passes).
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the server closed the connection (EOF within the limit).
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(2));
  void shutdownWrite();
  int fd() const { return fd_.get(); }

 private:
  bool fillSome(std::chrono::milliseconds limit);
  std::string takeLine();
  os::UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a new connection: sends it, reads one answer.
Answer roundTrip(std::string_view request, std::string_view method = "GET");

// The text of a request: "<method> <target> HTTP/1.1", "Host: x", then `fields` (each line ended by
// CRLF by the caller) and the empty line.
std::string requestText(std::string_view method, std::string_view target, std::string_view fields = "");
// requestText on a new connection; its answer.
Answer fetch(std::string_view method, std::string_view target, std::string_view fields = "");
// The head as sent, with the value of "Date" replaced by "*" when it is an HTTP-date, so that a whole
// head can be compared as literal wire text.
std::string headWithoutDate(const Answer& a);
// `size` bytes that name their own offsets: "X000XXXXXX", "X001XXXXXX", ... cut at `size`.
std::string offsetBytes(size_t size);
// Sets the modification time of `path` itself (a link is not followed).
void setModTime(const std::filesystem::path& path, int64_t seconds, long nanoseconds = 0);

// Fixture: a temporary tree with a running server; tests add files before or after start.
}  // namespace e2e
