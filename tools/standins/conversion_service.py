#!/usr/bin/python3
"""Local stand-in for the voice-conversion service, on Debian's python3-aiortc and python3-aiohttp.

One HTTPS port on 127.0.0.1 (certificate of a test CA) serves:
  GET /service_settings                  the voices, languages and sample rates (bearer token)
  GET /download_file?file_name=L_V       a short WAV sample of voice V of language L (bearer token)
  GET /ws?token=T                        the signalling WebSocket
  POST /_control/...                     the tests' control and recording interface (below)

A conversion: the client sends its session settings and then its offer; the service answers, sends
its ICE candidates as "new-ice-candidate" messages and keeps the WebSocket open. Media go through
the TURN relay only: the service's host candidates are never sent, so every path uses the relay.
The voice it sends back is a fixed transform of what it receives: for every 20 ms frame received,
one 20 ms frame of the selected voice's own tone with the received frame's RMS level, as 16 kHz
mono Opus. An echo or silence is told apart from it by frequency and level.

What each connection does is its plan, a JSON object (every member optional):
  "media":   "convert" (default) | "echo" (sends back what it receives) | "silence" (zeros)
  "answer":  true (default) | false: never answers, keeps the WebSocket open
  "answer_delay": seconds to wait before answering (default 0)
  "close":   {"code": 1013, "at": "offer", "delay": 0.0}: closes with that code at that point;
             points: "open" (before any message), "settings", "offer" (before the answer),
             "answer" (after the answer and candidates), "connected" (the peer connection is up)
  "abort":   {"at": "offer", "delay": 0.0}: drops the connection without a closing handshake
  "send":    ["raw text", ...]: extra WebSocket text messages sent right after the candidates
  "candidates": "trickle" (default: none in the answer, each relay candidate as a message) |
             "inline" (the relay candidates stay in the answer, none trickled) |
             "none" (neither: the client never learns an address of ours, so no media come up)
  "srflx_in_answer": true: adds a server-reflexive candidate line to the answer (a client drops it)
  "keep_media": media go on after the service closed the WebSocket (default: for 1000 and 1001)
  "candidate_index": "text": the candidates' "sdpMLineIndex" written as a text ("0"), not a number
  "control_bytes": true: outside texts with control characters: the answer carries an attribute
             line with NUL, ESC, DEL and a C1 character, the candidates' inner JSON is indented
             with tabs and line breaks, and a message of another type with control bytes follows
  "big_message": n: right after the offer, before answering, one text message of n bytes (a
             JSON object of another type)

Control (POST, JSON body or none; always answered with JSON):
  /_control/plan          a plan or a list of plans for the next connections, one each, in order
  /_control/default_plan  the plan of connections with none queued
  /_control/tokens        {"tokens": [...]}: more accepted bearer tokens
  /_control/settings      {"json": obj} | {"status": n, "body": "raw text", "content_type": "..."}
                          replaces the /service_settings reply; {} restores the built-in one
  /_control/connections   the record of every signalling connection, oldest first
  /_control/requests      every HTTP request outside /_control/ (method, path, query, authorization)
  /_control/wait          {"index": i, "event": "connected", "timeout": 10}: waits for that event of
                          connection i (without i: the newest, or the first when there is none yet);
                          answers {"ok": bool, "connection": record or null}
  /_control/drop          drops every open connection at once (no closing handshake, no media)
  /_control/reset         forgets records and queued plans, restores the settings reply

A connection's record: "index", "token" (as it came in the query), "query", "plan", "messages"
(every text received, in order), "session_settings" and "session_settings_raw", "offer_sdp",
"order_ok" (settings first, offer second, members in their order), "format_ok" (also exactly the
text of Python's json.dumps), "protocol_error" (the first fault seen), "answer_sdp",
"candidates_sent" (the inner JSON texts), "events" (in order: open, settings, offer, answer,
connected, media, closed, failed), "voice", "tone_hz", "media", "connection_state", "pair" (the
ICE pair's local and remote candidate types), "frames_in", "frames_out", "input_rms_last",
"input_rms_max", "input_hz" (strongest frequency of the last second received), "own_delay_ms"
(median and p95 from a packet's arrival to the frame sent for it, encoded), "onsets" (each frame whose
input rises above CLICK_THRESHOLD after five quiet frames: "at", the wall time it was handled,
"offset_samples", where inside the frame the rise is, "reply_peak", the reply's amplitude, and
"previous_reply_peak", that of the frame before),
"close_code", "closed_by" ("client", "service" or "abort") and "service_error".

Prints one JSON line once listening: {"port": P}.

    /usr/bin/python3 tools/standins/conversion_service.py --cert server.pem --key server.key \
        --turn turn:127.0.0.1:3478 --turn-username quorvel --turn-credential secret --token T
"""

