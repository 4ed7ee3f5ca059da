/*
 * Exercises the dashboard from outside, mostly as an HTTP client on a loopback port, and checks
 * statuses, JSON bodies, headers and event streams. The fixture runs one small campaign for the
 * whole suite and gives each test a fresh server on it, with a thread that serves until teardown
 * stops it. Tests needing other options build a scoped server of their own, and some drive a live
 * run or a batch source directly with no server between. Steering is asynchronous: an action is
 * answered before the intervals it asks for have run, so tests poll the run's state before relying
 * on it. Raw sockets stand in for the HTTP client where a request has to be malformed or
 * incomplete.
 */
#include "serve/dashboard.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/batch.h"
#include "campaign/batch_reader.h"
#include "campaign/pack.h"
#include "campaign/runner.h"
#include "campaign/scenario.h"
#include "campaign/seeds.h"
#include "campaign/testing_campaign.h"
#include "present/testing_temp_folder.h"
#include "serve/batch_folder.h"
#include "serve/batch_pack.h"
#include "serve/live_run.h"

namespace kelvora::serve {
namespace {

using nlohmann::json;

// A short batch (campaign/testing_campaign.h): 140 intervals.
const json kShortBatch = {{"batch", {{"time", 70}, {"sampling", 0.5}}}};
// Goes into the body of the runs that start_run makes. With no batch given, the server derives the
// run's own seed as batch 0 of this one, so a reference batch has to use batch_seed(kSeed, 0) to
// produce the same rows.
constexpr std::uint64_t kSeed = 3;

// A campaign of two short batches with a stuck cooling valve from 30 h, and a dashboard on
// it listening on a free port of this machine.
class DashboardTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because simulating the campaign is the costly
  // part. The tests share its folder, so one that needs damaged files has to work on a copy.
  static void SetUpTestSuite() {
    folder_ = new test_support::TempFolder();
    campaign::CampaignConfig config =
        campaign::testing::short_config({"faults=[{kind=\"cooling-valve-stuck\",start=30.0}]"});
    std::atomic<bool> stop{false};
    // The flag stays false, so the campaign runs to its end before any test starts. Later tests
    // count on finding exactly two batches in it, batch-000000 and batch-000001.
    campaign::run_campaign(config, {folder_->path() / "runs", 2, 7, 2, {}, false}, stop, {});
  }
  static void TearDownTestSuite() { delete folder_; }

  void SetUp() override {
    // The path initialises the first field of ServeOptions, the campaign folder; the other options
    // keep their defaults, port 0 among them, so test processes running side by side do not
    // compete for a port.
    dashboard_ = std::make_unique<Dashboard>(ServeOptions{folder_->path() / "runs"});
    // Binding happens on the test's thread, before the serving thread exists: run() returns at
    // once without a bound port, and the client and the cookie's name both need the number.
    port_ = dashboard_->bind();
    serving_ = std::thread([this] { dashboard_->run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60);
  }
  void TearDown() override {
    // Stop comes before join, since run() returns only once the server has been stopped; the other
    // way round the join would wait forever. Gtest calls TearDown after a failed assertion too, so
    // the thread is still joined then.
    dashboard_->stop();
    serving_.join();
  }

  // A bearer token is sufficient by itself, so requests made with these headers skip the checks on
  // Origin and Content-Type that a cookie brings.
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + dashboard_->token()}}; }
  httplib::Result get(const std::string& path) { return client_->Get(path, auth()); }
  httplib::Result post(const std::string& path, const json& body) {
    return client_->Post(path, auth(), body.dump(), "application/json");
  }

  // A run of the short batch; its id.
  std::string start_run(json extra = json::object()) {
    json body = {{"configuration", kShortBatch}, {"seed", kSeed}};
    // Merges at the top level only: a key in `extra` replaces the whole value of the same key, so
    // passing a configuration would drop the short batch instead of adding to it.
    body.update(extra);
    const httplib::Result res = post("/api/runs", body);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(res->status, 201) << res->body;
    // The answer to a creation gives the id as a string, ready to go into a path; the list of runs
    // gives it as a number.
    return json::parse(res->body)["id"];
  }

  // The events of run `id` until its end, in order, as {type, data}.
  std::vector<std::pair<std::string, json>> run_events(const std::string& id) {
    // Reads the stream as it arrives. With no Last-Event-ID sent, the server starts at event 0, so
    // a late caller still gets the rows produced before it connected. The call blocks until the
    // run ends, so a paused run has to be resumed first.
    std::vector<std::pair<std::string, json>> events;
    std::string buffer;
    client_->Get("/api/runs/" + id + "/events", auth(), [&](const char* data, std::size_t n) {
      buffer.append(data, n);
      // A network chunk may hold several events or stop in the middle of one. Only blocks closed
      // by an empty line are taken out; the rest waits in the buffer for the next chunk.
      for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
        const std::string block = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        std::string type, payload;
        for (std::size_t at = 0; at < block.size();) {
          // The last line of a block has no newline left, since the separator was cut off, so its
          // end falls back to the size of the block.
          const std::size_t eol = std::min(block.find('\n', at), block.size());
          const std::string line = block.substr(at, eol - at);
          if (line.starts_with("event: ")) type = line.substr(7);
          if (line.starts_with("data: ")) payload = line.substr(6);
          at = eol + 1;
        }
        if (type.empty()) continue;  // a keep-alive comment
        events.emplace_back(type, json::parse(payload));
        // Returning false makes the client abandon the download, which it reports as a failed
        // request. That is why the result of Get is not looked at.
        if (type == "end") return false;
      }
      return true;
    });
    return events;
  }

  static test_support::TempFolder* folder_;
  std::unique_ptr<Dashboard> dashboard_;
  int port_ = 0;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};
test_support::TempFolder* DashboardTest::folder_ = nullptr;

// Parses without exceptions, so a body that is not JSON shows up as a failed expectation quoting
// the body. The result is null when there is no error text, and a caller that then asks for a
// string gets an exception.
json error_of(const httplib::Result& res) {
  const json body = json::parse(res->body, nullptr, false);
  EXPECT_TRUE(body.is_object() && body.contains("error")) << res->body;
  return body.is_object() ? body.value("error", json()) : json();
}

