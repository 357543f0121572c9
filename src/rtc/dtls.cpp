/*
 * Runs DTLS over ICE datagrams, checks the peer's certificate against the signalled fingerprints
 * and derives the SRTP keys for RTP and RTCP. DTLS records queue in _incoming, where OpenSSL reads
 * them through a custom BIO; SRTP packets are decrypted on arrival and queued for receive_loop,
 * which parses, routes and delivers them one at a time. start() needs the new state, which is
 * never entered again, and media passes only while connected. Coroutines hold a shared alive flag
 * because the transport may be destroyed while they are suspended.
 */
#include "rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "rtc/clock.h"
#include "rtc/rtcrtpparameters.h"

namespace quorvel::rtc {

namespace {

auto lg() {
  static auto logger = quorvel::get_logger("aiortc.rtcdtlstransport");
  return logger;
}

constexpr int kDtlsMtu = 1200;
// Bounds the DTLS records kept before start(); further ones are dropped and left to the peer's
// retransmission.
constexpr std::size_t kEarlyRecordLimit = 16;
// Decrypted packets waiting for a slow handler; beyond this the oldest are dropped.
constexpr std::size_t kReceiveQueueLimit = 1000;
// Sizes in bytes of the SRTP master key and salt. Each direction needs 16 + 14 = 30 bytes, so
// setup_srtp exports 60.
constexpr int kSrtpKeyLen = 16;
constexpr int kSrtpSaltLen = 14;

// Drains OpenSSL's per-thread error queue, oldest first, so that the entries do not linger and
// colour a later call. The result is empty when nothing was queued.
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// RFC 7983: which protocol a datagram belongs to, by its first byte.
enum class Kind { Stun, Dtls, Srtp, Other };
// RTP and RTCP share the Srtp range, since both start with version bits 10, giving 128 to 191;
// is_rtcp separates them later. A DTLS handshake record starts with 22 and so lands in Dtls.
Kind classify(const std::vector<uint8_t>& d) {
  if (d.empty()) return Kind::Other;
  const uint8_t b = d[0];
  if (b <= 3) return Kind::Stun;
  if (b >= 20 && b <= 63) return Kind::Dtls;
  if (b >= 128 && b <= 191) return Kind::Srtp;
  return Kind::Other;
}

// RTCP packet types 192-223 (RFC 5761) sit where RTP has its marker bit and payload type.
bool is_rtcp(const uint8_t* data, std::size_t size) { return size >= 2 && data[1] >= 192 && data[1] <= 223; }

// Ignores null and keeps first-seen order, so a recipient named twice is served once.
template <class T>
void add_once(std::vector<T*>& list, T* item) {
  if (item && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

template <class Map, class T>
void erase_value(Map& map, T* item) {
  for (auto it = map.begin(); it != map.end();) {
    // erase returns the next valid iterator, so the loop advances by hand only when it keeps an
    // entry.
    if (it->second == item)
      it = map.erase(it);
    else
      ++it;
  }
}

// Cancellation passes through the handlers' catch-all.
bool is_cancellation(const std::exception& e) {
  // Cancellation can show up either as the project's own error or as Asio's operation_aborted, so
  // both are recognised.
  if (dynamic_cast<const CancelledError*>(&e)) return true;
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }  // the fingerprint is checked afterwards

// The BIO that carries DTLS records over ICE: one write is one datagram, one read one datagram.
BIO_METHOD* ice_bio_method() {
  // The method table is built once, shared by all transports and kept for the life of the process.
  // Each BIO finds its transport through its data pointer, which it does not own.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
      auto* self = static_cast<RTCDtlsTransport*>(BIO_get_data(bio));
      BIO_clear_retry_flags(bio);
      return self ? self->_bio_write(data, size) : -1;
    });
    BIO_meth_set_read(m, [](BIO* bio, char* out, int size) -> int {
      auto* self = static_cast<RTCDtlsTransport*>(BIO_get_data(bio));
      BIO_clear_retry_flags(bio);
      int n = self ? self->_bio_read(out, size) : -1;
      // The retry flag makes OpenSSL report SSL_ERROR_WANT_READ for an empty queue; without it the
      // handshake would take the missing record for a fatal error.
      if (n < 0) BIO_set_retry_read(bio);
      return n;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        // Writes go out immediately, so a flush has nothing to do but must report success.
        // Commands not handled here return 0.
        case BIO_CTRL_FLUSH:
          return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
          return kDtlsMtu;
        default:
          return 0;
      }
    });
    BIO_meth_set_create(m, [](BIO* bio) -> int {
      // OpenSSL refuses to read or write a BIO that is not marked initialised.
      BIO_set_init(bio, 1);
      return 1;
    });
    BIO_meth_set_destroy(m, [](BIO* bio) -> int {
      BIO_set_data(bio, nullptr);
      return 1;
    });
    return m;
  }();
  return method;
}