import argparse
import asyncio
import fractions
import io
import json
import logging
import math
import os
import re
import ssl
import statistics
import sys
import time
import urllib.parse
import urllib.request
import wave

import numpy as np
from aiohttp import WSMsgType, web
from av import AudioFrame
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrtc_peer  # noqa: E402  (its import limits aiortc's host addresses to 127.0.0.1)

RATE = 16000
FRAME = 320  # 20 ms at 16 kHz
CLICK_THRESHOLD = 3000  # input level that counts as the start of a click
DEFAULT_TONE_HZ = 800.0  # no voice chosen, or one the service does not offer

VOICES = [
    {"key": "emma", "label": "Emma", "gender": "female", "language": "english", "tone_hz": 1000.0},
    {"key": "james", "label": "James", "gender": "male", "language": "english", "tone_hz": 500.0},
    {"key": "lena", "label": "Lena", "gender": "female", "language": "german", "tone_hz": 1200.0},
    {"key": "felix", "label": "Felix", "gender": "male", "language": "german", "tone_hz": 600.0},
]
LANGUAGES = [{"key": "english", "label": "English"}, {"key": "german", "label": "German"}]


def built_in_settings():
    return {"voice": [dict(v) for v in VOICES], "language": [dict(l) for l in LANGUAGES],
            "input_sample_rate": 48000, "output_sample_rate": 48000}


def tone_of(voice):
    for v in VOICES:
        if v["key"] == voice:
            return v["tone_hz"]
    return DEFAULT_TONE_HZ


def voice_sample_wav(tone_hz, seconds=1.0):
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    samples = (0.3 * 32767 * np.sin(2 * math.pi * tone_hz * t)).astype("<i2")
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.tobytes())
    return out.getvalue()


def track_arrivals():
    """Arrival time of each RTP time stamp in every receiver, and audio released without prefetch,
    so the service's own delay is small and can be measured."""
    from aiortc import rtcrtpreceiver
    from aiortc.jitterbuffer import JitterBuffer

    original_init = rtcrtpreceiver.RTCRtpReceiver.__init__
    original_handle = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet

    def init(self, kind, transport):
        original_init(self, kind, transport)
        self.arrivals = {}
        if kind == "audio":
            self._RTCRtpReceiver__jitter_buffer = JitterBuffer(capacity=16, prefetch=0)

    async def handle(self, packet, arrival_time_ms):
        if len(self.arrivals) > 512:
            self.arrivals.clear()
        # Keyed like the decoded frames' time stamps: counted from the first packet's.
        if not hasattr(self, "arrival_origin"):
            self.arrival_origin = packet.timestamp
        pts = (packet.timestamp - self.arrival_origin) & 0xFFFFFFFF
        self.arrivals.setdefault(pts, time.monotonic())
        await original_handle(self, packet, arrival_time_ms)

    rtcrtpreceiver.RTCRtpReceiver.__init__ = init
    rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = handle


def track_departures():
    """The service's own delay ends when the converted frame is encoded for sending, not when the
    sender takes it: the encode belongs to the service's share of the path."""
    from aiortc import rtcrtpsender

    original = rtcrtpsender.RTCRtpSender._next_encoded_frame

    async def next_encoded_frame(self, codec):
        encoded = await original(self, codec)
        track = self.track
        pending = getattr(track, "pending", None)
        if pending is not None:
            track.pending = None
            arrived, record = pending
            if arrived is not None:
                record.delays.append((time.monotonic() - arrived) * 1000.0)
        return encoded

    rtcrtpsender.RTCRtpSender._next_encoded_frame = next_encoded_frame


