/*
 * Builds an HTTP request from session defaults and per-call options, sends it with libcurl and
 * returns the reply. The verb methods forward to request(), which settles the URL, headers and
 * body once and then makes one or more attempts under a shared deadline. Each attempt has its own
 * curl handle, whose callbacks collect the reply in a local Transfer that is moved into the
 * Response. An HTTP error status is an ordinary reply; only transport failures are retried or
 * thrown. URLs and error texts are scrubbed before they are logged, returned or thrown.
 */
#include "net/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/scrub.h"
#include "net/py_json.h"

namespace quorvel::net {
namespace {

// Runs during static initialisation, which works because the logging root is built on first use.
auto lg = get_logger("net.http_session");

// Addresses go into logs and error texts only without secret query values.
std::string scrubbed(std::string_view url) { return scrub_secrets(url); }

void global_init() {
  static std::once_flag once;
  // Several sessions may be created at once on different threads, while libcurl's global set-up
  // should run once and before any handle exists.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Methods that may be repeated even if the server has already acted on the first try. POST and
// PATCH are not among them, and the comparison is case-sensitive.
bool idempotent(std::string_view method) {
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (method == m) return true;
  return false;
}

// What one attempt receives. A new one per attempt keeps a partial body from a failed try out of
// the next reply.
struct Transfer {
  std::string body;
  Headers headers;
  std::string reason;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  // Called once per chunk, so it appends. Returning anything but the number of bytes given makes
  // curl abort the transfer.
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a redirect or an interim reply) starts a new header set.
    t->headers = Headers{};
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // "HTTP/1.1 404 Not Found" has its spaces at 8 and 12, which leaves "Not Found". A status line
    // without a second space gives an empty reason.
    t->reason = sp2 == std::string_view::npos ? std::string() : trim(line.substr(sp2 + 1));
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped. Repeated headers such as
  // Set-Cookie are all kept, because add does not replace.
  if (colon != std::string_view::npos)
    t->headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * count;
}

// Owns the handle and its header list and frees both on every way out of an attempt, exceptions
// included. curl does not copy the list, so it has to live until the transfer is over.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
  }
};

enum class Phase { kConnect, kRead };

struct Failure {
  CURLcode code;
  Phase phase;
  std::string text;
};

}  // namespace

Headers::Headers(std::initializer_list<Item> items) {
  // Uses set, so of two names that differ only in case the later value wins.
  for (const auto& [n, v] : items) set(n, v);
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(_items.begin(), _items.end(), [&](const Item& i) { return iequals(i.first, name); });
  if (it == _items.end()) {
    _items.emplace_back(std::move(name), std::move(value));
    return;
  }
  *it = Item(std::move(name), std::move(value));
  // Drops later duplicates of the entry just written, which keeps its place: A:1, B:2, a:3 after
  // set("a", "9") is a:9, B:2. The name is read through it, since the parameter has been moved
  // from.
  _items.erase(
      std::remove_if(std::next(it), _items.end(), [&](const Item& i) { return iequals(i.first, it->first); }),
      _items.end());
}

void Headers::add(std::string name, std::string value) {
  _items.emplace_back(std::move(name), std::move(value));
}

bool Headers::erase(std::string_view name) {
  const auto before = _items.size();
  _items.erase(
      std::remove_if(_items.begin(), _items.end(), [&](const Item& i) { return iequals(i.first, name); }),
      _items.end());
  return _items.size() != before;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  // Returns the first match only; repeated headers have to be read through items().
  for (const auto& [n, v] : _items)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

size_t Headers::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(_items.begin(), _items.end(), [&](const Item& i) { return iequals(i.first, name); }));
}

nlohmann::ordered_json Response::json() const {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser's message can quote part of the reply, so it is scrubbed as well.
    throw ValueError(scrub_secrets(std::string("The reply is not JSON: ") + e.what()));
  }
}

std::string form_quote(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 between 0 and 15 for bytes above 127. '&' is 0x26 and becomes
  // "%26"; a two-byte UTF-8 letter becomes two such groups.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string form_encode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Works as a test for the first pair because even an empty name and value write "=".
    if (!out.empty()) out += '&';
    out += form_quote(k) + "=" + form_quote(v);
  }
  return out;
}

