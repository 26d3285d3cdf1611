// The API client against a small HTTP server in the test, and the loaders built on it: paging,
// retry, single reloads and the one-chain rule.
#include "api.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <signal.h>
#include <strings.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_loader.h"
#include "maintenance.h"
#include "rules_test_support.h"
#include "tovi/tovi_memory.h"

namespace {

using quelt_test::wait_for;
using namespace std::chrono_literals;

struct request_t {
  std::string path;                  // with the query
  std::vector<std::string> headers;  // "Name: value" lines, in order
};

// A one-request-per-connection HTTP server on a loopback port. `reply` builds the whole response.
class server_c {
 public:
  server_c() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 64);
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }
  uint16_t port() const { return port_; }

  void set_reply(std::function<std::string(const request_t &)> reply) {
    std::lock_guard<std::mutex> g(lock_);
    reply_ = std::move(reply);
  }
  std::vector<request_t> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
  }

  static std::string http(int status, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void run() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
      }
      request_t req;
      size_t line_end = in.find("\r\n");
      std::string first = in.substr(0, line_end);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      if (sp1 != std::string::npos && sp2 > sp1) req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
      for (size_t at = line_end + 2; at < in.size();) {
        size_t end = in.find("\r\n", at);
        if (end == at || end == std::string::npos) break;
        req.headers.push_back(in.substr(at, end - at));
        at = end + 2;
      }
      std::function<std::string(const request_t &)> reply;
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(req);
        reply = reply_;
      }
      std::string out = reply ? reply(req) : http(404, "");
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::function<std::string(const request_t &)> reply_;
  std::vector<request_t> requests_;
};

server_c *server = nullptr;
std::string config_text;

class api_environment_c : public ::testing::Environment {
 public:
  void SetUp() override {
    server = new server_c;
    config_text =
        "<?xml version=\"1.0\"?><queltd><eventer><config><concurrency>2</concurrency>"
        "</config></eventer><orvane><api><base>http://127.0.0.1:" +
        std::to_string(server->port()) +
        "</base><token>t0k</token><rulesets batch_size=\"3\"/>"
        "<maint_windows batch_size=\"2\"/></api></orvane></queltd>";
    ASSERT_TRUE(tovi_conf_load_string(config_text.c_str(), "api.conf"));
    ASSERT_EQ(eventer_init(), 0);
    vask_metric_director_init_globals();
    ASSERT_EQ(vask_metric_director_init(), 0);
    rules_lookup_init(64);
    maintenance_tables_init();
    api_init();
    quelt_test::start_event_loop();
  }
  void TearDown() override { quelt_test::stop_event_loop(); }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new api_environment_c);

struct call_result_t {
  int rv;
  std::string error;
  std::string doc;  // the parsed document as JSON text, "" when absent
};

call_result_t call(const std::string &path, const char *token = "t0k",
                   std::map<std::string, std::string> *headers = nullptr) {
  std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
  api_info_t info;
  api_json_closure_t closure;
  info.apiapp = "quelt";
  info.apitoken = token;
  info.url = url.c_str();
  info.headers = headers;
  info.callback = api_json_parse_cb;
  info.closure = &closure;
  call_result_t out;
  out.rv = api_call(&info);
  out.error = info.error ? info.error : "";
  out.doc = closure.doc ? json_object_to_json_string(closure.doc) : "";
  api_info_clean(info);
  api_json_closure_clean(closure);
  return out;
}

std::string header(const request_t &r, const std::string &prefix) {
  for (const std::string &h : r.headers)
    if (strncasecmp(h.c_str(), prefix.c_str(), prefix.size()) == 0) return h;
  return "";
}

