#!/usr/bin/python3
"""An independent WebRTC peer on Debian's python3-aiortc: it answers one offer and sends the audio
it receives back on the same connection, through the local TURN relay.

The offer comes from a file (or standard input with "-") and the answer goes to a file, or both
travel over a small WebSocket endpoint on 127.0.0.1 in the signalling shape of the conversion
service ({"type": "offer", "sdp": ...} in, {"type": "answer", "sdp": ...} out). State changes are
printed on standard output, one line each, so a test can follow them.

    /usr/bin/python3 tools/standins/webrtc_peer.py --turn turn:127.0.0.1:3478 \
        --turn-username quorvel --turn-credential secret --offer offer.json --answer answer.json

Run it with Debian's interpreter (/usr/bin/python3): the python3 first on PATH may lack aiortc.
"""

import argparse
import asyncio
import fractions
import json
import os
import signal
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaRelay

# aiortc 1.4 leaves out loopback host addresses and has no relay-only policy; everything here
# runs on 127.0.0.1, so its only host address is the loopback one and the relay is the TURN server.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def use_session_audio():
    """Opus at 16 kHz mono in 20 ms frames, as the conversion service runs it (the SDP still says
    opus/48000/2)."""
    from aiortc.codecs import opus

    opus.CHANNELS = 1
    opus.SAMPLE_RATE = 16000
    opus.SAMPLES_PER_FRAME = 320
    opus.TIME_BASE = fractions.Fraction(1, 16000)
    opus.LAYOUT = "mono"

    # aiortc 1.4 reads no LAYOUT: its decoder always builds stereo frames (half of each left
    # unwritten by a mono decoder) and its encoder always makes mono input stereo, which a mono
    # encoder then reads as half a frame at half the pitch. Frames stay mono both ways here.
    import audioop

    from av import AudioFrame

    def decode(self, encoded_frame):
        frame = AudioFrame(format="s16", layout="mono", samples=opus.SAMPLES_PER_FRAME)
        frame.pts = encoded_frame.timestamp
        frame.sample_rate = opus.SAMPLE_RATE
        frame.time_base = opus.TIME_BASE
        length = opus.lib.opus_decode(self.decoder, encoded_frame.data, len(encoded_frame.data),
                                      opus.ffi.cast("int16_t *", frame.planes[0].buffer_ptr),
                                      opus.SAMPLES_PER_FRAME, 0)
        assert length == opus.SAMPLES_PER_FRAME
        return [frame]

    def encode(self, frame, force_keyframe=False):
        channels = len(frame.layout.channels)
        data = bytes(frame.planes[0])
        timestamp = frame.pts
        if frame.sample_rate != opus.SAMPLE_RATE:
            data, self.rate_state = audioop.ratecv(data, opus.SAMPLE_WIDTH, channels, frame.sample_rate,
                                                   opus.SAMPLE_RATE, self.rate_state)
            timestamp = (timestamp * opus.SAMPLE_RATE) // frame.sample_rate
        if channels == 2:
            data = audioop.tomono(data, opus.SAMPLE_WIDTH, 0.5, 0.5)
        length = opus.lib.opus_encode(self.encoder, opus.ffi.cast("int16_t*", opus.ffi.from_buffer(data)),
                                      opus.SAMPLES_PER_FRAME, self.cdata, len(self.cdata))
        assert length > 0
        return [self.buffer[0:length]], timestamp

    opus.OpusDecoder.decode = decode
    opus.OpusEncoder.encode = encode


def use_audio_nack():
    """Generic NACK for Opus, which aiortc 1.4 offers for video only: listed in the SDP and a NACK
    generator in every audio receiver."""
    from aiortc import codecs, rtcrtpreceiver
    from aiortc.rtcrtpparameters import RTCRtcpFeedback

    for codec in codecs.CODECS["audio"]:
        if codec.mimeType.lower() == "audio/opus" and RTCRtcpFeedback(type="nack") not in codec.rtcpFeedback:
            codec.rtcpFeedback.append(RTCRtcpFeedback(type="nack"))
    original_init = rtcrtpreceiver.RTCRtpReceiver.__init__

    def init(self, kind, transport):
        original_init(self, kind, transport)
        if kind == "audio":
            self._RTCRtpReceiver__nack_generator = rtcrtpreceiver.NackGenerator()

    rtcrtpreceiver.RTCRtpReceiver.__init__ = init


def say(*parts):
    print(*parts, flush=True)