TEST_F(DashboardTest, EveryRequestNeedsTheTokenAndAHostNamingTheServer) {
  const std::string token = dashboard_->token();
  struct Case {
    std::string what, path;
    httplib::Headers headers;
    int status;
  };
  // A wrong token is 403, but a cookie named for another port is 401, because the lookup by name
  // finds no token at all. The wrong bearer is one character too long, which the length comparison
  // catches. The foreign Host is refused despite the right token, since the host is checked first.
  // The leading a=b in the cookie row makes the lookup step over another cookie and the space
  // after the semicolon.
  const std::vector<Case> cases = {
      {"no token", "/api/defaults", {}, 401},
      {"a wrong token", "/api/defaults?token=0123", {}, 403},
      {"a wrong bearer", "/api/defaults", {{"Authorization", "Bearer " + token + "0"}}, 403},
      {"the token in the query", "/api/defaults?token=" + token, {}, 200},
      {"the token as bearer", "/api/defaults", {{"Authorization", "Bearer " + token}}, 200},
      {"the token as cookie",
       "/api/defaults",
       {{"Cookie", "a=b; kelvora_token_" + std::to_string(port_) + "=" + token}},
       200},
      {"another port's cookie",
       "/api/defaults",
       {{"Cookie", "kelvora_token_" + std::to_string(port_ + 1) + "=" + token}},
       401},
      {"another site's name", "/api/defaults?token=" + token, {{"Host", "evil.example:80"}}, 403},
      {"localhost",
       "/api/defaults?token=" + token,
       {{"Host", "localhost:" + std::to_string(port_)}},
       200},
      {"no token for the page", "/", {}, 401},
  };
  for (const Case& c : cases) {
    const httplib::Result res = client_->Get(c.path, c.headers);
    // A result is empty when the connection failed, and reading its status would then be
    // undefined, so this has to stop the test.
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    if (c.status != 200) {
      EXPECT_FALSE(error_of(res).is_null()) << c.what;
    }
  }
  // The first load sets the cookie the page's later requests carry.
  const httplib::Result page = client_->Get("/?token=" + token);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The header is set only when the token came in the query, and the text is compared whole, so a
  // dropped attribute such as HttpOnly fails here.
  EXPECT_EQ(page->get_header_value("Set-Cookie"), "kelvora_token_" + std::to_string(port_) + "=" +
                                                      token +
                                                      "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(dashboard_->cookie_name(), "kelvora_token_" + std::to_string(port_));
  EXPECT_NE(dashboard_->url().find("http://127.0.0.1:" + std::to_string(port_) + "/?token="),
            std::string::npos);
}

TEST_F(DashboardTest, BadRequestsGetClearJsonErrorsAndTheServerGoesOn) {
  struct Case {
    std::string what, path;
    std::string body;
    int status;
    std::string error_part;
  };
  // The unknown run is looked up before its body is read, so it is 404 whatever the action says.
  // The last body is one byte over the limit, 65537 bytes, and is refused by the HTTP library; the
  // server's error handler then fills in the JSON message.
  const std::vector<Case> cases = {
      {"not JSON", "/api/runs", "{nope", 400, "not JSON"},
      {"an unknown key", "/api/runs", R"({"config": {}})", 400, "unknown key \"config\""},
      {"a bad value", "/api/runs", R"({"configuration": {"batch": {"time": -5}}})", 400,
       "batch.time"},
      {"an unknown table", "/api/runs", R"({"configuration": {"bacth": {}}})", 400, "bacth"},
      {"a negative seed", "/api/runs", R"({"seed": -1})", 400, "seed"},
      {"no such run", "/api/runs/99/actions", R"({"pause": true})", 404, "no run 99"},
      {"too large", "/api/runs", std::string(kMaxBodyBytes + 1, ' '), 413, "larger than"},
  };
  for (const Case& c : cases) {
    const httplib::Result res = client_->Post(c.path, auth(), c.body, "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_NE(error_of(res).get<std::string>().find(c.error_part), std::string::npos)
        << c.what << ": " << res->body;
  }
  // Paused from its creation, so no interval has run when the actions arrive. The refusals about
  // the batch not running yet and about no fault acting depend on that.
  const std::string id = start_run({{"paused", true}});
  const std::vector<std::pair<json, std::string>> actions = {
      {{{"fly", true}}, "unknown action \"fly\""},
      {{{"speed", 0}}, "speed must be above 0"},
      {{{"step", 0}}, "step must be a whole number"},
      {{{"inputs", {{"feed_rate", -1}}}}, "inputs.feed_rate must be a finite number"},
      {{{"inputs", {{"cold_water_flow", 1}}}}, "unknown input \"cold_water_flow\""},
      {{{"setpoints", {{"ph", "high"}}}}, "setpoints.ph must be a number"},
      {{{"fault", {{"kind", "valve-gone"}}}}, "valve-gone"},
      {{{"fault", {{"kind", "sensor-bias"}, {"target", "co2"}}}}, "magnitude"},
      {{{"fault", {{"kind", "input-step"}, {"target", "aeration"}, {"magnitude", 5}}}},
       "before the batch runs"},
      {{{"end_fault", true}}, "no fault acts"},
      {{{"fault", {{"kind", "cooling-valve-stuck"}, {"start", 3}}}}, "unknown key \"start\""},
      {{{"fault", {{"kind", "cooling-valve-stuck"}, {"end", 9}}}}, "unknown key \"end\""},
      {{{"fault", {{"kind", "sensor-bias"}, {"target", "co2"}, {"magnitude", "big"}}}},
       "fault.magnitude"},
  };
  for (const auto& [action, part] : actions) {
    const httplib::Result res = post("/api/runs/" + id + "/actions", action);
    EXPECT_EQ(res->status, 400) << action.dump() << ": " << res->body;
    EXPECT_NE(error_of(res).get<std::string>().find(part), std::string::npos) << res->body;
    // A refused fault has to be named by the keys of the action, such as fault.magnitude, and not
    // by a position in a configuration's list of faults, which the caller never wrote.
    EXPECT_EQ(res->body.find("faults["), std::string::npos) << "named as the action names it";
  }
  EXPECT_EQ(get("/api/catalogue")->status, 200);
  // No route matches this path, as the asset route takes a single segment of letters and dots. The
  // 404 therefore comes from the handler for the library's own errors, which echoes the path.
  EXPECT_EQ(error_of(get("/api/nothing-here")).get<std::string>(),
            "no such page: /api/nothing-here");
}

TEST_F(DashboardTest, OnlyTheFoldersBatchesAreReadAndOnlyByName) {
  const json list = json::parse(get("/api/batches")->body);
  ASSERT_EQ(list["batches"].size(), 2u);
  EXPECT_EQ(list["batches"][0]["name"], "batch-000000");
  EXPECT_EQ(list["batches"][0]["fault_kinds"], json({"cooling-valve-stuck"}));
  // An encoded slash is decoded before routing, so those names no longer match the route, which
  // takes one segment. The others reach the campaign's reader: a file name, a number too short, a
  // name with a zero byte and a well-formed name with no batch behind it. Both ways have to end in
  // 404 with a JSON error.
  for (const std::string attempt :
       {"..%2Fcampaign.json", "..%2F..%2Fetc%2Fpasswd", "batch-000000.tsv", "batch-1",
        "batch-000000%00", "%2Fetc%2Fpasswd", "batch-000009"}) {
    const httplib::Result res = get("/api/batches/" + attempt);
    ASSERT_TRUE(res) << attempt;
    EXPECT_EQ(res->status, 404) << attempt << ": " << res->body;
    EXPECT_FALSE(error_of(res).is_null()) << attempt;
  }
  EXPECT_EQ(get("/../../etc/passwd")->status, 404);

  // A batch beside its normal twin: the same until the valve sticks at 30 h.
  const json batch = json::parse(get("/api/batches/batch-000001")->body);
  // Stops here when the key is absent, because reading a missing key of a const JSON object is
  // undefined. The body is cut to 300 characters to keep the failure readable.
  ASSERT_TRUE(batch.contains("twin")) << batch.dump().substr(0, 300);
  const json& time = batch["data"][0];
  // The data is stored by column, then by row: data[c][k] is column c at sample k, and the twin
  // uses the same column positions.
  const json& labels = batch["data"][campaign::kFaultColumn];
  const json& temperature = batch["data"][12];
  const json& twin_temperature = batch["twin"][12];
  ASSERT_EQ(time.size(), 140u);
  for (std::size_t k = 0; k < time.size(); ++k) {
    if (labels[k] == 0) {
      // Compared for exact equality, not within a tolerance: rows labelled 0 precede the fault,
      // and batch and twin must not differ there even in the last bit.
      EXPECT_EQ(temperature[k], twin_temperature[k]) << "row " << k;
    }
  }
  // Compares the two columns whole, so a single differing row is enough; it guards against a twin
  // that merely copies the batch.
  EXPECT_NE(batch["data"][16], batch["twin"][16]) << "the stuck valve changes the cold water";
}

namespace fs = std::filesystem;

// The fixture's campaign copied to `to`, for a test to damage.
fs::path copy_of_campaign(const fs::path& from, const fs::path& to) {
  // Recursive, so the copy is a complete campaign that a dashboard can open, and damaging it
  // leaves the shared one as it was for later tests.
  fs::copy(from, to, fs::copy_options::recursive);
  return to;
}

TEST_F(DashboardTest, APackServesTheBatchesOfItsFolderAndTheirTwins) {
  test_support::TempFolder scratch;
  const fs::path runs = folder_->path() / "runs";
  campaign::pack(runs, scratch.path() / "runs.h5", campaign::Replace::kNever);
  // Both sources are read directly first, so a difference between folder and pack shows up apart
  // from anything the server does. Their answers then serve as the reference for the HTTP part.
  const BatchFolder folder(runs);
  const BatchPack pack(scratch.path() / "runs.h5");

  const json from_folder = folder.list();
  const json from_pack = pack.list();
  EXPECT_EQ(from_pack["source"], "pack");
  EXPECT_EQ(from_pack["folder"], "runs.h5");
  EXPECT_EQ(from_pack["campaign"]["seed"], from_folder["campaign"]["seed"]);
  ASSERT_EQ(from_pack["batches"].size(), 2u);
  // Only these keys are compared, one by one, since the two lists differ on purpose elsewhere: the
  // pack calls itself a pack and gives its file name as the folder.
  for (const char* key : {"name", "index", "status", "fault_kinds", "fault_ids"}) {
    for (std::size_t b = 0; b < 2; ++b) {
      EXPECT_EQ(from_pack["batches"][b][key], from_folder["batches"][b][key]) << key << " " << b;
    }
  }
  const json batch_of_folder = folder.batch("batch-000001");
  const json batch_of_pack = pack.batch("batch-000001");
  for (const char* key : {"columns", "units", "data", "twin"}) {
    ASSERT_TRUE(batch_of_pack.contains(key)) << key << ": " << batch_of_pack.dump().substr(0, 300);
    EXPECT_EQ(batch_of_pack[key], batch_of_folder[key]) << key;
  }
  // The fault the pack tells from the labels: the valve stuck from 30 h on, to the end.
  const json& fault = batch_of_pack["sidecar"]["faults"][0];
  EXPECT_EQ(fault["kind"], "cooling-valve-stuck");
  EXPECT_NEAR(fault["start"].get<double>(), 30.0, 0.5);  // within one sampling interval
  // The fault has no end of its own, so the pack reports the time of the last row, where the
  // labels stop.
  EXPECT_EQ(fault["end"], batch_of_pack["data"][0].back());
  EXPECT_EQ(batch_of_pack["units"][12], "K");
  // An index past the last batch, a name of the wrong shape and a path out of the campaign all
  // raise the same exception, which the server turns into 404.
  for (const std::string name : {"batch-000002", "batch-1", "../runs.h5"}) {
    EXPECT_THROW(pack.batch(name), BatchNotFound) << name;
  }

  // The same through the server.
  Dashboard dashboard(ServeOptions{.pack = scratch.path() / "runs.h5"});
  const int port = dashboard.bind();
  std::thread serving([&] { dashboard.run(); });
  httplib::Client client("127.0.0.1", port);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + dashboard.token()}};
  const httplib::Result listed = client.Get("/api/batches", bearer);
  const httplib::Result missing = client.Get("/api/batches/batch-000007", bearer);
  // Stops and joins before anything is asserted. An ASSERT that returned earlier would destroy a
  // joinable std::thread, which terminates the whole test program.
  dashboard.stop();
  serving.join();
  ASSERT_TRUE(listed && missing);
  EXPECT_EQ(json::parse(listed->body)["batches"], from_pack["batches"]);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(error_of(missing), "the pack holds no batch batch-000007");
}

