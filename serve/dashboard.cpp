#include "serve/dashboard.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "campaign/config.h"
#include "campaign/faults.h"
#include "campaign/seeds.h"
#include "campaign/settings_reader.h"
#include "runtime/number_text.h"
#include "runtime/range.h"
#include "runtime/run_error.h"
#include "serve/batch_folder.h"
#include "serve/batch_pack.h"
#include "serve/guarded_server.h"
#include "serve/live_run.h"
#include "serve/request_json.h"
#include "serve/web_assets.h"
#include "sim/interval_limit.h"

namespace kelvora::serve {
namespace {

using Handled = httplib::Server::HandlerResponse;

constexpr const char* kJson = "application/json";
constexpr const char* kCookiePrefix = "kelvora_token_";  // and the port
// Bytes of randomness in a token: 128 bits, printed as 32 hexadecimal digits.
constexpr int kTokenBytes = 16;
// How long an event stream waits for the next event before it sends a comment line, which
// also finds out a watcher that has gone away.
constexpr std::chrono::milliseconds kKeepAlive{2000};

std::string random_token() {
  std::random_device device;  // the system's entropy source
  std::uniform_int_distribution<int> byte(0, 255);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < kTokenBytes; ++i) {
    const int b = byte(device);
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Compares in time independent of where the texts differ.
bool same_token(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

// Every answer goes through these two: printed as valid UTF-8 whatever a request echoed.
void send_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json_text(nlohmann::json{{"error", message}}), kJson);
}

void send_json(httplib::Response& res, const nlohmann::json& json, int status = 200) {
  res.status = status;
  res.set_content(json_text(json), kJson);
}

// The token a request carries, by the first of the three ways it has, and whether it is
// the cookie, which a browser sends whichever page made the request.
struct GivenToken {
  std::string token;
  bool by_cookie;
};
std::optional<GivenToken> token_of(const httplib::Request& req, const std::string& cookie) {
  if (req.has_param("token")) return GivenToken{req.get_param_value("token"), false};
  const std::string authorization = req.get_header_value("Authorization");
  if (authorization.starts_with("Bearer ")) return GivenToken{authorization.substr(7), false};
  const std::string cookies = req.get_header_value("Cookie");
  const std::string key = cookie + "=";
  for (std::size_t at = 0; at < cookies.size();) {
    while (at < cookies.size() && cookies[at] == ' ') ++at;
    const std::size_t end = std::min(cookies.find(';', at), cookies.size());
    if (cookies.compare(at, key.size(), key) == 0) {
      return GivenToken{cookies.substr(at + key.size(), end - at - key.size()), true};
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The media type of a Content-Type header, without its parameters, in lower case.
std::string media_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  type.erase(type.find_last_not_of(' ') + 1);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

// The page of the request's Sec-Fetch-Site, when the browser says another site or another
// port of this one made it ("same-site" is another port: a site is the host without it).
bool fetched_from_elsewhere(const httplib::Request& req) {
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  return site == "same-site" || site == "cross-site";
}

// The memory budget when none is given: a quarter of what the machine has, so runs can
// never take the memory the rest of the machine works with.
constexpr std::size_t kDefaultBudgetShare = 4;

std::string megabytes(double bytes) {
  return num2str(std::ceil(bytes / 1e6)) + " MB";
}

}  // namespace

struct Dashboard::Impl {
  ServeOptions options;
  std::string token = random_token();
  GuardedServer server;
  int port = -1;
  std::size_t memory_budget;
  std::unique_ptr<BatchSource> source;  // the campaign browsed, when one was given

  std::mutex runs_mutex;
  std::map<std::uint64_t, std::shared_ptr<LiveRun>> runs;  // by id, oldest first
  std::uint64_t next_run = 1;
  std::atomic<std::size_t> streams{0};
  std::atomic<bool> stopping{false};
  std::jthread janitor;  // ends the abandoned runs

  explicit Impl(ServeOptions o)
      : options(std::move(o)),
        server(GuardedServer::Limits{options.head_deadline, kMaxUnauthorisedConnections,
                                     kMaxHeadBytes}),
        memory_budget(options.memory_budget > 0 ? options.memory_budget
                                                : usable_memory_bytes() / kDefaultBudgetShare) {
    if (options.folder && options.pack) {
      throw std::invalid_argument("give a campaign folder or a pack, not both");
    }
    if (options.folder) {
      if (!std::filesystem::is_directory(*options.folder)) {
        throw std::invalid_argument(options.folder->string() + " is not a folder");
      }
      source = std::make_unique<BatchFolder>(*options.folder);
    }
    if (options.pack) source = std::make_unique<BatchPack>(*options.pack);
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_pre_routing_handler([this](const auto& req, auto& res) { return guard(req, res); });
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) -> Handled {
          if (!res.body.empty()) return Handled::Unhandled;
          send_error(res, res.status, library_refusal(res.status, req));
          return Handled::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            send_error(res, 500, e.what());
          } catch (...) {
            send_error(res, 500, "unknown error");
          }
        });
    routes();
    janitor = std::jthread([this](std::stop_token stop) { end_abandoned_runs(stop); });
  }

