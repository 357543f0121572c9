/*
 * Implements an insertion-ordered key/value store for codec parameters and renders the parameter
 * records as text. Lookups, typed reads and updates scan the stored pairs linearly, and keys stay
 * unique because every insertion goes through set. The text side is built from the bottom up:
 * small helpers quote strings and print optionals and lists, and the repr overloads nest them
 * until a whole send or receive parameter set becomes one string.
 */
#include "rtc/rtcrtpparameters.h"

namespace quorvel::rtc {

// A key repeated in the initializer keeps its first position but takes its last value, since each
// pair goes through set.
ParametersDict::ParametersDict(std::initializer_list<std::pair<std::string, ParameterValue>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

// The pointer refers into the vector, so a later set of a new key or an erase can invalidate it.
const ParameterValue* ParametersDict::find(const std::string& key) const {
  for (const auto& item : _items)
    if (item.first == key) return &item.second;
  return nullptr;
}

void ParametersDict::set(const std::string& key, ParameterValue value) {
  for (auto& item : _items)
    if (item.first == key) {
      // Replacing in place keeps the key's position, which matters because operator== compares the
      // pairs in order.
      item.second = std::move(value);
      return;
    }
  _items.emplace_back(key, std::move(value));
}

bool ParametersDict::erase(const std::string& key) {
  for (auto it = _items.begin(); it != _items.end(); ++it)
    if (it->first == key) {
      _items.erase(it);
      // Returning at once avoids using the iterator that the erase invalidated; one removal is
      // enough as keys are unique.
      return true;
    }
  return false;
}

// No conversion takes place: a text "97" yields nullopt, just like an absent key.
std::optional<std::int64_t> ParametersDict::get_int(const std::string& key) const {
  const ParameterValue* v = find(key);
  if (v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
  return std::nullopt;
}

std::optional<std::string> ParametersDict::get_text(const std::string& key) const {
  const ParameterValue* v = find(key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return std::nullopt;
}

namespace {
// "audio/opus" gives "opus"; a string without a slash gives an empty name.
std::string name_of(const std::string& mime) {
  auto slash = mime.find('/');
  return slash == std::string::npos ? std::string() : mime.substr(slash + 1);
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Escaping the backslash as well as the quote keeps the end of the text unambiguous: it's
    // becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Text is quoted, so a present string "None" prints as 'None' and differs from an absent value.
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>)
    return quoted(*v);
  else
    return std::to_string(*v);
}

// The header declares the repr overloads, so this can call ones defined further down.
template <class T>
std::string list(const std::vector<T>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += repr(items[i]);
  }
  return s + "]";
}

// Takes the common base, which has no encodings; the send and receive overloads append their own.
std::string params_fields(const RTCRtpParameters& p) {
  return "codecs=" + list(p.codecs) + ", headerExtensions=" + list(p.headerExtensions) +
         ", muxId=" + quoted(p.muxId) + ", rtcp=" + repr(p.rtcp);
}
}  // namespace

std::string RTCRtpCodecCapability::name() const { return name_of(mimeType); }
std::string RTCRtpCodecParameters::name() const { return name_of(mimeType); }

std::string RTCRtpCodecParameters::str() const {
  std::string s = name() + "/" + std::to_string(clockRate);
  // An empty optional never equals 2, so both unset and mono channels leave the suffix out.
  if (channels == 2) s += "/2";
  return s;
}

std::string repr(const ParameterValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  // Only the string alternative remains here; a new variant type would make this std::get throw
  // unless handled above.
  return quoted(std::get<std::string>(v));
}

std::string repr(const ParametersDict& p) {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : p) {
    if (!first) s += ", ";
    first = false;
    s += quoted(k) + ": " + repr(v);
  }
  return s + "}";
}

std::string repr(const RTCRtcpFeedback& f) {
  return "RTCRtcpFeedback(type=" + quoted(f.type) + ", parameter=" + opt(f.parameter) + ")";
}

std::string repr(const RTCRtpCodecCapability& c) {
  return "RTCRtpCodecCapability(mimeType=" + quoted(c.mimeType) +
         ", clockRate=" + std::to_string(c.clockRate) + ", channels=" + opt(c.channels) +
         ", parameters=" + repr(c.parameters) + ")";
}

std::string repr(const RTCRtpCodecParameters& c) {
  return "RTCRtpCodecParameters(mimeType=" + quoted(c.mimeType) +
         ", clockRate=" + std::to_string(c.clockRate) + ", channels=" + opt(c.channels) +
         ", payloadType=" + opt(c.payloadType) + ", rtcpFeedback=" + list(c.rtcpFeedback) +
         ", parameters=" + repr(c.parameters) + ")";
}

std::string repr(const RTCRtpHeaderExtensionCapability& h) {
  return "RTCRtpHeaderExtensionCapability(uri=" + quoted(h.uri) + ")";
}

std::string repr(const RTCRtpHeaderExtensionParameters& h) {
  return "RTCRtpHeaderExtensionParameters(id=" + std::to_string(h.id) + ", uri=" + quoted(h.uri) + ")";
}

std::string repr(const RTCRtpCapabilities& c) {
  return "RTCRtpCapabilities(codecs=" + list(c.codecs) + ", headerExtensions=" + list(c.headerExtensions) +
         ")";
}

std::string repr(const RTCRtcpParameters& r) {
  return "RTCRtcpParameters(cname=" + opt(r.cname) + ", mux=" + (r.mux ? "True" : "False") +
         ", ssrc=" + opt(r.ssrc) + ")";
}

namespace {
// The rtx record is written inline because it has no repr overload of its own.
std::string coding_fields(const RTCRtpCodingParameters& c) {
  return "ssrc=" + std::to_string(c.ssrc) + ", payloadType=" + std::to_string(c.payloadType) + ", rtx=" +
         (c.rtx ? "RTCRtpRtxParameters(ssrc=" + std::to_string(c.rtx->ssrc) + ")" : std::string("None"));
}
}  // namespace

std::string repr(const RTCRtpCodingParameters& c) {
  return "RTCRtpCodingParameters(" + coding_fields(c) + ")";
}
// Without its own overload, a decoding record would bind to the base version and print the base
// type's name.
std::string repr(const RTCRtpDecodingParameters& c) {
  return "RTCRtpDecodingParameters(" + coding_fields(c) + ")";
}
std::string repr(const RTCRtpEncodingParameters& c) {
  return "RTCRtpEncodingParameters(" + coding_fields(c) + ")";
}

std::string repr(const RTCRtpReceiveParameters& p) {
  return "RTCRtpReceiveParameters(" + params_fields(p) + ", encodings=" + list(p.encodings) + ")";
}

std::string repr(const RTCRtpSendParameters& p) {
  return "RTCRtpSendParameters(" + params_fields(p) + ", encodings=" + list(p.encodings) + ")";
}

}  // namespace quorvel::rtc