TEST_F(DashboardTest, DamagedCampaignsAreRefusedAtTheStartNamingTheFile) {
  test_support::TempFolder scratch;
  const fs::path runs = folder_->path() / "runs";
  campaign::pack(runs, scratch.path() / "runs.h5", campaign::Replace::kNever);
  const auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    std::string what;
    // A function rather than ready options, so the damaged copy is made only when its row is
    // tried, inside the try block.
    std::function<ServeOptions()> damage;
    std::string file;  // the message names it
    std::string part;
  };
  // An empty `part` matches any message, because searching for an empty string succeeds at
  // position 0; those rows check only that the file is named.
  const std::vector<Case> cases = {
      {"a pack cut short",
       [&] {
         const fs::path cut = scratch.path() / "cut.h5";
         fs::copy_file(scratch.path() / "runs.h5", cut);
         // Half of a real pack, so the file still begins as a pack does and the reader has to
         // notice that its end is gone.
         fs::resize_file(cut, fs::file_size(cut) / 2);
         return ServeOptions{.pack = cut};
       },
       "cut.h5", ""},
      {"a text file named as a pack",
       [&] {
         write(scratch.path() / "notes.h5", "time\tbiomass\n");
         return ServeOptions{.pack = scratch.path() / "notes.h5"};
       },
       "notes.h5", "not an HDF5 file"},
      {"a garbled sidecar",
       [&] {
         const fs::path copy = copy_of_campaign(runs, scratch.path() / "garbled");
         write(copy / "batch-000001.json", "{\"index\": 1, \"status\": ");
         return ServeOptions{.folder = copy};
       },
       "batch-000001.json", ""},
      {"a sidecar of another batch",
       [&] {
         const fs::path copy = copy_of_campaign(runs, scratch.path() / "moved");
         // The sidecar stays valid JSON and is wrong only in its place: its index says batch 0
         // while its file name says batch 1.
         fs::copy_file(copy / "batch-000000.json", copy / "batch-000001.json",
                       fs::copy_options::overwrite_existing);
         return ServeOptions{.folder = copy};
       },
       "batch-000001.json", "index"},
  };
  for (const Case& c : cases) {
    try {
      Dashboard dashboard(c.damage());
      // Reached only when the constructor accepted the campaign. The damage has to be found there,
      // before a port is bound, and not at the first request for the batch.
      ADD_FAILURE() << c.what << ": served";
    } catch (const campaign::DamagedFile& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.file), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find(c.part), std::string::npos) << c.what << ": " << message;
    }
  }
  // Each of the two is valid by itself, so only giving both can raise this.
  EXPECT_THROW(Dashboard(ServeOptions{.folder = runs, .pack = scratch.path() / "runs.h5"}),
               std::invalid_argument);

  // A batch file damaged after the start is refused when asked for, and the server goes on.
  const fs::path copy = copy_of_campaign(runs, scratch.path() / "later");
  // The constructor reads the campaign while it is still whole; the damage that follows can be
  // noticed only when the batch is asked for.
  Dashboard dashboard(ServeOptions{.folder = copy});
  const int port = dashboard.bind();
  std::thread serving([&] { dashboard.run(); });
  std::string table;
  {
    // The inner scope closes the input file before the same path is truncated and written again.
    std::ifstream in(copy / "batch-000001.tsv", std::ios::binary);
    table.assign(std::istreambuf_iterator<char>(in), {});
  }
  write(copy / "batch-000001.tsv", table.substr(0, table.size() / 2));
  httplib::Client client("127.0.0.1", port);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + dashboard.token()}};
  const httplib::Result cut = client.Get("/api/batches/batch-000001", bearer);
  // Asked for after the damaged batch and by the same client, so it shows that one unreadable file
  // takes neither the server nor the other batches down.
  const httplib::Result whole = client.Get("/api/batches/batch-000000", bearer);
  dashboard.stop();
  serving.join();
  ASSERT_TRUE(cut && whole);
  EXPECT_EQ(cut->status, 422) << cut->body;
  EXPECT_NE(error_of(cut).get<std::string>().find("batch-000001.tsv"), std::string::npos)
      << cut->body;
  EXPECT_EQ(whole->status, 200);
}

