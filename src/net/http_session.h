// Blocking HTTP client over libcurl with the shape of a requests session: base address and
// default headers, an authorisation hook, retries with urllib3's Retry(total=n) meaning and
// connect/total time-outs. One easy handle per call, so one session can serve the GUI thread
// and worker threads at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/http_reply.h"

namespace quorvel::net {

// Ordered header list whose names compare without regard to letter case.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Item> items);

  // Replaces every header of that name (any letter case) by one with the given spelling.
  void set(std::string name, std::string value);
  // Appends without replacing (several reply headers may share a name).
  void add(std::string name, std::string value);
  bool erase(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  size_t count(std::string_view name) const;
  const std::vector<Item>& items() const { return _items; }
  bool empty() const { return _items.empty(); }

 private:
  std::vector<Item> _items;
};

bool iequals(std::string_view a, std::string_view b);

// What goes on the wire, handed to the authorisation hook just before sending.
struct PreparedRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
};

// Authorisation step applied to each request that names it (requests' AuthBase).
class AuthBase {
 public:
  virtual ~AuthBase() = default;
  virtual PreparedRequest& operator()(PreparedRequest& request) const = 0;
};

using Params = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
  Params params;                               // appended to the query, form-encoded
  Headers headers;                             // over the session's default headers
  std::optional<nlohmann::ordered_json> json;  // body written like Python's json.dumps
  std::optional<std::string> data;             // raw body, sent as it is
  std::optional<Params> form;                  // application/x-www-form-urlencoded body
  std::shared_ptr<const AuthBase> auth;
  bool allow_redirects = true;
  std::optional<std::chrono::milliseconds> timeout;  // total time for this call, retries included
};

// status_code, reason, url (the final address, secret query values scrubbed), text, and
// raise_for_status() come from HttpReply.
struct Response : HttpReply {
  Headers headers;

  bool ok() const { return status_code < 400; }
  // The body parsed as JSON; a body that is not JSON throws quorvel::ValueError.
  nlohmann::ordered_json json() const;
};

struct SessionOptions {
  std::string base_url;  // prefix for paths that are not absolute addresses
  Headers headers;
  int retries = 0;  // urllib3 Retry(total=retries)
  // Per attempt, never beyond the call's deadline.
  std::chrono::milliseconds connect_timeout{10000};
  // For the whole call, retries included.
  std::chrono::milliseconds total_timeout{30000};
  // CA bundle file; empty means the QUORVEL_CA_BUNDLE setting, else the system store.
  std::string ca_bundle;
};

class HttpSession {
 public:
  explicit HttpSession(SessionOptions options = {});

  // Failures: quorvel::ConnectTimeout, quorvel::Timeout, quorvel::ConnectionError.
  // An error status is not a failure here (see raise_for_status).
  Response request(std::string_view method, std::string_view url, RequestOptions options = {}) const;
  Response get(std::string_view url, RequestOptions options = {}) const;
  Response post(std::string_view url, RequestOptions options = {}) const;
  Response patch(std::string_view url, RequestOptions options = {}) const;
  Response delete_(std::string_view url, RequestOptions options = {}) const;

  std::string url_for(std::string_view path_or_url) const;
  const SessionOptions& options() const { return _options; }

 private:
  SessionOptions _options;
  std::string _ca_bundle;
};

// application/x-www-form-urlencoded text of one value (Python's quote_plus).
std::string form_quote(std::string_view value);
std::string form_encode(const Params& params);
// Percent-decoding of a form value ('+' is a blank).
std::string form_unquote(std::string_view value);
Params parse_query(std::string_view query);

}  // namespace quorvel::net
