#pragma once
// The dashboard's HTTP server, with its connections bounded in time and in number before
// they have shown the token.
//
// Every local client shares one address, so no limit can be per address: a page of another
// site, a script or a hostile user of the machine all come from 127.0.0.1, as the browser
// does. What bounds them instead:
// - a deadline for the whole request head: its first byte of a new connection must come,
//   and its last, within `head_deadline` (a per-read timeout alone lets a client that sends
//   one byte a second hold a thread for ever), and the head is at most `max_head_bytes`;
// - a cap on connections that have not yet sent a complete, authorised request head: a new
//   one beyond it closes the oldest of them, so slow or idle connections can hold at most
//   `max_unauthorised` of the server's threads and never keep an authorised request waiting.
// The request handlers tell the server when a head has been read and whether it carried
// the token (`head_read`, from the pre-routing handler).

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace kelvora::serve {

class GuardedServer : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds head_deadline;
    std::size_t max_unauthorised;
    std::size_t max_head_bytes;
  };
  explicit GuardedServer(Limits limits) : limits_(limits) {}

  // After the address is bound: lets the system queue as many new connections as it allows.
  // The library listens with a backlog of 5, so a burst of connections (a browser opening
  // several at once, two pages loading) waits for the system's retry, a second or more.
  void widen_backlog();

  // Called on the thread handling a request once its head has been read whole: its deadline
  // ends, and an `authorised` head takes its connection out of the capped ones for good.
  static void head_read(bool authorised);

 private:
  class Connection;
  bool process_and_close_socket(socket_t sock) override;
  // Takes `connection` among the capped ones, closing the oldest when they are at the cap.
  void admit(Connection& connection);
  // Takes `connection` out of the capped ones (it showed the token, or it is closing).
  void settle(Connection& connection);

  // The connection the current thread serves: the request handlers run on it.
  static thread_local Connection* current_;

  Limits limits_;
  std::mutex mutex_;
  std::list<Connection*> unauthorised_;  // oldest first
};

}  // namespace kelvora::serve