TEST_F(DashboardTest, ALiveRunStreamsTheBatchsRowsAndTakesAFaultNow) {
  const std::string id = start_run({{"paused", true}});
  // Steps run the given number of intervals and leave the run paused, so the fault below is taken
  // at a known row however slow the machine is.
  ASSERT_EQ(post("/api/runs/" + id + "/actions", {{"step", 10}})->status, 200);
  const json fault = {{"kind", "cooling-valve-stuck"}};
  // Wait until the ten intervals have run: the fault then starts at the eleventh.
  for (json state;
       (state = json::parse(
            post("/api/runs/" + id + "/actions", json::object())->body))["completed"] < 10;) {
    // An empty action changes nothing and answers with the current state, which makes it usable
    // for polling.
    std::this_thread::yield();
  }
  ASSERT_EQ(post("/api/runs/" + id + "/actions", {{"fault", fault}})->status, 200);
  // The first fault counts as acting from the moment it is accepted, although the paused run has
  // made no interval since, so a second one is refused straight away.
  const httplib::Result again = post("/api/runs/" + id + "/actions", {{"fault", fault}});
  EXPECT_EQ(again->status, 400);
  EXPECT_NE(again->body.find("another fault acts"), std::string::npos);
  // One action may carry several keys: this resumes the run and raises its speed, so the remaining
  // intervals do not take real time.
  ASSERT_EQ(post("/api/runs/" + id + "/actions", {{"pause", false}, {"speed", 5000}})->status, 200);
  const auto events = run_events(id);

  // The rows are those of the batch run whole with the fault from 5 h (the 11th interval).
  campaign::CampaignConfig config =
      campaign::testing::short_config({"faults=[{kind=\"cooling-valve-stuck\",start=5.5}]"});
  // Built from the same seed derivation as the server's run. A configured start of 5.5 h labels
  // the rows from k = 10 on, the same rows the live fault labels when it is taken after ten
  // intervals.
  campaign::ScenarioBatch reference(config, campaign::batch_seed(kSeed, 0));
  while (!reference.stepper().finished()) reference.stepper().step();
  std::size_t samples = 0;
  for (const auto& [type, data] : events) {
    if (type != "sample") continue;
    const std::size_t k = data["k"];
    // Holds only if the samples come in order from 0 with no gap and no repeat, including across
    // the moment the fault was taken.
    ASSERT_EQ(k, samples++);
    const std::vector<double> row = reference.row(k);
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Exact equality works through JSON because doubles are printed with enough digits to be
      // read back to the same value.
      ASSERT_EQ(data["row"][c].get<double>(), row[c]) << "row " << k << " column " << c;
    }
    EXPECT_EQ(data["row"][campaign::kFaultColumn].get<double>(), k >= 10 ? 9 : 0) << k;
  }
  // The stuck valve may drive the broth into its temperature interlock: the run ends as the
  // batch does.
  EXPECT_EQ(samples, reference.stepper().rows());
  // Status is compared with what the reference did, not with a fixed word, so the test stays right
  // whether or not the fault ends in a shutdown.
  EXPECT_EQ(events.back().first, "end");
  EXPECT_EQ(events.back().second["status"], reference.stepper().shutdown() ? "shutdown" : "ok");
}