TEST(api_call, sends_every_header_whole_and_in_order) {
  server->clear();
  server->set_reply([](const request_t &) { return server_c::http(200, "[1, 2]"); });
  std::string long_token(300, 'k');
  call_result_t r = call("/x", long_token.c_str());
  EXPECT_EQ(r.rv, 0);
  EXPECT_EQ(r.doc, "[ 1, 2 ]");
  ASSERT_EQ(server->requests().size(), 1u);
  request_t req = server->requests()[0];
  EXPECT_EQ(header(req, "accept:"), "Accept: application/json; charset=utf-8");
  EXPECT_EQ(header(req, "x-orvane-auth-token:"), "X-Orvane-Auth-Token: " + long_token);
  EXPECT_EQ(header(req, "x-orvane-app-name:"), "X-Orvane-App-Name: quelt");
  EXPECT_NE(header(req, "accept-encoding:").find("gzip"), std::string::npos);

  // An extra "accept" in any case replaces the default; the extra headers come first.
  server->clear();
  auto *extra = new std::map<std::string, std::string>{{"ACCEPT", "text/plain"}, {"X-One", "1"}};
  EXPECT_EQ(call("/x", "t0k", extra).rv, 0);
  req = server->requests()[0];
  EXPECT_EQ(header(req, "accept:"), "ACCEPT: text/plain");
  std::vector<std::string> names;
  for (const std::string &h : req.headers)
    if (h.rfind("X-", 0) == 0 || h.rfind("ACCEPT", 0) == 0)
      names.push_back(h.substr(0, h.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"ACCEPT", "X-One", "X-Orvane-Auth-Token",
                                             "X-Orvane-App-Name"}));
}

TEST(api_call, failures_leave_an_error_and_no_document) {
  std::string many_values = "[{}";
  for (int i = 0; i < 300000; i++)
    many_values += ",{}";
  many_values += "]";
  struct case_t {
    std::string response;
    std::string error_prefix;
  } cases[] = {
      {server_c::http(500, "{\"error\": \"x\"}"), "curl failed[0/500] "},
      {server_c::http(204, ""), "curl failed[0/204] "},
      {server_c::http(200, ""), "mmap of tmpfile failed: Invalid argument"},
      {server_c::http(200, "not json"), "JSON parse error: "},
      {server_c::http(200, "[{\"a\": 1}, {\"b\""), "JSON parse error: "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n[1,2]",
       "curl failed[18/200]"},
      // Small, but a whole tree of it would cost hundreds of MB.
      {server_c::http(200, many_values), "JSON parse error: 300002 values, more than 262144"},
  };
  for (const case_t &c : cases) {
    server->set_reply([&](const request_t &) { return c.response; });
    call_result_t r = call("/x");
    EXPECT_EQ(r.rv, -1) << c.response;
    EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << r.error;
    EXPECT_EQ(r.doc, "");
  }
  // CR or LF would let a token write headers of its own: nothing is sent.
  server->clear();
  EXPECT_EQ(call("/x", "t0k\r\nX-Evil: 1").rv, -1);
  EXPECT_EQ(call("/x\r\nX-Evil: 1").rv, -1);
  EXPECT_TRUE(server->requests().empty());
  // Nothing listens: libcurl's connect failure, no status.
  api_info_t info;
  api_json_closure_t closure;
  info.url = "http://127.0.0.1:1/";
  info.callback = api_json_parse_cb;
  info.closure = &closure;
  EXPECT_EQ(api_call(&info), -1);
  EXPECT_EQ(std::string(info.error).rfind("curl failed[7/0] ", 0), 0u) << info.error;
  api_info_clean(info);
  api_json_closure_clean(closure);
}

