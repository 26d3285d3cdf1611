// api: the client of the management HTTP API (see api.h for the contract).
//
// The body goes to an unlinked spool file and is mapped once for the callback: a maintenance page
// of 10,000 windows is never copied around in memory. Every resource acquired during a call
// (easy handle, header list, spool descriptor, mapping) is released on every path.
#include "api.h"

#include <curl/curl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>

#include "api_loader.h"
#include "daemon_stats.h"
#include "json_elements.h"
#include "tovi/tovi_assert.h"
#include "tovi/tovi_conf.h"
#include "tovi/tovi_log.h"

eventer_jobq_t *api_jobq = nullptr;
uint64_t api_max_answer_bytes = 64ull << 20;

namespace {

stats_counter_t *calls_counter = nullptr;
stats_counter_t *failures_counter = nullptr;
stats_counter_t *oversized_counter = nullptr;
stats_histogram_t *latency_histogram = nullptr;

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Stores a formatted error text; when even that fails for want of memory, the short fixed text.
void set_error(api_info_t *info, const char *fallback, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void set_error(api_info_t *info, const char *fallback, const char *fmt, ...) {
  free(info->error);
  info->error = nullptr;
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  info->error = n >= 0 ? text : strdup(fallback);
}

bool has_cr_or_lf(const char *s) {
  return s && strpbrk(s, "\r\n") != nullptr;
}

void record_outcome(api_info_t *info, uint64_t start, bool failed) {
  info->elapsed_ns = now_ns() - start;
  if (calls_counter) stats_counter_inc(calls_counter);
  if (failed && failures_counter) stats_counter_inc(failures_counter);
  if (latency_histogram) stats_histogram_record_ns(latency_histogram, info->elapsed_ns);
}

// Everything one call holds, released in the destructor whatever path the call took.
struct call_resources_t {
  CURL *curl = nullptr;
  curl_slist *headers = nullptr;
  api_spool_t spool{};
  ~call_resources_t() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
    if (spool.fd >= 0) close(spool.fd);
  }
};

}  // namespace

void api_init(void) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { tovi_assert(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK); });
  bool existed = eventer_jobq_retrieve("api") != nullptr;
  api_jobq = eventer_jobq_create_ms("api", EVENTER_JOBQ_MS_CS);
  tovi_assert(api_jobq);
  if (!existed) {
    eventer_jobq_set_min_max(api_jobq, 1, 20);
    eventer_jobq_set_concurrency(api_jobq, 4);
  }
  int64_t max_answer = int64_t(api_max_answer_bytes);
  if (tovi_conf_exists(nullptr, "//orvane/api/@max_answer_bytes") &&
      (!tovi_conf_get_int64(nullptr, "//orvane/api/@max_answer_bytes", &max_answer) ||
       max_answer < 1)) {
    tovi_log(tovi_error, "//orvane/api/@max_answer_bytes must be a positive number of bytes\n");
    exit(2);
  }
  api_max_answer_bytes = uint64_t(max_answer);
  static std::once_flag stats_once;
  std::call_once(stats_once, [] {
    stats_ns_t *ns = stats_register_ns(stats_recorder_root(stats_recorder()), "api");
    calls_counter = stats_register_counter(ns, "calls", {.units = "requests"});
    failures_counter = stats_register_counter(ns, "failures", {.units = "requests"});
    latency_histogram = stats_register_histogram(ns, "latency", {.units = "seconds"});
    oversized_counter = stats_register_counter(ns, "oversized", {.units = "answers"});
    api_loader_stats_init(ns);
  });
}

size_t simple_write_file(char *data, size_t size, size_t count, void *spoolp) {
  auto *spool = static_cast<api_spool_t *>(spoolp);
  size_t len = size * count;
  // libcurl hands over decoded bytes: the bound holds for what a small compressed answer
  // inflates to, and for an answer that never ends.
  if (spool->written + len > spool->limit) {
    spool->over = true;
    return 0;  // aborts the transfer
  }
  ssize_t n = write(spool->fd, data, len);
  // A failed write must not read as a huge success: libcurl aborts on any count it did not ask.
  if (n < 0) return 0;
  spool->written += uint64_t(n);
  return size_t(n);
}