// Set points and held inputs outside the plant's limits are refused naming the limit, and
// nothing changes: the run goes on at its own set points and loops.
TEST_F(DashboardTest, SteeringBeyondThePlantsLimitsIsRefusedAndTheRunGoesOn) {
  const std::string id = start_run({{"paused", true}});
  // The answer to an empty action is the run's state; the copy taken here is compared whole with
  // the one taken after the refusals.
  const json before = json::parse(post("/api/runs/" + id + "/actions", json::object())->body);
  // Two rows mix a valid value with an invalid one: aeration 5 beside a power of 61, and a pH of
  // 5.5 beside 280 K. They show that an action is checked as a whole before any of it is applied;
  // otherwise the valid half would appear in the state compared below.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"inputs", {{"feed_rate", 0.25}}}}, "from 0 to 0.2 L/h, within the plant's capacities"},
      {{{"inputs", {{"water_flow", -1e308}}}}, "from -5 to 250 L/h"},
      {{{"inputs", {{"aeration", 5}, {"agitator_power", 61}}}}, "agitator_power"},
      {{{"setpoints", {{"ph", 15}}}}, "safe range, 4 to 8 pH"},
      {{{"setpoints", {{"temperature", 400}}}}, "safe range, 288.15 to 308.15 K"},
      {{{"setpoints", {{"ph", 5.5}, {"temperature", 280}}}}, "288.15 to 308.15 K"},
  };
  for (const auto& [action, part] : refused) {
    const httplib::Result res = post("/api/runs/" + id + "/actions", action);
    EXPECT_EQ(res->status, 400) << action.dump() << ": " << res->body;
    EXPECT_NE(error_of(res).get<std::string>().find(part), std::string::npos)
        << action.dump() << ": " << res->body;
  }
  const json after = json::parse(post("/api/runs/" + id + "/actions", json::object())->body);
  EXPECT_EQ(after, before) << "a refused action changes nothing";
  ASSERT_EQ(
      post("/api/runs/" + id + "/actions", {{"pause", false}, {"speed", kFastestSpeed}})->status,
      200);
  // Goes on to the normal end, which shows the refused values did not reach the simulation either.
  EXPECT_EQ(run_events(id).back().second["status"], "ok");
}

// Heating held at the hot valve's capacity drives the broth into its temperature interlock:
// the run ends "shutdown" naming it, its twin (the same steering) trips too, and the set
// point moved inside the safe range is the loops' target from the change on.
TEST_F(DashboardTest, HeldHeatingDrivesTheBatchIntoItsInterlock) {
  const std::string id = start_run({{"paused", true}});
  ASSERT_EQ(post("/api/runs/" + id + "/actions", {{"step", 5}})->status, 200);
  json state;
  // The five steps run after their action was answered. Changing the set point sooner would move
  // the change to an earlier row than the loop below expects.
  do {
    state = json::parse(post("/api/runs/" + id + "/actions", json::object())->body);
  } while (state["completed"] < 5);
  const httplib::Result changed =
      post("/api/runs/" + id + "/actions", {{"setpoints", {{"temperature", 303}}},
                                            {"inputs", {{"water_flow", -5}}},
                                            {"pause", false},
                                            {"speed", kFastestSpeed}});
  ASSERT_EQ(changed->status, 200) << changed->body;
  EXPECT_EQ(json::parse(changed->body)["setpoints"]["temperature"], 303);
  const auto events = run_events(id);
  const json& end = events.back().second;
  EXPECT_EQ(end["status"], "shutdown");
  EXPECT_NE(end["reason"].get<std::string>().find("temperature"), std::string::npos) << end;
  std::size_t samples = 0;
  for (const auto& [type, data] : events) {
    if (type != "sample") continue;
    // Before the change the configured set point, as its excited input series carries it.
    if (samples < 5) {
      // Rows 0 to 4 were made before the action. The tolerance is for the small variation in the
      // configured series; the value set by hand is compared exactly.
      EXPECT_NEAR(data["setpoints"][1].get<double>(), 298, 0.01) << samples;
    } else {
      EXPECT_EQ(data["setpoints"][1].get<double>(), 303) << samples;
    }
    ++samples;
  }
  EXPECT_LT(samples, 140u);
  // The interval that crossed the limit does not count as completed, but its row is still
  // streamed, hence one sample more than the end event reports.
  EXPECT_EQ(samples, end["completed"].get<std::size_t>() + 1) << "the crossing is a sample too";
}

// The live runs are listed for a page that opens while they run; an ended one is not.
TEST_F(DashboardTest, TheLiveRunsAreListedWithTheirState) {
  const std::string paused = start_run({{"paused", true}});
  const std::string stopped = start_run({{"paused", true}});
  ASSERT_EQ(post("/api/runs/" + paused + "/actions", {{"step", 4}})->status, 200);
  ASSERT_EQ(post("/api/runs/" + stopped + "/actions", {{"stop", true}})->status, 200);
  json runs;
  do {
    runs = json::parse(get("/api/runs")->body)["runs"];
    // Checked on each poll: the stopped run must already be missing from the first list asked for
    // after its stop was answered, not just from a later one.
    ASSERT_EQ(runs.size(), 1u) << runs.dump();
  } while (runs[0]["completed"] < 4);
  const json& run = runs[0];
  // The id is a number here and a string in the answer to the creation, so one of them has to be
  // converted.
  EXPECT_EQ(run["id"], std::stoull(paused));
  // Stepping does not resume a run: after its four intervals it is still paused.
  EXPECT_EQ(run["state"], "paused");
  EXPECT_EQ(run["rows"], 4);
  // Four intervals of 0.5 h have passed, so the time is 2 h.
  EXPECT_EQ(run["time"], 4 * 0.5);
  EXPECT_EQ(run["intervals"], 140);
  EXPECT_EQ(run["run"]["columns"][0], "time");
  ASSERT_EQ(post("/api/runs/" + paused + "/actions", {{"pause", false}})->status, 200);
  EXPECT_EQ(json::parse(get("/api/runs")->body)["runs"][0]["state"], "running");
}

