#include "rtc/ice.h"

#include <agent.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/crash_reports.h"
#include "foundation/errors.h"
#include "foundation/escape.h"
#include "foundation/log.h"

namespace quorvel::rtc {

namespace {

auto lg() {
  static auto logger = quorvel::get_logger(kIceLoggerName);  // kept out of crash reports
  return logger;
}

template <class Int>
bool parse_int(const std::string& text, Int& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_ip_address(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Candidates and URLs

RTCIceCandidate candidate_from_sdp(const std::string& sdp) {
  std::string text = sdp;
  if (text.rfind("a=candidate:", 0) == 0)
    text = text.substr(12);
  else if (text.rfind("candidate:", 0) == 0)
    text = text.substr(10);
  std::istringstream in(text);
  std::vector<std::string> bits;
  for (std::string bit; in >> bit;) bits.push_back(bit);
  if (bits.size() < 8) throw ValueError("SDP does not have enough properties: '" + sdp + "'");

  RTCIceCandidate c;
  c.foundation = bits[0];
  // 1 to 32 ice-chars: letters, digits, '+' and '/'.
  if (c.foundation.size() > 32 ||
      !std::all_of(c.foundation.begin(), c.foundation.end(),
                   [](unsigned char ch) { return std::isalnum(ch) || ch == '+' || ch == '/'; }))
    throw ValueError("Invalid candidate foundation: '" + c.foundation + "'");
  if (!parse_int(bits[1], c.component) || c.component < 1 || c.component > 256)
    throw ValueError("Invalid candidate component: '" + bits[1] + "'");
  c.protocol = bits[2];
  if (!parse_int(bits[3], c.priority)) throw ValueError("Invalid candidate priority: '" + bits[3] + "'");
  c.ip = bits[4];
  // Host names (mDNS ".local" ones too) are refused as well: the agent takes addresses only.
  if (!is_ip_address(c.ip)) throw ValueError("Invalid candidate address: '" + c.ip + "'");
  if (!parse_int(bits[5], c.port) || c.port < 0 || c.port > 65535)
    throw ValueError("Invalid candidate port: '" + bits[5] + "'");
  if (bits[6] != "typ") throw ValueError("Candidate lacks 'typ': '" + sdp + "'");
  c.type = bits[7];
  for (std::size_t i = 8; i + 1 < bits.size(); i += 2) {
    const std::string& key = bits[i];
    const std::string& value = bits[i + 1];
    if (key == "raddr") {
      c.relatedAddress = value;
    } else if (key == "rport") {
      int port = 0;
      if (!parse_int(value, port) || port < 0 || port > 65535)
        throw ValueError("Invalid candidate rport: '" + value + "'");
      c.relatedPort = port;
    } else if (key == "tcptype") {
      c.tcpType = value;
    }
  }
  return c;
}

std::string candidate_to_sdp(const RTCIceCandidate& c) {
  std::string sdp = c.foundation + " " + std::to_string(c.component) + " " + c.protocol + " " +
                    std::to_string(c.priority) + " " + c.ip + " " + std::to_string(c.port) + " typ " + c.type;
  if (c.relatedAddress) sdp += " raddr " + *c.relatedAddress;
  if (c.relatedPort) sdp += " rport " + std::to_string(*c.relatedPort);
  if (c.tcpType) sdp += " tcptype " + *c.tcpType;
  return sdp;
}

IceServerUrl parse_ice_server_url(const std::string& url) {
  IceServerUrl out;
  auto colon = url.find(':');
  if (colon == std::string::npos) throw ValueError("malformed uri: invalid scheme in '" + url + "'");
  out.scheme = url.substr(0, colon);
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns")
    throw ValueError("malformed uri: invalid scheme in '" + url + "'");
  std::string rest = url.substr(colon + 1);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) throw ValueError("malformed uri: invalid host in '" + url + "'");
    out.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw ValueError("malformed uri: invalid host in '" + url + "'");
      port_text = after.substr(1);
      if (port_text.empty()) throw ValueError("malformed uri: invalid port in '" + url + "'");
    }
  } else if (auto p = rest.find(':'); p != std::string::npos) {
    out.host = rest.substr(0, p);
    port_text = rest.substr(p + 1);
    if (port_text.empty()) throw ValueError("malformed uri: invalid port in '" + url + "'");
  } else {
    out.host = rest;
  }
  if (out.host.empty()) throw ValueError("malformed uri: invalid host in '" + url + "'");
  const bool secure = out.scheme == "stuns" || out.scheme == "turns";
  out.port = secure ? 5349 : 3478;
  if (!port_text.empty() && (!parse_int(port_text, out.port) || out.port < 1 || out.port > 65535))
    throw ValueError("malformed uri: invalid port in '" + url + "'");
  out.transport = (out.scheme == "turns") ? "tcp" : "udp";
  if (!query.empty()) {
    if (query.rfind("transport=", 0) != 0) throw ValueError("malformed uri: invalid query in '" + url + "'");
    out.transport = lower(query.substr(10));
    if (out.transport != "udp" && out.transport != "tcp")
      throw ValueError("malformed uri: invalid transport in '" + url + "'");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The libnice agent on its GLib thread

namespace detail {

// A one-shot wake-up on the session loop.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& exec)
      : timer(exec, std::chrono::steady_clock::time_point::max()) {}
  void wake() {
    done = true;
    timer.cancel();
  }
  boost::asio::steady_timer timer;
  bool done = false;
};

struct RelayServer {
  std::string host;
  int port;
  std::string username;
  std::string password;
  NiceRelayType type;
};

class NiceCore : public std::enable_shared_from_this<NiceCore> {
 public:
  NiceCore(boost::asio::any_io_executor exec, bool relay_only,
           const std::vector<std::string>& local_addresses, std::chrono::milliseconds release_timeout)
      : _exec(std::move(exec)), _release_timeout(release_timeout) {
    _ctx = g_main_context_new();
    _loop = g_main_loop_new(_ctx, FALSE);
    _closing->loop = _loop;
    // No consent freshness of libnice's own: it gives up 10 s after the last answer (a couple of
    // lost checks), while consent lasts 30 s; the transport keeps that rule itself.
    agent = nice_agent_new_full(_ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    // upnp off: it would send SSDP multicast on every start. Checks paced at 5 ms, not 20: the
    // first check to a new remote candidate leaves two ticks after it came, and with it the
    // relay's permission for the peer. A peer that starts its checks as it answers has them
    // dropped by our relay until then, and an agent that waits for its own retransmission
    // (aiortc's, 500 ms) instead of answering our check with one of its own loses that long.
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "force-relay",
                 relay_only ? TRUE : FALSE, "controlling-mode", TRUE, "stun-pacing-timer",
                 static_cast<guint>(kCheckPacingMs), NULL);
    for (const auto& address : local_addresses) {
      NiceAddress a;
      nice_address_init(&a);
      if (nice_address_set_from_string(&a, address.c_str())) {
        nice_agent_add_local_address(agent, &a);
      } else {
        QLOG_WARNING(lg(), "ignoring local address {}", address);
      }
    }
    stream = nice_agent_add_stream(agent, 1);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&NiceCore::gathering_done_cb), this);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(&NiceCore::state_cb), this);
    nice_agent_attach_recv(agent, stream, 1, _ctx, &NiceCore::recv_cb, this);
    _thread = std::thread([ctx = _ctx, loop = _loop, agent = agent, stream = stream, closing = _closing] {
      run(ctx, loop, agent, stream, closing);
    });
  }