std::string api_url_for_log(const char *url) {
  std::string out = url ? url : "";
  // Credentials in the URL's authority ("https://user:secret@host/...") never reach a log.
  size_t scheme = out.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = out.find_first_of("/?#", from);
  size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
  if (at != std::string::npos && at >= from) out.erase(from, at + 1 - from);
  return out;
}

void api_log_failure(tovi_log_stream_t ls, const api_info_t *info) {
  tovi_log_fields(ls, ({"url", api_url_for_log(info->url)}), "API: %s\n",
                  info->error ? info->error : "unknown failure");
}

int api_call(api_info_t *info) {
  uint64_t start = now_ns();
  // A CR or LF would let the text end the header (or request line) and smuggle in another one.
  if (has_cr_or_lf(info->url) || has_cr_or_lf(info->apitoken) || has_cr_or_lf(info->apiapp)) {
    set_error(info, "curl failed", "refusing a URL, token or app name holding CR or LF");
    record_outcome(info, start, true);
    return -1;
  }
  // The token goes out whole: a token cut to a fixed buffer would never authenticate.
  std::string auth_header =
      std::string("X-Orvane-Auth-Token: ") + (info->apitoken ? info->apitoken : "");
  std::string app_header = std::string("X-Orvane-App-Name: ") + (info->apiapp ? info->apiapp : "");

  call_resources_t res;
  res.curl = curl_easy_init();
  if (!res.curl) {
    set_error(info, "curl failed", "Could not create curl handle for fetch.");
    return -1;
  }
  char tmpl[4096];
  snprintf(tmpl, sizeof(tmpl), "/var/tmp/qapi_data_XXXXXX");
  res.spool.fd = mkstemp(tmpl);
  res.spool.limit = api_max_answer_bytes;
  if (res.spool.fd < 0) {
    set_error(info, "Could not mkstemp", "Could not mkstemp: %s", strerror(errno));
    record_outcome(info, start, true);
    return -1;
  }
  unlink(tmpl);

  bool has_accept = false;
  bool header_failed = false;
  if (info->headers) {
    for (const auto &[name, value] : *info->headers) {
      if (has_cr_or_lf(name.c_str()) || has_cr_or_lf(value.c_str())) {
        header_failed = true;
        break;
      }
      if (strcasecmp(name.c_str(), "accept") == 0) has_accept = true;
      std::string line = name + ": " + value;
      curl_slist *next = curl_slist_append(res.headers, line.c_str());
      if (!next) {
        header_failed = true;
        break;
      }
      res.headers = next;
    }
  }
  if (header_failed) {
    set_error(info, "curl failed", "refusing an extra header holding CR or LF");
    record_outcome(info, start, true);
    return -1;
  }
  for (const char *line : {has_accept ? nullptr : "Accept: application/json; charset=utf-8",
                           auth_header.c_str(), app_header.c_str()}) {
    if (!line) continue;
    curl_slist *next = curl_slist_append(res.headers, line);
    if (!next) {
      set_error(info, "curl failed", "curl failed");
      record_outcome(info, start, true);
      return -1;
    }
    res.headers = next;
  }

  CURLcode code;
#define API_SETOPT(opt, value, text)                                                            \
  if ((code = curl_easy_setopt(res.curl, opt, value)) != CURLE_OK) {                            \
    set_error(info, "curl failed", text " failed[%d] %s", int(code), curl_easy_strerror(code)); \
    record_outcome(info, start, true);                                                          \
    return -1;                                                                                  \
  }
  API_SETOPT(CURLOPT_URL, info->url, "curl_easy_setopt(CURLOPT_URL, info->url)");
  API_SETOPT(CURLOPT_NOSIGNAL, 1L, "curl_easy_setopt(CURLOPT_NOSIGNAL, 1)");
  API_SETOPT(CURLOPT_TIMEOUT_MS, 60000L, "curl_easy_setopt(CURLOPT_TIMEOUT_MS, 60000)");
  API_SETOPT(CURLOPT_ACCEPT_ENCODING, "gzip",
             "curl_easy_setopt(CURLOPT_ACCEPT_ENCODING, \"gzip\")");
  API_SETOPT(CURLOPT_HTTPHEADER, res.headers, "curl_easy_setopt(CURLOPT_HTTPHEADER, headers)");
  // An announced length above the bound fails before the body is read.
  API_SETOPT(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(api_max_answer_bytes),
             "curl_easy_setopt(CURLOPT_MAXFILESIZE_LARGE, max_answer_bytes)");
  API_SETOPT(CURLOPT_WRITEDATA, &res.spool, "curl_easy_setopt(CURLOPT_WRITEDATA, ptr_m_fd)");
  API_SETOPT(CURLOPT_WRITEFUNCTION, simple_write_file,
             "curl_easy_setopt(CURLOPT_WRITEFUNCTION, simple_write_file)");
#undef API_SETOPT

  code = curl_easy_perform(res.curl);
  curl_slist_free_all(res.headers);
  res.headers = nullptr;
  long status = 0;
  bool got_status = curl_easy_getinfo(res.curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
  if (res.spool.over || code == CURLE_FILESIZE_EXCEEDED) {
    set_error(info, "curl failed", "answer larger than %llu bytes refused",
              (unsigned long long)api_max_answer_bytes);
    if (oversized_counter) stats_counter_inc(oversized_counter);
    record_outcome(info, start, true);
    return -1;
  }
  if (code != CURLE_OK || !got_status || status != 200) {
    set_error(info, "curl failed", "curl failed[%d/%ld] %s", int(code), got_status ? status : 0L,
              code == CURLE_OK ? "" : curl_easy_strerror(code));
    record_outcome(info, start, true);
    return -1;
  }
  curl_easy_cleanup(res.curl);
  res.curl = nullptr;

  struct stat st;
  int rv;
  while ((rv = fstat(res.spool.fd, &st)) != 0 && errno == EINTR) {
  }
  if (rv != 0) {
    set_error(info, "fstat failed", "could not fstat tmp file: %s", strerror(errno));
    record_outcome(info, start, true);
    return -1;
  }
  void *body = st.st_size > 0
                   ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, res.spool.fd, 0)
                   : MAP_FAILED;
  // An empty body cannot be mapped: it fails here as mmap itself reports a zero length.
  int map_errno = st.st_size > 0 ? errno : EINVAL;
  close(res.spool.fd);
  res.spool.fd = -1;
  if (body == MAP_FAILED) {
    set_error(info, "mmap failed", "mmap of tmpfile failed: %s", strerror(map_errno));
    record_outcome(info, start, true);
    return -1;
  }
  int result = info->callback
                   ? info->callback(info, static_cast<const char *>(body), size_t(st.st_size))
                   : 0;
  munmap(body, size_t(st.st_size));
  record_outcome(info, start, result < 0);
  return result;
}