TEST_F(DashboardTest, LiveRunsAreBoundedAndAStoppedOneMakesRoom) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxLiveRuns; ++i) ids.push_back(start_run({{"paused", true}}));
  // Posted directly, because start_run expects a 201 and would report the refusal as a failure.
  const httplib::Result refused =
      post("/api/runs", {{"configuration", kShortBatch}, {"paused", true}});
  EXPECT_EQ(refused->status, 429);
  EXPECT_NE(error_of(refused).get<std::string>().find("runs are live already"), std::string::npos);
  ASSERT_EQ(post("/api/runs/" + ids[0] + "/actions", {{"stop", true}})->status, 200);
  // Only live runs count towards the limit, so the place is free as soon as the stop has been
  // answered, although the stopped run may still be kept for its watchers.
  ids.push_back(start_run({{"paused", true}}));
  // Runs step apart: each is at its own place.
  ASSERT_EQ(post("/api/runs/" + ids[1] + "/actions", {{"step", 3}})->status, 200);
  ASSERT_EQ(post("/api/runs/" + ids[2] + "/actions", {{"pause", false}, {"speed", 5000}})->status,
            200);
  // Waits for this run to finish, which gives the run that was told to step every chance to move
  // too far if runs influenced each other.
  const auto finished = run_events(ids[2]);
  EXPECT_EQ(finished.back().second["completed"], 140);
  json state;
  do {
    state = json::parse(post("/api/runs/" + ids[1] + "/actions", json::object())->body);
  } while (state["completed"] < 3);
  // Exactly 3, even though another run made all its 140 intervals meanwhile.
  EXPECT_EQ(state["completed"], 3);
  EXPECT_EQ(state["paused"], true);
}

// A watcher that joins a long run after its end reads the whole history, in pieces of at
// most kEventsPerRead events, the end event last.
TEST(LiveRunEvents, ALongHistoryIsHandedOutInPieces) {
  // More than one read can return, so the history needs at least two. The batch time below is this
  // count times the 0.5 h sampling, which gives exactly this many intervals.
  const std::size_t intervals = kEventsPerRead + 76;
  LiveRun run(config_from_json({{"batch", {{"time", intervals * 0.5}, {"sampling", 0.5}}}}), kSeed,
              kFastestSpeed, false);
  std::vector<RunEvent> history;
  for (bool ended = false; !ended;) {
    // Event ids count from 0 without gaps, so the number of events held so far is also the id of
    // the next one to ask for. The long wait only keeps a stalled run from blocking the test
    // forever.
    LiveRun::Events read = run.events_from(history.size(), std::chrono::seconds(60));
    ASSERT_LE(read.events.size(), kEventsPerRead);
    ended = read.ended;
    history.insert(history.end(), read.events.begin(), read.events.end());
  }
  // One sample for each interval, plus the end event.
  ASSERT_EQ(history.size(), intervals + 1);
  for (std::size_t i = 0; i < history.size(); ++i) ASSERT_EQ(history[i].id, i);
  EXPECT_EQ(history.back().type, "end");
  EXPECT_EQ(run.state_word(), "ok");
  // A run that made all its intervals holds the full amount per interval, the same product that is
  // used to decide whether a new run fits the memory budget.
  EXPECT_EQ(run.memory_bytes(), intervals * kRunBytesPerInterval);
}

TEST(DashboardHost, OnlyLoopbackAddressesCountAsThisMachineOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},  {"127.8.9.10", true}, {"localhost", true},
      {"::1", true},        {"0.0.0.0", false},   {"192.168.1.20", false},
      {"::", false},        {"10.0.0.1", false},  {"127.evil.example", false},
      {"128.0.0.1", false}, {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback(host), loopback) << host;
}

// A dashboard of its own options, serving on a free port until the end of its scope.
class Served {
 public:
  explicit Served(ServeOptions options)
      : dashboard_(std::move(options)),
        port_(dashboard_.bind()),
        serving_([this] { dashboard_.run(); }),
        client_("127.0.0.1", port_) {
    client_.set_read_timeout(60);
  }
  ~Served() {
    // Same order as the fixture's teardown: join returns only after the stop. Being in a
    // destructor, it also runs when an ASSERT leaves the test early.
    dashboard_.stop();
    serving_.join();
  }
  int port() const { return port_; }
  httplib::Client& client() { return client_; }
  httplib::Headers bearer() const { return {{"Authorization", "Bearer " + dashboard_.token()}}; }
  httplib::Result post(const std::string& path, const json& body) {
    return client_.Post(path, bearer(), body.dump(), "application/json");
  }
  json runs() { return json::parse(client_.Get("/api/runs", bearer())->body)["runs"]; }

 private:
  // The order of these members matters, since they are initialised in it: the port comes from
  // binding the dashboard, the thread must find it bound, and the client needs the port. If
  // binding throws, no thread has been started yet.
  Dashboard dashboard_;
  int port_;
  std::thread serving_;
  httplib::Client client_;
};

// A connection of its own to 127.0.0.1:`port`; -1 when none could be made.
int connect_to(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    // The descriptor is closed already, so a caller that gets -1 has nothing to release.
    return -1;
  }
  // When this minute runs out, recv returns -1, which ends the read loops below like a closed
  // connection.
  timeval wait{60, 0};  // only reached when the server hangs
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return sock;
}

// `request` sent as it is on a connection of its own; the status and body of the answer.
std::pair<int, std::string> raw_request(int port, const std::string& request) {
  // A status of 0 means there was no usable answer: either no connection, or bytes that are not an
  // HTTP/1.1 response, which are returned for the failure message.
  const int sock = connect_to(port);
  if (sock < 0) return {0, ""};
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the server closes the connection, so the request has to ask for Connection: close;
  // on a connection kept alive this would wait for the server's idle limit.
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(sock);
  const std::size_t body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || body == std::string::npos) return {0, answer};
  // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at index 9. The body
  // starts 4 bytes after the position found, past the empty line.
  return {std::stoi(answer.substr(9, 3)), answer.substr(body + 4)};
}

