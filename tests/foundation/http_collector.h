// A tiny HTTP/1.1 server on 127.0.0.1 that records every request it receives and answers each
// with a fixed status. Stands in for a hosted service that only receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One background thread accepts and answers connections one after another, while the test thread
// reads the results through requests() and wait_for().
class HttpCollector {
 public:
  explicit HttpCollector(int status = 200) : _status(status) {
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one, so
    // parallel tests do not compete for a fixed number.
    addr.sin_port = 0;
    ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(_listener, 16);
    socklen_t len = sizeof addr;
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once.
    _thread = std::thread([this] { serve(); });
  }
  ~HttpCollector() {
    // The order matters: the flag ends the loop, join waits for it, and only then is the listener
    // closed, so the thread never polls a closed descriptor. An idle thread notices the flag
    // within about 50 ms.
    _stop = true;
    _thread.join();
    ::close(_listener);
  }
  int port() const { return _port; }

  std::vector<HttpRequest> requests() {
    // Returns a copy taken under the lock, so the caller can walk it while further requests
    // arrive.
    std::lock_guard lock(_mutex);
    return _requests;
  }
  // Waits (bounded) until at least n requests arrived.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(_mutex);
    // The predicate is tested before waiting, so requests that arrived earlier count too. Returns
    // false if the timeout passes with fewer than n.
    return _arrived.wait_for(lock, timeout, [&] { return _requests.size() >= n; });
  }

 private:
  void serve() {
    while (!_stop) {
      pollfd p{_listener, POLLIN, 0};
      // The short timeout brings the loop back to check _stop even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  // Appends whatever one read delivers, up to 4096 bytes. False means five seconds of silence, an
  // error or the peer closing.
  static bool read_more(int fd, std::string& data) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  }

  void handle(int fd) {
    std::string data;
    size_t header_end;
    // A header block may arrive in pieces, so reading goes on until the blank line is found. A
    // peer that stops early or sends more than 1 MiB here is dropped, neither answered nor
    // recorded.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, data) || data.size() > (1 << 20)) return;
    HttpRequest req;
    std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // For "POST /a HTTP/1.1" the method has 4 characters and the last space is at 8 - 1 = 7, so
    // the target starts at 5 and is 7 - 4 - 1 = 2 long: "/a".
    req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      // The last header line has no CRLF of its own, since head was cut just before the blank
      // line.
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // A header sent twice keeps its last value.
        req.headers[name] = line.substr(v);
      }
      pos = next + 2;
    }
    size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // Body bytes often arrive in the same read as the headers, so they are taken over before more
    // is read.
    std::string body = data.substr(header_end + 4);
    while (body.size() < length)
      if (!read_more(fd, body)) return;
    req.body = body.substr(0, length);
    std::string reply_body = R"({"id":"0"})";
    std::string reply = "HTTP/1.1 " + std::to_string(_status) + " X\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(reply_body.size()) +
                        "\r\nConnection: close\r\n\r\n" + reply_body;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    {
      // The request is stored after the reply was sent, so a client can have its answer before
      // requests() shows the entry; wait_for() closes that gap.
      std::lock_guard lock(_mutex);
      _requests.push_back(std::move(req));
    }
    _arrived.notify_all();
  }

  int _status;
  int _listener = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::condition_variable _arrived;
  std::vector<HttpRequest> _requests;
  std::thread _thread;
};

// A port on 127.0.0.1 with nothing listening.
inline int closed_port() {
  // Binding to port 0 yields a free port number; without a call to listen, nothing accepts
  // connections on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quorvel::testing