class EchoPeer:
    def __init__(self, config):
        self.pc = RTCPeerConnection(config)
        self.relay = MediaRelay()
        self.closed = asyncio.Event()
        pc = self.pc

        @pc.on("connectionstatechange")
        async def on_connectionstatechange():
            say("connectionState:", pc.connectionState)
            if pc.connectionState in ("failed", "closed"):
                self.closed.set()

        @pc.on("iceconnectionstatechange")
        async def on_iceconnectionstatechange():
            say("iceConnectionState:", pc.iceConnectionState)

        @pc.on("icegatheringstatechange")
        async def on_icegatheringstatechange():
            say("iceGatheringState:", pc.iceGatheringState)

        @pc.on("signalingstatechange")
        async def on_signalingstatechange():
            say("signalingState:", pc.signalingState)

        @pc.on("track")
        def on_track(track):
            say("track:", track.kind)
            if track.kind == "audio":
                # The received voice goes back on the same transceiver.
                pc.addTrack(self.relay.subscribe(track))

    async def answer(self, offer_sdp):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription

    async def close(self):
        await self.pc.close()


def configuration(args):
    return RTCConfiguration(
        iceServers=[RTCIceServer(urls=args.turn, username=args.turn_username, credential=args.turn_credential)]
    )


def read_offer(path):
    text = sys.stdin.read() if path == "-" else open(path, encoding="utf-8").read()
    message = json.loads(text)
    if message.get("type") != "offer" or "sdp" not in message:
        raise ValueError("expected a JSON offer with 'type' and 'sdp'")
    return message["sdp"]


def write_answer(path, description):
    text = json.dumps({"sdp": description.sdp, "type": description.type})
    if path == "-":
        say("answer:", text)
        return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)  # readers never see half a file


async def run_files(args, stop):
    peer = EchoPeer(configuration(args))
    try:
        write_answer(args.answer, await peer.answer(read_offer(args.offer)))
        say("answered")
        waiters = [asyncio.ensure_future(stop.wait()), asyncio.ensure_future(peer.closed.wait())]
        await asyncio.wait(waiters, timeout=args.lifetime, return_when=asyncio.FIRST_COMPLETED)
        for w in waiters:
            w.cancel()
    finally:
        await peer.close()
        say("closed")


async def run_websocket(args, stop):
    import websockets

    peers = set()

    async def serve(ws):
        peer = EchoPeer(configuration(args))
        peers.add(peer)
        try:
            async for raw in ws:
                message = json.loads(raw)
                if message.get("type") == "offer":
                    answer = await peer.answer(message["sdp"])
                    await ws.send(json.dumps({"sdp": answer.sdp, "type": answer.type}))
                    say("answered")
                # other messages ("session-settings", ...) are not this peer's business
        finally:
            peers.discard(peer)
            await peer.close()
            say("closed")

    async with websockets.serve(serve, "127.0.0.1", args.ws_port) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        say("listening:", port)
        try:
            await asyncio.wait_for(stop.wait(), timeout=args.lifetime)
        except asyncio.TimeoutError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--turn", required=True, help='TURN URL, "turn:host[:port][?transport=udp]"')
    parser.add_argument("--turn-username", required=True)
    parser.add_argument("--turn-credential", required=True)
    parser.add_argument("--offer", help='JSON offer file, "-" for standard input')
    parser.add_argument("--answer", default="-", help='JSON answer file, "-" for standard output')
    parser.add_argument("--ws-port", type=int, help="serve offers over a WebSocket on 127.0.0.1 (0: any port)")
    parser.add_argument("--session-audio", action="store_true", help="Opus at 16 kHz mono, as the service runs it")
    parser.add_argument("--audio-nack", action="store_true", help="generic NACK for Opus in both directions")
    parser.add_argument("--lifetime", type=float, default=120.0, help="seconds before the peer ends by itself")
    parser.add_argument("--log-ice", action="store_true", help="print every ICE check it sends and receives")
    args = parser.parse_args()
    if (args.offer is None) == (args.ws_port is None):
        parser.error("give either --offer or --ws-port")

    if args.log_ice:
        import logging

        logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="%(name)s %(message)s")
        logging.getLogger("aioice.ice").setLevel(logging.DEBUG)
    if args.session_audio:
        use_session_audio()
    if args.audio_nack:
        use_audio_nack()

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    work = run_files(args, stop) if args.offer is not None else run_websocket(args, stop)
    try:
        loop.run_until_complete(work)
    finally:
        loop.close()


if __name__ == "__main__":
    main()
