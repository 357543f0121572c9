#!/usr/bin/python3
"""A lossy hop in front of a TURN server, for the call benchmark: forwards UDP between the
clients and the server (one upstream socket per client, as a NAT would) and drops RTP packets
on their way to the server ("up", the default), back to the clients ("down") or both, each with
the given probability, from a fixed seed.

    /usr/bin/python3 tools/bench/lossy_relay.py --listen-port 4000 --server-port 3478 \
        --loss 0.05 [--no-resend] [--direction up] [--loss-seconds S] [--stun-blackout START:LENGTH] \
        [--seed 1] [--counts counts.json]

Only RTP inside TURN ChannelData or Send indications is dropped (RTCP, STUN, DTLS never), and
never the first packet of a source, so both ends agree on where the timeline starts. With
--no-resend every copy of a packet already seen is dropped too: the peer asks for
retransmissions, but none arrive, as with the many peers that do not resend audio. With
--loss-seconds the loss lasts that long from the first RTP packet, then the link is clean. With
--stun-blackout every relayed STUN binding request and response, both ways, is dropped for LENGTH
seconds from START seconds after the first RTP packet: the peers' consent checks go unanswered
while the media flow. Prints its
counts (and writes them as JSON with --counts) when it ends on SIGTERM or SIGINT. Once it
listens it prints "listening <port>" on standard output (--listen-port 0 takes a free port).
"""

import argparse
import asyncio
import json
import random
import signal
import socket
import struct
import sys

STUN_SEND_INDICATION = 0x0016
STUN_DATA_INDICATION = 0x0017
STUN_DATA = 0x0013
STUN_MAGIC = 0x2112A442


def inner_payload(datagram):
    """The datagram's relayed payload when it is TURN ChannelData or a Send or Data indication."""
    if len(datagram) >= 4 and 0x40 <= datagram[0] <= 0x4F:
        (length,) = struct.unpack_from("!H", datagram, 2)
        return datagram[4 : 4 + length]
    if len(datagram) >= 20:
        kind, length, magic = struct.unpack_from("!HHI", datagram, 0)
        if kind in (STUN_SEND_INDICATION, STUN_DATA_INDICATION) and magic == STUN_MAGIC:
            pos, end = 20, min(len(datagram), 20 + length)
            while pos + 4 <= end:
                attr, attr_len = struct.unpack_from("!HH", datagram, pos)
                if attr == STUN_DATA:
                    return datagram[pos + 4 : pos + 4 + attr_len]
                pos += 4 + ((attr_len + 3) & ~3)
    return None


def is_binding(payload):
    """True for a STUN binding request or response (the ICE checks between the peers)."""
    if payload is None or len(payload) < 20:
        return False
    kind, _, magic = struct.unpack_from("!HHI", payload, 0)
    return magic == STUN_MAGIC and kind in (0x0001, 0x0101)


def rtp_key(payload):
    """(SSRC, sequence number) of an RTP packet, None for anything else (RTCP included)."""
    if payload is None or len(payload) < 12 or payload[0] >> 6 != 2 or 192 <= payload[1] <= 223:
        return None
    (seq,) = struct.unpack_from("!H", payload, 2)
    (ssrc,) = struct.unpack_from("!I", payload, 8)
    return ssrc, seq


