/*
 * Parses SDP text into a SessionDescription and writes descriptions back as text.
 * SessionDescription::parse first sorts the lines into a session part and one group per m= line,
 * then reads the session part, whose ICE and DTLS values serve as defaults for each media section.
 * Each section is read twice: the first pass collects the codecs and most attributes, the second
 * attaches fmtp and rtcp-fb to those codecs. In the other direction, SessionDescription::str
 * writes the session lines and appends the text of each MediaDescription. The helpers report
 * malformed values with ValueError, which ends the whole parse.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "foundation/errors.h"

namespace quorvel::rtc {

namespace {

const char* const kDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
// Format parameters whose values parameters_from_sdp stores as integers. A name added here makes a
// non-numeric value for it an error rather than plain text.
const char* const kFmtpIntParameters[] = {"apt",      "max-fr", "max-fs",      "maxplaybackrate",
                                          "minptime", "stereo", "useinbandfec"};

// Text made only of whitespace gives an empty string, which callers use to detect blank items.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Runs of whitespace count as one separator and those at either end are ignored, so no field is
// ever empty and blank input gives no fields.
std::vector<std::string> split_ws(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string bit; in >> bit;) out.push_back(bit);
  return out;
}

// Splits at the first occurrence of sep; ValueError when it is absent.
std::pair<std::string, std::string> split_once(const std::string& s, char sep, const std::string& what) {
  auto pos = s.find(sep);
  if (pos == std::string::npos) throw ValueError("Invalid " + what + ": '" + s + "'");
  return {s.substr(0, pos), s.substr(pos + 1)};
}

// Accepts a number only if it fills the whole trimmed text: "96x", an empty string and a value
// outside the range of Int all throw. The message quotes the text as it was before trimming.
template <class Int>
Int to_int(const std::string& text, const std::string& what) {
  std::string t = trim(text);
  Int value{};
  const char* begin = t.data();
  // std::from_chars does not accept a plus sign, so it is stepped over. A lone "+" then leaves
  // nothing to read and fails.
  if (!t.empty() && t[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size())
    throw ValueError("Invalid " + what + ": '" + text + "'");
  return value;
}

// An RTP payload type: seven bits in the packet header.
int payload_type(const std::string& text, const std::string& attr) {
  const int pt = to_int<int>(text, "payload type in a=" + attr);
  if (pt < 0 || pt > 127)
    throw ValueError("Invalid payload type in a=" + attr + ": '" + text + "' (not 0-127)");
  return pt;
}

// Line splitting as Python's str.splitlines: LF, CR LF, CR and the other ASCII separators.
std::vector<std::string> split_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < sdp.size(); ++i) {
    const char c = sdp[i];
    if (c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      // Consumes the LF of a CR LF pair, which would otherwise produce an extra empty line.
      if (c == '\r' && i + 1 < sdp.size() && sdp[i + 1] == '\n') ++i;
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  // Keeps a last line that has no terminator, while text that ends in one gains no empty line.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Expects a line starting with "a=", whose two characters are cut off unchecked. Only the first
// colon separates, so values may contain colons, as fingerprints do. "a=mid" gives no value,
// whereas "a=mid:" gives an empty one; need rejects only the former.
std::pair<std::string, std::optional<std::string>> parse_attr(const std::string& line) {
  const std::string body = line.substr(2);
  auto colon = body.find(':');
  if (colon == std::string::npos) return {body, std::nullopt};
  return {body.substr(0, colon), body.substr(colon + 1)};
}

// Returns a reference into the optional passed in, so that optional has to outlive its use.
const std::string& need(const std::optional<std::string>& value, const std::string& attr) {
  if (!value) throw ValueError("Attribute a=" + attr + " has no value");
  return *value;
}

// A blank value adds no group and is no error, so a caller that looks at dest.back() must first
// check that dest grew.
void parse_group(std::vector<GroupDescription>& dest, const std::string& value) {
  auto bits = split_ws(value);
  if (bits.empty()) return;
  GroupDescription g;
  g.semantic = bits[0];
  g.items.assign(bits.begin() + 1, bits.end());
  dest.push_back(std::move(g));
}

// Takes the third field, after the network type and address type, and ignores what follows. The
// address itself is not checked.
std::string ipaddress_from_sdp(const std::string& value) {
  auto bits = split_ws(value);
  if (bits.size() < 3) throw ValueError("Invalid connection line: 'c=" + value + "'");
  return bits[2];
}

RTCDtlsFingerprint parse_fingerprint(const std::string& value) {
  auto bits = split_ws(value);
  if (bits.size() != 2) throw ValueError("Invalid fingerprint: '" + value + "'");
  return RTCDtlsFingerprint{bits[0], bits[1]};
}

// "minptime=10;useinbandfec=1" gives two integers. Empty items, as from a trailing semicolon, are
// skipped.
ParametersDict parameters_from_sdp(const std::string& sdp) {
  ParametersDict parameters;
  std::stringstream in(sdp);
  for (std::string param; std::getline(in, param, ';');) {
    param = trim(param);
    if (param.empty()) continue;
    auto eq = param.find('=');
    if (eq == std::string::npos) {
      // A name without "=" is stored as monostate, which lets parameters_to_sdp write it back bare
      // instead of as "name=".
      parameters.set(param, std::monostate{});
      continue;
    }
    // Splits at the first "=" only, so a value that contains the sign, such as padded base64,
    // stays whole.
    std::string k = param.substr(0, eq), v = param.substr(eq + 1);
    if (std::find(std::begin(kFmtpIntParameters), std::end(kFmtpIntParameters), k) !=
        std::end(kFmtpIntParameters))
      parameters.set(k, to_int<int64_t>(v, "fmtp parameter " + k));
    else
      parameters.set(k, v);
  }
  return parameters;
}

std::string parameters_to_sdp(const ParametersDict& parameters) {
  std::string out;
  for (const auto& [k, v] : parameters) {
    if (!out.empty()) out += ";";
    if (std::holds_alternative<std::monostate>(v))
      out += k;
    else if (std::holds_alternative<int64_t>(v))
      out += k + "=" + std::to_string(std::get<int64_t>(v));
    else
      out += k + "=" + std::get<std::string>(v);
  }
  return out;
}

bool valid_profile(const std::string& p) {
  return !p.empty() &&
         std::all_of(p.begin(), p.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '/'; });
}

// Finds the three single spaces that end kind, port and profile; the rest is the format list. For
// "m=audio 9 UDP/TLS/RTP/SAVPF 111 0" they are at 5, 7 and 25 after the prefix, leaving "111 0".
// Missing fields or an empty format list throw.
MediaDescription parse_media_line(const std::string& line) {
  // m=<kind> <port> <profile> <fmt ...>
  const std::string invalid = "Invalid media line: " + line;
  if (line.rfind("m=", 0) != 0) throw ValueError(invalid);
  std::string rest = line.substr(2);
  auto s1 = rest.find(' ');
  if (s1 == std::string::npos || s1 == 0) throw ValueError(invalid);
  auto s2 = rest.find(' ', s1 + 1);
  if (s2 == std::string::npos) throw ValueError(invalid);
  auto s3 = rest.find(' ', s2 + 1);
  if (s3 == std::string::npos || s3 + 1 >= rest.size()) throw ValueError(invalid);
  std::string kind = rest.substr(0, s1), port_text = rest.substr(s1 + 1, s2 - s1 - 1),
              profile = rest.substr(s2 + 1, s3 - s2 - 1), fmt_text = rest.substr(s3 + 1);
  // The kind becomes the first half of each codec's MIME type: no slash in it.
  if (port_text.empty() || !std::all_of(port_text.begin(), port_text.end(), ::isdigit) ||
      !valid_profile(profile) || kind.find('/') != std::string::npos)
    throw ValueError(invalid);
  auto fmt = split_ws(fmt_text);
  if (fmt.empty()) throw ValueError(invalid);
  if (kind == "audio" || kind == "video") {
    // Audio and video formats are payload type numbers and are rewritten in plain decimal, so
    // "096" becomes "96". Other kinds keep their format names as text.
    for (auto& f : fmt) f = std::to_string(to_int<int>(f, "payload type"));
  }
  return MediaDescription(kind, to_int<int>(port_text, "media port"), profile, std::move(fmt));
}

}  // namespace

// Checks only the type; the SDP text is stored unparsed, so errors in it surface when
// SessionDescription::parse is run on it.
RTCSessionDescription::RTCSessionDescription(std::string sdp_, std::string type_)
    : sdp(std::move(sdp_)), type(std::move(type_)) {
  if (type != "offer" && type != "pranswer" && type != "answer" && type != "rollback")
    throw ValueError("'type' must be in ['offer', 'pranswer', 'answer', 'rollback'] (got '" + type + "')");
}

std::string GroupDescription::str() const {
  std::string s = semantic;
  for (const auto& i : items) s += " " + i;
  return s;
}

// Exact inverse of dtls_setup_to_role over the three roles. Any other role throws, which also
// makes MediaDescription::str throw.
std::string dtls_role_to_setup(const std::string& role) {
  if (role == "auto") return "actpass";
  if (role == "client") return "active";
  if (role == "server") return "passive";
  throw ValueError("Invalid DTLS role '" + role + "'");
}

std::string dtls_setup_to_role(const std::string& setup) {
  if (setup == "actpass") return "auto";
  if (setup == "active") return "client";
  if (setup == "passive") return "server";
  throw ValueError("Invalid DTLS setup '" + setup + "'");
}

// A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it decides the address type. A
// host name without a colon is labelled IP4.
std::string ipaddress_to_sdp(const std::string& address) {
  return std::string("IN IP") + (address.find(':') != std::string::npos ? "6 " : "4 ") + address;
}

MediaDescription::MediaDescription(std::string kind_, int port_, std::string profile_,
                                   std::vector<std::string> fmt_)
    : kind(std::move(kind_)), port(port_), profile(std::move(profile_)), fmt(std::move(fmt_)) {}

// The m= line has to come first because parse starts a new section at it; attributes placed before
// it would count towards the previous section or the session.
std::string MediaDescription::str() const {
  std::vector<std::string> lines;
  std::string m = "m=" + kind + " " + std::to_string(port) + " " + profile;
  for (const auto& f : fmt) m += " " + f;
  lines.push_back(m);
  if (host) lines.push_back("c=" + ipaddress_to_sdp(*host));
  if (direction) lines.push_back("a=" + *direction);
  for (const auto& h : rtp.headerExtensions)
    lines.push_back("a=extmap:" + std::to_string(h.id) + " " + h.uri);
  if (!rtp.muxId.empty()) lines.push_back("a=mid:" + rtp.muxId);
  if (msid) lines.push_back("a=msid:" + *msid);
  if (rtcp_port && rtcp_host) {
    lines.push_back("a=rtcp:" + std::to_string(*rtcp_port) + " " + ipaddress_to_sdp(*rtcp_host));
    if (rtcp_mux) lines.push_back("a=rtcp-mux");
  }
  for (const auto& g : ssrc_group) lines.push_back("a=ssrc-group:" + g.str());
  // Writes one line per known property, all with the same SSRC; parse merges such lines into one
  // entry again. An SSRC with none of the four properties produces no line.
  for (const auto& s : ssrc) {
    const std::string prefix = "a=ssrc:" + std::to_string(s.ssrc) + " ";
    if (s.cname) lines.push_back(prefix + "cname:" + *s.cname);
    if (s.msid) lines.push_back(prefix + "msid:" + *s.msid);
    if (s.mslabel) lines.push_back(prefix + "mslabel:" + *s.mslabel);
    if (s.label) lines.push_back(prefix + "label:" + *s.label);
  }
  for (const auto& codec : rtp.codecs) {
    const std::string pt = std::to_string(codec.payloadType.value_or(0));
    lines.push_back("a=rtpmap:" + pt + " " + codec.str());
    for (const auto& fb : codec.rtcpFeedback)
      lines.push_back("a=rtcp-fb:" + pt + " " + fb.type + (fb.parameter ? " " + *fb.parameter : ""));
    // A codec without parameters gets no fmtp line at all.
    const std::string params = parameters_to_sdp(codec.parameters);
    if (!params.empty()) lines.push_back("a=fmtp:" + pt + " " + params);
  }
  for (const auto& c : ice_candidates) lines.push_back("a=candidate:" + candidate_to_sdp(c));
  if (ice_candidates_complete) lines.push_back("a=end-of-candidates");
  if (!ice.usernameFragment.empty()) lines.push_back("a=ice-ufrag:" + ice.usernameFragment);
  if (!ice.password.empty()) lines.push_back("a=ice-pwd:" + ice.password);
  if (ice_options) lines.push_back("a=ice-options:" + *ice_options);
  if (dtls) {
    for (const auto& f : dtls->fingerprints) lines.push_back("a=fingerprint:" + f.algorithm + " " + f.value);
    lines.push_back("a=setup:" + dtls_role_to_setup(dtls->role));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::string SessionDescription::str() const {
  std::vector<std::string> lines = {"v=" + std::to_string(version), "o=" + origin.value_or("None"),
                                    "s=" + name};
  if (host) lines.push_back("c=" + ipaddress_to_sdp(*host));
  lines.push_back("t=" + time);
  // The lite flag is stored per media section but written once for the session, so one section
  // with it set is enough. Parsing the result sets it on every section.
  if (std::any_of(media.begin(), media.end(), [](const MediaDescription& m) { return m.ice.iceLite; }))
    lines.push_back("a=ice-lite");
  for (const auto& g : group) lines.push_back("a=group:" + g.str());
  for (const auto& g : msid_semantic) lines.push_back("a=msid-semantic:" + g.str());
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  for (const auto& m : media) out += m.str();
  return out;
}

// Lines of unknown type and unknown attributes are skipped, so descriptions with extra extensions
// still parse. Order within the text matters only for which section a line belongs to and for
// repeated attributes, where a later single value replaces the earlier one.
SessionDescription SessionDescription::parse(const std::string& sdp) {
  std::vector<std::string> session_lines;
  std::vector<std::vector<std::string>> media_groups;
  for (auto& raw : split_lines(sdp)) {
    std::string line = trim(raw);
    // Everything from one m= line up to the next belongs to that section, so session-level lines
    // count only before the first m=. Each group therefore holds at least its m= line, which
    // media_lines[0] relies on.
    if (line.rfind("m=", 0) == 0) {
      media_groups.push_back({line});
    } else if (!media_groups.empty()) {
      media_groups.back().push_back(line);
    } else {
      session_lines.push_back(line);
    }
  }

  SessionDescription session;
  // These values have no place in SessionDescription; they are held here until they are copied
  // into each media section.
  std::vector<RTCDtlsFingerprint> dtls_fingerprints;
  std::optional<std::string> dtls_role;
  bool ice_lite = false;
  std::optional<std::string> ice_options, ice_password, ice_ufrag;

  for (const auto& line : session_lines) {
    if (line.rfind("v=", 0) == 0) {
      session.version = to_int<int>(line.substr(2), "version");
    } else if (line.rfind("o=", 0) == 0) {
      session.origin = line.substr(2);
    } else if (line.rfind("s=", 0) == 0) {
      session.name = line.substr(2);
    } else if (line.rfind("c=", 0) == 0) {
      session.host = ipaddress_from_sdp(line.substr(2));
    } else if (line.rfind("t=", 0) == 0) {
      session.time = line.substr(2);
    } else if (line.rfind("a=", 0) == 0) {
      auto [attr, value] = parse_attr(line);
      if (attr == "fingerprint") {
        dtls_fingerprints.push_back(parse_fingerprint(need(value, attr)));
      } else if (attr == "ice-lite") {
        ice_lite = true;
      } else if (attr == "ice-options") {
        ice_options = need(value, attr);
      } else if (attr == "ice-pwd") {
        ice_password = need(value, attr);
      } else if (attr == "ice-ufrag") {
        ice_ufrag = need(value, attr);
      } else if (attr == "group") {
        parse_group(session.group, need(value, attr));
      } else if (attr == "msid-semantic") {
        parse_group(session.msid_semantic, need(value, attr));
      } else if (attr == "setup") {
        dtls_role = dtls_setup_to_role(need(value, attr));
      }
    }
  }

  for (const auto& media_lines : media_groups) {
    MediaDescription media = parse_media_line(media_lines[0]);
    // Every section starts from its own copy of the session defaults. Its ICE values and setup
    // then replace them, but its fingerprints are appended, so a section can end up with those of
    // both levels.
    RTCDtlsParameters dtls{dtls_fingerprints, dtls_role.value_or("auto")};
    std::optional<std::string> role = dtls_role;
    media.ice.iceLite = ice_lite;
    media.ice.usernameFragment = ice_ufrag.value_or("");
    media.ice.password = ice_password.value_or("");
    media.ice_options = ice_options;

    // Starts at 1 because element 0 is the m= line already parsed.
    for (std::size_t i = 1; i < media_lines.size(); ++i) {
      const std::string& line = media_lines[i];
      if (line.rfind("c=", 0) == 0) {
        media.host = ipaddress_from_sdp(line.substr(2));
        continue;
      }
      if (line.rfind("a=", 0) != 0) continue;
      auto [attr, value] = parse_attr(line);
      if (attr == "candidate") {
        media.ice_candidates.push_back(candidate_from_sdp(need(value, attr)));
      } else if (attr == "end-of-candidates") {
        media.ice_candidates_complete = true;
      } else if (attr == "extmap") {
        auto bits = split_ws(need(value, attr));
        if (bits.size() < 2) throw ValueError("Invalid extmap: '" + *value + "'");
        // Without a slash, find returns npos and substr takes the whole field, so "3" and
        // "3/recvonly" both give id 3. The direction is dropped.
        std::string id = bits[0].substr(0, bits[0].find('/'));  // "1/sendonly" carries a direction
        media.rtp.headerExtensions.push_back(
            RTCRtpHeaderExtensionParameters{to_int<int>(id, "extmap id"), bits[1]});
      } else if (attr == "fingerprint") {
        dtls.fingerprints.push_back(parse_fingerprint(need(value, attr)));
      } else if (attr == "ice-options") {
        media.ice_options = need(value, attr);
      } else if (attr == "ice-pwd") {
        media.ice.password = need(value, attr);
      } else if (attr == "ice-ufrag") {
        media.ice.usernameFragment = need(value, attr);
      } else if (attr == "mid") {
        media.rtp.muxId = need(value, attr);
      } else if (attr == "msid") {
        media.msid = need(value, attr);
      } else if (attr == "rtcp") {
        auto [port, rest] = split_once(need(value, attr), ' ', "rtcp attribute");
        media.rtcp_port = to_int<int>(port, "rtcp port");
        media.rtcp_host = ipaddress_from_sdp(rest);
      } else if (attr == "rtcp-mux") {
        media.rtcp_mux = true;
      } else if (attr == "setup") {
        role = dtls_setup_to_role(need(value, attr));
      } else if (std::find(std::begin(kDirections), std::end(kDirections), attr) != std::end(kDirections)) {
        media.direction = attr;
      } else if (attr == "rtpmap") {
        // "111 opus/48000/2" in an audio section gives payload type 111, MIME type "audio/opus",
        // clock rate 48000 and 2 channels. Name and clock rate are required; an audio codec
        // without a third part has 1 channel.
        auto [format_id, format_desc] = split_once(need(value, attr), ' ', "rtpmap");
        std::vector<std::string> bits;
        std::stringstream in(format_desc);
        for (std::string bit; std::getline(in, bit, '/');) bits.push_back(bit);
        if (bits.size() < 2) throw ValueError("Invalid rtpmap: '" + *value + "'");
        RTCRtpCodecParameters codec;
        codec.mimeType = media.kind + "/" + bits[0];
        if (media.kind == "audio")
          codec.channels = bits.size() > 2 ? to_int<int>(bits[2], "channel count") : 1;
        codec.clockRate = to_int<int>(bits[1], "clock rate");
        codec.payloadType = payload_type(format_id, attr);
        // Payload types must be unique within a section, because the second pass looks codecs up
        // by them and an fmtp line would reach only the first match.
        if (std::any_of(media.rtp.codecs.begin(), media.rtp.codecs.end(),
                        [&](const auto& c) { return c.payloadType == codec.payloadType; }))
          throw ValueError("Duplicate payload type in rtpmap: '" + *value + "'");
        media.rtp.codecs.push_back(std::move(codec));
      } else if (attr == "ssrc-group") {
        const std::size_t before = media.ssrc_group.size();
        parse_group(media.ssrc_group, need(value, attr));
        // parse_group adds nothing for a blank value, and back() would then be an older group or
        // not exist. The converted numbers are discarded; the call only makes a malformed SSRC
        // throw.
        if (media.ssrc_group.size() > before)
          for (const auto& item : media.ssrc_group.back().items) to_int<uint32_t>(item, "ssrc");
      } else if (attr == "ssrc") {
        auto [ssrc_text, desc] = split_once(need(value, attr), ' ', "ssrc attribute");
        const auto ssrc = to_int<uint32_t>(ssrc_text, "ssrc");
        auto [ssrc_attr, ssrc_value] = split_once(desc, ':', "ssrc attribute");
        // Properties of one SSRC arrive on separate lines, such as "1234 cname:x" and "1234
        // msid:y", so each line updates the existing entry or creates it. Entries keep the order
        // in which the SSRCs first appear.
        auto it = std::find_if(media.ssrc.begin(), media.ssrc.end(), [&](auto& s) { return s.ssrc == ssrc; });
        if (it == media.ssrc.end()) {
          SsrcDescription info;
          info.ssrc = ssrc;
          media.ssrc.push_back(std::move(info));
          // Taken afresh because push_back may move the storage and invalidate the old iterator.
          it = media.ssrc.end() - 1;
        }
        // Other property names are ignored, though the SSRC's entry has been created by then.
        if (ssrc_attr == "cname") it->cname = ssrc_value;
        if (ssrc_attr == "msid") it->msid = ssrc_value;
        if (ssrc_attr == "mslabel") it->mslabel = ssrc_value;
        if (ssrc_attr == "label") it->label = ssrc_value;
      }
    }
    // DTLS parameters are set only when a setup attribute was seen at either level; fingerprints
    // alone do not produce them.
    if (role) {
      dtls.role = *role;
      media.dtls = std::move(dtls);
    }

    // Needs the codecs parsed above.
    for (std::size_t i = 1; i < media_lines.size(); ++i) {
      const std::string& line = media_lines[i];
      if (line.rfind("a=", 0) != 0) continue;
      auto [attr, value] = parse_attr(line);
      if (attr == "fmtp") {
        auto [format_id, format_desc] = split_once(need(value, attr), ' ', "fmtp");
        const int pt = payload_type(format_id, attr);
        auto codec = std::find_if(media.rtp.codecs.begin(), media.rtp.codecs.end(),
                                  [&](auto& c) { return c.payloadType == pt; });
        // Only payload types with an rtpmap line in this section are known, so an fmtp line for
        // any other one fails the whole parse.
        if (codec == media.rtp.codecs.end()) throw ValueError("a=fmtp for unknown payload type " + format_id);
        // Replaces the whole set, so when a codec has several fmtp lines the last one counts.
        codec->parameters = parameters_from_sdp(format_desc);
      } else if (attr == "rtcp-fb") {
        auto bits = split_ws(need(value, attr));
        if (bits.size() < 2) throw ValueError("Invalid rtcp-fb: '" + *value + "'");
        std::optional<int> pt;  // none: every codec ("*")
        if (bits[0] != "*") pt = payload_type(bits[0], attr);
        std::optional<std::string> parameter;
        if (bits.size() > 2) {
          // The parameter is the rest of the value after the second field.
          std::string rest = trim(*value);
          // For "96 nack pli", p1 is 2, p2 is 3 and p3 is 7, leaving "pli". Cutting the original
          // text, not using bits[2], keeps parameters made of several words.
          auto p1 = rest.find(' ');
          auto p2 = rest.find_first_not_of(' ', p1);
          auto p3 = rest.find(' ', p2);
          parameter = trim(rest.substr(p3 + 1));
        }
        for (auto& codec : media.rtp.codecs) {
          // An empty pt matches every codec. Feedback for a payload type without a codec matches
          // none and is dropped without an error, unlike fmtp.
          if (!pt || pt == codec.payloadType)
            codec.rtcpFeedback.push_back(RTCRtcpFeedback{bits[1], parameter});
        }
      }
    }
    session.media.push_back(std::move(media));
  }
  return session;
}

}  // namespace quorvel::rtc
