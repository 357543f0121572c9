#!/usr/bin/python3
"""Stand-in for the analytics endpoint: HTTPS on 127.0.0.1, records every event request (method,
path, headers, body) and answers as told.

    tools/standins/analytics.py --cert CERT --key KEY [--port 0]

Prints one JSON line {"port": n} once it listens. Control (not recorded):
    POST /_control/requests  -> the recorded requests, oldest first
    POST /_control/reset     -> forget them, answer normally again
    POST /_control/mode      {"mode": "ok"|"500"|"nonjson"|"never"|"hold_first", "reply": <JSON value>}
    POST /_control/release   -> the request held by "hold_first" is answered
"ok" answers 200 with the JSON text of "reply" (default {"id": 1} for POST /events/conversion,
{} otherwise); "500" answers status 500; "nonjson" answers 200 with a body that is no JSON;
"never" reads the request and never answers; "partial" announces a longer body than it sends
and closes the connection (an interrupted download); "hold_first" numbers the conversion starts
({"id": n} for the n-th POST /events/conversion) and holds the first one's reply until released.
The same recording server stands in for any HTTPS service whose failures a test needs.
"""
import argparse
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"requests": [], "mode": "ok", "reply": None, "starts": 0}
STALLED = threading.Event()  # set at exit so stalled handlers end
RELEASED = threading.Event()  # the held reply of "hold_first" may go


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self, body):
        name = self.path[len("/_control/"):]
        with LOCK:
            if name == "requests":
                return self._send(200, json.dumps(STATE["requests"]).encode())
            if name == "reset":
                STATE.update(requests=[], mode="ok", reply=None, starts=0)
                RELEASED.clear()
                return self._send(200, b"{}")
            if name == "mode":
                order = json.loads(body or b"{}")
                STATE["mode"] = order.get("mode", "ok")
                STATE["reply"] = order.get("reply")
                return self._send(200, b"{}")
            if name == "release":
                RELEASED.set()
                return self._send(200, b"{}")
        self._send(404, b"{}")

    def _event(self):
        body = self._body()
        if self.path.startswith("/_control/"):
            return self._control(body)
        with LOCK:
            STATE["requests"].append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            mode, reply = STATE["mode"], STATE["reply"]
            start = (self.command, self.path) == ("POST", "/events/conversion")
            if start:
                STATE["starts"] += 1
                number = STATE["starts"]
        if mode == "hold_first" and start:
            if number == 1:
                RELEASED.wait(60)
            return self._send(200, json.dumps({"id": number}).encode())
        if mode == "never":
            STALLED.wait(120)
            self.close_connection = True
            return
        if mode == "partial":
            self.send_response(200)
            self.send_header("Content-Type", "audio/wav")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"RIFF" + b"\0" * 996)
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "500":
            return self._send(500, b'{"error": "stand-in failure"}')
        if mode == "nonjson":
            return self._send(200, b"<html>not json</html>", "text/html")
        if reply is None:
            reply = {"id": 1} if (self.command, self.path) == ("POST", "/events/conversion") else {}
        self._send(200, json.dumps(reply).encode())

    do_POST = _event
    do_PATCH = _event
    do_GET = _event

    def log_message(self, fmt, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        STALLED.set()


if __name__ == "__main__":
    sys.exit(main())