int api_json_parse_cb(api_info_t *info, const char *body, size_t length) {
  auto *closure = static_cast<api_json_closure_t *>(info->closure);
  closure->doc = nullptr;
  // The parser counts the length in a signed 32-bit int: a longer body would be read as a
  // different (possibly negative) length, so it is refused whole.
  if (length > size_t(INT_MAX)) {
    set_error(info, "JSON parse error", "JSON parse error: body of %zu bytes is too long", length);
    return -1;
  }
  // A whole parse costs a few hundred bytes of tree per value: a small answer of many tiny values
  // (an inflated "[{},{},...]") is refused before it is built.
  json_document_t checked = json_document_check(std::string_view(body, length));
  if (checked.ok && checked.values > api_json_max_values) {
    set_error(info, "JSON parse error", "JSON parse error: %zu values, more than %zu",
              checked.values, api_json_max_values);
    return -1;
  }
  json_tokener *parser = json_tokener_new();
  tovi_assert(parser);
  json_object *doc = json_tokener_parse_ex(parser, body, int(length));
  enum json_tokener_error jerr = json_tokener_get_error(parser);
  if (!doc) {
    // A body cut short leaves the parser waiting for more.
    set_error(
        info, "JSON parse error", "JSON parse error: %s",
        jerr == json_tokener_continue ? "unexpected end of data" : json_tokener_error_desc(jerr));
    json_tokener_free(parser);
    return -1;
  }
  json_tokener_free(parser);
  closure->doc = doc;
  return 0;
}

void api_info_clean(api_info_t info) {
  delete info.headers;
  free(info.error);
}

void api_json_closure_clean(api_json_closure_t closure) {
  if (closure.doc) json_object_put(closure.doc);
}

tovi_log_stream_t api_unconfigured_stream(void) {
  static tovi_log_stream_t ls = tovi_log_stream_find("error/api/unconfigured");
  return ls;
}
