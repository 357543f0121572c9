// Interop with an independent implementation (python3-aiortc): packets it wrote parse here
// to the fields it gives them, and packets written here parse there to the same fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/hex.h"
#include "foundation/errors.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace quorvel::rtc {
namespace {

using nlohmann::json;

// Writes two lower-case digits for each byte, high nibble first, so 0xde becomes "de". Results are
// compared as plain strings with the fixture's hex, so a change of letter case here would fail
// those checks.
std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}


// The field form the fixture script writes.
json fields(const RtpPacket& p) {
  // An extension that is not set is left out instead of written as null. Comparing whole objects
  // therefore also catches an extension that one side found and the other did not. Elements kept
  // in `raw` are not part of this form.
  json ext = json::object();
  const auto& x = p.extensions;
  if (x.mid) ext["mid"] = *x.mid;
  if (x.audio_level) ext["audio_level"] = json::array({x.audio_level->vad, x.audio_level->level});
  if (x.abs_send_time) ext["abs_send_time"] = *x.abs_send_time;
  if (x.transmission_offset) ext["transmission_offset"] = *x.transmission_offset;
  if (x.transport_sequence_number) ext["transport_sequence_number"] = *x.transport_sequence_number;
  return {{"version", p.version},
          {"marker", p.marker},
          {"payload_type", p.payload_type},
          {"sequence_number", p.sequence_number},
          {"timestamp", p.timestamp},
          {"ssrc", p.ssrc},
          {"csrc", p.csrc},
          {"padding_size", p.padding_size},
          {"payload", to_hex(p.payload)},
          {"extensions", ext}};
}

json fields(const RtcpReceiverInfo& r) {
  return {{"ssrc", r.ssrc},
          {"fraction_lost", r.fraction_lost},
          {"packets_lost", r.packets_lost},
          {"highest_sequence", r.highest_sequence},
          {"jitter", r.jitter},
          {"lsr", r.lsr},
          {"dlsr", r.dlsr}};
}

json reports(const std::vector<RtcpReceiverInfo>& rs) {
  // Starts as an array because a default json value is null, and null does not equal the [] of a
  // packet without reports.
  json a = json::array();
  for (const auto& r : rs) a.push_back(fields(r));
  return a;
}

// Tries the packet types one after the other. The nested report and chunk lists keep their order,
// so the comparison is sensitive to it.
json fields(const AnyRtcpPacket& packet) {
  if (auto* p = std::get_if<RtcpSrPacket>(&packet)) {
    const auto& s = p->sender_info;
    return {{"type", "sr"},
            {"ssrc", p->ssrc},
            {"sender_info",
             {{"ntp_timestamp", s.ntp_timestamp},
              {"rtp_timestamp", s.rtp_timestamp},
              {"packet_count", s.packet_count},
              {"octet_count", s.octet_count}}},
            {"reports", reports(p->reports)}};
  }
  if (auto* p = std::get_if<RtcpRrPacket>(&packet))
    return {{"type", "rr"}, {"ssrc", p->ssrc}, {"reports", reports(p->reports)}};
  if (auto* p = std::get_if<RtcpSdesPacket>(&packet)) {
    json chunks = json::array();
    for (const auto& c : p->chunks) {
      json items = json::array();
      // Item values are raw bytes and go out as hex, since a JSON string must be valid UTF-8.
      for (const auto& [t, v] : c.items) items.push_back(json::array({t, to_hex(v)}));
      chunks.push_back({{"ssrc", c.ssrc}, {"items", items}});
    }
    return {{"type", "sdes"}, {"chunks", chunks}};
  }
  if (auto* p = std::get_if<RtcpByePacket>(&packet)) return {{"type", "bye"}, {"sources", p->sources}};
  if (auto* p = std::get_if<RtcpRtpfbPacket>(&packet)) {
    return {{"type", "rtpfb"},
            {"fmt", p->fmt},
            {"ssrc", p->ssrc},
            {"media_ssrc", p->media_ssrc},
            {"lost", p->lost}};
  }
  // The last alternative is taken with std::get, so a variant holding a type not handled above
  // throws instead of being reported as psfb.
  const auto& p = std::get<RtcpPsfbPacket>(packet);
  json out = {{"type", "psfb"},
              {"fmt", p.fmt},
              {"ssrc", p.ssrc},
              {"media_ssrc", p.media_ssrc},
              {"fci", to_hex(p.fci)}};
  // Application feedback gets a decoded "remb" entry beside its raw fci. If unpacking throws
  // ValueError, `out` has not been touched yet, so the key is absent and the raw fci alone is
  // compared.
  if (p.fmt == RTCP_PSFB_APP) {
    try {
      auto [bitrate, ssrcs] = unpack_remb_fci(p.fci);
      out["remb"] = {{"bitrate", bitrate}, {"ssrcs", ssrcs}};
    } catch (const ValueError&) {
    }
  }
  return out;
}

