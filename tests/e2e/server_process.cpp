#include "tests/e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempTree::TempTree() {
  // mkdtemp replaces the trailing six X characters in place, so it needs a writable buffer;
  // pattern.data() supplies one, and root_ takes the filled-in name.
  std::string pattern = (fs::temp_directory_path() / "e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  // work() and videos() are derived from root_, so they can only be created after root_ is set.
  fs::create_directories(work());
  fs::create_directories(videos());
}

TempTree::~TempTree() {
  std::error_code ec;
  // Owner permissions are added back first so that remove_all can enter directories a test made
  // unreadable or unwritable; the error_code overloads keep the destructor from throwing.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

void TempTree::write(const std::string& relative, std::string_view content) const {
  // The path is resolved under videos(), e.g. "a/b.mp4" becomes <root>/videos/dash/a/b.mp4, with
  // a/ created first.
  fs::path p = videos() / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

ServerProcess::ServerProcess(const fs::path& workDir, long descriptorLimit, int errorFd)
    : errFile_(workDir / "stderr.txt") {
  // Parent and child both continue from here; the parent only keeps pid_, which is -1 if fork
  // failed.
  pid_ = ::fork();
  if (pid_ == 0) {
    // This runs in the child only, before exec, so the server inherits the limit.
    if (descriptorLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
      // On failure the child exits at once with status 126, which waitExit then reports.
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    // Without errorFd, standard error goes to stderr.txt in workDir, the same path that stderrText
    // reads through errFile_.
    int err = errorFd >= 0 ? errorFd : ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    // Standard input and output both point at /dev/null, so standard error is the only output a
    // test can observe.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // The stderr file is opened through errFile_, which already includes workDir, so it does not
    // depend on this chdir. The server then runs with workDir as its current directory.
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::execl(SERVER_BINARY, SERVER_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

// If waitReady or waitExit already reaped the child, exited_ is set and the pid is left alone.
// Otherwise the child is killed and reaped so that no process outlives the test.
ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::waitReady(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a fresh socket, and UniqueFd closes it at the end of the iteration.
    os::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    int status;
    // Between attempts, a non-blocking waitpid catches a server that already died, for example on
    // a busy port. It then returns false at once instead of waiting out the limit, and exited_
    // records that the child is reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int ServerProcess::waitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // A normal exit gives its status, and a death by signal gives 128 plus the signal number.
      // For example, SIGKILL (9) gives 137, which stays distinct from the -1 for a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

void ServerProcess::signal(int sig) { ::kill(pid_, sig); }

size_t ServerProcess::openDescriptors() const {
  std::error_code ec;
  size_t count = 0;
  // Counts the entries of the procfs directory. If it cannot be opened, for example after the
  // process has ended, ec is set and the count is 0.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

size_t ServerProcess::waitDescriptors(size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t now = openDescriptors();
    // Returns on an exact match or at the deadline, whichever comes first, so the caller compares
    // the result with count to tell which.
    if (now == count || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServerProcess::stderrText() const {
  // Rereads the whole file on each call. Output sent to an errorFd given to the constructor never
  // appears here.
  std::ifstream in(errFile_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ServerProcess::waitLines(size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::istringstream in(stderrText());
    // getline splits on newlines, so a trailing partial line still counts as a line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Returns as soon as at least count lines exist, so more lines than asked for may come back.
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Answer::field(std::string_view name) const {
  // The search follows wire order, so with duplicate names the first wins, and names must match
  // exactly, case included.
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return "";
}

bool Answer::has(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.first == name) return true;
  }
  return false;
}

Client::Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Throws when the connection is refused, so a constructed Client is always connected.
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect to 127.0.0.1:9000 failed");
  }
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test. After a partial send, the loop resumes at the first unsent byte.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

bool Client::fillSome(std::chrono::milliseconds limit) {
  // Once end of stream has been seen, no further reads are tried.
  if (eof_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  // A timeout or a poll error returns false without setting eof_, so a later call can still read.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  // recv returning 0 means the peer closed; an error is treated the same way.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string Client::takeLine() {
  size_t end;
  // Reads, waiting up to 5 s each time, until the buffer holds a CRLF. Bytes after the line stay
  // in buffer_ for the next call.
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (!fillSome(5s)) throw std::runtime_error("connection ended inside a head: " + buffer_);
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  return line;
}

Answer Client::readAnswer(std::string_view method) {
  Answer a;
  a.statusLine = takeLine();
  a.head = a.statusLine + "\r\n";
  // Header lines run until the empty line. Each one is split at its first ": ", and a line without
  // it becomes a field with an empty value.
  for (std::string line = takeLine(); !line.empty(); line = takeLine()) {
    a.head += line + "\r\n";
    size_t colon = line.find(": ");
    a.fields.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
  }
  a.head += "\r\n";
  // The code is read after the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  int status = std::atoi(a.statusLine.c_str() + 9);
  // These answers never carry a body, whatever their Content-Length says. A HEAD for a 1000-byte
  // file has Content-Length 1000, and reading that many bytes would stall.
  bool noBody = method == "HEAD" || status == 304 || status == 204 || (status >= 100 && status < 200);
  if (noBody) return a;
  if (a.field("Transfer-Encoding") == "chunked") {
    for (;;) {
      // Each chunk is a hex size line, the data, then CRLF; "3e8" gives 1000. The last chunk has
      // size 0, and the CRLF after it is the empty line that ends the message.
      size_t size = std::stoul(takeLine(), nullptr, 16);
      // Waits for the data plus its CRLF, and the erase below skips both.
      while (buffer_.size() < size + 2) {
        if (!fillSome(5s)) throw std::runtime_error("connection ended inside a chunk");
      }
      a.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) break;
    }
    return a;
  }
  if (a.has("Content-Length")) {
    size_t length = std::stoul(a.field("Content-Length"));
    // Stops early if the connection ends or 5 s pass with nothing new. The body is then shorter
    // than length, and a test can see that.
    while (buffer_.size() < length) {
      if (!fillSome(5s)) break;
    }
    a.body = buffer_.substr(0, std::min(length, buffer_.size()));
    buffer_.erase(0, a.body.size());
    return a;
  }
  // With neither chunking nor a length, the body runs until the connection closes.
  a.body = readAll();
  return a;
}

std::string Client::readAll(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) fillSome(50ms);
  // Hands back everything buffered and leaves buffer_ empty.
  return std::exchange(buffer_, {});
}

bool Client::closedByServer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) fillSome(20ms);
  return eof_;
}

Answer roundTrip(std::string_view request, std::string_view method) {
  Client c;
  c.send(request);
  return c.readAnswer(method);
}

std::string requestText(std::string_view method, std::string_view target, std::string_view fields) {
  std::string text(method);
  text += ' ';
  text += target;
  // The fixed Host field meets the HTTP/1.1 requirement. The caller's fields follow it, and each
  // must already end in CRLF.
  text += " HTTP/1.1\r\nHost: x\r\n";
  text += fields;
  text += "\r\n";
  return text;
}

Answer fetch(std::string_view method, std::string_view target, std::string_view fields) {
  return roundTrip(requestText(method, target, fields), method);
}

// True for an IMF-fixdate such as "Thu, 04 Mar 2021 05:06:07 GMT".
static bool isHttpDate(std::string_view s) {
  constexpr std::string_view kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT";  // A upper, a lower, 0 digit
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Each position is checked by class: '0' takes any digit, 'A' any capital letter, 'a' any
    // lowercase letter, and anything else must match literally. Only the shape is checked, so an
    // impossible day or month name still passes.
    const bool fits = kShape[i] == '0'   ? c >= '0' && c <= '9'
                      : kShape[i] == 'A' ? c >= 'A' && c <= 'Z'
                      : kShape[i] == 'a' ? c >= 'a' && c <= 'z'
                                         : c == kShape[i];
    if (!fits) return false;
  }
  return true;
}

std::string headWithoutDate(const Answer& a) {
  // The leading CRLF makes this match only a field that starts a line, so "X-Date: " and the
  // status line are never taken.
  constexpr std::string_view kField = "\r\nDate: ";
  std::string head = a.head;
  const size_t at = head.find(kField);
  if (at == std::string::npos) return head;
  const size_t start = at + kField.size();
  const size_t end = head.find("\r\n", start);
  // Only the first Date field is considered, and only a value with the date's shape becomes "*",
  // so a malformed date still shows up in a comparison.
  if (end != std::string::npos && isHttpDate(std::string_view(head).substr(start, end - start))) {
    head.replace(start, end - start, "*");
  }
  return head;
}

std::string offsetBytes(size_t size) {
  std::string out;
  char block[16];
  for (int i = 0; out.size() < size; ++i) {
    // Each block is 10 characters: "X", the index modulo 1000 in three digits, then six X's, so
    // block i starts at byte 10*i. For size 25 the result is "X000XXXXXXX001XXXXXXX002X", and the
    // numbering wraps after 10000 bytes.
    std::snprintf(block, sizeof block, "X%03dXXXXXX", i % 1000);
    out += block;
  }
  out.resize(size);
  return out;
}

void setModTime(const fs::path& path, int64_t seconds, long nanoseconds) {
  // The access and modification times get the same value, and AT_SYMLINK_NOFOLLOW changes a
  // symlink itself rather than its target.
  timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path.string());
  }
}

}  // namespace e2e
