// Session descriptions: parsing and writing the SDP that offers and answers carry, in the shapes
// the peer connection negotiates with (one record per m-line, codecs as RTP parameters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/rtcrtpparameters.h"

namespace quorvel::rtc {

struct RTCSessionDescription {
  // Raises ValueError unless type is "offer", "pranswer", "answer" or "rollback".
  RTCSessionDescription(std::string sdp, std::string type);
  std::string sdp;
  std::string type;
};

// "semantic item item ..." of a=group and a=msid-semantic.
struct GroupDescription {
  std::string semantic;
  std::vector<std::string> items;
  std::string str() const;
  bool operator==(const GroupDescription&) const = default;
};

// The a=ssrc attributes of one SSRC.
struct SsrcDescription {
  uint32_t ssrc = 0;
  std::optional<std::string> cname;
  std::optional<std::string> msid;
  std::optional<std::string> mslabel;
  std::optional<std::string> label;
  bool operator==(const SsrcDescription&) const = default;
};

struct MediaDescription {
  MediaDescription(std::string kind, int port, std::string profile, std::vector<std::string> fmt);

  // rtp
  std::string kind;
  int port;
  std::optional<std::string> host;
  std::string profile;
  std::optional<std::string> direction;  // "sendrecv", "sendonly", "recvonly", "inactive"
  std::optional<std::string> msid;

  // rtcp
  std::optional<int> rtcp_port;
  std::optional<std::string> rtcp_host;
  bool rtcp_mux = false;

  // ssrc
  std::vector<SsrcDescription> ssrc;
  std::vector<GroupDescription> ssrc_group;

  // formats (payload types for audio and video)
  std::vector<std::string> fmt;
  RTCRtpParameters rtp;

  // DTLS: absent when the m-line has no a=setup
  std::optional<RTCDtlsParameters> dtls;

  // ICE
  RTCIceParameters ice;
  std::vector<RTCIceCandidate> ice_candidates;
  bool ice_candidates_complete = false;
  std::optional<std::string> ice_options;

  std::string str() const;
};

struct SessionDescription {
  int version = 0;
  std::optional<std::string> origin;
  std::string name = "-";
  std::string time = "0 0";
  std::optional<std::string> host;
  std::vector<GroupDescription> group;
  std::vector<GroupDescription> msid_semantic;
  std::vector<MediaDescription> media;
  std::optional<std::string> type;

  // Malformed text raises ValueError.
  static SessionDescription parse(const std::string& sdp);
  std::string str() const;
};

// "auto" -> "actpass", "client" -> "active", "server" -> "passive", and back.
std::string dtls_role_to_setup(const std::string& role);
std::string dtls_setup_to_role(const std::string& setup);

// "IN IP4 a.b.c.d" / "IN IP6 ..." for an address.
std::string ipaddress_to_sdp(const std::string& address);

}  // namespace quorvel::rtc
