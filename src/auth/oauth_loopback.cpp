/*
 * Provides the local half of the browser sign-in: the random verifier and state, the S256
 * challenge, and a small HTTP listener that handles one connection at a time. Constructing the
 * server binds the port, wait_for_redirect answers stray requests with 404 until the redirect
 * comes, and answer() replies to the browser. Between those two calls the browser's connection
 * stays open in _pending, so the caller can finish its work before reporting the outcome. Each
 * redirect received should be answered before the next wait.
 */
#include "auth/oauth_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/jwt.h"
#include "foundation/log.h"

namespace quorvel::auth {
namespace {

auto lg = get_logger("auth.google");

std::string random_text(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw Error("No random bytes available");
  return base64url(raw);
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a browser that has already hung up from raising SIGPIPE, which would end
    // the process by default. A send may take only part of the data, so the loop drops what went
    // out and repeats; on an error other than EINTR the rest is given up silently.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

void reply(int fd, int status, std::string_view body) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  send_all(fd, head + std::string(body));
}

// Reads one request head; empty when the peer sent none in time.
std::string read_head(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string head;
  char buf[2048];
  // Stops at the blank line that ends the headers or once 16384 bytes are held. The last read can
  // overshoot that limit, to 18431 bytes at most.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    // Computed afresh on every pass, so a client that sends one byte at a time cannot stretch the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // When the peer closes early, a head with at least one complete line is still returned, as the
    // caller looks only at the request line.
    if (n <= 0) return head.find("\r\n") == std::string::npos ? std::string() : head;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

}  // namespace

// 64 random bytes encode to 86 characters, within the 43 to 128 that PKCE allows for a verifier.
std::string make_code_verifier() { return random_text(64); }

std::string code_challenge_s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 failed");
  // The hash is taken over the verifier's text, not the random bytes behind it. Its 32 bytes
  // encode to 43 characters.
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string make_state() { return random_text(24); }

LoopbackRedirectServer::LoopbackRedirectServer(int port) : _port(port) {
  // Port 0 would make the system choose a port that _port does not show, and 65536 would wrap to 0
  // in the cast to uint16_t below.
  if (port <= 0 || port > 65535) throw Error("No port is left for the local sign-in server");
  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd < 0) throw Error(std::string("Cannot open the local sign-in server: ") + std::strerror(errno));
  // Like any HTTP server: a port still in TIME_WAIT from the previous flow can be reused,
  // while a port another socket listens on still fails with EADDRINUSE.
  const int one = 1;
  ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Bound to the loopback address only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_fd, 8) != 0) {
    // Saved first because close() may change errno. The socket is closed here since the destructor
    // does not run for an object whose constructor throws.
    const int err = errno;
    ::close(_fd);
    _fd = -1;
    const std::string text = "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err);
    // A separate type lets the caller tell a port it cannot have, where another may work, from
    // other failures.
    if (err == EADDRINUSE || err == EACCES) throw PortInUse(text);
    throw Error(text);
  }
}

LoopbackRedirectServer::~LoopbackRedirectServer() {
  // Covers a redirect that was received but never answered, for instance because an exception came
  // in between.
  if (_pending >= 0) ::close(_pending);
  if (_fd >= 0) ::close(_fd);
}

std::optional<net::Params> LoopbackRedirectServer::wait_for_redirect(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One slow client must not hold the listener for long.
    const auto head =
        read_head(c, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // For "GET /?code=a&state=b HTTP/1.1", sp1 is 3, the target is "/?code=a&state=b", q is 1 and
    // "code=a&state=b" is parsed. A request for /favicon.ico, or for / without a query, falls
    // through to the 404 and the wait goes on.
    if (sp2 != std::string::npos && line.compare(0, sp1, "GET") == 0) {
      const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const auto q = target.find('?');
      if (target.compare(0, q, "/") == 0 && q != std::string::npos) {
        _pending = c;
        return net::parse_query(std::string_view(target).substr(q + 1));
      }
    }
    QLOG_DEBUG(lg, "local sign-in server: not the redirect, answered 404");
    reply(c, 404, "Not Found");
    ::close(c);
  }
}

// Does nothing when no redirect is held, so a second call has no effect. Resetting _pending keeps
// the destructor from closing the same descriptor again.
void LoopbackRedirectServer::answer(int status, std::string_view body) {
  if (_pending < 0) return;
  reply(_pending, status, body);
  ::shutdown(_pending, SHUT_WR);
  ::close(_pending);
  _pending = -1;
}

}  // namespace quorvel::auth