// Requests that once stopped the process or answered 500 (bytes that are not UTF-8 echoed
// into the error, values nested until the stack ran out): each answered with a JSON error,
// and the server goes on.
TEST_F(DashboardTest, UntrustedBytesAndDepthAreRefusedWithJsonErrors) {
  const std::string token = dashboard_->token();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Takes the Host line separately so that one row can send a broken one while the others name the
  // server properly.
  const auto get_of = [&](const std::string& target, const std::string& host_line) {
    return "GET " + target + " HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n";
  };
  const auto post_of = [&](const std::string& target, const std::string& body) {
    return "POST " + target + "?token=" + token + " HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  // A path whose 60th byte is the first of a two-byte character.
  const std::string cut_inside = "/" + std::string(58, 'a') + "%C3%A9";
  // 64000 bytes in all, which with the few characters around it stays under the 65536 of a body,
  // so the request is refused for its depth and not for its size.
  const std::string deep = std::string(32000, '[') + std::string(32000, ']');
  const std::string id = start_run({{"paused", true}});
  struct Case {
    std::string what, request;
    int status;
    std::string part;
  };
  const std::vector<Case> cases = {
      {"a path byte that is not UTF-8", get_of("/%FF?token=" + token, host), 404, "no such page"},
      {"a path cut inside a character", get_of(cut_inside + "?token=" + token, host), 404,
       "no such page"},
      {"a Host that is not UTF-8", get_of("/api/defaults?token=" + token, "Host: \xff\r\n"), 403,
       "Host"},
      {"a batch name that is not UTF-8", get_of("/api/batches/batch-%FF?token=" + token, host), 404,
       "not a batch name"},
      {"a key cut inside a character",
       post_of("/api/runs", "{\"" + std::string(59, 'k') + "\u00e9\": 1}"), 400, "unknown key"},
      {"a configuration nested 32000 deep",
       post_of("/api/runs", "{\"configuration\": {\"batch\": {\"time\": " + deep + "}}}"), 400,
       "deeper than 32"},
      {"a fault nested 32000 deep",
       post_of("/api/runs/" + id + "/actions", "{\"fault\": {\"magnitude\": " + deep + "}}"), 400,
       "deeper than 32"},
      {"a configuration 33 tables deep",
       post_of("/api/runs",
               [] {
                 std::string body = "{\"configuration\": ";
                 // The object around the configuration is level 1 and the 32 tables inside it make
                 // 33, one more than allowed; the 33 closing braces match them.
                 for (int i = 0; i < 32; ++i) body += "{\"t\": ";
                 return body + "1" + std::string(33, '}');
               }()),
       400, "deeper than 32"},
  };
  for (const Case& c : cases) {
    const auto [status, body] = raw_request(port_, c.request);
    EXPECT_EQ(status, c.status) << c.what << ": " << body;
    // Accepting the body also proves it is valid UTF-8, which would fail if the bytes of the
    // request were echoed as they came.
    ASSERT_TRUE(json::accept(body)) << c.what << ": not JSON: " << body;
    const std::string error = json::parse(body).value("error", "");
    EXPECT_NE(error.find(c.part), std::string::npos) << c.what << ": " << error;
  }
  EXPECT_EQ(get("/api/defaults")->status, 200);
}

// A page served from another port of this machine receives no cookie of the dashboard's
// port, and the cookie it may still be sent works only for the dashboard's own page: its
// text/plain POST creates nothing. Scripts with the token are unchanged.
TEST_F(DashboardTest, TheCookieAloneServesOnlyTheDashboardsOwnPage) {
  const std::string port = std::to_string(port_);
  const std::string cookie = "kelvora_token_" + port + "=" + dashboard_->token();
  const std::string own = "http://127.0.0.1:" + port;
  // 65535 is the highest port there is, so the neighbour then becomes port 1 instead of a number
  // that does not exist.
  const std::string other = "http://127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  // The same valid body serves all rows, so the status depends on the headers alone.
  const std::string body = json({{"configuration", kShortBatch}, {"paused", true}}).dump();
  struct Case {
    std::string what;
    httplib::Headers headers;
    std::string content_type;
    int status;
  };
  // Each refusal has its own cause: Sec-Fetch-Site in the first and fourth rows, the media type in
  // the second, a foreign Origin in the third, and neither an Origin nor a same-origin mark in the
  // fifth. The page's own request carries a charset, which is cut off before the type is compared.
  // The bearer row succeeds with text/plain because those checks apply only to the cookie.
  const std::vector<Case> cases = {
      {"another port's no-cors text/plain POST",
       {{"Cookie", cookie}, {"Origin", other}, {"Sec-Fetch-Site", "same-site"}},
       "text/plain",
       403},
      {"a text/plain POST without an origin", {{"Cookie", cookie}}, "text/plain", 403},
      {"a JSON POST from another port",
       {{"Cookie", cookie}, {"Origin", other}},
       "application/json",
       403},
      {"a JSON POST another site made",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}},
       "application/json",
       403},
      {"a JSON POST without an origin", {{"Cookie", cookie}}, "application/json", 403},
      {"the page's own POST",
       {{"Cookie", cookie}, {"Origin", own}, {"Sec-Fetch-Site", "same-origin"}},
       "application/json; charset=utf-8",
       201},
      {"the page's own POST without an Origin",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}},
       "application/json",
       201},
      {"a script's POST with the bearer token",
       {{"Authorization", "Bearer " + dashboard_->token()}},
       "text/plain",
       201},
  };
  std::size_t created = 0;
  for (const Case& c : cases) {
    const httplib::Result res = client_->Post("/api/runs", c.headers, body, c.content_type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    if (res->status == 201) ++created;
    // Counts the live runs after each request, since a refusal must also leave nothing behind. The
    // three accepted runs stay paused and so remain listed, within the limit of live runs.
    EXPECT_EQ(json::parse(get("/api/runs")->body)["runs"].size(), created) << c.what;
  }
  // Reading: the page's own requests, not another port's.
  EXPECT_EQ(client_->Get("/api/runs", {{"Cookie", cookie}})->status, 200);
  EXPECT_EQ(
      client_->Get("/api/runs", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}})->status,
      403);
}

