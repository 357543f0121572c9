#!/usr/bin/python3
"""Stand-in for the crash-report service: accepts events on the store and envelope endpoints
of 127.0.0.1 and records them, one JSON object per line.

    tools/standins/crash_collector.py --port 0 --out /tmp/crash-events.jsonl

Prints "PORT <n>" once it listens; the DSN to use is then
http://<any 32 hex digits>@127.0.0.1:<n>/<project>.
"""
import argparse
import json
import re
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATH = re.compile(r"^/(?:.*/)?api/(\d+)/(store|envelope)/$")
AUTH = re.compile(r"^Sentry sentry_version=7, sentry_key=([0-9a-f]{32})(, .*)?$")


def make_handler(out):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            match = PATH.match(self.path)
            auth = self.headers.get("X-Sentry-Auth", "")
            if not match or not AUTH.match(auth):
                self.send_error(404 if not match else 401)
                return
            length = int(self.headers.get("Content-Length", "0"))
            if length > 1 << 20:
                self.send_error(413)
                return
            body = self.rfile.read(length).decode("utf-8", "replace")
            if match.group(2) == "store":
                events = [json.loads(body)]
            else:  # header line, then item header and payload pairs
                lines = body.split("\n")
                events = [json.loads(p) for h, p in zip(lines[1::2], lines[2::2])
                          if json.loads(h).get("type") == "event"]
            for event in events:
                record = {"project": match.group(1), "auth": auth, "event": event}
                out.write(json.dumps(record) + "\n")
                out.flush()
            reply = json.dumps({"id": events[0].get("event_id", "") if events else ""}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, fmt, *args):
            sys.stderr.write("crash_collector: " + (fmt % args) + "\n")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--out", default="-")
    args = parser.parse_args()
    out = sys.stdout if args.out == "-" else open(args.out, "a", encoding="utf-8")
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(out))
    print("PORT", server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
