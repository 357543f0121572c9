"""Figures and the table of the call benchmark, shared by the aiortc side and the runner.

A result is a dict: stack, call_s (seconds of full-duplex call: both directions count as one
call second), cpu_s (process CPU time, all threads, over the media phase), wall_s,
cpu_per_audio_s, latency_median_ms, latency_p95_ms, latency_count, frames_sent,
frames_received, relay_only.
"""

import argparse
import json
import sys


def latencies_ms(sent, received):
    """One-way latencies of the frames found in both maps (pts -> seconds of one clock).

    The receiver counts pts from its first packet, so the pts match when the first frame sent is
    the first one received; the senders start only once both ends are connected, so on loopback
    it is."""
    return [(received[pts] - sent[pts]) * 1000.0 for pts in received if pts in sent]


def percentile(values, q):
    """Linear interpolation between closest ranks (numpy's default)."""
    if not values:
        return float("nan")
    v = sorted(values)
    pos = (len(v) - 1) * q
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)


def result(stack, call_s, cpu_s, wall_s, latencies_ms, sent, received, relay_only):
    return {
        "stack": stack,
        "call_s": call_s,
        "cpu_s": cpu_s,
        "wall_s": wall_s,
        "cpu_per_audio_s": cpu_s / call_s if call_s > 0 else float("nan"),
        "latency_median_ms": percentile(latencies_ms, 0.5),
        "latency_p95_ms": percentile(latencies_ms, 0.95),
        "latency_count": len(latencies_ms),
        "frames_sent": sent,
        "frames_received": received,
        "relay_only": relay_only,
    }


def print_table(results, out=sys.stdout):
    header = ("stack", "CPU s/audio s", "latency median ms", "latency p95 ms", "frames sent/recv", "relayed")
    rows = [header]
    for r in results:
        rows.append(
            (
                r["stack"],
                "%.4f" % r["cpu_per_audio_s"],
                "%.1f" % r["latency_median_ms"],
                "%.1f" % r["latency_p95_ms"],
                "%d/%d" % (r["frames_sent"], r["frames_received"]),
                "yes" if r["relay_only"] else "NO",
            )
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for i, row in enumerate(rows):
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip(), file=out)
        if i == 0:
            print("  ".join("-" * w for w in widths), file=out)
    if results:
        r = results[0]
        print(
            "(%.1f s of full-duplex call per stack: one call second carries one second of audio each way;"
            " CPU is the whole process, both peers, all threads)" % r["call_s"],
            file=out,
        )


def print_ratios(python, ours, out=sys.stdout):
    def ratio(key):
        return python[key] / ours[key] if ours[key] > 0 else float("inf")

    print("ratios (aiortc / ours):", file=out)
    print("  CPU per audio second  %.1fx" % ratio("cpu_per_audio_s"), file=out)
    print("  latency median        %.2fx" % ratio("latency_median_ms"), file=out)
    print("  latency p95           %.2fx" % ratio("latency_p95_ms"), file=out)


def from_benchmark(report, stack="ours (quorvel::rtc)"):
    """The result in a Google Benchmark JSON report of bench/call_bench.cpp, or None when the
    run was skipped or failed (its message then in report["error"])."""
    for b in report.get("benchmarks", []):
        if b.get("error_occurred") or "cpu_per_audio_s" not in b:
            report["error"] = b.get("error_message", "no figures")
            return None
        return {
            "stack": stack,
            "call_s": b["call_s"],
            "cpu_s": b["cpu_s"],
            "wall_s": b["wall_s"],
            "cpu_per_audio_s": b["cpu_per_audio_s"],
            "latency_median_ms": b["latency_median_ms"],
            "latency_p95_ms": b["latency_p95_ms"],
            "latency_count": int(b["latency_count"]),
            "frames_sent": int(b["frames_sent"]),
            "frames_received": int(b["frames_received"]),
            "relay_only": b["relay_only"] == 1,
        }
    report["error"] = "no benchmark in the report"
    return None


def codec_floor(report):
    """CPU seconds per call second of libopus alone (one encode and one decode of a 20 ms frame
    each way, 50 frames a second), from bench/codec_bench.cpp's JSON report; None without it."""
    for b in report.get("benchmarks", []):
        if b.get("name") == "BM_OpusEncodeDecode20ms16kMono" and not b.get("error_occurred"):
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
            return b["cpu_time"] * scale * 2 * 50
    return None


def main(argv):
    parser = argparse.ArgumentParser(description="The call benchmark's table and ratios.")
    parser.add_argument("aiortc", help="aiortc_call.py --json output")
    parser.add_argument("ours", nargs="?", help="call_bench's Google Benchmark JSON report")
    parser.add_argument("--codec", help="codec_bench's JSON report, for the codec's share")
    args = parser.parse_args(argv[1:])

    def load(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    results = [load(args.aiortc)]
    failure = None
    if args.ours:
        report = load(args.ours)
        ours = from_benchmark(report)
        if ours is None:
            failure = report["error"]
        else:
            results.append(ours)
    print_table(results)
    print(
        "(latency: frame handed to the sender until decoded by the other peer; frames still held"
        " by a receiver's jitter buffer when the call ends count as sent, not received)"
    )
    floor = codec_floor(load(args.codec)) if args.codec else None
    if floor is not None:
        print(
            "libopus alone (encode + decode of 20 ms at 16 kHz, both ways): %.4f CPU s per call second" % floor
        )
    if failure:
        print("\nour stack: no figures (%s)" % failure)
        return 1
    if len(results) == 2:
        print()
        print_ratios(results[0], results[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