std::string gzip(const std::string &text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Sets the answer bound for one test and puts it back.
struct answer_bound_c {
  uint64_t saved = api_max_answer_bytes;
  explicit answer_bound_c(uint64_t bound) { api_max_answer_bytes = bound; }
  ~answer_bound_c() { api_max_answer_bytes = saved; }
};

TEST(api_call, answers_beyond_the_bound_fail_however_they_arrive) {
  signal(SIGPIPE, SIG_IGN);  // the server writes on after the client gave up
  answer_bound_c bound(64 * 1024);
  std::string elements;
  for (int i = 0; i < 200000; i++)
    elements += i ? ",{}" : "{}";
  std::string bomb = gzip("[" + elements + "]");  // a few KiB inflating to 600 KiB
  ASSERT_LT(bomb.size(), 8u * 1024);
  struct case_t {
    const char *what;
    std::string response;
  } cases[] = {
      {"announced length", server_c::http(200, "[" + std::string(100000, ' ') + "]")},
      {"compressed", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(bomb.size()) + "\r\nConnection: close\r\n\r\n" + bomb},
      {"spaces until the connection closes",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(8 << 20, ' ')},
  };
  for (const case_t &c : cases) {
    server->set_reply([&](const request_t &) { return c.response; });
    call_result_t r = call("/x");
    EXPECT_EQ(r.rv, -1) << c.what;
    EXPECT_EQ(r.error, "answer larger than 65536 bytes refused") << c.what;
    EXPECT_EQ(r.doc, "") << c.what;
  }
  // At the bound exactly, the answer is taken.
  std::string exact = "[" + std::string(64 * 1024 - 2, ' ') + "]";
  server->set_reply([&](const request_t &) { return server_c::http(200, exact); });
  EXPECT_EQ(call("/x").rv, 0);
  EXPECT_EQ(api_url_for_log("https://user:secret@api.example:8443/v2/x?a=1"),
            "https://api.example:8443/v2/x?a=1");
}

// ---- Loaders ----------------------------------------------------------------------------------

std::string query_value(const std::string &path, const std::string &key) {
  size_t at = path.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return path.substr(at, path.find('&', at) - at);
}

std::string ruleset_json(uint64_t ecid, bool good = true, const char *value = "10") {
  std::string s = "{\"event_criteria_id\": " + std::to_string(ecid) + ", \"metric_name\": \"m" +
                  std::to_string(ecid) + "\", \"check_uuid\": \"" + rules_test::kUuidA +
                  "\", \"metric_type\": \"numeric\", \"rules\": "
                  "[{\"criteria\": \"max value\", \"severity\": 1, \"value\": \"" +
                  value + "\"}]";
  return s + (good ? ", \"account_id\": 7}" : "}");
}

// Serves the rulesets by id as the API pages them; `bad` ids lack their account.
std::string ruleset_page(const request_t &r, const std::set<uint64_t> &ids,
                         const std::set<uint64_t> &bad) {
  uint64_t from = std::stoull(query_value(r.path, "from_event_criteria_id"));
  int size = std::stoi(query_value(r.path, "size"));
  std::string body = "[";
  for (uint64_t id : ids) {
    if (id < from || size == 0) continue;
    if (body.size() > 1) body += ",";
    body += ruleset_json(id, !bad.count(id));
    size--;
  }
  return server_c::http(200, body + "]");
}

std::vector<std::string> froms() {
  std::vector<std::string> out;
  for (const request_t &r : server->requests())
    out.push_back(query_value(r.path, "from_event_criteria_id"));
  return out;
}

bool loaded(uint64_t ecid) {
  return bool(get_ruleset_by_id(ecid));
}

TEST(ruleset_loader, pages_past_bad_elements_and_ends_on_an_empty_page) {
  // Page 2 is all malformed and the last element too: neither may end the load early or make it
  // ask for the same page for ever.
  std::set<uint64_t> ids = {101, 102, 103, 104, 105, 106, 107, 108, 109};
  std::set<uint64_t> bad = {104, 105, 106, 109};
  std::atomic<int> failures{2};
  server->clear();
  server->set_reply([&](const request_t &r) {
    if (failures.fetch_sub(1) > 0) return server_c::http(500, "[]");
    return ruleset_page(r, ids, bad);
  });
  start_ruleset_fetch();
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&rulesets_loader_kind); }, 10s));
  EXPECT_FALSE(rulesets_are_loading.load());
  // Two failures retried from the same place, then one request per page and the empty one.
  EXPECT_EQ(froms(), (std::vector<std::string>{"1", "1", "1", "104", "107", "110"}));
  for (uint64_t id : ids)
    EXPECT_EQ(loaded(id), !bad.count(id)) << id;

  // A page that brings nothing new (the API ignores "from") ends the load instead of looping.
  server->clear();
  server->set_reply([&](const request_t &r) {
    request_t from_start = r;
    from_start.path = "/?from_event_criteria_id=1&size=3";
    return ruleset_page(from_start, ids, bad);
  });
  start_ruleset_fetch();
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&rulesets_loader_kind); }, 10s));
  EXPECT_EQ(froms(), (std::vector<std::string>{"1", "104"}));
  EXPECT_FALSE(rulesets_are_loading.load());
}