  ~NiceCore() { close(); }

  // Hooks, called on the session loop.
  std::function<void()> on_gathering_done;
  std::function<void(int)> on_component_state;
  std::function<void(std::vector<uint8_t>)> on_datagram;

  std::vector<RelayServer> relays;
  std::optional<std::pair<std::string, int>> stun;

  void gather() {
    invoke([this, relays = std::move(relays), stun = std::move(stun)] {
      for (const auto& relay : relays) {
        auto ip = resolve(relay.host);
        if (!ip) continue;
        if (!nice_agent_set_relay_info(agent, stream, 1, ip->c_str(), relay.port, relay.username.c_str(),
                                       relay.password.c_str(), relay.type))
          QLOG_WARNING(lg(), "relay {}:{} refused by the agent", *ip, relay.port);
      }
      if (stun) {
        if (auto ip = resolve(stun->first))
          g_object_set(agent, "stun-server", ip->c_str(), "stun-server-port",
                       static_cast<guint>(stun->second), NULL);
      }
      if (!nice_agent_gather_candidates(agent, stream)) {
        QLOG_WARNING(lg(), "candidate gathering could not start");
        post([](NiceCore& self) {
          if (self.on_gathering_done) self.on_gathering_done();
        });
      }
    });
  }

  bool send(const uint8_t* data, std::size_t size) {
    if (_closed.load()) return false;
    return nice_agent_send(agent, stream, 1, static_cast<guint>(size),
                           reinterpret_cast<const gchar*>(data)) >= 0;
  }

