#!/usr/bin/python3
"""One full-duplex call between two python3-aiortc peers in this process, through a TURN relay:
16 kHz mono Opus in 20 ms frames both ways for a fixed time. Prints the process CPU time per
second of call and the one-way latency from handing a frame to the sender until the other peer
has decoded it.

    /usr/bin/python3 tools/bench/aiortc_call.py --turn turn:127.0.0.1:3478 \
        --turn-username user --turn-credential secret --seconds 10 [--mode clean] [--json out.json]

Both peers live in one process so that one clock measures the latency. Run it with Debian's
interpreter (/usr/bin/python3): the python3 first on PATH may lack aiortc.
"""

import argparse
import asyncio
import fractions
import json
import os
import sys
import time

import aioice.ice
import aiortc
import av
import numpy
from aiortc import (
    MediaStreamTrack,
    RTCConfiguration,
    RTCIceServer,
    RTCPeerConnection,
)
from aiortc.mediastreams import MediaStreamError

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import call_stats  # noqa: E402

# aiortc 1.4 has no relay-only policy and leaves out loopback addresses: with no host address
# at all, the relay allocation is each peer's only candidate, so the call goes through the relay.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: []

RATE = 16000
FRAME_SAMPLES = 320
FRAME_S = FRAME_SAMPLES / RATE


def use_session_audio():
    """Opus at 16 kHz mono in 20 ms frames, as the application runs it (the SDP still says
    opus/48000/2). aiortc 1.4 assumes a stereo codec in two places: its decoder labels every
    frame stereo and its encoder doubles mono input into stereo, which a mono encoder then reads
    as 10 ms of audio stretched to 20. Both get the mono path here, with the same steps
    otherwise."""
    from aiortc.codecs import opus

    opus.CHANNELS = 1
    opus.SAMPLE_RATE = RATE
    opus.SAMPLES_PER_FRAME = FRAME_SAMPLES
    opus.TIME_BASE = fractions.Fraction(1, RATE)
    opus.LAYOUT = "mono"

    def decode(self, encoded_frame):
        frame = av.AudioFrame(format="s16", layout=opus.LAYOUT, samples=opus.SAMPLES_PER_FRAME)
        frame.pts = encoded_frame.timestamp
        frame.sample_rate = opus.SAMPLE_RATE
        frame.time_base = opus.TIME_BASE
        length = opus.lib.opus_decode(
            self.decoder,
            encoded_frame.data,
            len(encoded_frame.data),
            opus.ffi.cast("int16_t *", frame.planes[0].buffer_ptr),
            opus.SAMPLES_PER_FRAME,
            0,
        )
        assert length == opus.SAMPLES_PER_FRAME
        return [frame]

    def encode(self, frame, force_keyframe=False):
        assert frame.format.name == "s16" and frame.layout.name in ("mono", "stereo")
        channels = len(frame.layout.channels)
        data = bytes(frame.planes[0])
        timestamp = frame.pts
        if frame.sample_rate != opus.SAMPLE_RATE:
            data, self.rate_state = opus.audioop.ratecv(
                data, opus.SAMPLE_WIDTH, channels, frame.sample_rate, opus.SAMPLE_RATE, self.rate_state
            )
            timestamp = (timestamp * opus.SAMPLE_RATE) // frame.sample_rate
        if channels < opus.CHANNELS:
            data = opus.audioop.tostereo(data, opus.SAMPLE_WIDTH, 1, 1)
        elif channels > opus.CHANNELS:
            data = opus.audioop.tomono(data, opus.SAMPLE_WIDTH, 0.5, 0.5)
        length = opus.lib.opus_encode(
            self.encoder,
            opus.ffi.cast("int16_t*", opus.ffi.from_buffer(data)),
            opus.SAMPLES_PER_FRAME,
            self.cdata,
            len(self.cdata),
        )
        assert length > 0
        return [self.buffer[0:length]], timestamp

    opus.OpusDecoder.decode = decode
    opus.OpusEncoder.encode = encode


def voice_like_second():
    """One second of two tones (440 Hz and 1250 Hz: whole periods, so it loops without a click),
    the same signal the C++ side sends."""
    t = numpy.arange(RATE) / RATE
    s = 8000 * numpy.sin(2 * numpy.pi * 440 * t) + 2000 * numpy.sin(2 * numpy.pi * 1250 * t)
    return s.astype(numpy.int16)