json fields(const std::vector<AnyRtcpPacket>& packets) {
  json a = json::array();
  for (const auto& p : packets) a.push_back(fields(p));
  return a;
}

const std::string source_dir = QUORVEL_SOURCE_DIR;

// A file that can't be opened reads as empty input, which makes json::parse throw and the calling
// test fail.
json load_fixtures() {
  std::ifstream in(source_dir + "/tests/rtc/fixtures/aiortc_packets.json");
  return json::parse(in);
}

// Elements in a packet carry only an id, so the ids must be the ones the fixture packets were
// written with. Each entry is an [id, uri] pair.
HeaderExtensionsMap map_of(const json& fixtures) {
  std::vector<std::pair<int, std::string>> pairs;
  for (const auto& e : fixtures["extensions"]) pairs.emplace_back(e[0].get<int>(), e[1].get<std::string>());
  HeaderExtensionsMap map;
  map.configure(pairs);
  return map;
}

TEST(RtpInterop, AiortcRtpParsesToTheSameFields) {
  const json fx = load_fixtures();
  const auto map = map_of(fx);
  // Counts the cases that were run. Without the check at the end, a fixture file with no matching
  // kind would pass with nothing compared.
  int n = 0;
  for (const auto& c : fx["cases"]) {
    if (c["kind"] != "rtp") continue;
    ++n;
    const Bytes data = quorvel::testing::hex(c["hex"]);
    const RtpPacket p = RtpPacket::parse(data, map);
    EXPECT_EQ(fields(p), c["fields"]) << c["name"];
    // Written again: the same bytes, apart from the content of padding (random there, zero here).
    Bytes expected = data;
    // The last byte of the packet is the padding count and has to stay, hence end() - 1. With
    // padding_size 4, three bytes are cleared and the final 4 is kept; with 1, the range is empty.
    if (p.padding_size) std::fill(expected.end() - p.padding_size, expected.end() - 1, 0);
    EXPECT_EQ(to_hex(p.serialize(map)), to_hex(expected)) << c["name"];
  }
  EXPECT_GE(n, 8);
}

TEST(RtpInterop, AiortcRtcpParsesToTheSameFields) {
  const json fx = load_fixtures();
  int n = 0;
  for (const auto& c : fx["cases"]) {
    if (c["kind"] != "rtcp") continue;
    ++n;
    const Bytes data = quorvel::testing::hex(c["hex"]);
    const auto packets = RtcpPacket::parse(data);
    json expected = c["packets"];
    // aiortc's NACK decoder does not wrap (it says 65537 where the packet means 1); ours does.
    for (auto& p : expected) {
      // A NACK base of 65535 with its second mask bit set means 65535 + 2 = 65537, which is
      // sequence number 1 after the modulo.
      if (p["type"] == "rtpfb") {
        for (auto& s : p["lost"]) s = s.get<int>() % 65536;
      }
    }
    EXPECT_EQ(fields(packets), expected) << c["name"];
    // Written again, the packets parse to the same fields; SDES padding may differ in length.
    EXPECT_EQ(RtcpPacket::parse(serialize(packets)), packets) << c["name"];
    // The byte comparison is skipped by case name, so a fixture case with SDES in it needs "sdes"
    // in its name.
    if (c["name"].get<std::string>().find("sdes") == std::string::npos) {
      EXPECT_EQ(to_hex(serialize(packets)), c["hex"]) << c["name"];
    }
  }
  EXPECT_GE(n, 15);
}

