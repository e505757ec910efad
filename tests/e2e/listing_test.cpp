// Directory listings as clients see them: order, escaping, framing of long listings, and the
// answer when a directory cannot be read.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/e2e/server_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDirSeconds = 1614834000;
constexpr std::string_view kDirModified = "Thu, 04 Mar 2021 05:00:00 GMT";

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(tree_.work());
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
  }
  // Makes the directory `name` holding `files`, and dates it.
  void makeDirectory(const std::string& name, const std::vector<std::string>& files) const {
    fs::create_directories(tree_.videos() / name);
    for (const std::string& f : files) tree_.write(name + "/" + f, "x");
    setModTime(tree_.videos() / name, kDirSeconds);
  }
  TempTree tree_;
  std::unique_ptr<ServerProcess> server_;
};

std::string listingHead(size_t length) {
  return "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Last-Modified: " + std::string(kDirModified) + "\r\nDate: *\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

TEST_F(ListingTest, EntriesAreListedInByteOrderWithEscapedNames) {
  fs::create_directories(tree_.videos() / "list" / "seg");
  fs::create_symlink("seg", tree_.videos() / "list" / "link");
  makeDirectory("list", {"b.mp4", "A.mpd", "a.mpd", "seg.mpd", ".init.mp4", "my clip.mp4", "a&b<c>.mp4",
                         "it's 100%.mp4", "x:y", "\xC3\xA9.mp4", "q?#.mp4"});
  const std::string body =
      "<pre>\n"
      "<a href=\".init.mp4\">.init.mp4</a>\n"
      "<a href=\"A.mpd\">A.mpd</a>\n"
      "<a href=\"a&b%3Cc%3E.mp4\">a&amp;b&lt;c&gt;.mp4</a>\n"
      "<a href=\"a.mpd\">a.mpd</a>\n"
      "<a href=\"b.mp4\">b.mp4</a>\n"
      "<a href=\"it%27s%20100%25.mp4\">it&#39;s 100%.mp4</a>\n"
      "<a href=\"link\">link</a>\n"  // a link to a directory is not marked as one
      "<a href=\"my%20clip.mp4\">my clip.mp4</a>\n"
      "<a href=\"q%3F%23.mp4\">q?#.mp4</a>\n"
      "<a href=\"seg/\">seg/</a>\n"  // the "/" takes no part in the order
      "<a href=\"seg.mpd\">seg.mpd</a>\n"
      "<a href=\"./x:y\">x:y</a>\n"
      "<a href=\"%C3%A9.mp4\">\xC3\xA9.mp4</a>\n"
      "</pre>\n";
  Answer a = fetch("GET", "/list/");
  EXPECT_EQ(headWithoutDate(a), listingHead(body.size()));
  EXPECT_EQ(a.body, body);
}

TEST_F(ListingTest, EmptyDirectoryIsJustThePreElement) {
  makeDirectory("empty", {});
  Answer a = fetch("GET", "/empty/");
  EXPECT_EQ(headWithoutDate(a), listingHead(13));
  EXPECT_EQ(a.body, "<pre>\n</pre>\n");
  // The video directory itself is listed at "/".
  EXPECT_EQ(fetch("GET", "/").body, "<pre>\n<a href=\"empty/\">empty/</a>\n</pre>\n");
}

struct Chunked {
  std::vector<size_t> sizes;  // the sizes of the chunks as sent, the closing 0 included
  std::string body;
  std::string rest;  // what followed the closing empty line
};

// Takes chunked coding apart byte by byte, so that its framing can be checked as sent.
std::optional<Chunked> dechunk(std::string_view wire) {
  Chunked out;
  for (;;) {
    size_t eol = wire.find("\r\n");
    if (eol == std::string_view::npos || eol == 0) return std::nullopt;
    std::string sizeText(wire.substr(0, eol));
    if (sizeText.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    size_t size = std::stoul(sizeText, nullptr, 16);
    wire.remove_prefix(eol + 2);
    out.sizes.push_back(size);
    if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") return std::nullopt;
    out.body += wire.substr(0, size);
    wire.remove_prefix(size + 2);
    if (size == 0) break;
  }
  out.rest = wire;
  return out;
}

TEST_F(ListingTest, LongListingIsChunkedOrEndsWithTheConnection) {
  std::vector<std::string> names;
  std::string body = "<pre>\n";
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "segment-%03d.m4s", i);
    names.emplace_back(name);
    body += "<a href=\"" + names.back() + "\">" + names.back() + "</a>\n";
  }
  body += "</pre>\n";
  ASSERT_GT(body.size(), 2048u);
  makeDirectory("big", names);
  const std::string lastModified = "Last-Modified: " + std::string(kDirModified) + "\r\n";

  Client http11;
  http11.send(requestText("GET", "/big/", "Connection: close\r\n"));
  std::string wire = http11.readAll();
  size_t headEnd = wire.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << wire;
  Answer head;
  head.head = wire.substr(0, headEnd + 4);
  EXPECT_EQ(headWithoutDate(head), "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
                                   "Content-Type: text/html; charset=utf-8\r\n" + lastModified +
                                   "Date: *\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::optional<Chunked> chunked = dechunk(std::string_view(wire).substr(headEnd + 4));
  ASSERT_TRUE(chunked) << wire.substr(headEnd + 4);
  EXPECT_EQ(chunked->body, body);
  EXPECT_EQ(chunked->rest, "");
  // Lines are gathered into pieces of 2,048 bytes before they are framed.
  ASSERT_GE(chunked->sizes.size(), 3u);
  for (size_t i = 0; i + 2 < chunked->sizes.size(); ++i) EXPECT_EQ(chunked->sizes[i], 2048u) << i;
  EXPECT_EQ(chunked->sizes.back(), 0u);

  Client http10;
  http10.send("GET /big/ HTTP/1.0\r\n\r\n");
  Answer a = http10.readAnswer();
  EXPECT_EQ(headWithoutDate(a), "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
                                "Content-Type: text/html; charset=utf-8\r\n" + lastModified + "Date: *\r\n\r\n");
  EXPECT_EQ(a.body, body);
  EXPECT_TRUE(http10.closedByServer());
}

// A file system whose one directory fails to be read after its first entry was given out. The
// kernel side is mounted over /dev/fuse; the requests are answered on a thread of this process.
class FailingDirectoryMount {
 public:
  static constexpr std::string_view kFirstEntry = "early.mp4";

  ~FailingDirectoryMount() {
    if (fd_ < 0) return;
    ::umount2(at_.c_str(), MNT_DETACH);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);  // aborts the connection, so no later access can hang
  }

  // Mounts the file system at `at`, in a mount namespace of this process's own, which the servers
  // started afterwards share. Returns why that was not possible, or "".
  std::string mount(const fs::path& at) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making mounts private: ") + std::strerror(errno);
    }
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return std::string("/dev/fuse: ") + std::strerror(errno);
    std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("e2e", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      std::string why = std::string("mounting fuse: ") + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return why;
    }
    at_ = at;
    thread_ = std::thread([this] { serve(); });
    return "";
  }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      answer(*reinterpret_cast<const fuse_in_header*>(buffer.data()), buffer.data() + sizeof(fuse_in_header));
    }
  }

  void answer(const fuse_in_header& in, const char* arguments) {
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = reinterpret_cast<const fuse_init_in*>(arguments)->max_readahead;
        out.max_write = 4096;
        return reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr.ino = FUSE_ROOT_ID;
        out.attr.mode = S_IFDIR | 0755;
        out.attr.nlink = 2;
        out.attr.mtime = kDirSeconds;
        return reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        return reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_READDIR: {
        if (reinterpret_cast<const fuse_read_in*>(arguments)->offset != 0) return reply(in.unique, -EIO, nullptr, 0);
        fuse_dirent entry{};
        entry.ino = 2;
        entry.off = 1;
        entry.namelen = static_cast<uint32_t>(kFirstEntry.size());
        entry.type = DT_REG;
        std::string record(reinterpret_cast<const char*>(&entry), FUSE_NAME_OFFSET);
        record += kFirstEntry;
        record.resize(FUSE_DIRENT_ALIGN(record.size()), '\0');
        return reply(in.unique, 0, record.data(), record.size());
      }
      case FUSE_LOOKUP:
        return reply(in.unique, -ENOENT, nullptr, 0);
      case FUSE_RELEASEDIR:
      case FUSE_RELEASE:
      case FUSE_FLUSH:
      case FUSE_DESTROY:
        return reply(in.unique, 0, nullptr, 0);
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;  // these take no reply
      default:
        return reply(in.unique, -ENOSYS, nullptr, 0);
    }
  }

  void reply(uint64_t unique, int error, const void* body, size_t size) {
    std::string message(sizeof(fuse_out_header), '\0');
    fuse_out_header out{static_cast<uint32_t>(sizeof out + size), error, unique};
    std::memcpy(message.data(), &out, sizeof out);
    message.append(static_cast<const char*>(body), size);
    if (::write(fd_, message.data(), message.size()) < 0) return;  // the kernel dropped the request
  }

  int fd_ = -1;
  fs::path at_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// True when the line begins with the logger's "YYYY/MM/DD hh:mm:ss " stamp.
