#!/usr/bin/python3
"""One conversion call as the client makes it, on aiortc: the WebSocket with the token, the session
settings, an offer without host candidates, the answer without server-reflexive candidates and the
service's trickled candidates; then a tone goes out and what comes back is measured.

Prints one JSON line at the end:
  {"connected": bool, "answer": bool, "candidates": n, "close_code": n|null, "closed_ok": bool|null,
   "frames": n, "dominant_hz": f, "rms": f, "error": text|null}
"""

import argparse
import asyncio
import fractions
import json
import math
import os
import re
import ssl
import sys
import time

import numpy as np
from av import AudioFrame

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "standins"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import webrtc_peer  # noqa: E402  (loopback host addresses only)
from tone_of import dominant_hz  # noqa: E402

import websockets  # noqa: E402
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamTrack  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

RATE = 16000
FRAME = 320


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz, amplitude):
        super().__init__()
        self.hz, self.amplitude = hz, amplitude
        self.pts = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        wait = self.start + self.pts / RATE - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (self.pts + np.arange(FRAME)) / RATE
        samples = (self.amplitude * np.sin(2 * math.pi * self.hz * t)).astype(np.int16)
        frame = AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += FRAME
        return frame


def drop_lines(sdp, word):
    return re.sub(r"a=candidate:.*" + word + r".*(\r\n|\r|\n)", "", sdp)


def measure(samples):
    if samples.size < 1024:
        return 0.0, 0.0
    x = samples.astype(np.float64)
    rms = float(np.sqrt(np.mean(x ** 2)))
    return round(dominant_hz(x, RATE), 1), round(rms, 1)


async def call(a):
    result = {"connected": False, "answer": False, "candidates": 0, "close_code": None,
              "closed_ok": None, "frames": 0, "dominant_hz": 0.0, "rms": 0.0, "error": None}
    ctx = ssl.create_default_context(cafile=a.ca)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[RTCIceServer(
        urls=a.turn, username=a.turn_username, credential=a.turn_credential)]))
    received = []
    connected = asyncio.Event()
    enough = asyncio.Event()

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected":
            result["connected"] = True
            connected.set()

    @pc.on("track")
    def on_track(track):
        async def consume():
            try:
                while True:
                    frame = await track.recv()
                    if connected.is_set():
                        received.append(frame.to_ndarray().reshape(-1))
                        if len(received) * FRAME >= a.seconds * RATE:
                            enough.set()
            except Exception:
                pass
        asyncio.ensure_future(consume())

    pc.addTransceiver("audio", direction="sendrecv")
    pc.getTransceivers()[0].sender.replaceTrack(Tone(a.tone_hz, a.amplitude))
    settings = {"language": a.language, "gender": a.gender, "voice": a.voice}
    try:
        async with websockets.connect(a.url, ssl=ctx, open_timeout=10) as ws:
            # --compact and --offer-first send what the service must notice as faults.
            dumps = (lambda o: json.dumps(o, separators=(",", ":"))) if a.compact else json.dumps
            settings_message = dumps({"settings": settings, "type": "session-settings"})
            if not a.offer_first:
                await ws.send(settings_message)
            await pc.setLocalDescription(await pc.createOffer())
            d = pc.localDescription
            await ws.send(dumps({"sdp": drop_lines(d.sdp, "host"), "type": d.type}))
            if a.offer_first:
                await ws.send(settings_message)

            async def serve():
                async for raw in ws:
                    m = json.loads(raw)
                    if m["type"] == "answer":
                        result["answer"] = True
                        await pc.setRemoteDescription(RTCSessionDescription(
                            sdp=drop_lines(m["sdp"], "srflx"), type=m["type"]))
                    elif m["type"] == "new-ice-candidate":
                        c = json.loads(m["candidate"])
                        candidate = candidate_from_sdp(c["candidate"])
                        candidate.sdpMid = c["sdpMid"]
                        candidate.sdpMLineIndex = c["sdpMLineIndex"]
                        await pc.addIceCandidate(candidate)
                        result["candidates"] += 1

            served = asyncio.ensure_future(serve())
            waiter = asyncio.ensure_future(enough.wait())
            done, _ = await asyncio.wait({served, waiter}, timeout=a.timeout,
                                         return_when=asyncio.FIRST_COMPLETED)
            if served in done:
                served.result()  # raises the connection-closed error of an error close
                result["closed_ok"] = True
                result["close_code"] = ws.close_code
                # The service closed normally: the media may go on.
                try:
                    await asyncio.wait_for(enough.wait(), timeout=min(a.timeout, a.seconds + 5))
                except asyncio.TimeoutError:
                    pass
            for t in (served, waiter):
                t.cancel()
    except websockets.ConnectionClosed as e:
        result["closed_ok"] = isinstance(e, websockets.ConnectionClosedOK)
        result["close_code"] = e.rcvd.code if e.rcvd is not None else 1006
    except Exception as e:  # noqa: BLE001  (the caller reads the text)
        result["error"] = type(e).__name__ + ": " + str(e)
    finally:
        await asyncio.wait_for(pc.close(), timeout=5)
    if received:
        samples = np.concatenate(received)
        result["frames"] = len(received)
        # The first frames carry the codec's start-up; measure the settled part.
        result["dominant_hz"], result["rms"] = measure(samples[samples.size // 4:])
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True, help="wss://host:port/ws?token=...")
    ap.add_argument("--ca", required=True)
    ap.add_argument("--turn", required=True)
    ap.add_argument("--turn-username", required=True)
    ap.add_argument("--turn-credential", required=True)
    ap.add_argument("--language")
    ap.add_argument("--gender")
    ap.add_argument("--voice")
    ap.add_argument("--tone-hz", type=float, default=440.0)
    ap.add_argument("--amplitude", type=float, default=8000.0)
    ap.add_argument("--seconds", type=float, default=2.0, help="seconds of returned audio to measure")
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--compact", action="store_true", help="JSON without blanks after separators")
    ap.add_argument("--offer-first", action="store_true", help="the offer before the session settings")
    a = ap.parse_args()
    webrtc_peer.use_session_audio()
    print(json.dumps(asyncio.run(call(a))), flush=True)


if __name__ == "__main__":
    main()