  // What the library's own refusals (no route, too large, unreadable) say.
  std::string library_refusal(int status, const httplib::Request& req) const {
    switch (status) {
      case 400:
        return "the request could not be read: it is malformed, or its head was not sent "
               "whole within " +
               num2str(options.head_deadline.count() / 1000.0) + " s";
      case 404:
        return "no such page: " + echo_text(req.path);
      case 405:
        return "method not allowed";
      case 413:
        return "the request is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
      default:
        return "the request was refused";
    }
  }

  // Looks at the live runs a few times per abandonment period (at least once a second) and
  // ends those nobody attends.
  void end_abandoned_runs(std::stop_token stop) {
    using std::chrono::milliseconds;
    const milliseconds every =
        std::clamp(options.abandon_after / 4, milliseconds(10), milliseconds(1000));
    std::mutex mutex;
    std::condition_variable_any wakes;  // only by the stop request
    std::unique_lock lock(mutex);
    while (!wakes.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
      std::lock_guard runs_lock(runs_mutex);
      for (const auto& [id, run] : runs) run->end_if_abandoned(options.abandon_after);
    }
  }

  std::string cookie_name() const { return kCookiePrefix + std::to_string(port); }

  // Hosts a browser may name this server by: the listening address, and the loopback names.
  bool host_allowed(const std::string& host) const {
    const std::string port_text = ":" + std::to_string(port);
    std::vector<std::string> names = {options.host};
    if (options.host == "127.0.0.1" || options.host == "localhost") {
      names.insert(names.end(), {"127.0.0.1", "localhost"});
    }
    if (options.host == "::1") names.push_back("[::1]");
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return host == name + port_text; });
  }

  Handled guard(const httplib::Request& req, httplib::Response& res) {
    const Refusal refusal = refusal_of(req);
    GuardedServer::head_read(refusal.status == 0);
    if (refusal.status != 0) {
      send_error(res, refusal.status, refusal.message);
      return Handled::Handled;
    }
    if (req.has_param("token")) {
      // The page's later requests, its event streams included, carry the token as a cookie.
      res.set_header("Set-Cookie",
                     cookie_name() + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    }
    return Handled::Unhandled;
  }

  // Why a request may not be served: its status (0 when it may) and message.
  struct Refusal {
    int status = 0;
    std::string message;
  };

  Refusal refusal_of(const httplib::Request& req) const {
    if (!host_allowed(req.get_header_value("Host"))) {
      return {403, "the Host header \"" + echo_text(req.get_header_value("Host")) +
                       "\" does not name this server"};
    }
    const std::optional<GivenToken> given = token_of(req, cookie_name());
    if (!given) return {401, "a token is required: open the address kelvora serve printed"};
    if (!same_token(given->token, token)) {
      return {403, "the token is wrong: open the address kelvora serve printed"};
    }
    return given->by_cookie ? cookie_refusal(req) : Refusal{};
  }

  // A request the cookie alone authorises must come from the dashboard's own page: the
  // browser sends the cookie to every port of the host, whichever page asks.
  Refusal cookie_refusal(const httplib::Request& req) const {
    if (fetched_from_elsewhere(req)) {
      return {403, "a page of another site or port may not use the dashboard's cookie"};
    }
    if (req.method == "GET" || req.method == "HEAD") return {};
    // Another page can send text/plain, a form or no type without asking first; JSON it
    // cannot.
    if (media_type(req.get_header_value("Content-Type")) != kJson) {
      return {403,
              "a request that changes anything must send JSON (Content-Type: "
              "application/json)"};
    }
    const std::string origin = req.get_header_value("Origin");
    const bool own_origin = origin.starts_with("http://") && host_allowed(origin.substr(7));
    const bool same_origin =
        origin.empty() && req.get_header_value("Sec-Fetch-Site") == "same-origin";
    if (!own_origin && !same_origin) {
      return {403,
              "a request that changes anything must come from the dashboard's own page "
              "(its Origin), or carry the token as Authorization: Bearer"};
    }
    return {};
  }

  std::shared_ptr<LiveRun> find_run(const std::string& id_text) {
    std::lock_guard lock(runs_mutex);
    const auto found = runs.find(std::stoull(id_text));
    return found == runs.end() ? nullptr : found->second;
  }

  // Makes room for one more run that may hold `needed` bytes: refuses when too many are live
  // or the live ones leave too little of the memory budget, and forgets the oldest ended
  // runs beyond the number kept or the memory left.
  void admit_run(double needed) {
    std::size_t live = 0, kept = 0;
    double live_bytes = 0, kept_bytes = 0;
    for (const auto& [id, run] : runs) {
      const bool is_live = run->live();
      (is_live ? live : kept) += 1;
      (is_live ? live_bytes : kept_bytes) += static_cast<double>(run->memory_bytes());
    }
    const double budget = static_cast<double>(memory_budget);
    if (live >= kMaxLiveRuns) {
      throw std::length_error(std::to_string(kMaxLiveRuns) +
                              " runs are live already; stop one first");
    }
    if (live_bytes + needed > budget) {
      throw std::length_error("this run may hold up to " + megabytes(needed) +
                              " and the live runs hold up to " + megabytes(live_bytes) +
                              " of the " + megabytes(budget) +
                              " memory budget (kelvora serve --memory-budget); stop a run, or "
                              "run fewer intervals");
    }
    for (auto it = runs.begin();
         it != runs.end() && (kept >= kMaxKeptRuns || live_bytes + kept_bytes + needed > budget);) {
      if (it->second->live()) {
        ++it;
        continue;
      }
      kept_bytes -= static_cast<double>(it->second->memory_bytes());
      it = runs.erase(it);
      --kept;
    }
  }

  void create_run(const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = parse_request_json(req.body);
    if (!body.is_object()) throw ActionError("the body must be an object");
    for (const auto& [key, value] : body.items()) {
      if (key != "configuration" && key != "seed" && key != "batch" && key != "speed" &&
          key != "paused") {
        throw ActionError("unknown key \"" + echo_text(key) +
                          "\" (one of configuration, seed, batch, speed, paused)");
      }
    }
    // Seed S and batch K make batch K of a campaign with seed S, as kelvora run --seed S
    // --batch K does; no seed, the console program's generator.
    std::optional<std::uint64_t> seed;
    for (const char* key : {"seed", "batch"}) {
      if (body.contains(key) && !body[key].is_number_unsigned()) {
        throw ActionError(std::string(key) + " must be a whole number of at least 0, not " +
                          echo_text(json_text(body[key])));
      }
    }
    if (body.contains("batch") && !body.contains("seed")) throw ActionError("batch needs a seed");
    if (body.contains("seed")) {
      seed = campaign::batch_seed(body["seed"].get<std::uint64_t>(), body.value("batch", 0ull));
    }
    double speed = kDefaultSpeed;
    if (body.contains("speed")) {
      if (!body["speed"].is_number()) throw ActionError("speed must be a number");
      speed = body["speed"].get<double>();
    }
    if (body.contains("paused") && !body["paused"].is_boolean()) {
      throw ActionError("paused must be true or false");
    }
    const bool paused = body.value("paused", false);
    const campaign::CampaignConfig config =
        config_from_json(body.value("configuration", nlohmann::json::object()));
    // Counted before anything of the batch is made: its series alone grow with its intervals.
    // As a double: a count beyond any memory is refused, never converted.
    const double needed = whole_step_count(config.batch.tt, config.batch.step2) *
                          static_cast<double>(kRunBytesPerInterval);
    std::lock_guard lock(runs_mutex);
    admit_run(needed);
    auto run = std::make_shared<LiveRun>(config, seed, speed, paused);
    const std::uint64_t id = next_run++;
    runs.emplace(id, run);
    send_json(res, {{"id", std::to_string(id)}, {"run", run->description()}}, 201);
  }

  // The live runs, oldest first, for a page that opens while they run.
  void list_runs(const httplib::Request&, httplib::Response& res) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<LiveRun>>> live;
    {
      std::lock_guard lock(runs_mutex);
      for (const auto& [id, run] : runs) {
        if (run->live()) live.emplace_back(id, run);
      }
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, run] : live) {
      nlohmann::json entry = {{"id", id}};
      entry.update(run->summary());
      list.push_back(std::move(entry));
    }
    send_json(res, {{"runs", std::move(list)}});
  }

  void stream_events(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<LiveRun> run = find_run(req.matches[1]);
    if (!run) return send_error(res, 404, "no run " + req.matches[1].str());
    if (streams.fetch_add(1) >= kMaxEventStreams) {
      streams.fetch_sub(1);
      return send_error(
          res, 429,
          std::to_string(kMaxEventStreams) + " event streams are open already; close one first");
    }
    // A watcher that reconnects says the last event it saw; it resumes after it.
    std::size_t from = 0;
    const std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos &&
        last.size() < 19) {
      from = std::stoull(last) + 1;
    }
    res.set_header("Cache-Control", "no-store");
    run->watch(true);
    auto next = std::make_shared<std::size_t>(from);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, run, next](std::size_t, httplib::DataSink& sink) {
          if (stopping) return false;
          const LiveRun::Events batch = run->events_from(*next, kKeepAlive);
          std::string text;
          for (const RunEvent& event : batch.events) {
            text += "id: " + std::to_string(event.id) + "\nevent: " + event.type +
                    "\ndata: " + event.data + "\n\n";
          }
          if (text.empty()) text = ": waiting\n\n";
          if (!sink.write(text.data(), text.size())) return false;
          *next += batch.events.size();
          if (batch.ended) sink.done();
          return true;
        },
        [this, run](bool) {
          run->watch(false);
          streams.fetch_sub(1);
        });
  }

  void run_action(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<LiveRun> run = find_run(req.matches[1]);
    if (!run) return send_error(res, 404, "no run " + req.matches[1].str());
    send_json(res, run->act(parse_request_json(req.body)));
  }

  // Runs `handler`, turning the errors a request can cause into clear JSON answers.
  template <class Handler>
  void answer(const httplib::Request& req, httplib::Response& res, Handler handler) {
    try {
      handler(req, res);
    } catch (const ActionError& e) {
      send_error(res, 400, e.what());
    } catch (const campaign::ConfigError& e) {
      send_error(res, 400, e.what());
    } catch (const campaign::SettingError& e) {
      send_error(res, 400, e.what());
    } catch (const RunError& e) {
      send_error(res, 400, e.what());
    } catch (const BatchNotFound& e) {
      send_error(res, 404, e.what());
    } catch (const campaign::FileError& e) {
      // A file of the campaign was damaged, or removed, after the start: named, not served.
      send_error(res, 422, e.what());
    } catch (const std::length_error& e) {
      send_error(res, 429, e.what());
    } catch (const std::out_of_range&) {
      send_error(res, 404, "no run " + echo_text(req.path));
    }
  }

  using Route = void (Impl::*)(const httplib::Request&, httplib::Response&);

  httplib::Server::Handler handler(Route route) {
    return [this, route](const httplib::Request& req, httplib::Response& res) {
      answer(req, res, [this, route](const auto& q, auto& r) { (this->*route)(q, r); });
    };
  }

  void routes() {
    server.Get("/api/defaults", handler(&Impl::defaults));
    server.Get("/api/schema", handler(&Impl::schema));
    server.Get("/api/catalogue", handler(&Impl::catalogue));
    server.Get("/api/runs", handler(&Impl::list_runs));
    server.Post("/api/runs", handler(&Impl::create_run));
    server.Get(R"(/api/runs/(\d{1,18})/events)", handler(&Impl::stream_events));
    server.Post(R"(/api/runs/(\d{1,18})/actions)", handler(&Impl::run_action));
    server.Get("/api/batches", handler(&Impl::batches));
    server.Get(R"(/api/batches/([^/]+))", handler(&Impl::one_batch));
    server.Get(R"(/[A-Za-z.]*)", handler(&Impl::asset));
  }

  void defaults(const httplib::Request&, httplib::Response& res) {
    send_json(res, campaign::effective_json(campaign::make_config(toml::table{})));
  }
  void schema(const httplib::Request&, httplib::Response& res) {
    send_json(res, configuration_schema_json());
  }
  void catalogue(const httplib::Request&, httplib::Response& res) {
    send_json(res, catalogue_json());
  }
  void batches(const httplib::Request&, httplib::Response& res) {
    // Without a folder the page shows an empty list and says how to give one.
    if (!source) return send_json(res, {{"folder", nullptr}, {"batches", nlohmann::json::array()}});
    send_json(res, source->list());
  }
  void one_batch(const httplib::Request& req, httplib::Response& res) {
    if (!source) {
      return send_error(res, 404,
                        "no campaign: start kelvora serve with --folder DIR or --pack FILE");
    }
    send_json(res, source->batch(req.matches[1]));
  }
  void asset(const httplib::Request& req, httplib::Response& res) {
    const WebAsset* asset = find_web_asset(req.path);
    if (asset == nullptr) return send_error(res, 404, "no such page: " + echo_text(req.path));
    res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->content_type));
  }

  void stop_all() {
    stopping = true;
    janitor.request_stop();
    std::lock_guard lock(runs_mutex);
    for (auto& [id, run] : runs) run->stop();
  }
};

bool is_loopback(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;  // 127.0.0.0/8
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return host == "localhost";
}

Dashboard::Dashboard(ServeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Dashboard::~Dashboard() {
  stop();
}

int Dashboard::bind() {
  const ServeOptions& o = impl_->options;
  impl_->port = o.port == 0 ? impl_->server.bind_to_any_port(o.host)
                            : (impl_->server.bind_to_port(o.host, o.port) ? o.port : -1);
  if (impl_->port < 0) {
    throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port) +
                             " (in use, or not an address of this machine)");
  }
  impl_->server.widen_backlog();
  return impl_->port;
}

std::string Dashboard::url() const {
  const std::string& host = impl_->options.host;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

std::string Dashboard::cookie_name() const {
  return impl_->cookie_name();
}

std::size_t Dashboard::memory_budget() const {
  return impl_->memory_budget;
}

const std::string& Dashboard::token() const {
  return impl_->token;
}

void Dashboard::run() {
  if (impl_->port < 0) return;
  impl_->server.listen_after_bind();
}

void Dashboard::stop() {
  impl_->stop_all();
  impl_->server.stop();
}

}  // namespace kelvora::serve