class VoiceTrack(MediaStreamTrack):
    """What the service sends: one frame per received frame, handed over from a queue."""

    kind = "audio"

    def __init__(self):
        super().__init__()
        self.queue = asyncio.Queue()
        self.pts = 0
        self.pending = None

    async def recv(self):
        samples, arrived, record = await self.queue.get()
        if samples is None:
            self.stop()
            raise MediaStreamError
        frame = AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += samples.shape[-1]
        self.pending = (arrived, record)  # its delay is taken once it is encoded
        record.data["frames_out"] += 1
        return frame


class Connection:
    def __init__(self, index, token, query, plan):
        self.index = index
        self.plan = plan
        self.delays = []
        self.events = {}
        self.waiters = []
        self.ws = None
        self.request = None
        self.pc = None
        self.close_reason = b""  # of the service's planned close
        self.phase = 0.0
        self.recent = np.zeros(0, dtype=np.int16)  # the last second received
        self.quiet_frames = 0
        self.last_reply_peak = 0.0
        self.data = {
            "index": index, "token": token, "query": query, "plan": plan,
            "messages": [], "session_settings": None, "session_settings_raw": None,
            "offer_sdp": None, "order_ok": None, "format_ok": None, "protocol_error": None,
            "answer_sdp": None, "candidates_sent": [], "events": [],
            "voice": None, "tone_hz": None, "media": plan.get("media", "convert"),
            "connection_state": None, "pair": None,
            "frames_in": 0, "frames_out": 0, "input_rms_last": 0.0, "input_rms_max": 0.0, "input_hz": None,
            "own_delay_ms": None, "close_code": None, "closed_by": None, "service_error": None,
            "onsets": [],
        }

    def event(self, name):
        if name not in self.events:
            self.events[name] = time.time()
            self.data["events"].append(name)
            for w in list(self.waiters):
                w.set()

    def snapshot(self):
        d = dict(self.data)
        if self.delays:
            s = sorted(self.delays)
            d["own_delay_ms"] = {"median": round(statistics.median(s), 3),
                                 "p95": round(s[min(len(s) - 1, int(len(s) * 0.95))], 3)}
        d["input_hz"] = dominant_hz(self.recent)
        return d


def dominant_hz(samples):
    """The strongest frequency of the samples, none for less than a tenth of a second."""
    if samples.size < RATE // 10:
        return None
    x = samples.astype(np.float64)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(x.size)))
    return round(float(np.argmax(spectrum[1:]) + 1) * RATE / x.size, 1)


def strip_candidates(sdp, keep):
    """Drops every candidate line whose type is not in keep, and the end-of-candidates lines when
    nothing is kept."""
    lines = sdp.splitlines(keepends=True)
    out = []
    for line in lines:
        if line.startswith("a=candidate:"):
            fields = line[len("a=candidate:"):].split()
            typ = fields[fields.index("typ") + 1] if "typ" in fields else ""
            if typ not in keep:
                continue
        if line.startswith("a=end-of-candidates") and not keep:
            continue
        out.append(line)
    return "".join(out)


def relay_candidates(sdp):
    """(mid, index, candidate text) of every relay candidate, per media line."""
    found, mid, index = [], None, -1
    for line in sdp.splitlines():
        if line.startswith("m="):
            index += 1
            mid = None
        elif line.startswith("a=mid:"):
            mid = line[len("a=mid:"):].strip()
        elif line.startswith("a=candidate:") and " typ relay" in line:
            found.append((mid, index, line[len("a=candidate:"):].strip()))
    return found