// Connections that send their request head one byte at a time hold no thread an authorised
// request needs: beyond the cap the oldest is closed (the head deadline here is far longer
// than the test, so only the cap can let the request through), and a head not sent whole
// within its deadline is closed.
TEST(DashboardConnections, SlowHeadsNeitherHoldTheServerNorLastBeyondTheirDeadline) {
  std::vector<int> slow;
  {
    Served served(ServeOptions{.head_deadline = std::chrono::minutes(10)});
    // With 16 + 2 * 16 = 48 server threads this opens 56 connections, more than there are threads
    // and well over the cap of 16. If each held a thread until its head was complete, none would
    // be left for the request below.
    for (std::size_t i = 0; i < kServerThreads + 8; ++i) {
      const int sock = connect_to(served.port());
      ASSERT_GE(sock, 0);
      ::send(sock, "G", 1, MSG_NOSIGNAL);
      slow.push_back(sock);
    }
    const httplib::Result res = served.client().Get("/api/defaults", served.bearer());
    ASSERT_TRUE(res) << "the authorised request waited: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  for (int sock : slow) ::close(sock);

  // The deadline is now the short one, and this single connection is far below the cap, so only
  // the deadline can close it. The 16 bytes sent are a request line without the empty line that
  // would end the head.
  Served served(ServeOptions{.head_deadline = std::chrono::milliseconds(200)});
  const int sock = connect_to(served.port());
  ASSERT_GE(sock, 0);
  const auto start = std::chrono::steady_clock::now();
  ::send(sock, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  // Closed, after a 400 that says why; the socket's own timeout (a minute) is not reached.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  // The word comes from the server's own text for a 400, which states the time allowed, here 0.2
  // s.
  EXPECT_NE(answer.find("within"), std::string::npos) << answer;
  ::close(sock);
  EXPECT_EQ(served.client().Get("/api/defaults", served.bearer())->status, 200);
}

// One memory budget over live and kept runs: a run that would exceed it is refused with 429,
// and kept runs are forgotten, oldest first, to make room.
TEST(DashboardMemory, RunsBeyondTheMemoryBudgetAreRefused) {
  const std::size_t run_bytes = 140 * kRunBytesPerInterval;  // the short batch, at most
  // Room for two and a half short runs: two fit together and a third does not.
  Served served(ServeOptions{.memory_budget = 2 * run_bytes + run_bytes / 2});
  const json run = {{"configuration", kShortBatch}, {"paused", true}};
  const auto start = [&](const json& body) { return served.post("/api/runs", body); };

  // 700 h at 0.5 h is 1400 intervals, ten times the short batch, so this run alone is over the
  // budget and is refused with nothing else running.
  const httplib::Result longer =
      start({{"configuration", {{"batch", {{"time", 700}, {"sampling", 0.5}}}}}, {"paused", true}});
  EXPECT_EQ(longer->status, 429) << longer->body;
  EXPECT_NE(error_of(longer).get<std::string>().find("memory budget"), std::string::npos);

  // The first runs to its end and is kept; the second stays live.
  const std::string first = json::parse(start(run)->body)["id"];
  ASSERT_EQ(
      served.post("/api/runs/" + first + "/actions", {{"pause", false}, {"speed", kFastestSpeed}})
          ->status,
      200);
  while (!served.runs().empty()) std::this_thread::yield();
  const std::string second = json::parse(start(run)->body)["id"];
  // One live, one kept and one new run make 3 against a budget of 2.5. Forgetting the kept one
  // brings it down to 2, so the run is accepted.
  const httplib::Result third = start(run);  // fits beside the second once the first goes
  ASSERT_EQ(third->status, 201) << third->body;
  EXPECT_EQ(served.post("/api/runs/" + first + "/actions", json::object())->status, 404)
      << "the kept run was forgotten to make room";
  // Both others are live now and live runs are never forgotten, so 3 against 2.5 has no way out
  // but the refusal.
  const httplib::Result fourth = start(run);
  EXPECT_EQ(fourth->status, 429) << fourth->body;
  ASSERT_EQ(served.post("/api/runs/" + second + "/actions", {{"stop", true}})->status, 200);
  EXPECT_EQ(start(run)->status, 201) << "a stopped run holds only the intervals it ran";
}

// A run nobody watches or steers ends as "abandoned": it leaves the list of live runs, and
// its history, read afterwards, ends saying so.
TEST(DashboardAbandon, ARunNobodyAttendsEndsItself) {
  // The server looks for abandoned runs four times per period, here about every 75 ms, so the run
  // ends shortly after its 300 ms.
  Served served(ServeOptions{.abandon_after = std::chrono::milliseconds(300)});
  const json run = {{"configuration", kShortBatch}, {"paused", true}};
  const std::string ignored = json::parse(served.post("/api/runs", run)->body)["id"];
  // Only the list is asked for meanwhile: listing is no attention.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The time limit only keeps a failure from looping forever; the assertion after the loop is what
  // decides.
  while (!served.runs().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(served.runs().empty());
  std::string events;
  served.client().Get("/api/runs/" + ignored + "/events", served.bearer(),
                      [&](const char* data, std::size_t n) {
                        events.append(data, n);
                        // Ends the download once the end event has arrived. Reading the stream of
                        // an ended run works because its history is kept after it leaves the live
                        // list.
                        return events.find("event: end") == std::string::npos;
                      });
  EXPECT_NE(events.find("\"status\":\"abandoned\""), std::string::npos) << events;
  EXPECT_NE(events.find("nobody watched or steered the run for 0.3 s"), std::string::npos);
}

// What counts as attention: an open event stream holds a run however long nobody acts; an
// action or the last watcher leaving starts the period again.
TEST(LiveRunAttention, AWatcherOrAnActionKeepsARunAlive) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  // Made without a server, so nothing checks for abandonment in the background and the calls below
  // are the only ones.
  LiveRun run(config_from_json(kShortBatch), kSeed, kDefaultSpeed, true);
  EXPECT_FALSE(run.end_if_abandoned(hours(1))) << "created just now";
  run.watch(true);
  // With a period of zero any idle time would be enough, so the open watcher is all that keeps the
  // run alive here.
  EXPECT_FALSE(run.end_if_abandoned(milliseconds(0))) << "a watcher holds it";
  run.watch(false);
  EXPECT_FALSE(run.end_if_abandoned(hours(1))) << "the watcher just left";
  run.act(json::object());
  EXPECT_FALSE(run.end_if_abandoned(hours(1))) << "acted on just now";
  EXPECT_EQ(run.state_word(), "paused");
  // Nobody watches and the period is zero, so the run ends now. The result tells whether this call
  // ended it, which is why the later call on the ended run returns false.
  EXPECT_TRUE(run.end_if_abandoned(milliseconds(0)));
  EXPECT_EQ(run.state_word(), "abandoned");
  EXPECT_FALSE(run.live());
  EXPECT_FALSE(run.end_if_abandoned(milliseconds(0))) << "ends once";
}

// Chromium asks for Brotli with every request; large answers come back in gzip, which is
// fast to make (the batch benchmark of the README measures it).
TEST_F(DashboardTest, AnswersAreCompressedWithGzipNotBrotli) {
  httplib::Headers headers = auth();
  // Offers gzip beside Brotli, so the choice tested below is the server's and not forced by the
  // client.
  headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
  const httplib::Result res = client_->Get("/api/batches/batch-000001", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  // Parsing works only on decompressed text, so this also checks that the gzip content is whole.
  EXPECT_TRUE(json::accept(res->body)) << "the client decompressed it";
}

}  // namespace
}  // namespace kelvora::serve
