#!/usr/bin/python3
"""Interop fixtures for the RTP/RTCP packet code, made with Debian's python3-aiortc.

  rtp_fixtures.py generate > tests/rtc/fixtures/aiortc_packets.json
      packets that aiortc serialises, with the fields aiortc gives them
  rtp_fixtures.py rate > tests/rtc/fixtures/aiortc_rate.json
      a received-packet trace with a congested stretch and the estimates aiortc's
      RemoteBitrateEstimator gives for it
  rtp_fixtures.py check < lines
      each line "rtp <hex>" or "rtcp <hex>": aiortc parses it; one JSON array of the fields
      (or {"error": text}) is printed, in line order

RTP packets use the extension ids below (EXTENSIONS), for both directions.
"""
import json
import sys

from aiortc import rtp
from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters

EXTENSIONS = [
    (1, "urn:ietf:params:rtp-hdrext:sdes:mid"),
    (2, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"),
    (3, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"),
    (4, "urn:ietf:params:rtp-hdrext:toffset"),
    (5, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
]


def extensions_map():
    m = rtp.HeaderExtensionsMap()
    m.configure(
        RTCRtpParameters(
            headerExtensions=[RTCRtpHeaderExtensionParameters(id=i, uri=u) for i, u in EXTENSIONS]
        )
    )
    return m


def rtp_fields(p):
    x = p.extensions
    ext = {}
    if x.mid is not None:
        ext["mid"] = x.mid
    if x.audio_level is not None:
        ext["audio_level"] = [bool(x.audio_level[0]), x.audio_level[1]]
    if x.abs_send_time is not None:
        ext["abs_send_time"] = x.abs_send_time
    if x.transmission_offset is not None:
        ext["transmission_offset"] = x.transmission_offset
    if x.transport_sequence_number is not None:
        ext["transport_sequence_number"] = x.transport_sequence_number
    return {
        "version": p.version,
        "marker": p.marker,
        "payload_type": p.payload_type,
        "sequence_number": p.sequence_number,
        "timestamp": p.timestamp,
        "ssrc": p.ssrc,
        "csrc": list(p.csrc),
        "padding_size": p.padding_size,
        "payload": p.payload.hex(),
        "extensions": ext,
    }


def report_fields(r):
    return {
        "ssrc": r.ssrc,
        "fraction_lost": r.fraction_lost,
        "packets_lost": r.packets_lost,
        "highest_sequence": r.highest_sequence,
        "jitter": r.jitter,
        "lsr": r.lsr,
        "dlsr": r.dlsr,
    }


def rtcp_fields(p):
    if isinstance(p, rtp.RtcpSrPacket):
        s = p.sender_info
        return {
            "type": "sr",
            "ssrc": p.ssrc,
            "sender_info": {
                "ntp_timestamp": s.ntp_timestamp,
                "rtp_timestamp": s.rtp_timestamp,
                "packet_count": s.packet_count,
                "octet_count": s.octet_count,
            },
            "reports": [report_fields(r) for r in p.reports],
        }
    if isinstance(p, rtp.RtcpRrPacket):
        return {"type": "rr", "ssrc": p.ssrc, "reports": [report_fields(r) for r in p.reports]}
    if isinstance(p, rtp.RtcpSdesPacket):
        return {
            "type": "sdes",
            "chunks": [
                {"ssrc": c.ssrc, "items": [[t, v.hex()] for t, v in c.items]} for c in p.chunks
            ],
        }
    if isinstance(p, rtp.RtcpByePacket):
        return {"type": "bye", "sources": list(p.sources)}
    if isinstance(p, rtp.RtcpRtpfbPacket):
        return {"type": "rtpfb", "fmt": p.fmt, "ssrc": p.ssrc, "media_ssrc": p.media_ssrc, "lost": list(p.lost)}
    if isinstance(p, rtp.RtcpPsfbPacket):
        out = {"type": "psfb", "fmt": p.fmt, "ssrc": p.ssrc, "media_ssrc": p.media_ssrc, "fci": p.fci.hex()}
        if p.fmt == rtp.RTCP_PSFB_APP:
            try:
                bitrate, ssrcs = rtp.unpack_remb_fci(p.fci)
                out["remb"] = {"bitrate": bitrate, "ssrcs": ssrcs}
            except ValueError:
                pass
        return out
    raise TypeError(type(p))


def rtp_case(name, packet):
    data = packet.serialize(extensions_map())
    parsed = rtp.RtpPacket.parse(data, extensions_map())
    return {"name": name, "kind": "rtp", "hex": data.hex(), "fields": rtp_fields(parsed)}


def rtcp_case(name, packets=None, data=None):
    if data is None:
        data = b"".join(bytes(p) for p in packets)
    return {
        "name": name,
        "kind": "rtcp",
        "hex": data.hex(),
        "packets": [rtcp_fields(p) for p in rtp.RtcpPacket.parse(data)],
    }


def generate():
    cases = []
    p = rtp.RtpPacket(payload_type=111, sequence_number=0, timestamp=0, ssrc=1, payload=b"\x01\x02\x03")
    cases.append(rtp_case("plain", p))

    p = rtp.RtpPacket(payload_type=96, marker=1, sequence_number=65535, timestamp=0xFFFFFFFF, ssrc=0xFFFFFFFF,
                      payload=bytes(range(40)))
    p.csrc = [1, 0xDEADBEEF]
    cases.append(rtp_case("marker, csrc, maximum numbers", p))

    p = rtp.RtpPacket(payload_type=111, sequence_number=1234, timestamp=960, ssrc=42, payload=b"\xfc\xff\xfe")
    p.extensions.mid = "0"
    p.extensions.audio_level = (False, 127)
    p.extensions.abs_send_time = 0xABCDEF
    cases.append(rtp_case("audio extensions, one-byte form", p))

    p = rtp.RtpPacket(payload_type=111, sequence_number=7, timestamp=1, ssrc=42, payload=b"x")
    p.extensions.mid = "a-mid-longer-than-16"
    p.extensions.audio_level = (True, 3)
    cases.append(rtp_case("two-byte form", p))

    p = rtp.RtpPacket(payload_type=97, sequence_number=9, timestamp=90000, ssrc=5, payload=b"video")
    # (aiortc writes toffset in 2 bytes and reads 3, so it is left out here.)
    p.extensions.transport_sequence_number = 0xBEEF
    cases.append(rtp_case("transport-cc", p))

    p = rtp.RtpPacket(payload_type=111, sequence_number=3, timestamp=3, ssrc=3, payload=b"pad")
    p.padding_size = 5
    cases.append(rtp_case("padding", p))

    p = rtp.RtpPacket(payload_type=96, marker=1, sequence_number=0x1234, timestamp=77, ssrc=1000, payload=b"orig")
    p.extensions.mid = "1"
    cases.append(rtp_case("rtx wrap", rtp.wrap_rtx(p, payload_type=97, sequence_number=9, ssrc=2000)))

    cases.append(rtp_case("empty payload", rtp.RtpPacket(payload_type=0, sequence_number=1, timestamp=2, ssrc=3)))

    sr = rtp.RtcpSrPacket(
        ssrc=0x11223344,
        sender_info=rtp.RtcpSenderInfo(ntp_timestamp=0xE5F0A1B2C3D4E5F6, rtp_timestamp=123456, packet_count=50,
                                       octet_count=4000),
        reports=[
            rtp.RtcpReceiverInfo(ssrc=1, fraction_lost=64, packets_lost=-3, highest_sequence=70000, jitter=12,
                                 lsr=98304, dlsr=16384),
            rtp.RtcpReceiverInfo(ssrc=2, fraction_lost=255, packets_lost=8388607, highest_sequence=0xFFFFFFFF,
                                 jitter=0, lsr=0, dlsr=0),
        ],
    )
    cases.append(rtcp_case("sender report with blocks", [sr]))
    cases.append(rtcp_case("receiver report, empty", [rtp.RtcpRrPacket(ssrc=9)]))
    cases.append(rtcp_case("receiver report", [rtp.RtcpRrPacket(ssrc=9, reports=[
        rtp.RtcpReceiverInfo(ssrc=10, fraction_lost=1, packets_lost=-8388608, highest_sequence=65536 + 5,
                             jitter=99, lsr=7, dlsr=8)])]))
    for n in (1, 12, 13, 14, 15, 16):
        cases.append(rtcp_case(f"sdes cname of {n}", [rtp.RtcpSdesPacket(chunks=[
            rtp.RtcpSourceInfo(ssrc=0xCAFE, items=[(1, b"c" * n)])])]))
    cases.append(rtcp_case("bye", [rtp.RtcpByePacket(sources=[1, 2, 3])]))
    cases.append(rtcp_case("nack 0 1 3 8 16", [rtp.RtcpRtpfbPacket(fmt=1, ssrc=1, media_ssrc=2, lost=[0, 1, 3, 8, 16])]))
    cases.append(rtcp_case("nack several entries",
                           [rtp.RtcpRtpfbPacket(fmt=1, ssrc=1, media_ssrc=2, lost=[12, 13, 40, 41, 57, 100])]))
    # PID 65534 with bits 0 and 2 (65535 and 1 after the wrap); aiortc itself reports 65536 for the last.
    cases.append(rtcp_case("nack across the wrap", data=bytes.fromhex("81cd0003" "00000001" "00000002" "fffe0005")))
    cases.append(rtcp_case("pli", [rtp.RtcpPsfbPacket(fmt=rtp.RTCP_PSFB_PLI, ssrc=1, media_ssrc=2)]))
    cases.append(rtcp_case("remb", [rtp.RtcpPsfbPacket(fmt=rtp.RTCP_PSFB_APP, ssrc=1, media_ssrc=0,
                                                       fci=rtp.pack_remb_fci(4160000, [1234, 5678]))]))
    cases.append(rtcp_case("remb large", [rtp.RtcpPsfbPacket(fmt=rtp.RTCP_PSFB_APP, ssrc=1, media_ssrc=0,
                                                             fci=rtp.pack_remb_fci(123456789012, [7]))]))
    cases.append(rtcp_case("compound sr sdes", [
        rtp.RtcpSrPacket(ssrc=5, sender_info=rtp.RtcpSenderInfo(ntp_timestamp=1, rtp_timestamp=2, packet_count=3,
                                                                octet_count=4)),
        rtp.RtcpSdesPacket(chunks=[rtp.RtcpSourceInfo(ssrc=5, items=[(1, b"{cname-uuid}")])]),
    ]))
    cases.append(rtcp_case("compound rr bye", [rtp.RtcpRrPacket(ssrc=5), rtp.RtcpByePacket(sources=[5])]))
    json.dump({"extensions": EXTENSIONS, "cases": cases}, sys.stdout, indent=1)
    sys.stdout.write("\n")


def check():
    out = []
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        kind, _, data = line.partition(" ")
        try:
            data = bytes.fromhex(data)
            if kind == "rtp":
                out.append(rtp_fields(rtp.RtpPacket.parse(data, extensions_map())))
            else:
                out.append([rtcp_fields(p) for p in rtp.RtcpPacket.parse(data)])
        except Exception as e:  # the caller compares; any failure is a result
            out.append({"error": f"{type(e).__name__}: {e}"})
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


def rate():
    import random

    from aiortc.rate import RemoteBitrateEstimator

    rng = random.Random(7)
    estimator = RemoteBitrateEstimator()
    trace, estimates = [], []
    start_s = 60.0  # abs-send-time (24 bits, 6.18 seconds) wraps at 64 s, inside the trace
    queue_ms = 0.0
    for frame in range(400):
        send_s = start_s + frame / 30
        if 150 <= frame < 240:
            queue_ms += 2.5  # congestion: the queue grows
        elif queue_ms > 0:
            queue_ms = max(0.0, queue_ms - 5)
        for k in range(3):
            t = send_s + k * 0.0005
            abs_send_time = int(t * (1 << 18)) & 0xFFFFFF
            arrival_ms = int(t * 1000 + 40 + queue_ms + rng.random() * 3)
            size = 1000 + rng.randrange(200)
            ssrc = 1111 if k < 2 else 2222
            trace.append([arrival_ms, abs_send_time, size, ssrc])
            result = estimator.add(arrival_time_ms=arrival_ms, abs_send_time=abs_send_time,
                                   payload_size=size, ssrc=ssrc)
            if result is not None:
                estimates.append([len(trace) - 1, result[0], result[1]])
    json.dump({"trace": trace, "estimates": estimates}, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    {"generate": generate, "check": check, "rate": rate}[sys.argv[1]]()