class Service:
    def __init__(self, args):
        self.args = args
        self.tokens = set(args.token or [])
        self.identity_ok = set()
        self.plans = []
        self.default_plan = {}
        self.settings_reply = None
        self.connections = []
        self.requests = []
        self.new_connection = asyncio.Event()

    # ---- tokens -------------------------------------------------------------------------------
    async def accepted(self, token):
        if not token:
            return False
        if token in self.tokens or token in self.identity_ok:
            return True
        if not self.args.identity_base:
            return False
        ok = await asyncio.get_running_loop().run_in_executor(None, self.ask_identity, token)
        if ok:
            self.identity_ok.add(token)
        return ok

    def ask_identity(self, token):
        """A token is valid when the identity provider knows its account."""
        url = (self.args.identity_base + "/identitytoolkit/v3/relyingparty/getAccountInfo?key="
               + urllib.parse.quote(self.args.identity_key or ""))
        ctx = ssl.create_default_context(cafile=self.args.identity_ca)
        req = urllib.request.Request(url, data=json.dumps({"idToken": token}).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=5) as r:
                return bool(json.loads(r.read()).get("users"))
        except Exception:
            return False

    def bearer(self, request):
        value = request.headers.get("Authorization", "")
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def record(self, request, status):
        self.requests.append({"method": request.method, "path": request.path,
                              "query": request.rel_url.raw_query_string,
                              "authorization": request.headers.get("Authorization"),
                              "status": status})

    # ---- HTTPS --------------------------------------------------------------------------------
    async def service_settings(self, request):
        if not await self.accepted(self.bearer(request)):
            self.record(request, 401)
            return web.json_response({"detail": "Not authenticated"}, status=401)
        reply = self.settings_reply
        if reply is None:
            self.record(request, 200)
            return web.Response(text=json.dumps(built_in_settings()), content_type="application/json")
        if "json" in reply:
            self.record(request, 200)
            return web.Response(text=json.dumps(reply["json"]), content_type="application/json")
        status = int(reply.get("status", 200))
        self.record(request, status)
        return web.Response(status=status, text=reply.get("body", ""),
                            content_type=reply.get("content_type", "text/plain"))

    async def download_file(self, request):
        if not await self.accepted(self.bearer(request)):
            self.record(request, 401)
            return web.json_response({"detail": "Not authenticated"}, status=401)
        name = request.query.get("file_name", "")
        for v in VOICES:
            if name == v["language"] + "_" + v["key"]:
                self.record(request, 200)
                return web.Response(body=voice_sample_wav(v["tone_hz"]), content_type="audio/wav")
        self.record(request, 404)
        return web.json_response({"detail": "File not found"}, status=404)

    # ---- signalling ---------------------------------------------------------------------------
    async def ws(self, request):
        raw_query = request.rel_url.raw_query_string
        # The token comes unencoded, so everything after "token=" is the token.
        token = raw_query[len("token="):] if raw_query.startswith("token=") else None
        if not await self.accepted(token):
            self.record(request, 401)
            return web.json_response({"detail": "Not authenticated"}, status=401)
        plan = self.plans.pop(0) if self.plans else dict(self.default_plan)
        c = Connection(len(self.connections), token, raw_query, plan)
        self.connections.append(c)
        ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
        c.ws, c.request = ws, request
        await ws.prepare(request)
        c.event("open")
        self.new_connection.set()
        self.new_connection = asyncio.Event()
        try:
            if not await self.point(c, "open"):
                async for msg in ws:
                    if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                        text = msg.data if msg.type == WSMsgType.TEXT else msg.data.decode("utf-8", "replace")
                        try:
                            if await self.message(c, text):
                                break
                        except (ConnectionError, RuntimeError) as e:
                            # the client went away while the service was still answering
                            c.data["service_error"] = type(e).__name__ + ": " + str(e)
                            break
                        except Exception as e:  # noqa: BLE001  (an offer aiortc refuses, ...)
                            c.data["service_error"] = type(e).__name__ + ": " + str(e)
                            await self.end(c, "close", {"code": 1011})
                            break
                    elif msg.type == WSMsgType.ERROR:
                        break
        finally:
            if c.data["closed_by"] == "service" and not ws.closed:
                # A close from another task only breaks the loop above; sent from here, before the
                # handler returns, or aiohttp closes with 1000 on the way out.
                await ws.close(code=c.data["close_code"], message=c.close_reason)
            if c.data["closed_by"] is None:
                c.data["closed_by"] = "client"
                c.data["close_code"] = ws.close_code
            c.event("closed")
            keep = plan.get("keep_media", c.data["close_code"] in (1000, 1001))
            if c.pc is not None and not (c.data["closed_by"] == "service" and keep):
                # Not awaited: the connection goes right after the closing handshake, as a real
                # service's does, not once the media are down.
                asyncio.ensure_future(self.end_media(c))
        return ws

    async def message(self, c, text):
        """Handles one message; true when the connection was ended by the plan."""
        d = c.data
        d["messages"].append(text)
        try:
            obj = json.loads(text)
        except ValueError:
            d["protocol_error"] = d["protocol_error"] or "message is not JSON"
            return False
        n = len(d["messages"])
        kind = obj.get("type") if isinstance(obj, dict) else None
        # The exact text of a Python json.dumps of the same object: default separators, ASCII.
        exact = json.dumps(obj) == text
        if n == 1:
            ok = (kind == "session-settings" and list(obj) == ["settings", "type"]
                  and isinstance(obj["settings"], dict)
                  and list(obj["settings"]) == ["language", "gender", "voice"])
            d["order_ok"] = ok
            d["format_ok"] = exact and ok
            if not ok:
                d["protocol_error"] = d["protocol_error"] or "first message is not the session settings"
                return False
            d["session_settings"], d["session_settings_raw"] = obj, text
            d["voice"] = obj["settings"]["voice"]
            d["tone_hz"] = tone_of(obj["settings"]["voice"])
            c.event("settings")
            return await self.point(c, "settings")
        if n == 2:
            ok = kind == "offer" and list(obj) == ["sdp", "type"] and isinstance(obj.get("sdp"), str)
            d["order_ok"] = bool(d["order_ok"]) and ok
            d["format_ok"] = bool(d["format_ok"]) and exact and ok
            if not ok:
                d["protocol_error"] = d["protocol_error"] or "second message is not the offer"
                return False
            d["offer_sdp"] = obj["sdp"]
            c.event("offer")
            if await self.point(c, "offer"):
                return True
            if c.plan.get("big_message"):
                n = int(c.plan["big_message"])
                head = '{"type": "padding", "data": "'
                await c.ws.send_str(head + "x" * max(0, n - len(head) - 2) + '"}')
            if c.plan.get("answer", True):
                # A late answer leaves room for a stop while the signalling is still going on.
                await asyncio.sleep(float(c.plan.get("answer_delay", 0.0)))
                if c.ws.closed:
                    return True
                await self.answer(c, obj["sdp"])
                return await self.point(c, "answer")
            return False
        d["protocol_error"] = d["protocol_error"] or "unexpected message after the offer"
        return False

    async def point(self, c, name):
        """Runs the plan's close or abort at that point; true when the connection is gone."""
        for action in ("close", "abort"):
            how = c.plan.get(action)
            if how and how.get("at", "offer") == name:
                delay = float(how.get("delay", 0.0))
                if name == "connected" or delay > 0:
                    asyncio.ensure_future(self.end_later(c, action, how, delay))
                    return False
                await self.end(c, action, how)
                return True
        return False

    async def end_later(self, c, action, how, delay):
        await asyncio.sleep(delay)
        if not c.ws.closed:
            await self.end(c, action, how)

    async def end(self, c, action, how):
        c.data["closed_by"] = "service" if action == "close" else "abort"
        if action == "close":
            c.data["close_code"] = int(how.get("code", 1000))
            c.close_reason = how.get("reason", "").encode()
            await c.ws.close(code=c.data["close_code"], message=c.close_reason)
        else:
            c.data["close_code"] = None
            c.request.transport.abort()

    async def answer(self, c, offer_sdp):
        args = self.args
        config = RTCConfiguration(iceServers=[RTCIceServer(
            urls=args.turn, username=args.turn_username, credential=args.turn_credential)])
        pc = RTCPeerConnection(config)
        c.pc = pc
        out = VoiceTrack()

        @pc.on("connectionstatechange")
        async def on_state():
            c.data["connection_state"] = pc.connectionState
            if pc.connectionState == "connected":
                c.data["pair"] = self.selected_pair(pc)
                c.event("connected")
                await self.point(c, "connected")
            elif pc.connectionState in ("failed", "closed"):
                c.event(pc.connectionState)
                out.queue.put_nowait((None, None, c))

        @pc.on("track")
        def on_track(track):
            if track.kind != "audio":
                return
            pc.addTrack(out)
            receiver = next(t.receiver for t in pc.getTransceivers() if t.receiver.track is track)
            asyncio.ensure_future(self.consume(c, track, receiver, out))

        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        sdp = pc.localDescription.sdp
        relays = relay_candidates(sdp)
        inline = c.plan.get("candidates", "trickle") == "inline"
        answer_sdp = strip_candidates(sdp, {"relay"} if inline else set())
        if c.plan.get("srflx_in_answer"):
            extra = "a=candidate:9 1 udp 1694498815 192.0.2.7 40000 typ srflx raddr 0.0.0.0 rport 0\r\n"
            answer_sdp = re.sub(r"(a=mid:[^\r\n]*\r?\n)", lambda m: m.group(1) + extra, answer_sdp, count=1)
        control = bool(c.plan.get("control_bytes"))
        if control:
            extra = "a=x-note:nul\x00esc\x1b[2Jdel\x7fnel\x85tab\tend\r\n"
            answer_sdp = re.sub(r"(a=mid:[^\r\n]*\r?\n)", lambda m: m.group(1) + extra, answer_sdp, count=1)
        c.data["answer_sdp"] = answer_sdp
        await c.ws.send_str(json.dumps({"sdp": answer_sdp, "type": "answer"}))
        c.event("answer")
        if c.plan.get("candidates", "trickle") == "trickle":
            for mid, index, cand in relays:
                if c.plan.get("candidate_index") == "text":
                    index = str(index)
                inner = json.dumps({"candidate": cand, "sdpMid": mid, "sdpMLineIndex": index},
                                   indent="\t" if control else None)
                await c.ws.send_str(json.dumps({"type": "new-ice-candidate", "candidate": inner}))
                c.data["candidates_sent"].append(inner)
        if control:
            await c.ws.send_str(json.dumps({"type": "note\x00\x1b[2J", "text": "\r\n\x00"}))
        for raw in c.plan.get("send", []):
            await c.ws.send_str(raw)

    @staticmethod
    def selected_pair(pc):
        try:
            for t in pc.getTransceivers():
                conn = t.receiver.transport.transport._connection
                pair = conn._nominated.get(1)
                if pair is not None:
                    return {"local": pair.local_candidate.type, "remote": pair.remote_candidate.type}
        except AttributeError:
            pass
        return None

    async def consume(self, c, track, receiver, out):
        media = c.data["media"]
        try:
            while True:
                frame = await track.recv()
                arrived = receiver.arrivals.get(frame.pts)
                samples = frame.to_ndarray().reshape(-1).astype(np.int16)
                rms = float(np.sqrt(np.mean(samples.astype(np.float64) ** 2))) if samples.size else 0.0
                d = c.data
                d["frames_in"] += 1
                c.recent = np.concatenate((c.recent, samples))[-RATE:]
                d["input_rms_last"] = round(rms, 1)
                d["input_rms_max"] = max(d["input_rms_max"], round(rms, 1))
                if d["frames_in"] == 1:
                    c.event("media")
                # Where a click starts inside its frame: the reply is a whole frame at the frame's
                # level, so a listener hears it from the frame's start.
                loud = np.nonzero(np.abs(samples.astype(np.int32)) >= CLICK_THRESHOLD)[0]
                if loud.size and c.quiet_frames >= 5 and len(d["onsets"]) < 1000:
                    d["onsets"].append({"at": time.time(), "offset_samples": int(loud[0]),
                                        "reply_peak": round(min(32767.0, rms * math.sqrt(2.0)), 1),
                                        "previous_reply_peak": c.last_reply_peak})
                c.quiet_frames = 0 if loud.size else c.quiet_frames + 1
                c.last_reply_peak = round(min(32767.0, rms * math.sqrt(2.0)), 1)
                if media == "echo":
                    reply = samples
                elif media == "silence":
                    reply = np.zeros(samples.size, dtype=np.int16)
                else:
                    reply = self.tone(c, samples.size, rms)
                out.queue.put_nowait((reply, arrived, c))
        except MediaStreamError:
            pass
        out.queue.put_nowait((None, None, c))

    @staticmethod
    def tone(c, n, rms):
        hz = c.data["tone_hz"] or DEFAULT_TONE_HZ
        step = 2 * math.pi * hz / RATE
        phases = c.phase + step * np.arange(n)
        c.phase = float((c.phase + step * n) % (2 * math.pi))
        amplitude = min(32767.0, rms * math.sqrt(2.0))
        return (amplitude * np.sin(phases)).astype(np.int16)

    async def end_media(self, c):
        pc, c.pc = c.pc, None
        try:
            await asyncio.wait_for(pc.close(), timeout=5)
        except Exception:
            pass

    # ---- control ------------------------------------------------------------------------------
    async def control(self, request):
        raw = await request.read()
        body = json.loads(raw) if raw else {}
        op = request.match_info["op"]
        if op == "plan":
            self.plans.extend(body if isinstance(body, list) else [body])
            return web.json_response({"queued": len(self.plans)})
        if op == "default_plan":
            self.default_plan = body
            return web.json_response({})
        if op == "tokens":
            self.tokens.update(body.get("tokens", []))
            return web.json_response({})
        if op == "settings":
            self.settings_reply = body or None
            return web.json_response({})
        if op == "connections":
            return web.json_response([c.snapshot() for c in self.connections])
        if op == "requests":
            return web.json_response(self.requests)
        if op == "wait":
            return web.json_response(await self.wait(body))
        if op == "drop":
            for c in self.connections:
                if c.ws is not None and not c.ws.closed:
                    c.data["closed_by"] = "abort"
                    c.request.transport.abort()
                if c.pc is not None:
                    await self.end_media(c)
            return web.json_response({})
        if op == "reset":
            self.plans.clear()
            self.default_plan = {}
            self.settings_reply = None
            self.connections.clear()
            self.requests.clear()
            return web.json_response({})
        return web.json_response({"error": "unknown control " + op}, status=404)

    async def wait(self, body):
        timeout = min(float(body.get("timeout", 10.0)), 60.0)
        event = body.get("event", "open")
        deadline = time.monotonic() + timeout
        index = body.get("index")
        if index is None:
            index = max(0, len(self.connections) - 1)
        while len(self.connections) <= index:
            left = deadline - time.monotonic()
            if left <= 0:
                return {"ok": False, "connection": None}
            try:
                await asyncio.wait_for(self.new_connection.wait(), timeout=left)
            except asyncio.TimeoutError:
                return {"ok": False, "connection": None}
        c = self.connections[index]
        flag = asyncio.Event()
        c.waiters.append(flag)
        try:
            while event not in c.events:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                flag.clear()
                try:
                    await asyncio.wait_for(flag.wait(), timeout=left)
                except asyncio.TimeoutError:
                    break
        finally:
            c.waiters.remove(flag)
        return {"ok": event in c.events, "connection": c.snapshot()}


async def serve(args):
    service = Service(args)
    app = web.Application()
    app.router.add_get("/service_settings", service.service_settings)
    app.router.add_get("/download_file", service.download_file)
    app.router.add_get("/ws", service.ws)
    app.router.add_post("/_control/{op}", service.control)
    app.router.add_get("/_control/{op}", service.control)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port}), flush=True)
    await asyncio.Event().wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0, help="0: any free port, printed once listening")
    ap.add_argument("--turn", required=True, help='TURN URL, "turn:host:port"')
    ap.add_argument("--turn-username", required=True)
    ap.add_argument("--turn-credential", required=True)
    ap.add_argument("--token", action="append", help="an accepted bearer token (repeatable)")
    ap.add_argument("--identity-base", help="also accept the ID tokens this identity provider knows")
    ap.add_argument("--identity-key", help="its web API key")
    ap.add_argument("--identity-ca", help="CA file of its certificate")
    args = ap.parse_args()
    webrtc_peer.use_session_audio()
    webrtc_peer.use_audio_nack()
    track_arrivals()
    track_departures()
    # Dropped connections are one of the modes; asyncio's notes about them are noise.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