class StampedTone(MediaStreamTrack):
    """Paced 20 ms frames with increasing pts; notes when each is handed to the sender. Waits
    for `go` before the first frame and ends after `count` frames."""

    kind = "audio"

    def __init__(self, go, count, signal):
        super().__init__()
        self.go = go
        self.count = count
        self.signal = signal
        self.sent = {}  # pts -> monotonic time handed to the sender
        self.start = None
        self.frames = 0

    async def recv(self):
        if self.readyState != "live":
            raise MediaStreamError
        if self.frames >= self.count:
            self.stop()
            raise MediaStreamError
        if self.start is None:
            await self.go.wait()
            self.start = time.monotonic()
        wait = self.start + self.frames * FRAME_S - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        offset = (self.frames * FRAME_SAMPLES) % RATE
        samples = self.signal[offset : offset + FRAME_SAMPLES]
        frame = av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.time_base = fractions.Fraction(1, RATE)
        frame.pts = self.frames * FRAME_SAMPLES
        self.frames += 1
        self.sent[frame.pts] = time.monotonic()
        return frame


async def read_track(track, received):
    """Notes when each decoded frame comes out of the remote track, by pts."""
    while True:
        try:
            frame = await track.recv()
        except MediaStreamError:
            return
        received[frame.pts] = time.monotonic()


async def wait_connected(pc, limit_s):
    deadline = time.monotonic() + limit_s
    while pc.connectionState != "connected":
        if pc.connectionState in ("failed", "closed") or time.monotonic() > deadline:
            raise RuntimeError("connection " + pc.connectionState)
        await asyncio.sleep(0.01)


def relay_only(pc):
    """True when the selected pair joins two relay candidates."""
    for transceiver in pc.getTransceivers():
        connection = transceiver.sender.transport.transport._connection
        for pair in connection._nominated.values():
            if pair.local_candidate.type != "relay" or pair.remote_candidate.type != "relay":
                return False
    return True


async def call(args):
    config = RTCConfiguration(
        iceServers=[RTCIceServer(urls=args.turn, username=args.turn_username, credential=args.turn_credential)]
    )
    count = int(round(args.seconds / FRAME_S))
    go = asyncio.Event()
    signal = voice_like_second()
    a, b = RTCPeerConnection(config), RTCPeerConnection(config)
    tones = {"a": StampedTone(go, count, signal), "b": StampedTone(go, count, signal)}
    received = {"a": {}, "b": {}}  # by the receiving peer
    readers = []

    def on_track(name):
        def handler(track):
            if track.kind == "audio":
                readers.append(asyncio.ensure_future(read_track(track, received[name])))

        return handler

    a.on("track", on_track("a"))
    b.on("track", on_track("b"))
    try:
        a.addTransceiver(tones["a"], direction="sendrecv")
        await a.setLocalDescription(await a.createOffer())
        await b.setRemoteDescription(a.localDescription)
        b.addTrack(tones["b"])
        await b.setLocalDescription(await b.createAnswer())
        await a.setRemoteDescription(b.localDescription)
        await wait_connected(a, 20)
        await wait_connected(b, 20)
        relayed = relay_only(a) and relay_only(b)

        cpu0, wall0 = time.process_time(), time.monotonic()
        go.set()
        # Both senders end after their last frame; a little time for the last ones to arrive.
        while any(t.frames < count for t in tones.values()):
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.5)
        cpu1, wall1 = time.process_time(), time.monotonic()
        packets_received = 0
        for pc in (a, b):
            for stats in (await pc.getStats()).values():
                if stats.type == "inbound-rtp":
                    packets_received += stats.packetsReceived
    finally:
        await a.close()
        await b.close()
        for r in readers:
            r.cancel()

    # a's frames are received by b and the other way round
    latencies = call_stats.latencies_ms(tones["a"].sent, received["b"]) + call_stats.latencies_ms(
        tones["b"].sent, received["a"]
    )
    call_s = count * FRAME_S
    return call_stats.result(
        stack="aiortc " + aiortc.__version__,
        call_s=call_s,
        cpu_s=cpu1 - cpu0,
        wall_s=wall1 - wall0,
        latencies_ms=latencies,
        sent=sum(len(t.sent) for t in tones.values()),
        received=sum(len(r) for r in received.values()),
        relay_only=relayed,
        mode=args.mode,
        packets_received=packets_received,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--turn", required=True, help='TURN URL, "turn:127.0.0.1:port"')
    parser.add_argument("--turn-username", required=True)
    parser.add_argument("--turn-credential", required=True)
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds of call (both directions at once)")
    parser.add_argument("--json", help="write the figures as JSON to this file")
    parser.add_argument("--mode", default="clean", help="label of the run (the relay's loss setting)")
    args = parser.parse_args()
    if not 0 < args.seconds <= 600:
        parser.error("--seconds must be in (0, 600]")

    use_session_audio()
    result = asyncio.run(asyncio.wait_for(call(args), timeout=args.seconds + 60))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(result, f)
    call_stats.print_table([result])


if __name__ == "__main__":
    main()