class LossyRelay:
    def __init__(self, loop, listen_port, server_port, loss, no_resend, seed, direction="up", loss_seconds=None,
                 stun_blackout=None):
        self.loop = loop
        self.stun_blackout = stun_blackout
        self.loss_seconds = loss_seconds
        self.first_rtp = None
        self.up = direction in ("up", "both")
        self.down = direction in ("down", "both")
        self.server = ("127.0.0.1", server_port)
        self.loss = loss
        self.no_resend = no_resend
        self.random = random.Random(seed)
        self.seen = set()
        self.sources = set()
        self.counts = {"rtp": 0, "dropped": 0, "resends_dropped": 0, "checks_dropped": 0}
        self.downstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.downstream.bind(("127.0.0.1", listen_port))
        self.downstream.setblocking(False)
        self.upstreams = {}  # client address -> socket towards the server
        loop.add_reader(self.downstream.fileno(), self.from_client)

    def drop_check(self, datagram):
        if self.stun_blackout is None or self.first_rtp is None:
            return False
        start, length = self.stun_blackout
        since = self.loop.time() - self.first_rtp
        if start <= since < start + length and is_binding(inner_payload(datagram)):
            self.counts["checks_dropped"] += 1
            return True
        return False

    def drop(self, datagram):
        key = rtp_key(inner_payload(datagram))
        if key is None:
            return False
        self.counts["rtp"] += 1
        if self.first_rtp is None:
            self.first_rtp = self.loop.time()
        if self.loss_seconds is not None and self.loop.time() - self.first_rtp > self.loss_seconds:
            return False
        if key[0] not in self.sources:
            self.sources.add(key[0])
            self.seen.add(key)
            return False
        if key in self.seen:
            if self.no_resend:
                self.counts["resends_dropped"] += 1
                return True
        else:
            self.seen.add(key)
        if self.random.random() < self.loss:
            self.counts["dropped"] += 1
            return True
        return False

    def from_client(self):
        while True:
            try:
                datagram, client = self.downstream.recvfrom(65536)
            except BlockingIOError:
                return
            upstream = self.upstreams.get(client)
            if upstream is None:
                upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                upstream.bind(("127.0.0.1", 0))
                upstream.setblocking(False)
                upstream.connect(self.server)
                self.upstreams[client] = upstream
                self.loop.add_reader(upstream.fileno(), self.from_server, upstream, client)
            if self.drop_check(datagram):
                continue
            if not (self.up and self.drop(datagram)):
                try:
                    upstream.send(datagram)
                except OSError:
                    pass

    def from_server(self, upstream, client):
        while True:
            try:
                datagram = upstream.recv(65536)
            except (BlockingIOError, ConnectionRefusedError):
                return
            if self.drop_check(datagram) or (self.down and self.drop(datagram)):
                continue
            try:
                self.downstream.sendto(datagram, client)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen-port", type=int, required=True)
    parser.add_argument("--server-port", type=int, required=True)
    parser.add_argument("--loss", type=float, default=0.05, help="drop probability of each RTP packet")
    parser.add_argument("--no-resend", action="store_true", help="drop every copy of a packet already seen")
    parser.add_argument("--direction", choices=("up", "down", "both"), default="up",
                        help="which way RTP is dropped: to the server, to the clients, or both")
    parser.add_argument("--loss-seconds", type=float, help="loss only this long from the first RTP packet")
    parser.add_argument("--stun-blackout", help="START:LENGTH seconds without consent checks")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--counts", help="write the counts as JSON to this file at the end")
    args = parser.parse_args()
    if not 0 <= args.loss < 1:
        parser.error("--loss must be in [0, 1)")
    blackout = None
    if args.stun_blackout:
        try:
            blackout = tuple(float(x) for x in args.stun_blackout.split(":"))
        except ValueError:
            blackout = ()
        if len(blackout) != 2:
            parser.error("--stun-blackout takes START:LENGTH")

    loop = asyncio.new_event_loop()
    relay = LossyRelay(loop, args.listen_port, args.server_port, args.loss, args.no_resend, args.seed,
                       args.direction, args.loss_seconds, blackout)
    print("listening %d" % relay.downstream.getsockname()[1], flush=True)
    done = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    loop.run_until_complete(done.wait())
    if args.counts:
        with open(args.counts, "w", encoding="utf-8") as f:
            json.dump(relay.counts, f)
    print("lossy relay: %(rtp)d RTP packets, %(dropped)d dropped, %(resends_dropped)d resends dropped, "
          "%(checks_dropped)d checks dropped" % relay.counts,
          file=sys.stderr)


if __name__ == "__main__":
    main()
