#!/usr/bin/python3
"""The call of bench/webrtc_bench.cpp (ours_vs_ours) made by python3-aiortc: two aiortc peer
connections in one process, a full-duplex 16 kHz mono Opus call over loopback through a coturn of
its own (relay candidates only: aiortc's only host address is patched to 127.0.0.1, and the TURN
server is its only ICE server), 10 s of audio each way. Prints CPU seconds per second of audio for
both sides together and the one-way latency (tone frame handed to the sender -> decoded frame out
of the receiving track), median and p95.

    /usr/bin/python3 bench/webrtc_aiortc_bench.py
"""

import asyncio
import fractions
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "standins"))
import webrtc_peer  # noqa: E402  (patches aiortc's host addresses to 127.0.0.1)

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection  # noqa: E402
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack  # noqa: E402
from av import AudioFrame  # noqa: E402
import numpy  # noqa: E402

AUDIO_SECONDS = 10.0
USER, PASSWORD = "quorvel", "t3st-Cred!ntl#9"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_turn(folder):
    port = free_udp_port()
    conf = os.path.join(folder, "turnserver.conf")
    with open(conf, "w") as f:
        f.write(
            f"listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port={port}\nmin-port=49000\nmax-port=49199\n"
            f"lt-cred-mech\nuser={USER}:{PASSWORD}\nrealm=quorvel.test\nfingerprint\nno-tls\nno-dtls\nno-cli\n"
            f"no-multicast-peers\nallow-loopback-peers\nno-tcp-relay\nuserdb={folder}/turndb\n"
            f"pidfile={folder}/turnserver.pid\nlog-file=stdout\nsimple-log\n"
        )
    log = open(os.path.join(folder, "turnserver.log"), "w")
    process = subprocess.Popen(["turnserver", "-c", conf], stdout=log, stderr=subprocess.STDOUT)
    time.sleep(1.0)
    return process, port


class ToneTrack(MediaStreamTrack):
    kind = "audio"

    def __init__(self, frequency):
        super().__init__()
        self.frequency = frequency
        self.start = None
        self.sent_at = []

    async def recv(self):
        loop = asyncio.get_running_loop()
        if self.start is None:
            self.start = loop.time()
        n = len(self.sent_at)
        wait = self.start + 0.02 * n - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(320) + n * 320) / 16000.0
        samples = (8000 * numpy.sin(2 * math.pi * self.frequency * t)).astype(numpy.int16)
        frame = AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = 16000
        frame.time_base = fractions.Fraction(1, 16000)
        frame.pts = n * 320
        self.sent_at.append(loop.time())
        return frame


async def read(track, arrivals):
    loop = asyncio.get_running_loop()
    try:
        while True:
            frame = await track.recv()
            arrivals.append((frame.pts, loop.time()))
    except MediaStreamError:
        pass


def delays_ms(sent, arrivals):
    if not arrivals:
        return []
    base = arrivals[0][0]
    out = []
    for pts, at in arrivals:
        index = (pts - base) // 320
        if 0 <= index < len(sent.sent_at):
            out.append((at - sent.sent_at[index]) * 1000.0)
    return out


async def call(port):
    config = RTCConfiguration(iceServers=[RTCIceServer(urls=f"turn:127.0.0.1:{port}", username=USER, credential=PASSWORD)])
    a, b = RTCPeerConnection(config), RTCPeerConnection(config)
    a_tone, b_tone = ToneTrack(440.0), ToneTrack(660.0)
    a_in, b_in, readers = [], [], []
    a.on("track", lambda t: readers.append(asyncio.ensure_future(read(t, a_in))))
    b.on("track", lambda t: readers.append(asyncio.ensure_future(read(t, b_in))))
    a.addTransceiver(a_tone, direction="sendrecv")
    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    b.addTrack(b_tone)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    for _ in range(600):
        if a_in and b_in:
            break
        await asyncio.sleep(0.05)
    else:
        raise RuntimeError("the call did not connect")
    cpu0 = time.process_time()
    await asyncio.sleep(AUDIO_SECONDS)
    cpu = (time.process_time() - cpu0) / AUDIO_SECONDS
    delays = sorted(delays_ms(a_tone, b_in) + delays_ms(b_tone, a_in))
    await a.close()
    await b.close()
    return cpu, delays


def main():
    webrtc_peer.use_session_audio()
    folder = tempfile.mkdtemp(prefix="turn.")
    turn, port = start_turn(folder)
    try:
        cpu, delays = asyncio.run(call(port))
    finally:
        turn.terminate()
        turn.wait(timeout=5)
        shutil.rmtree(folder, ignore_errors=True)
    median = delays[len(delays) // 2] if delays else -1
    p95 = delays[int(0.95 * (len(delays) - 1))] if delays else -1
    print(
        f"aiortc_vs_aiortc cpu_s_per_audio_s_both_sides={cpu:.4f} one_way_median_ms={median:.1f} "
        f"one_way_p95_ms={p95:.1f} frames_matched={len(delays)}"
    )


if __name__ == "__main__":
    main()
