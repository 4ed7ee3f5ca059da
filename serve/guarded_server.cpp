#include "serve/guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace kelvora::serve {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a blocking wait lasts before it looks again whether the server is stopping.
constexpr std::chrono::milliseconds kStopPoll{100};
// Bytes read from the socket at once; the request line and headers are read byte by byte
// from this buffer.
constexpr std::size_t kReadBuffer = 4096;

std::chrono::milliseconds seconds_and_micros(time_t seconds, time_t micros) {
  return std::chrono::milliseconds(seconds * 1000 + micros / 1000);
}

// Waits until `sock` is ready for `events`, up to `timeout`, looking every kStopPoll whether
// the server listening on `listening` has stopped. True when it is ready.
bool wait_ready(int sock, short events, std::chrono::milliseconds timeout,
                const std::atomic<socket_t>& listening) {
  const Clock::time_point until = Clock::now() + timeout;
  for (;;) {
    if (listening == INVALID_SOCKET) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{sock, events, 0};
    const int found = ::poll(&ready, 1, static_cast<int>(std::min(left, kStopPoll).count()));
    if (found > 0) return true;
    if (found < 0 && errno != EINTR) return false;
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(sock, generic, &length) : ::getsockname(sock, generic, &length)) != 0) {
    return;
  }
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (::getnameinfo(generic, length, host.data(), host.size(), service.data(), service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(service.data());
  }
}

}  // namespace

// One accepted connection as the library's request reader sees it: buffered reads that,
// while a request head is being read, end at its deadline or past its size.
class GuardedServer::Connection : public httplib::Stream {
 public:
  Connection(socket_t sock, GuardedServer& server)
      : server_(server),
        sock_(sock),
        listening_(server.svr_sock_),
        limits_(server.limits_),
        read_timeout_(seconds_and_micros(server.read_timeout_sec_, server.read_timeout_usec_)),
        write_timeout_(seconds_and_micros(server.write_timeout_sec_, server.write_timeout_usec_)),
        keep_alive_(std::chrono::seconds(server.keep_alive_timeout_sec_)) {}

  socket_t socket() const override { return sock_; }
  GuardedServer& server() const { return server_; }
  bool authorised = false;

  // Waits for the next request of the connection: its first byte, within the head deadline
  // for the connection's first request, within the keep-alive time for a later one. Starts
  // the head deadline. False when none comes, or the server stops.
  bool next_request(bool first) {
    const Clock::time_point start = Clock::now();
    const auto wait = first ? limits_.head_deadline : keep_alive_;
    if (begin_ == end_ && !wait_ready(sock_, POLLIN, wait, listening_)) return false;
    head_deadline_ = (first ? start : Clock::now()) + limits_.head_deadline;
    head_bytes_ = end_ - begin_;
    return true;
  }
  void end_head() { head_deadline_.reset(); }
  // Whether a read has failed or met the end: the connection serves no more requests.
  bool broken() const { return broken_; }

  bool is_readable() const override {
    return begin_ < end_ || wait_ready(sock_, POLLIN, read_timeout_, listening_);
  }
  bool is_writable() const override {
    return wait_ready(sock_, POLLOUT, write_timeout_, listening_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      const ssize_t got = fill();
      if (got <= 0) return got;
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, false, ip, port);
  }

 private:
  // Reads what has come into the buffer: -1 past the head's deadline or size, or after the
  // read timeout; 0 at the end of the connection.
  ssize_t fill() {
    std::chrono::milliseconds wait = read_timeout_;
    if (head_deadline_) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline_ - Clock::now());
    }
    const ssize_t got = wait_ready(sock_, POLLIN, wait, listening_)
                            ? ::recv(sock_, buffer_.data(), buffer_.size(), 0)
                            : -1;
    broken_ = got <= 0 || (head_deadline_ && (head_bytes_ += got) > limits_.max_head_bytes);
    if (broken_) return got <= 0 ? got : -1;
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return got;
  }

  GuardedServer& server_;
  socket_t sock_;
  const std::atomic<socket_t>& listening_;
  const Limits limits_;
  const std::chrono::milliseconds read_timeout_, write_timeout_, keep_alive_;
  std::optional<Clock::time_point> head_deadline_;
  std::size_t head_bytes_ = 0;
  bool broken_ = false;
  std::array<char, kReadBuffer> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
};

thread_local GuardedServer::Connection* GuardedServer::current_ = nullptr;

void GuardedServer::head_read(bool authorised) {
  Connection* connection = current_;
  if (connection == nullptr) return;
  connection->end_head();
  if (authorised && !connection->authorised) {
    connection->authorised = true;
    connection->server().settle(*connection);
  }
}

void GuardedServer::widen_backlog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

void GuardedServer::admit(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (unauthorised_.size() >= limits_.max_unauthorised) {
    // Its thread is waiting for bytes: shutting the socket down wakes it to close.
    ::shutdown(unauthorised_.front()->socket(), SHUT_RDWR);
    unauthorised_.pop_front();
  }
  unauthorised_.push_back(&connection);
}

void GuardedServer::settle(Connection& connection) {
  std::lock_guard lock(mutex_);
  unauthorised_.remove(&connection);
}

namespace {

// The library compresses an answer with Brotli whenever the request accepts it (browsers
// always do), at Brotli's slowest quality: 1.2 s for the 1.3 MB of a 2,000-row batch. Its
// gzip, at zlib's default level, takes a few tens of milliseconds for a slightly larger
// answer, so the server offers gzip only.
void accept_no_brotli(httplib::Request& req) {
  const auto found = req.headers.find("Accept-Encoding");
  if (found == req.headers.end()) return;
  std::string kept;
  for (std::size_t at = 0; at < found->second.size();) {
    const std::size_t comma = std::min(found->second.find(',', at), found->second.size());
    std::string coding = found->second.substr(at, comma - at);
    coding.erase(0, coding.find_first_not_of(' '));
    if (!coding.starts_with("br")) kept += (kept.empty() ? "" : ", ") + coding;
    at = comma + 1;
  }
  found->second = kept;
}

}  // namespace

bool GuardedServer::process_and_close_socket(socket_t sock) {
  Connection connection(sock, *this);
  admit(connection);
  current_ = &connection;
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!connection.next_request(left == keep_alive_max_count_)) break;
    bool closed = false;
    served = process_request(connection, left == 1, closed, accept_no_brotli);
    if (!served || closed || connection.broken()) break;
  }
  current_ = nullptr;
  // Out of the list before the socket is closed, so no other thread shuts down a number the
  // system may have handed to a new connection.
  settle(connection);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace kelvora::serve
