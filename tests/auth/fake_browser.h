// The user's browser in Google sign-in tests, driven by the injected opener.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "auth/google.h"
#include "support/identity_standin.h"

namespace quorvel::testing {

// The user's browser: follows the authorization address to the stand-in, which redirects to
// the loopback address, and loads that page.
class FakeBrowser {
 public:
  explicit FakeBrowser(const IdentityStandin& standin) : _standin(standin) {}
  ~FakeBrowser() { wait(); }

  auth::BrowserOpener opener() {
    return [this](const std::string& url) {
      wait();
      ++calls;
      last_url = url;
      if (!follow) return true;  // the user never answers
      _worker = std::thread([this, url] { run(url); });
      return true;
    };
  }
  void wait() {
    if (_worker.joinable()) _worker.join();
  }

  bool follow = true;
  std::optional<std::string> stray_path;  // requested on the listener before the redirect
  std::atomic<int> calls{0};
  std::string last_url;
  int stray_status = 0;
  int page_status = 0;
  std::string page_text;

 private:
  void run(const std::string& url) {
    try {
      net::SessionOptions so;
      so.ca_bundle = _standin.ca_bundle();
      net::HttpSession s(so);
      net::RequestOptions o;
      o.allow_redirects = false;
      const auto r = s.get(url, std::move(o));
      const auto location = r.headers.get("Location").value_or("");
      if (stray_path) {
        const auto root = location.substr(0, location.find('/', std::string("http://").size()));
        stray_status = s.get(root + *stray_path).status_code;
      }
      const auto page = s.get(location);
      page_status = page.status_code;
      page_text = page.text;
    } catch (const std::exception& e) {
      page_text = std::string("browser failed: ") + e.what();
    }
  }
  const IdentityStandin& _standin;
  std::thread _worker;
};

}  // namespace quorvel::testing