// Runs the fixture script's check mode on the lines and returns its JSON answer.
json aiortc_check(const std::vector<std::string>& lines) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running at the same time from overwriting each other's
  // input.
  const auto input = dir / ("rtp_interop_" + std::to_string(::getpid()) + ".txt");
  {
    // The inner block closes the stream, so the lines are flushed to disk before the command reads
    // them.
    std::ofstream out(input);
    for (const auto& l : lines) out << l << "\n";
  }
  const std::string cmd =
      "/usr/bin/python3 " + source_dir + "/tools/rtp_fixtures.py check < " + input.string();
  std::string text;
  // If the pipe can't be opened, `text` stays empty and the parse below throws. A non-zero exit
  // status is recorded as a failure, but the function still goes on to remove the file.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t k = 0;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, k);
    EXPECT_EQ(::pclose(f), 0);
  }
  // Removed before parsing, so an answer that is not JSON leaves no file behind.
  std::filesystem::remove(input);
  return json::parse(text);
}

TEST(RtpInterop, PacketsWrittenHereParseInAiortc) {
  const json fx = load_fixtures();
  // The map needs an id for every extension set below: a value without one is not written, and the
  // comparison would then fail.
  const auto map = map_of(fx);
  std::vector<RtpPacket> rtp;
  {
    // One packet is changed step by step, and each push_back stores a copy of its current state.
    // The sequence number and timestamp start at their largest values.
    RtpPacket p(111, 65535, 0xFFFFFFFF);
    p.ssrc = 0x01020304;
    p.marker = 1;
    p.payload = {0xde, 0xad};
    p.extensions.mid = "0";
    p.extensions.audio_level = AudioLevel{false, 30};
    rtp.push_back(p);
    p.extensions.abs_send_time = 0xFFFFFF;
    p.extensions.transmission_offset = -1000;
    p.extensions.transport_sequence_number = 1;
    p.csrc = {9, 10, 11};
    rtp.push_back(p);
    // Clears the extensions only; the marker, payload and three CSRCs carry over into this packet.
    p.extensions = {};
    p.extensions.mid = std::string(30, 'z');  // two-byte form
    p.padding_size = 7;
    rtp.push_back(p);
    RtpPacket orig(96, 500, 42);
    orig.ssrc = 1000;
    orig.payload = {1, 2, 3};
    // The RTX payload begins with the original sequence number, 500 = 0x01F4, so it is 01 f4 01 02
    // 03.
    rtp.push_back(wrap_rtx(orig, 97, 65535, 2000));
  }
  // Packet loss is a signed 24-bit field, and -8388608 and 8388607 are its two ends. A NACK entry
  // reaches 16 past its base, so 16 fits with 0 and 116 with 100, while 117 needs another entry.
  std::vector<std::vector<AnyRtcpPacket>> rtcp = {
      {RtcpSrPacket{1, {0xE5F0A1B2C3D4E5F6ull, 1, 2, 3}, {{4, 5, -6, 7, 8, 9, 10}}},
       RtcpSdesPacket{{{1, {{RTCP_SDES_CNAME, Bytes(13, 'q')}}}}}},
      {RtcpRrPacket{2, {{3, 0, -8388608, 65536 * 3 + 1, 1, 2, 3}, {4, 255, 8388607, 0, 0, 0, 0}}}},
      {RtcpByePacket{{1, 2}}},
      {RtcpRtpfbPacket{RTCP_RTPFB_NACK, 1, 2, {0, 1, 3, 8, 16, 100, 116, 117}, {}}},
      {RtcpPsfbPacket{RTCP_PSFB_PLI, 1, 2, {}}},
      {RtcpPsfbPacket{RTCP_PSFB_APP, 1, 0, pack_remb_fci(987654321, {5, 6, 7})}},
  };
  std::vector<std::string> lines;
  for (const auto& p : rtp) lines.push_back("rtp " + to_hex(p.serialize(map)));
  for (const auto& c : rtcp) lines.push_back("rtcp " + to_hex(serialize(c)));
  const json answer = aiortc_check(lines);
  // Must stop the test on a mismatch, because the loops below index `answer` by line number.
  ASSERT_EQ(answer.size(), lines.size());
  // Runs on through both loops, which must visit the packets in the order the lines were written:
  // RTP first, then RTCP.
  size_t i = 0;
  for (const auto& p : rtp) {
    RtpPacket expected = p;
    EXPECT_EQ(answer[i], fields(expected)) << lines[i];
    ++i;
  }
  for (const auto& c : rtcp) {
    // REMB stores a bitrate as an 18-bit mantissa and an exponent, which can't hold 987654321
    // exactly. The expected value is unpacked from the packed fci, so both sides see the rounded
    // figure.
    EXPECT_EQ(answer[i], fields(c)) << lines[i];
    ++i;
  }
}

}  // namespace
}  // namespace quorvel::rtc