  // Releases the relay allocations and ends the agent's thread. The caller waits for the relay's
  // answer at most the release timeout, and not at all once ICE has failed (the relay or the path
  // is gone then); past that the thread finishes the release on its own and frees the agent.
  void close() {
    if (_closed.exchange(true)) return;
    const bool wait = !_failed.load();
    // Everything by value: the object may be gone before the release ends.
    invoke([self = static_cast<void*>(this), agent = agent, stream = stream, ctx = _ctx, wait,
            closing = _closing] {
      // Nothing of this object is called after this. The sockets are still read (and what
      // comes is dropped): the relay's answer to the release must get through, and libnice
      // polls a socket nobody reads for as long as the release lasts.
      g_signal_handlers_disconnect_by_data(agent, self);
      nice_agent_attach_recv(agent, stream, 1, ctx, &NiceCore::drop_cb, nullptr);
      {
        std::lock_guard lock(closing->m);
        closing->quiet = true;
        closing->cv.notify_all();
      }
      if (!wait) {
        g_main_loop_quit(closing->loop);
        return;
      }
      nice_agent_close_async(
          agent,
          [](GObject*, GAsyncResult*, gpointer data) { g_main_loop_quit(static_cast<Closing*>(data)->loop); },
          closing.get());
      // The thread gives up on a relay that never answers.
      GSource* timeout = g_timeout_source_new(kReleaseGiveUpMs);
      g_source_set_callback(
          timeout,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          closing->loop, nullptr);
      g_source_attach(timeout, ctx);
      g_source_unref(timeout);
    });
    bool ended = !wait;
    {
      std::unique_lock lock(_closing->m);
      // The handlers that name this object are gone before it may go.
      _closing->cv.wait(lock, [&] { return _closing->quiet; });
      if (wait) ended = _closing->cv.wait_for(lock, _release_timeout, [&] { return _closing->ended; });
    }
    if (ended) {
      _thread.join();
    } else {
      QLOG_DEBUG(lg(), "the relay did not answer the release within {} ms; released in the background",
                 _release_timeout.count());
      _thread.detach();
    }
  }

  // Called on the session loop when the transport failed, and by the agent's own state change.
  void mark_failed() { _failed.store(true); }

  bool closed() const { return _closed.load(); }

  NiceAgent* agent = nullptr;
  guint stream = 0;

 private:
  // What the agent's thread and the close share; the thread may outlive the object.
  struct Closing {
    GMainLoop* loop = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool quiet = false;  // the agent no longer calls this object
    bool ended = false;
  };
  // Pacing of the connectivity checks (Ta).
  static constexpr guint kCheckPacingMs = 5;
  // Longest the agent's thread keeps the release going for a relay that does not answer.
  static constexpr guint kReleaseGiveUpMs = 30000;