void srtp_init_once() {
  static std::once_flag once;
  // If the initialisation throws, call_once leaves the flag unset, and the next caller tries
  // again.
  std::call_once(once, [] {
    if (srtp_init() != srtp_err_status_ok) throw ConnectionError("SRTP library failed to initialise");
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RtpRouter

void RtpRouter::register_receiver(RTCRtpReceiver* receiver, const std::vector<uint32_t>& ssrcs,
                                  const std::vector<int>& payload_types,
                                  const std::optional<std::string>& mid) {
  // Registering an MID, SSRC or payload type that is already taken moves it to the new receiver;
  // the last registration wins.
  add_once(receivers, receiver);
  if (mid) _mid_table[*mid] = receiver;
  for (uint32_t ssrc : ssrcs) _receiver_ssrc_table[ssrc] = receiver;
  for (int pt : payload_types) _payload_type_table[pt] = receiver;
}

void RtpRouter::register_sender(RTCRtpSender* sender, uint32_t ssrc) {
  add_once(senders, sender);
  _sender_ssrc_table[ssrc] = sender;
}

// Removes the receiver by value, not by key, so SSRCs that route_rtp learned from traffic
// disappear along with the registered ones.
void RtpRouter::unregister_receiver(RTCRtpReceiver* receiver) {
  receivers.erase(std::remove(receivers.begin(), receivers.end(), receiver), receivers.end());
  erase_value(_mid_table, receiver);
  erase_value(_receiver_ssrc_table, receiver);
  erase_value(_payload_type_table, receiver);
}

void RtpRouter::unregister_sender(RTCRtpSender* sender) {
  senders.erase(std::remove(senders.begin(), senders.end(), sender), senders.end());
  erase_value(_sender_ssrc_table, sender);
}

// Tries the SSRC first, then the MID extension, then the payload type. A match by MID or payload
// type is remembered under the packet's SSRC, so later packets of that stream are found even
// without the extension.
RTCRtpReceiver* RtpRouter::route_rtp(const RtpPacket& packet) {
  auto find = [](const auto& map, const auto& key) -> RTCRtpReceiver* {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  };
  RTCRtpReceiver* ssrc_receiver = find(_receiver_ssrc_table, packet.ssrc);
  RTCRtpReceiver* pt_receiver = find(_payload_type_table, int(packet.payload_type));
  // A known SSRC carrying a payload type registered to another receiver is contradictory, so the
  // packet is dropped. With SSRC 5 bound to A and type 97 to B, a packet with 5 and 97 goes to
  // neither.
  if (ssrc_receiver && pt_receiver && ssrc_receiver != pt_receiver) return nullptr;
  if (ssrc_receiver) return ssrc_receiver;
  if (packet.extensions.mid) {
    if (RTCRtpReceiver* mid_receiver = find(_mid_table, *packet.extensions.mid)) {
      _receiver_ssrc_table[packet.ssrc] = mid_receiver;
      return mid_receiver;
    }
  }
  if (pt_receiver) {
    _receiver_ssrc_table[packet.ssrc] = pt_receiver;
    return pt_receiver;
  }
  return nullptr;
}

// Packets about a remote stream, sender reports and BYE, go to its receiver; report blocks and
// feedback about our streams go to their senders. Two report blocks for one sender yield a single
// delivery. Unknown SSRCs are skipped, and packet types without a branch give no recipients.
RtpRouter::Recipients RtpRouter::route_rtcp(const AnyRtcpPacket& packet) const {
  Recipients out;
  auto receiver_of = [&](uint32_t ssrc) {
    auto it = _receiver_ssrc_table.find(ssrc);
    if (it != _receiver_ssrc_table.end()) add_once(out.receivers, it->second);
  };
  auto sender_of = [&](uint32_t ssrc) {
    auto it = _sender_ssrc_table.find(ssrc);
    if (it != _sender_ssrc_table.end()) add_once(out.senders, it->second);
  };
  if (auto* sr = std::get_if<RtcpSrPacket>(&packet)) {
    receiver_of(sr->ssrc);
    for (const auto& report : sr->reports) sender_of(report.ssrc);
  } else if (auto* rr = std::get_if<RtcpRrPacket>(&packet)) {
    for (const auto& report : rr->reports) sender_of(report.ssrc);
  } else if (auto* bye = std::get_if<RtcpByePacket>(&packet)) {
    for (uint32_t source : bye->sources) receiver_of(source);
  } else if (auto* rtpfb = std::get_if<RtcpRtpfbPacket>(&packet)) {
    sender_of(rtpfb->media_ssrc);
  } else if (auto* psfb = std::get_if<RtcpPsfbPacket>(&packet)) {
    sender_of(psfb->media_ssrc);
    // REMB names its media in the FCI; its media SSRC is always 0.
    if (psfb->fmt == RTCP_PSFB_APP) {
      try {
        // If unpacking fails, the packet adds no senders here, but one already found by the media
        // SSRC is kept.
        for (uint32_t ssrc : unpack_remb_fci(psfb->fci).second) sender_of(ssrc);
      } catch (const ValueError&) {
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// RTCCertificate

std::string certificate_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    // Writes the high half of each byte first, so 0xAF becomes AF. A SHA-256 digest gives 32 pairs
    // and 31 colons, 95 characters; handshake compares this exact form, upper case included.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::shared_ptr<RTCCertificate> RTCCertificate::generateCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw Error("cannot generate the DTLS key: " + openssl_errors());
  X509* x = X509_new();
  // X.509 stores versions counted from zero, so 2 means version 3.
  X509_set_version(x, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift drops one of the 64 random bits, keeping the serial below 2^63.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  // Validity begins a day in the past, so a peer whose clock runs somewhat behind still finds the
  // certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  unsigned char name_bytes[16];
  RAND_bytes(name_bytes, sizeof name_bytes);
  std::string cn;
  // Only the low four bits of each byte are used, so 16 random bytes give a common name of 16 hex
  // digits.
  for (unsigned char b : name_bytes) cn += "0123456789abcdef"[b & 15];
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // Issuer and subject are the same and the certificate is signed with its own key, which makes it
  // self-signed. Peers identify it by fingerprint, not by a chain.
  X509_set_issuer_name(x, name);
  if (!X509_sign(x, key, EVP_sha256())) {
    X509_free(x);
    EVP_PKEY_free(key);
    throw Error("cannot sign the DTLS certificate: " + openssl_errors());
  }
  const auto expires = utc_now() + std::chrono::hours(24 * 30);
  // The new object takes over both the certificate and the key, and its destructor frees them.
  return std::shared_ptr<RTCCertificate>(new RTCCertificate(x, key, expires));
}

RTCCertificate::~RTCCertificate() {
  X509_free(_x509);
  EVP_PKEY_free(_pkey);
}

std::vector<RTCDtlsFingerprint> RTCCertificate::getFingerprints() const {
  return {RTCDtlsFingerprint{"sha-256", certificate_fingerprint(_x509)}};
}

// ---------------------------------------------------------------------------------------------
// RTCDtlsTransport

struct RTCDtlsTransport::Wake {
  explicit Wake(const boost::asio::any_io_executor& exec) : timer(exec) {}
  boost::asio::steady_timer timer;
  // Tells a deliberate wake-up from an expired timer. The handshake waits discard the timer's
  // error code, so this flag alone decides whether a retransmission is due.
  bool woken = false;
};

RTCDtlsTransport::RTCDtlsTransport(std::shared_ptr<RTCIceTransport> transport,
                                   std::vector<std::shared_ptr<RTCCertificate>> certificates)
    : _transport(std::move(transport)), _certificates(std::move(certificates)) {
  if (_certificates.empty()) throw ValueError("RTCDtlsTransport needs a certificate");
  // Both callbacks capture a bare this, so the destructor has to detach them before the object
  // goes away.
  _transport->on_datagram = [this](std::vector<uint8_t> d) { on_datagram(std::move(d)); };
  _ice_state_connection = _transport->on_statechange.connect([this] {
    const std::string& ice = _transport->state();
    // An ICE failure also ends a transport that has not started, whereas an ICE close leaves a new
    // one as it is. States already final are not changed.
    if (ice == "failed" && (_state == "new" || _state == "connecting" || _state == "connected")) {
      set_state("failed");
    } else if (ice == "closed" && (_state == "connecting" || _state == "connected")) {
      set_state("closed");
    }
  });
}

RTCDtlsTransport::~RTCDtlsTransport() {
  *_alive = false;
  // The alive flag is cleared before the timers are cancelled. The waiting coroutines resume
  // later, see the flag in their shared copy and leave without touching members.
  if (_rx_wake) _rx_wake->timer.cancel();
  if (_wake) {
    _wake->woken = true;
    _wake->timer.cancel();
  }
  _transport->on_statechange.disconnect(_ice_state_connection);
  _transport->on_datagram = nullptr;
  free_ssl();
}

// Each pointer is reset after it is freed, so a second call does nothing.
void RTCDtlsTransport::free_ssl() {
  if (_ssl) {
    SSL_free(_ssl);  // frees the BIO too
    _ssl = nullptr;
  }
  if (_ctx) {
    SSL_CTX_free(_ctx);
    _ctx = nullptr;
  }
  if (_tx_srtp) {
    srtp_dealloc(_tx_srtp);
    _tx_srtp = nullptr;
  }
  if (_rx_srtp) {
    srtp_dealloc(_rx_srtp);
    _rx_srtp = nullptr;
  }
}

RTCDtlsParameters RTCDtlsTransport::getLocalParameters() const {
  RTCDtlsParameters p;
  for (const auto& c : _certificates) {
    auto f = c->getFingerprints();
    p.fingerprints.insert(p.fingerprints.end(), f.begin(), f.end());
  }
  p.role = _dtls_role;
  return p;
}

// A role other than auto stays in force; auto is resolved from the ICE role when the handshake
// begins.
void RTCDtlsTransport::_set_role(const std::string& role) {
  if (role != "auto" && role != "client" && role != "server")
    throw ValueError("invalid DTLS role '" + role + "'");
  _dtls_role = role;
}

void RTCDtlsTransport::set_state(const std::string& state) {
  if (_state == state) return;
  QLOG_DEBUG(lg(), "RTCDtlsTransport({}) {} -> {}", _dtls_role, _state, state);
  // The state changes before anyone is woken or notified, so coroutines and listeners see the new
  // value. Setting the current state again notifies nobody.
  _state = state;
  wake();
  on_statechange.emit();
}

void RTCDtlsTransport::wake() {
  // Remembers a wake-up that comes while the handshake loop is busy and has no timer to cancel;
  // the loop checks it before it sleeps.
  _wake_pending = true;
  if (_rx_wake) _rx_wake->timer.cancel();
  if (_wake) {
    _wake->woken = true;
    _wake->timer.cancel();
  }
}

// Takes one whole datagram per call, and bytes beyond size are lost, as with a datagram socket. An
// empty queue returns -1, which the BIO turns into a retry.
int RTCDtlsTransport::_bio_read(char* out, int size) {
  if (_incoming.empty()) return -1;
  std::vector<uint8_t> d = std::move(_incoming.front());
  _incoming.pop_front();
  const int n = std::min<int>(size, static_cast<int>(d.size()));
  std::memcpy(out, d.data(), static_cast<std::size_t>(n));
  return n;
}

// Exceptions must not travel through OpenSSL's C frames, so a failed send is logged and returned
// as -1. Only records that were sent are counted.
int RTCDtlsTransport::_bio_write(const char* data, int size) {
  try {
    _transport->_send(reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(size));
  } catch (const std::exception& e) {
    QLOG_DEBUG(lg(), "DTLS record not sent: {}", e.what());
    return -1;
  }
  ++_packets_sent;
  _bytes_sent += size;
  return size;
}

void RTCDtlsTransport::on_datagram(std::vector<uint8_t> datagram) {
  // Counts each datagram before it is classified, so dropped and malformed ones are included in
  // the statistics.
  ++_packets_received;
  _bytes_received += static_cast<int64_t>(datagram.size());
  try {
    switch (classify(datagram)) {
      case Kind::Dtls:
        handle_dtls(std::move(datagram));
        break;
      case Kind::Srtp:
        handle_srtp(std::move(datagram));
        break;
      case Kind::Stun:  // the ICE agent answers STUN itself
      case Kind::Other:
        QLOG_DEBUG(lg(), "datagram of {} bytes dropped (first byte {})", datagram.size(),
                   datagram.empty() ? -1 : int(datagram[0]));
        break;
    }
  } catch (const std::exception& e) {
    QLOG_DEBUG(lg(), "error while handling a datagram: {}", e.what());
  }
}

// What happens to a record depends on the state: before start() it is stored, while connecting it
// wakes the handshake loop, and once connected it is read on the spot. After a failure or close it
// is dropped.
void RTCDtlsTransport::handle_dtls(std::vector<uint8_t> datagram) {
  if (_state == "new") {
    // The peer's first flight can arrive before start(): keep it for the handshake.
    if (_incoming.size() < kEarlyRecordLimit) _incoming.push_back(std::move(datagram));
    return;
  }
  if (!_ssl || _state == "closed" || _state == "failed") return;
  _incoming.push_back(std::move(datagram));
  if (_state == "connecting") {
    wake();  // the handshake loop reads it
    return;
  }
  read_records();
}

void RTCDtlsTransport::read_records() {
  // Connected: alerts, close_notify, or a peer's repeated final flight that wants our answer.
  char buf[2048];
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a leftover entry from another call
    // could make this read look failed.
    ERR_clear_error();
    int n = SSL_read(_ssl, buf, sizeof buf);
    if (n > 0) {
      QLOG_DEBUG(lg(), "DTLS application data of {} bytes ignored", n);
      continue;
    }
    int err = SSL_get_error(_ssl, n);
    // An orderly end of the session by the peer closes this side too. A malformed record is only
    // logged and leaves the connection up.
    if (err == SSL_ERROR_ZERO_RETURN) {
      QLOG_DEBUG(lg(), "DTLS close_notify received");
      _incoming.clear();
      set_state("closed");
    } else if (err != SSL_ERROR_WANT_READ) {
      QLOG_DEBUG(lg(), "malformed DTLS record dropped: {}", openssl_errors());
    }
    break;
  }
  // Anything OpenSSL did not consume is discarded, so old records are not mixed with those of the
  // next datagram.
  _incoming.clear();
}

void RTCDtlsTransport::handle_srtp(std::vector<uint8_t> datagram) {
  if (_state != "connected" || !_rx_srtp) {
    QLOG_DEBUG(lg(), "SRTP packet dropped, DTLS not connected");
    return;
  }
  const bool rtcp = is_rtcp(datagram.data(), datagram.size());
  // RTCP needs its 4-byte header and the sender's SSRC, 8 bytes in all; RTP has a fixed header of
  // 12.
  if (datagram.size() < (rtcp ? 8u : 12u)) {
    QLOG_DEBUG(lg(), "SRTP packet of {} bytes too short, dropped", datagram.size());
    return;
  }
  int len = static_cast<int>(datagram.size());
  // Decrypts in place and lowers len by what SRTP had added. With the 10-byte tag of this profile,
  // a 182-byte RTP packet shrinks to 172, and the buffer is then cut to match.
  srtp_err_status_t status = rtcp ? srtp_unprotect_rtcp(_rx_srtp, datagram.data(), &len)
                                  : srtp_unprotect(_rx_srtp, datagram.data(), &len);
  if (status != srtp_err_status_ok) {
    QLOG_DEBUG(lg(), "SRTP{} packet dropped: unprotect status {}", rtcp ? "CP" : "",
               static_cast<int>(status));
    return;
  }
  datagram.resize(static_cast<std::size_t>(len));
  if (_rx_queue.size() >= kReceiveQueueLimit) {
    QLOG_DEBUG(lg(), "receive queue full, oldest packet dropped");
    _rx_queue.pop_front();
  }
  // The arrival time is taken here, not at delivery, so a slow handler does not distort it. The
  // packet is queued before the loop is woken, so the loop finds it.
  _rx_queue.push_back(Received{rtcp, std::move(datagram), current_ms()});
  if (_rx_wake) _rx_wake->timer.cancel();
}

// The sole consumer of the receive queue: it awaits each delivery before taking the next packet,
// which preserves arrival order. It ends when the state leaves connected, and then tells the
// receivers.
boost::asio::awaitable<void> RTCDtlsTransport::receive_loop(std::shared_ptr<bool> alive) {
  auto exec = co_await boost::asio::this_coro::executor;
  while (*alive && _state == "connected") {
    if (_rx_queue.empty()) {
      auto w = std::make_shared<Wake>(exec);
      // The timer is set never to expire, so only a cancel from a new packet, a state change or
      // the destructor resumes the loop.
      w->timer.expires_at(std::chrono::steady_clock::time_point::max());
      _rx_wake = w;
      boost::system::error_code ec;
      co_await w->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Members must not be read until this check has passed, since the transport may have been
      // destroyed during the wait.
      if (!*alive) co_return;
      if (_rx_wake == w) _rx_wake.reset();
      continue;
    }
    Received item = std::move(_rx_queue.front());
    _rx_queue.pop_front();
    co_await dispatch(std::move(item), alive);
  }
  if (*alive) end_receiving();
}

boost::asio::awaitable<void> RTCDtlsTransport::dispatch(Received item, std::shared_ptr<bool> alive) {
  if (item.rtcp) {
    std::vector<AnyRtcpPacket> packets;
    try {
      // One datagram may hold several RTCP packets; if parsing fails, none of them is delivered.
      packets = RtcpPacket::parse(item.data);
    } catch (const ValueError& e) {
      QLOG_DEBUG(lg(), "x RTCP parsing failed: {}", e.what());
      co_return;
    }
    for (const auto& packet : packets) {
      if (!*alive) co_return;
      const RtpRouter::Recipients recipients = _router.route_rtcp(packet);
      for (RTCRtpReceiver* receiver : recipients.receivers) {
        // Checked again before each recipient, because the handler awaited just before may have
        // destroyed the transport or cleared the callback.
        if (!*alive || !on_rtcp_for_receiver) break;
        // The local copy keeps the callable and its captures alive while its coroutine is
        // suspended, even if the member is replaced meanwhile.
        auto handler = on_rtcp_for_receiver;
        co_await guarded(handler(receiver, packet), "RTCP");
      }
      for (RTCRtpSender* sender : recipients.senders) {
        if (!*alive || !on_rtcp_for_sender) break;
        auto handler = on_rtcp_for_sender;
        co_await guarded(handler(sender, packet), "RTCP");
      }
    }
  } else {
    RtpPacket packet;
    try {
      // The extension map turns the ids negotiated at registration into named fields, such as the
      // MID that route_rtp looks for.
      packet = RtpPacket::parse(item.data, _rtp_header_extensions_map);
    } catch (const ValueError& e) {
      QLOG_DEBUG(lg(), "x RTP parsing failed: {}", e.what());
      co_return;
    }
    RTCRtpReceiver* receiver = _router.route_rtp(packet);
    if (!receiver) {
      QLOG_DEBUG(lg(), "x RTP packet not routed: ssrc {} payload type {}", packet.ssrc,
                 int(packet.payload_type));
      co_return;
    }
    if (on_rtp) {
      auto handler = on_rtp;
      co_await guarded(handler(receiver, packet, item.arrival_time_ms), "RTP");
    }
  }
}

// Contains a failing handler, so the remaining recipients and later packets are still served.
// Cancellation is rethrown, because swallowing it would keep the receive loop running.
boost::asio::awaitable<void> RTCDtlsTransport::guarded(boost::asio::awaitable<void> work, const char* what) {
  try {
    co_await std::move(work);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    QLOG_DEBUG(lg(), "error while dispatching {}: {}", what, e.what());
  }
}

void RTCDtlsTransport::end_receiving() {
  _rx_queue.clear();
  if (!on_receiver_disconnect) return;
  // Iterates over a copy, since a disconnect handler may unregister its receiver and so change the
  // router's list. Packets still queued are discarded first.
  const auto receivers = _router.receivers;
  for (RTCRtpReceiver* receiver : receivers) {
    try {
      on_receiver_disconnect(receiver);
    } catch (const std::exception& e) {
      QLOG_DEBUG(lg(), "receiver disconnect failed: {}", e.what());
    }
  }
}

boost::asio::awaitable<void> RTCDtlsTransport::start(RTCDtlsParameters remoteParameters) {
  if (_state != "new") throw InvalidStateError("RTCDtlsTransport is not in the new state");
  // A copy taken before the first suspension, so the handler below can tell whether this object
  // still exists.
  auto alive = _alive;
  try {
    co_await handshake(std::move(remoteParameters));
  } catch (...) {
    // Whatever ended the attempt, the transport must not stay "new" or "connecting": the
    // connection's state follows it and would wait for ever.
    if (*alive && (_state == "new" || _state == "connecting")) set_state("failed");
    throw;
  }
}

boost::asio::awaitable<void> RTCDtlsTransport::handshake(RTCDtlsParameters remoteParameters) {
  if (remoteParameters.fingerprints.empty()) throw ValueError("remote DTLS parameters carry no fingerprint");
  if (_transport->state() != "completed") throw ConnectionError("ICE transport is not connected");
  // Exactly one ICE side is controlling, so the two ends pick opposite DTLS roles when both are
  // left at auto.
  if (_dtls_role == "auto") _dtls_role = _transport->role() == "controlling" ? "server" : "client";
  set_state("connecting");

  _ctx = SSL_CTX_new(DTLS_method());
  // Minimum and maximum are the same, which pins the session to DTLS 1.2.
  SSL_CTX_set_min_proto_version(_ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(_ctx, DTLS1_2_VERSION);
  // Only the first certificate is presented, although getLocalParameters announces the
  // fingerprints of all.
  SSL_CTX_use_certificate(_ctx, _certificates.front()->_cert());
  SSL_CTX_use_PrivateKey(_ctx, _certificates.front()->_key());
  // Both ends must present a certificate, for without one there is nothing to compare with the
  // fingerprint. The callback accepts it for now, since a self-signed certificate would fail the
  // usual chain check.
  SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  SSL_CTX_set_cipher_list(_ctx, "HIGH:!CAMELLIA:!aNULL");
  if (SSL_CTX_set_tlsext_use_srtp(_ctx, "SRTP_AES128_CM_SHA1_80") != 0)  // 0 means success here
    throw ConnectionError("DTLS-SRTP profile refused: " + openssl_errors());
  SSL_CTX_set_read_ahead(_ctx, 1);
  _ssl = SSL_new(_ctx);
  BIO* bio = BIO_new(ice_bio_method());
  BIO_set_data(bio, this);
  // The SSL object takes ownership of the BIO, used here for both directions, so it is not freed
  // separately.
  SSL_set_bio(_ssl, bio, bio);
  // Stops OpenSSL from querying the MTU, so the size set below holds and handshake messages are
  // split to fit 1200-byte datagrams.
  SSL_set_options(_ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(_ssl, kDtlsMtu);
  DTLS_set_link_mtu(_ssl, kDtlsMtu);
  if (_dtls_role == "client")
    SSL_set_connect_state(_ssl);
  else
    SSL_set_accept_state(_ssl);

  auto exec = co_await boost::asio::this_coro::executor;
  auto alive = _alive;
  for (;;) {
    // Cleared before the handshake step, so a wake-up raised during the step is still visible
    // afterwards and prevents a needless sleep.
    _wake_pending = false;
    ERR_clear_error();
    const int r = SSL_do_handshake(_ssl);
    if (r == 1) break;
    const int err = SSL_get_error(_ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      QLOG_DEBUG(lg(), "DTLS handshake failed: {}", openssl_errors());
      throw ConnectionError("DTLS handshake failed");
    }
    // Sending a record can change the ICE state and with it this one, so the state is checked
    // before waiting as well as after.
    if (_state != "connecting") throw ConnectionError("DTLS handshake ended, transport " + _state);
    if (_wake_pending || !_incoming.empty()) continue;

    timeval tv{};
    // One second is the fallback when OpenSSL has no retransmission timer running. Otherwise its
    // remaining time is used, so 0 s and 250000 µs give 250 ms.
    std::chrono::milliseconds wait(1000);
    if (DTLSv1_get_timeout(_ssl, &tv)) wait = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    auto w = std::make_shared<Wake>(exec);
    _wake = w;
    w->timer.expires_after(wait);
    boost::system::error_code ec;
    co_await w->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!*alive) throw ConnectionError("DTLS transport closed");
    if (_wake == w) _wake.reset();
    if (_state != "connecting") throw ConnectionError("DTLS handshake ended, transport " + _state);
    // Only a wait that ran out lets OpenSSL resend its last flight; a wake-up means there is a
    // record or a state change to handle first. A negative result means that the timeout could not
    // be handled.
    if (!w->woken && DTLSv1_handle_timeout(_ssl) < 0) {
      QLOG_DEBUG(lg(), "DTLS handshake timed out: {}", openssl_errors());
      throw ConnectionError("DTLS handshake timed out");
    }
  }

  // The peer's certificate must be the one the signalling announced.
  X509* peer = SSL_get1_peer_certificate(_ssl);
  std::string seen = peer ? certificate_fingerprint(peer) : "";
  X509_free(peer);
  bool match = false;
  // One matching entry is enough, and entries with other hash algorithms are ignored. Case is
  // normalised first, because signalling may write the same fingerprint either way.
  for (const auto& f : remoteParameters.fingerprints) {
    std::string algorithm = f.algorithm, value = f.value;
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(), ::tolower);
    std::transform(value.begin(), value.end(), value.begin(), ::toupper);
    if (algorithm == "sha-256" && value == seen) match = true;
  }
  if (!match) {
    QLOG_DEBUG(lg(), "DTLS remote fingerprint mismatch: got {}", seen);
    SSL_shutdown(_ssl);  // tell the peer at once
    throw ConnectionError("DTLS fingerprint does not match");
  }
  // The keys come before the state change, since a listener may start sending as soon as it hears
  // of connected. The receive loop comes after it, because it stops at once in any other state.
  setup_srtp();
  set_state("connected");
  boost::asio::co_spawn(exec, receive_loop(_alive), boost::asio::detached);
  if (!_incoming.empty()) read_records();  // records that came right behind the last flight
}

void RTCDtlsTransport::setup_srtp() {
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(_ssl);
  if (!profile || profile->id != SRTP_AES128_CM_SHA1_80)
    throw ConnectionError("DTLS-SRTP profile not negotiated");
  unsigned char km[2 * (kSrtpKeyLen + kSrtpSaltLen)];
  static const char label[] = "EXTRACTOR-dtls_srtp";
  // The label is passed without its terminating zero, as both ends must feed identical bytes to
  // the exporter to obtain the same keys.
  if (SSL_export_keying_material(_ssl, km, sizeof km, label, sizeof label - 1, nullptr, 0, 0) != 1)
    throw ConnectionError("DTLS-SRTP keying material not available");
  // client key | server key | client salt | server salt
  unsigned char client[kSrtpKeyLen + kSrtpSaltLen], server[kSrtpKeyLen + kSrtpSaltLen];
  // Keys and salts are grouped separately in the export, but libsrtp wants each key followed by
  // its salt. The client's half joins bytes 0-15 and 32-45, the server's 16-31 and 46-59.
  std::memcpy(client, km, kSrtpKeyLen);
  std::memcpy(client + kSrtpKeyLen, km + 2 * kSrtpKeyLen, kSrtpSaltLen);
  std::memcpy(server, km + kSrtpKeyLen, kSrtpKeyLen);
  std::memcpy(server + kSrtpKeyLen, km + 2 * kSrtpKeyLen + kSrtpSaltLen, kSrtpSaltLen);
  const bool is_client = _dtls_role == "client";

  srtp_init_once();
  srtp_policy_t tx{}, rx{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&tx.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&tx.rtcp);
  // The wildcard lets one session cover every SSRC sent, so new streams need no further SRTP
  // setup.
  tx.ssrc.type = ssrc_any_outbound;
  // Each side encrypts with its own half and decrypts with the peer's: a client sends with client
  // and receives with server. Swapping them would make every packet fail authentication.
  tx.key = is_client ? client : server;
  // The replay window, which rx inherits, lets packets arrive late by up to about 1024 sequence
  // numbers.
  tx.window_size = 1024;
  tx.allow_repeat_tx = 1;  // NACK answers resend packets with their sequence numbers
  rx = tx;
  rx.ssrc.type = ssrc_any_inbound;
  rx.key = is_client ? server : client;
  rx.allow_repeat_tx = 0;
  if (srtp_create(&_tx_srtp, &tx) != srtp_err_status_ok || srtp_create(&_rx_srtp, &rx) != srtp_err_status_ok)
    throw ConnectionError("SRTP session could not be created");
  // The wipe must follow srtp_create, because both policies point into these buffers until the
  // sessions have derived their keys.
  OPENSSL_cleanse(km, sizeof km);
  OPENSSL_cleanse(client, sizeof client);
  OPENSSL_cleanse(server, sizeof server);
}

// A repeated call does nothing. Only a connected session sends close_notify; the state change then
// wakes the receive loop, which disconnects the receivers. The OpenSSL and SRTP objects remain
// until destruction.
void RTCDtlsTransport::close() {
  if (_state == "closed") return;
  if (_state == "connected" && _ssl) {
    ERR_clear_error();
    SSL_shutdown(_ssl);  // close_notify
  }
  set_state("closed");
}

boost::asio::awaitable<void> RTCDtlsTransport::stop() {
  close();
  co_return;
}

void RTCDtlsTransport::_send_rtp_now(const std::vector<uint8_t>& data) {
  if (_state != "connected" || !_tx_srtp) throw ConnectionError("Cannot send encrypted RTP, not connected");
  const bool rtcp = is_rtcp(data.data(), data.size());
  if (data.size() < (rtcp ? 8u : 12u)) throw ValueError("packet too short to protect");
  // Protection works in place and lengthens the packet, so a larger copy is made and the caller's
  // data stays unchanged. The spare room covers the authentication trailer and the 4-byte index
  // that SRTCP adds.
  std::vector<uint8_t> buf(data.size() + SRTP_MAX_TRAILER_LEN + 4);
  std::memcpy(buf.data(), data.data(), data.size());
  int len = static_cast<int>(data.size());
  srtp_err_status_t status =
      rtcp ? srtp_protect_rtcp(_tx_srtp, buf.data(), &len) : srtp_protect(_tx_srtp, buf.data(), &len);
  if (status != srtp_err_status_ok)
    throw ValueError("SRTP protect failed with status " + std::to_string(static_cast<int>(status)));
  _transport->_send(buf.data(), static_cast<std::size_t>(len));
  ++_packets_sent;
  // Counts the encrypted length as sent over ICE, not the size the caller passed in.
  _bytes_sent += len;
}

// Does not suspend: the packet is sent as soon as the coroutine runs, and errors reach whoever
// awaits it.
boost::asio::awaitable<void> RTCDtlsTransport::_send_rtp(std::vector<uint8_t> data) {
  _send_rtp_now(data);
  co_return;
}

void RTCDtlsTransport::_register_rtp_receiver(RTCRtpReceiver* receiver,
                                              const RTCRtpReceiveParameters& parameters) {
  std::vector<uint32_t> ssrcs;
  // Encodings may repeat an SSRC, which is listed once; codecs without a payload type are left out
  // of the routing.
  for (const auto& encoding : parameters.encodings)
    if (std::find(ssrcs.begin(), ssrcs.end(), encoding.ssrc) == ssrcs.end()) ssrcs.push_back(encoding.ssrc);
  std::vector<int> payload_types;
  for (const auto& codec : parameters.codecs)
    if (codec.payloadType) payload_types.push_back(*codec.payloadType);
  // Receivers and senders configure the same map, so extension ids have to agree across everything
  // on this transport.
  _rtp_header_extensions_map.configure(parameters);
  _router.register_receiver(
      receiver, ssrcs, payload_types,
      parameters.muxId.empty() ? std::nullopt : std::optional<std::string>(parameters.muxId));
}

void RTCDtlsTransport::_unregister_rtp_receiver(RTCRtpReceiver* receiver) {
  _router.unregister_receiver(receiver);
}

void RTCDtlsTransport::_register_rtp_sender(RTCRtpSender* sender, const RTCRtpSendParameters& parameters) {
  _rtp_header_extensions_map.configure(parameters);
  // A sender with several encodings is listed once but can be reached by the SSRC of each, so RTCP
  // about any of them finds it.
  for (const auto& encoding : parameters.encodings) _router.register_sender(sender, encoding.ssrc);
}

void RTCDtlsTransport::_unregister_rtp_sender(RTCRtpSender* sender) { _router.unregister_sender(sender); }

std::string RTCDtlsTransport::_stats_id() const { return "transport_" + identity_number(this); }

RTCStatsReport RTCDtlsTransport::_get_stats() const {
  RTCStatsReport report;
  // The byte and packet counters cover DTLS as well as media, since both send paths and
  // on_datagram update them.
  report.add(std::make_shared<RTCTransportStats>(utc_now(), "transport", _stats_id(), _packets_sent,
                                                 _packets_received, _bytes_sent, _bytes_received,
                                                 _transport->role(), _state));
  return report;
}

}  // namespace quorvel::rtc