std::string form_unquote(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      // A percent sign without two hex digits after it is kept as it stands: "%41" gives "A",
      // while "100%" and "%zz" stay unchanged. The digit checks also keep stoi from throwing.
      out += ' ';
    } else if (c == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Params parse_query(std::string_view query) {
  Params out;
  while (!query.empty()) {
    // Splits before decoding, so an encoded '&' or '=' stays inside its value. "a=1&&b&c=x=y"
    // gives a with "1", b with an empty value and c with "x=y".
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    if (!part.empty()) {
      const auto eq = part.find('=');
      out.emplace_back(form_unquote(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_unquote(part.substr(eq + 1)));
    }
    // Needed for the last part: npos + 1 wraps to 0, nothing would be removed and the loop would
    // not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

HttpSession::HttpSession(SessionOptions options) : _options(std::move(options)) {
  global_init();
  _ca_bundle = _options.ca_bundle;
  // The setting is consulted only when the options name no bundle. If both are empty, curl keeps
  // its default certificates.
  if (_ca_bundle.empty()) _ca_bundle = setting("QUORVEL_CA_BUNDLE", "");
}

std::string HttpSession::url_for(std::string_view path_or_url) const {
  if (path_or_url.rfind("http://", 0) == 0 || path_or_url.rfind("https://", 0) == 0)
    return std::string(path_or_url);
  // Plain joining with no slash added, so the base and the path must supply it between them.
  return _options.base_url + std::string(path_or_url);
}

Response HttpSession::get(std::string_view url, RequestOptions o) const {
  return request("GET", url, std::move(o));
}
Response HttpSession::post(std::string_view url, RequestOptions o) const {
  return request("POST", url, std::move(o));
}
Response HttpSession::patch(std::string_view url, RequestOptions o) const {
  return request("PATCH", url, std::move(o));
}
Response HttpSession::delete_(std::string_view url, RequestOptions o) const {
  return request("DELETE", url, std::move(o));
}

Response HttpSession::request(std::string_view method, std::string_view url, RequestOptions o) const {
  PreparedRequest req;
  req.method = std::string(method);
  req.url = url_for(url);
  if (!o.params.empty()) {
    const auto hash = req.url.find('#');
    // A query placed after '#' would belong to the fragment and not be sent. "/a?x=1#top" with y=2
    // becomes "/a?x=1&y=2".
    if (hash != std::string::npos) req.url.erase(hash);
    req.url += (req.url.find('?') == std::string::npos) ? '?' : '&';
    req.url += form_encode(o.params);
  }
  // Headers are laid down from general to specific and set replaces by name: these defaults, the
  // session's, the body's content type, the call's own, then whatever auth does.
  req.headers.set("User-Agent", "QuorvelApp-http/1.0");
  req.headers.set("Accept-Encoding", "gzip, deflate");
  req.headers.set("Accept", "*/*");
  for (const auto& [n, v] : _options.headers.items()) req.headers.set(n, v);
  // Only one body is used: json goes before form, and form before data. Raw data sets no
  // Content-Type, so curl sends its form type unless a header names another.
  if (o.json) {
    req.body = dumps(*o.json);
    req.headers.set("Content-Type", "application/json");
  } else if (o.form) {
    req.body = form_encode(*o.form);
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  } else if (o.data) {
    req.body = *o.data;
  }
  for (const auto& [n, v] : o.headers.items()) req.headers.set(n, v);
  // Runs last, so it sees the final URL, headers and body, and only once: retries send the same
  // prepared request.
  if (o.auth) (*o.auth)(req);

  const bool has_body = o.json || o.form || o.data;
  const int attempts = 1 + std::max(0, _options.retries);
  const auto total = o.timeout.value_or(_options.total_timeout);
  // One deadline for the whole call: a retry gets only the time that is left, so a network that
  // drops packets holds the caller for the total time-out, not for one per attempt.
  const auto deadline = std::chrono::steady_clock::now() + total;
  std::optional<Failure> last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The first attempt is exempt, so even a zero time-out makes one try and last is filled when
    // the loop ends without a reply.
    if (attempt > 0 && left <= std::chrono::milliseconds(0)) break;
    // At least 1, because curl reads a time-out of 0 as no limit. With 10000 ms in total and a
    // first try that took 7000, the second gets 3000, and its connect limit is cut to that as
    // well.
    const long left_ms = std::max<long>(1, static_cast<long>(left.count()));
    const long connect_ms = std::min<long>(static_cast<long>(_options.connect_timeout.count()), left_ms);
    CurlHandle c;
    if (!c.h) throw ConnectionError("HTTP client could not be initialised");
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.h, CURLOPT_URL, req.url.c_str());
    // Keeps curl from using signals for time-outs, which does not suit a program with several
    // threads.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so a reply cannot send the transfer to a local
    // file or another protocol.
    curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, o.allow_redirects ? 1L : 0L);
    curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate match the host name, in addition to the chain check
    // above.
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!_ca_bundle.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, _ca_bundle.c_str());
    curl_easy_setopt(c.h, CURLOPT_ACCEPT_ENCODING, "");  // decode what the server compressed
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
    if (req.method == "GET" && !has_body) {
      curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      // Naming HEAD as a custom method would not do: curl would still wait for a body.
      curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
    } else {
      // Changes only the method word; the body, if there is one, still goes out through the POST
      // options below. A GET with a body takes this path too.
      if (req.method != "POST") curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (has_body || req.method == "POST") {
        // The explicit size lets a body contain zero bytes and gives an empty POST a length of 0.
        // curl keeps only a pointer to the data, so req.body must stay unchanged until the
        // transfer ends.
        curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, req.body.data());
      }
    }
    for (const auto& [n, v] : req.headers.items()) {
      // curl takes "Name:" with nothing after it as an order to drop the header; "Name;" is its
      // form for sending an empty one.
      const std::string line = v.empty() ? n + ";" : n + ": " + v;
      c.list = curl_slist_append(c.list, line.c_str());
    }
    // Drops the "Expect: 100-continue" that curl may add for larger bodies, which could make it
    // wait for an interim reply before sending.
    c.list = curl_slist_append(c.list, "Expect:");
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.list);

    const CURLcode rc = curl_easy_perform(c.h);
    if (rc == CURLE_OK) {
      Response r;
      long status = 0;
      curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
      // The string belongs to the handle, so it is copied into r.url before the handle is freed.
      // After redirects it names the last address, not the one requested.
      char* eff = nullptr;
      curl_easy_getinfo(c.h, CURLINFO_EFFECTIVE_URL, &eff);
      r.status_code = static_cast<int>(status);
      r.reason = std::move(t.reason);
      r.url = scrubbed(eff ? eff : req.url);
      r.text = std::move(t.body);
      r.headers = std::move(t.headers);
      QLOG_DEBUG(lg, "{} {} -> {}", req.method, r.url, r.status_code);
      return r;
    }
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(c.h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // A pre-transfer time of zero means curl never got as far as sending the request, which counts
    // as a connect failure. When curl left no detailed message, its general text for the code is
    // used.
    Failure f{rc, pretransfer == 0 ? Phase::kConnect : Phase::kRead,
              scrub_secrets(errbuf[0] ? errbuf : curl_easy_strerror(rc))};
    const bool certificate = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
    // A POST whose connection is refused is tried again, but one that times out waiting for the
    // reply is not, since the server may have acted on it. A certificate error would only repeat
    // itself, so it ends the loop for every method.
    const bool retryable = !certificate && (f.phase == Phase::kConnect || idempotent(req.method));
    QLOG_DEBUG(lg, "{} {} failed (attempt {}): {}", req.method, scrubbed(req.url), attempt + 1, f.text);
    last = std::move(f);
    if (!retryable) break;
  }
  const std::string where = " (" + req.method + " " + scrubbed(req.url) + ")";
  // last is set here: at least one attempt runs, and each one returns, throws or stores its
  // failure. The final failure decides the exception type, even if earlier attempts failed in
  // another way.
  if (last->code == CURLE_OPERATION_TIMEDOUT) {
    if (last->phase == Phase::kConnect) throw ConnectTimeout("Connection timed out: " + last->text + where);
    throw Timeout("Read timed out: " + last->text + where);
  }
  throw ConnectionError("Connection failed: " + last->text + where);
}

}  // namespace quorvel::net