  static void run(GMainContext* ctx, GMainLoop* loop, NiceAgent* agent, guint stream,
                  std::shared_ptr<Closing> closing) {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    nice_agent_attach_recv(agent, stream, 1, ctx, nullptr, nullptr);
    g_object_unref(agent);
    for (int i = 0; i < 100 && g_main_context_iteration(ctx, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
    std::lock_guard lock(closing->m);
    closing->ended = true;
    closing->cv.notify_all();
  }

  std::optional<std::string> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result); rc != 0) {
      QLOG_WARNING(lg(), "cannot resolve ICE server {}: {}", host, gai_strerror(rc));
      return std::nullopt;
    }
    std::optional<std::string> v4, v6;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
      char buf[NI_MAXHOST];
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0)
        continue;
      if (ai->ai_family == AF_INET && !v4) v4 = buf;
      if (ai->ai_family == AF_INET6 && !v6) v6 = buf;
    }
    freeaddrinfo(result);
    return v4 ? v4 : v6;
  }

  template <class F>
  void invoke(F fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        _ctx, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  template <class F>
  void post(F fn) {
    boost::asio::post(_exec, [weak = weak_from_this(), fn = std::move(fn)]() mutable {
      auto self = weak.lock();
      if (!self || self->closed()) return;
      try {
        fn(*self);
      } catch (const std::exception& e) {
        QLOG_DEBUG(lg(), "ICE event handler failed: {}", e.what());
      }
    });
  }

  static void gathering_done_cb(NiceAgent*, guint, gpointer data) {
    static_cast<NiceCore*>(data)->post([](NiceCore& self) {
      if (self.on_gathering_done) self.on_gathering_done();
    });
  }
  static void state_cb(NiceAgent*, guint, guint, guint state, gpointer data) {
    if (state == NICE_COMPONENT_STATE_FAILED) static_cast<NiceCore*>(data)->mark_failed();
    static_cast<NiceCore*>(data)->post([state](NiceCore& self) {
      if (self.on_component_state) self.on_component_state(static_cast<int>(state));
    });
  }
  static void drop_cb(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}
  static void recv_cb(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    std::vector<uint8_t> datagram(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + len);
    static_cast<NiceCore*>(data)->post([datagram = std::move(datagram)](NiceCore& self) mutable {
      if (self.on_datagram) self.on_datagram(std::move(datagram));
    });
  }

  boost::asio::any_io_executor _exec;
  GMainContext* _ctx = nullptr;
  GMainLoop* _loop = nullptr;
  std::thread _thread;
  std::atomic<bool> _closed{false};
  std::atomic<bool> _failed{false};
  std::chrono::milliseconds _release_timeout;
  std::shared_ptr<Closing> _closing = std::make_shared<Closing>();
};

}  // namespace detail

namespace {

RTCIceCandidate from_nice(const NiceCandidate* n) {
  RTCIceCandidate c;
  c.component = static_cast<int>(n->component_id);
  c.foundation = n->foundation;
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&n->addr, ip);
  c.ip = ip;
  c.port = static_cast<int>(nice_address_get_port(&n->addr));
  c.priority = n->priority;
  switch (n->transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
      c.protocol = "udp";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
      c.protocol = "tcp";
      c.tcpType = "active";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
      c.protocol = "tcp";
      c.tcpType = "passive";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO:
      c.protocol = "tcp";
      c.tcpType = "so";
      break;
  }
  switch (n->type) {
    case NICE_CANDIDATE_TYPE_HOST:
      c.type = "host";
      break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      c.type = "srflx";
      break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      c.type = "prflx";
      break;
    case NICE_CANDIDATE_TYPE_RELAYED:
      c.type = "relay";
      break;
  }
  if (c.type != "host" && nice_address_is_valid(&n->base_addr)) {
    char base[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&n->base_addr, base);
    c.relatedAddress = base;
    c.relatedPort = static_cast<int>(nice_address_get_port(&n->base_addr));
  }
  return c;
}