TEST(ruleset_loader, a_document_that_is_no_array_is_asked_for_again) {
  std::atomic<int> n{0};
  server->clear();
  server->set_reply([&](const request_t &r) {
    int i = n.fetch_add(1);
    if (i == 0) return server_c::http(200, "{\"error\": \"busy\"}");
    if (i == 1) return server_c::http(200, "[" + ruleset_json(201));  // cut short
    return ruleset_page(r, {201}, {});
  });
  start_ruleset_fetch();
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&rulesets_loader_kind); }, 10s));
  EXPECT_EQ(froms(), (std::vector<std::string>{"1", "1", "1", "202"}));
  EXPECT_TRUE(loaded(201));
}

TEST(ruleset_loader, an_oversized_page_is_a_failed_call_and_rising_ids_stop_at_the_limit) {
  answer_bound_c bound(16 * 1024);
  uint64_t saved_max = rulesets_max_held;
  rulesets_max_held = ruleset_mgr->size() + 20;
  uint64_t over_before = rulesets_over_limit.load();
  uint64_t rejected_before = rulesets_rejected.load();
  std::atomic<int> n{0};
  server->clear();
  server->set_reply([&](const request_t &r) {
    // First an answer past the bound, then pages whose ids rise for ever.
    if (n.fetch_add(1) == 0) return server_c::http(200, "[" + std::string(20000, ' ') + "]");
    uint64_t from = std::stoull(query_value(r.path, "from_event_criteria_id"));
    std::string body = "[";
    for (uint64_t id = from + 1000; id < from + 1003; id++)
      body += (body.size() > 1 ? "," : "") + ruleset_json(id);
    return server_c::http(200, body + "]");
  });
  start_ruleset_fetch();
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&rulesets_loader_kind); }, 20s));
  EXPECT_FALSE(rulesets_are_loading.load());
  std::vector<std::string> asked = froms();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "1");
  EXPECT_EQ(asked[1], "1");  // the oversized answer is asked for again, never taken as a page
  EXPECT_LE(ruleset_mgr->size(), rulesets_max_held);
  EXPECT_GT(rulesets_over_limit.load(), over_before);
  // Refusals for the limit are no errors: they would make the chain ask for the page again.
  EXPECT_EQ(rulesets_rejected.load(), rejected_before);
  rulesets_max_held = saved_max;
}

TEST(ruleset_loader, a_failing_bulk_load_lets_what_waits_for_it_go_ahead) {
  std::atomic<bool> failing{true};
  server->clear();
  server->set_reply([&](const request_t &r) {
    if (failing) return server_c::http(500, "[]");
    return ruleset_page(r, {401}, {});
  });
  start_ruleset_fetch();
  // The load keeps asking, but reloads waiting for its end need not wait while it fails.
  ASSERT_TRUE(wait_for([] { return server->requests().size() >= 3; }, 10s));
  EXPECT_TRUE(wait_for([] { return !rulesets_are_loading.load(); }, 10s));
  EXPECT_TRUE(api_loader_busy(&rulesets_loader_kind));
  failing = false;
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&rulesets_loader_kind); }, 10s));
  EXPECT_TRUE(loaded(401));
  EXPECT_FALSE(rulesets_are_loading.load());
}

