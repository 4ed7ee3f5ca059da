#pragma once
// kelvora serve: the dashboard's HTTP server. It serves the page and a JSON API over live
// batch runs (serve/live_run.h) and over a campaign's batches, from its folder
// (serve/batch_folder.h) or its pack (serve/batch_pack.h).
//
// Safety, as every local server of the project: it binds 127.0.0.1 unless told otherwise;
// a random token made at start is required on every request, as the `token` query parameter,
// an `Authorization: Bearer` header or the cookie the page's first load sets (HttpOnly,
// SameSite=Strict), so the page's event streams need no header; a missing token is 401, a
// wrong one 403; the Host header must name the listening address (a page of another site
// reaching it through a name of its own is refused).
//
// Browsers keep cookies per host, not per port, so a page served from another port of this
// machine is sent the cookie too: the cookie's name carries the port (two dashboards keep
// theirs apart), and a request the cookie alone authorises must come from the dashboard's
// own page: one that changes anything needs a JSON body (which another page cannot send
// without asking first) and an Origin that is the dashboard's (or Sec-Fetch-Site:
// same-origin), and none may say it comes from another site or port (Sec-Fetch-Site). The
// token in the query or a Bearer header (scripts, curl) is enough alone.
//
// Request heads have a deadline and connections that have not shown the token a cap
// (serve/guarded_server.h); bodies, their nesting, live runs, event streams and the memory
// of runs are bounded; a run nobody watches or steers ends as "abandoned"; every refusal is
// a JSON object {"error": "..."} and the server goes on.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelvora::serve {

struct ServeOptions {
  std::optional<std::filesystem::path> folder{};  // campaign folder to browse
  std::optional<std::filesystem::path> pack{};    // or the pack of one
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Memory live and kept runs may hold together, in bytes; 0: a quarter of the machine's.
  std::size_t memory_budget = 0;
  // A live run nobody watches or steers for this long ends as "abandoned".
  std::chrono::milliseconds abandon_after = std::chrono::seconds(120);
  // The time a connection has to send a whole request head.
  std::chrono::milliseconds head_deadline = std::chrono::seconds(10);
};

// Bounds of the server, each with why.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;  // a configuration is a few KiB
inline constexpr std::size_t kMaxLiveRuns = 4;       // unfinished runs: each holds a thread
inline constexpr std::size_t kMaxKeptRuns = 16;      // finished runs kept for their watchers
inline constexpr std::size_t kMaxEventStreams = 16;  // each holds one of the server's threads
// Connections that have not yet sent an authorised request head: more than the few a
// browser opens ahead of its requests, for two dashboards.
inline constexpr std::size_t kMaxUnauthorisedConnections = 16;
// A request head: a browser's, cookies included, is a few KiB.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Threads: every event stream, every connection not yet authorised, and as many again for
// the page's other requests and idle kept-alive connections.
inline constexpr std::size_t kServerThreads = kMaxEventStreams + 2 * kMaxUnauthorisedConnections;

// The range of --abandon-after, in seconds: from a tenth of a second (the check runs a few
// times per period) to a day (longer would keep a forgotten run's memory for no one).
inline constexpr double kShortestAbandonSeconds = 0.1;
inline constexpr double kLongestAbandonSeconds = 86400;

// Whether `host` is an address of this machine only: 127.0.0.0/8, ::1 or localhost.
bool is_loopback(const std::string& host);

class Dashboard {
 public:
  // Makes the token and the routes and reads the folder or the pack through the strict
  // readers; nothing listens yet. Raises std::invalid_argument for a folder that is not one
  // or for both a folder and a pack, campaign::DamagedFile or campaign::FileError for a
  // campaign that cannot be read whole.
  explicit Dashboard(ServeOptions options);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Binds the address and returns the port. Raises std::runtime_error when it cannot.
  int bind();
  // The page's address with the token: http://HOST:PORT/?token=...
  std::string url() const;
  // The name of the cookie that carries the token: it names the port.
  std::string cookie_name() const;
  // The memory budget of runs, in bytes.
  std::size_t memory_budget() const;
  const std::string& token() const;
  // Serves until stop(); returns at once when bind() has not succeeded.
  void run();
  // Ends every live run and the serving; safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora::serve