// nullptr when libnice cannot use the candidate (a host name, an unknown type).
NiceCandidate* to_nice(const RTCIceCandidate& c, guint stream) {
  NiceCandidateType type;
  if (c.type == "host") {
    type = NICE_CANDIDATE_TYPE_HOST;
  } else if (c.type == "srflx") {
    type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  } else if (c.type == "prflx") {
    type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  } else if (c.type == "relay") {
    type = NICE_CANDIDATE_TYPE_RELAYED;
  } else {
    return nullptr;
  }
  const std::string protocol = lower(c.protocol);
  NiceCandidateTransport transport = NICE_CANDIDATE_TRANSPORT_UDP;
  if (protocol == "tcp") {
    if (c.tcpType == "active")
      transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
    else if (c.tcpType == "passive")
      transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
    else if (c.tcpType == "so")
      transport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
    else
      return nullptr;
  } else if (protocol != "udp") {
    return nullptr;
  }
  NiceCandidate* n = nice_candidate_new(type);
  n->transport = transport;
  n->stream_id = stream;
  n->component_id = static_cast<guint>(c.component);
  n->priority = c.priority;
  g_strlcpy(n->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (!nice_address_set_from_string(&n->addr, c.ip.c_str())) {
    nice_candidate_free(n);
    return nullptr;
  }
  nice_address_set_port(&n->addr, static_cast<guint>(c.port));
  if (c.relatedAddress && nice_address_set_from_string(&n->base_addr, c.relatedAddress->c_str()))
    nice_address_set_port(&n->base_addr, static_cast<guint>(c.relatedPort.value_or(0)));
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RTCIceGatherer

RTCIceGatherer::RTCIceGatherer(boost::asio::any_io_executor executor, std::vector<RTCIceServer> iceServers,
                               std::string iceTransportPolicy, Options options)
    : _exec(std::move(executor)) {
  if (iceTransportPolicy != "all" && iceTransportPolicy != "relay")
    throw ValueError("invalid ICE transport policy '" + iceTransportPolicy + "'");
  // Validate every URL before a thread exists.
  std::vector<detail::RelayServer> relays;
  std::optional<std::pair<std::string, int>> stun;
  for (const auto& server : iceServers) {
    for (const auto& url : server.urls) {
      IceServerUrl parsed = parse_ice_server_url(url);
      if (parsed.scheme == "stun") {
        if (!stun) stun = std::make_pair(parsed.host, parsed.port);
      } else if (parsed.scheme == "turn" || parsed.scheme == "turns") {
        if (!server.username || !server.credential) {
          QLOG_WARNING(lg(), "TURN server {} has no username or credential, skipped", url);
          continue;
        }
        NiceRelayType type = parsed.scheme == "turns"    ? NICE_RELAY_TYPE_TURN_TLS
                             : parsed.transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP
                                                         : NICE_RELAY_TYPE_TURN_UDP;
        relays.push_back({parsed.host, parsed.port, *server.username, *server.credential, type});
      } else {
        QLOG_WARNING(lg(), "ICE server {} is not supported, skipped", url);
      }
    }
  }
  _core_ptr = std::make_shared<detail::NiceCore>(_exec, iceTransportPolicy == "relay",
                                                 options.local_addresses, options.release_timeout);
  _core_ptr->relays = std::move(relays);
  _core_ptr->stun = std::move(stun);
}

RTCIceGatherer::~RTCIceGatherer() {
  *_alive = false;
  close();
}

void RTCIceGatherer::set_state(const std::string& state) {
  if (_state == state) return;
  _state = state;
  on_statechange.emit();
}

boost::asio::awaitable<void> RTCIceGatherer::gather() {
  if (_state == "closed") throw InvalidStateError("RTCIceGatherer is closed");
  if (_state == "new") {
    set_state("gathering");
    _core_ptr->on_gathering_done = [this] {
      _gathered = true;
      if (_state == "gathering") set_state("complete");
      if (_done) _done->wake();
    };
    _core_ptr->gather();
  }
  // Every caller waits for the same completion.
  auto core = _core_ptr;
  auto alive = _alive;
  while (!_gathered && !core->closed()) {
    if (!_done) _done = std::make_shared<detail::Waiter>(_exec);
    auto done = _done;
    boost::system::error_code ec;
    co_await done->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!*alive) throw InvalidStateError("RTCIceGatherer is closed");
    if (_done == done) _done.reset();
  }
  if (core->closed() && !_gathered) throw InvalidStateError("RTCIceGatherer is closed");
}

std::vector<RTCIceCandidate> RTCIceGatherer::getLocalCandidates() const {
  std::vector<RTCIceCandidate> out;
  if (_core_ptr->closed()) return out;
  GSList* list = nice_agent_get_local_candidates(_core_ptr->agent, _core_ptr->stream, 1);
  for (GSList* i = list; i; i = i->next) out.push_back(from_nice(static_cast<NiceCandidate*>(i->data)));
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

RTCIceParameters RTCIceGatherer::getLocalParameters() const {
  RTCIceParameters p;
  if (_core_ptr->closed()) return p;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (nice_agent_get_local_credentials(_core_ptr->agent, _core_ptr->stream, &ufrag, &pwd)) {
    p.usernameFragment = ufrag;
    p.password = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  return p;
}

void RTCIceGatherer::close() {
  if (_state == "closed") return;
  _core_ptr->close();
  if (_done) _done->wake();
  set_state("closed");
}

// ---------------------------------------------------------------------------------------------
// RTCIceTransport

RTCIceTransport::RTCIceTransport(std::shared_ptr<RTCIceGatherer> gatherer) : _gatherer(std::move(gatherer)) {
  auto& core = _gatherer->_core();
  core->on_component_state = [this](int state) { component_state(state); };
  core->on_datagram = [this](std::vector<uint8_t> datagram) {
    _last_heard = std::chrono::steady_clock::now();
    if (_state == "closed" || !on_datagram) return;
    on_datagram(std::move(datagram));
  };
}

RTCIceTransport::~RTCIceTransport() {
  auto& core = _gatherer->_core();
  core->on_component_state = nullptr;
  core->on_datagram = nullptr;
  *_alive = false;
  close();
}

std::string RTCIceTransport::role() const {
  auto& core = _gatherer->_core();
  if (core->closed()) return _controlling ? "controlling" : "controlled";
  gboolean controlling = FALSE;
  g_object_get(core->agent, "controlling-mode", &controlling, NULL);
  return controlling ? "controlling" : "controlled";
}

void RTCIceTransport::set_role(const std::string& role) {
  if (role != "controlling" && role != "controlled") throw ValueError("invalid ICE role '" + role + "'");
  _controlling = role == "controlling";
  auto& core = _gatherer->_core();
  if (!core->closed()) g_object_set(core->agent, "controlling-mode", _controlling ? TRUE : FALSE, NULL);
}

void RTCIceTransport::set_state(const std::string& state) {
  if (_state == state) return;
  QLOG_DEBUG(lg(), "RTCIceTransport({}) {} -> {}", _controlling ? "controlling" : "controlled", _state,
             state);
  _state = state;
  if (state == "failed") _gatherer->_core()->mark_failed();
  if (_waiter && (state == "completed" || state == "failed" || state == "closed")) _waiter->wake();
  if (state == "completed") {
    _last_heard = std::chrono::steady_clock::now();
    watch_consent();
  } else if (_consent_timer) {
    // Dropped, not only cancelled: a transport can outlive its loop, and a timer must not.
    _consent_timer->cancel();
    _consent_timer.reset();
  }
  on_statechange.emit();
}

void RTCIceTransport::watch_consent() {
  if (consent_timeout.count() <= 0) return;
  if (!_consent_timer) _consent_timer = std::make_shared<boost::asio::steady_timer>(_gatherer->_executor());
  _consent_timer->expires_at(_last_heard + consent_timeout);
  _consent_timer->async_wait(
      [this, alive = std::weak_ptr<bool>(_alive)](const boost::system::error_code& ec) {
        if (ec || alive.expired() || _state != "completed") return;
        if (std::chrono::steady_clock::now() - _last_heard < consent_timeout) {
          watch_consent();
          return;
        }
        QLOG_INFO(lg(), "RTCIceTransport() nothing heard from the peer for {} s, consent expired",
                  std::chrono::duration_cast<std::chrono::seconds>(consent_timeout).count());
        set_state("failed");
      });
}

void RTCIceTransport::component_state(int state) {
  if (_state == "closed" || _state == "failed") return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      if (_started && _state == "new") set_state("checking");
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      if (_started) set_state("completed");
      break;
    case NICE_COMPONENT_STATE_FAILED:
      if (_started) set_state("failed");
      break;
    default:
      break;
  }
}

void RTCIceTransport::push_remote(const RTCIceCandidate& candidate) {
  auto& core = _gatherer->_core();
  if (candidate.component != 1) return;  // rtcp-mux: one component only
  NiceCandidate* n = to_nice(candidate, core->stream);
  if (!n) {
    QLOG_DEBUG(lg(), "remote candidate not usable: {}", escape_control(candidate_to_sdp(candidate)));
    return;
  }
  GSList* list = g_slist_append(nullptr, n);
  nice_agent_set_remote_candidates(core->agent, core->stream, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

void RTCIceTransport::addRemoteCandidate(const std::optional<RTCIceCandidate>& candidate) {
  if (_state == "closed" || _end_of_candidates) return;
  if (!candidate) {
    _end_of_candidates = true;
    if (_started && !_gatherer->_core()->closed()) {
      nice_agent_peer_candidate_gathering_done(_gatherer->_core()->agent, _gatherer->_core()->stream);
      _end_sent = true;
    }
    return;
  }
  _remote_candidates.push_back(*candidate);
  if (_started)
    push_remote(*candidate);
  else
    _pending_remote.push_back(*candidate);
}

boost::asio::awaitable<void> RTCIceTransport::start(RTCIceParameters remoteParameters) {
  if (_state == "closed") throw InvalidStateError("RTCIceTransport is closed");
  if (_started) throw InvalidStateError("RTCIceTransport is already started");
  auto& core = _gatherer->_core();
  if (core->closed()) throw InvalidStateError("RTCIceTransport is closed");
  _started = true;
  set_state("checking");
  nice_agent_set_remote_credentials(core->agent, core->stream, remoteParameters.usernameFragment.c_str(),
                                    remoteParameters.password.c_str());
  for (const auto& c : _pending_remote) push_remote(c);
  _pending_remote.clear();
  if (_end_of_candidates && !_end_sent) {
    nice_agent_peer_candidate_gathering_done(core->agent, core->stream);
    _end_sent = true;
  }

  auto waiter = std::make_shared<detail::Waiter>(_gatherer->_executor());
  _waiter = waiter;
  waiter->timer.expires_after(checking_timeout);
  boost::system::error_code ec;
  auto alive = _alive;
  co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (!*alive) throw ConnectionError("ICE negotiation failed");
  if (!waiter->done) {
    // The time-out expired before any pair was selected.
    if (_waiter == waiter) _waiter.reset();
    if (_state == "checking") set_state("failed");
  } else if (_waiter == waiter) {
    _waiter.reset();
  }
  if (_state != "completed") throw ConnectionError("ICE negotiation failed");
}

void RTCIceTransport::_send(const uint8_t* data, std::size_t size) {
  if (_state != "completed") throw ConnectionError("Cannot send data, not connected");
  if (size == 0) return;  // nothing to carry
  if (!_gatherer->_core()->send(data, size)) throw ConnectionError("Cannot send data, not connected");
}

void RTCIceTransport::close() {
  if (_state == "closed") return;
  _gatherer->close();
  set_state("closed");
}

boost::asio::awaitable<void> RTCIceTransport::stop() {
  close();
  co_return;
}

}  // namespace quorvel::rtc