TEST(ruleset_loader, a_burst_of_single_reloads_leaves_threads_for_the_bulk_loads) {
  std::atomic<int> served{0};
  server->clear();
  server->set_reply([&](const request_t &) {
    std::this_thread::sleep_for(20ms);  // a slow API
    served++;
    return server_c::http(200, "[]");
  });
  int limit = api_loader_single_limit();
  eventer_jobq_stats_t q = eventer_jobq_stats(api_jobq);
  EXPECT_LE(limit, q.max_threads - 2);
  EXPECT_GE(limit, 1);
  for (uint64_t id = 5001; id <= 5030; id++)
    ruleset_reload(id);
  uint64_t most_in_flight = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        most_in_flight = std::max(most_in_flight, eventer_jobq_in_flight(api_jobq));
        return !api_loader_busy(&rulesets_loader_kind);
      },
      20s));
  EXPECT_EQ(served.load(), 30);
  EXPECT_LE(most_in_flight, uint64_t(limit));
}

TEST(ruleset_loader, single_reloads_remove_keep_and_rerun) {
  rules_test::load("[" + ruleset_json(301) + "," + ruleset_json(302) + "]");
  ASSERT_EQ(rules_test::lookup("m301"), (std::vector<uint64_t>{301}));

  // Gone upstream: out of the registry and of its target list, so it no longer applies.
  server->set_reply([](const request_t &) { return server_c::http(200, "[]"); });
  ruleset_reload(301);
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&rulesets_loader_kind); }, 10s));
  EXPECT_FALSE(loaded(301));
  EXPECT_TRUE(rules_test::lookup("m301").empty());

  // An answer that does not parse keeps the version in force, and is not asked for again.
  ruleset_sp before = get_ruleset_by_id(302);
  server->clear();
  server->set_reply(
      [](const request_t &) { return server_c::http(200, "[" + ruleset_json(302, false) + "]"); });
  ruleset_reload(302);
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&rulesets_loader_kind); }, 10s));
  EXPECT_EQ(get_ruleset_by_id(302), before);
  EXPECT_EQ(server->requests().size(), 1u);

  // Requests while a reload runs make it run exactly once more, with the newest definition.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  server->clear();
  server->set_reply([&](const request_t &) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return release; });
    return server_c::http(200, "[" + ruleset_json(302, true, "42") + "]");
  });
  ruleset_reload(302);
  ASSERT_TRUE(wait_for([] { return server->requests().size() == 1; }));
  ruleset_reload(302);
  ruleset_reload(302);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&rulesets_loader_kind); }, 10s));
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(get_ruleset_by_id(302)->rules[0].value_str, "42");
  EXPECT_EQ(query_value(server->requests()[0].path, "event_criteria_id"), "302");
}

TEST(maint_loader, an_exact_reload_ends_a_window_only_on_an_empty_answer) {
  json_object *doc = json_tokener_parse(
      R"([{"maintenance_id": 77, "maintenance_type": "account", "maintenance_item": 7,
           "severities": [1], "start_on": 1, "stop_on": 4000000000, "account_id": 7}])");
  uint64_t hwm = 0;
  int errors = 0;
  ASSERT_EQ(parse_maint_windows_response(doc, &hwm, &errors), 1);
  json_object_put(doc);
  auto live = [] {
    tovi_memory_scope_c bracket;
    return get_maint_window_by_id(77) != nullptr;
  };
  server->set_reply([](const request_t &) {
    return server_c::http(200, R"([{"maintenance_id": 77, "maintenance_type": "nonsense"}])");
  });
  maint_window_reload(77);
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&maint_windows_loader_kind); }, 10s));
  EXPECT_TRUE(live());

  server->set_reply([](const request_t &) { return server_c::http(200, "[]"); });
  maint_window_reload(77);
  ASSERT_TRUE(wait_for([] { return !api_loader_busy(&maint_windows_loader_kind); }, 10s));
  EXPECT_TRUE(wait_for([&] { return !live(); }));
}

}  // namespace