bool isStamped(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? line[i] < '0' || line[i] > '9' : line[i] != kShape[i]) return false;
  }
  return true;
}

TEST(ListingFailureTest, UnreadableDirectoryIsLoggedAndAnswered500) {
  // As root no permission keeps a directory from being read, so an input/output error is made
  // by a file system served from this test.
  TempTree tree;
  fs::create_directories(tree.videos() / "broken");
  FailingDirectoryMount failing;
  if (std::string why = failing.mount(tree.videos() / "broken"); !why.empty()) {
    GTEST_SKIP() << "cannot mount a directory that fails to be read: " << why;
  }
  ServerProcess server(tree.work());
  ASSERT_TRUE(server.waitReady()) << server.stderrText();

  Answer a = fetch("GET", "/broken/");
  EXPECT_EQ(headWithoutDate(a),
            "HTTP/1.1 500 Internal Server Error\r\nAccess-Control-Allow-Origin: *\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nLast-Modified: " + std::string(kDirModified) +
            "\r\nX-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 24\r\n\r\n");
  EXPECT_EQ(a.body, "Error reading directory\n");  // the entry read before the failure is not listed

  std::vector<std::string> lines = server.waitLines(3);
  ASSERT_EQ(lines.size(), 3u) << server.stderrText();
  EXPECT_TRUE(isStamped(lines[2])) << lines[2];
  const std::string message = lines[2].substr(std::min<size_t>(lines[2].size(), 20));
  EXPECT_TRUE(message.starts_with("http: error reading directory: ")) << lines[2];
  EXPECT_NE(message.find("nput/output error"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace e2e
