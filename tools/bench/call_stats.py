"""Figures and the table of the call benchmark, shared by the aiortc side and the runner.

A result is a dict: stack, mode ("clean", or the lossy relay's setting), call_s (seconds of
full-duplex call: both directions count as one call second), cpu_s (process CPU time, all
threads, over the media phase), wall_s, cpu_per_audio_s, latency_median_ms, latency_p95_ms,
latency_p99_ms, latency_count, frames_sent, frames_received, packets_received (RTP packets the
receivers took in, resent copies included), added_delay_ms (latency above the median, summed
over the frames), relay_only; the runner adds losses (the packets the lossy relay dropped).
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


def added_delay_ms(values):
    """Sum of the latencies above the median."""
    if not values:
        return 0.0
    median = percentile(values, 0.5)
    return sum(max(0.0, v - median) for v in values)


def result(stack, call_s, cpu_s, wall_s, latencies_ms, sent, received, relay_only, mode="clean", packets_received=0):
    return {
        "stack": stack,
        "mode": mode,
        "call_s": call_s,
        "cpu_s": cpu_s,
        "wall_s": wall_s,
        "cpu_per_audio_s": cpu_s / call_s if call_s > 0 else float("nan"),
        "latency_median_ms": percentile(latencies_ms, 0.5),
        "latency_p95_ms": percentile(latencies_ms, 0.95),
        "latency_p99_ms": percentile(latencies_ms, 0.99),
        "latency_count": len(latencies_ms),
        "frames_sent": sent,
        "frames_received": received,
        "packets_received": packets_received,
        "added_delay_ms": added_delay_ms(latencies_ms),
        "relay_only": relay_only,
    }


def print_table(results, out=sys.stdout):
    header = (
        "stack",
        "mode",
        "CPU s/audio s",
        "latency p50/p95/p99 ms",
        "frames sent/recv",
        "packets recv",
        "frames per sent",
        "frames per recv",
        "losses",
        "added ms/loss",
        "relayed",
    )
    rows = [header]
    for r in results:
        losses = r.get("losses")
        packets = r.get("packets_received", 0)
        rows.append(
            (
                r["stack"],
                r.get("mode", "clean"),
                "%.4f" % r["cpu_per_audio_s"],
                "%.1f/%.1f/%.1f" % (r["latency_median_ms"], r["latency_p95_ms"], r.get("latency_p99_ms", float("nan"))),
                "%d/%d" % (r["frames_sent"], r["frames_received"]),
                "%d" % packets,
                "%.3f" % (r["frames_received"] / r["frames_sent"] if r["frames_sent"] else float("nan")),
                "%.3f" % (r["frames_received"] / packets if packets else float("nan")),
                "-" if losses is None else "%d" % losses,
                "%.1f" % (r.get("added_delay_ms", 0.0) / losses) if losses else "-",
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
            "(%.1f s of full-duplex call per stack and mode: one call second carries one second of audio each"
            " way; CPU is the whole process, both peers, all threads; frames per sent/recv: decoded frames out"
            " per RTP packet sent / received; added ms/loss: latency above the median, summed over all frames,"
            " per packet the lossy relay dropped)" % r["call_s"],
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
            "latency_p99_ms": b.get("latency_p99_ms", float("nan")),
            "latency_count": int(b["latency_count"]),
            "frames_sent": int(b["frames_sent"]),
            "frames_received": int(b["frames_received"]),
            "packets_received": int(b.get("packets_received", 0)),
            "added_delay_ms": b.get("added_delay_ms", 0.0),
            "mode": b.get("label", "clean"),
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
    parser.add_argument(
        "results",
        nargs="+",
        help="aiortc_call.py --json outputs and call_bench Google Benchmark JSON reports, each optionally"
        " followed by @COUNTS, the lossy relay's --counts file of that run",
    )
    parser.add_argument("--codec", help="codec_bench's JSON report, for the codec's share")
    args = parser.parse_args(argv[1:])

    def load(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    results = []
    failures = []
    for arg in args.results:
        path, _, counts = arg.partition("@")
        data = load(path)
        if "benchmarks" in data:
            report, data = data, from_benchmark(data)
            if data is None:
                failures.append(report["error"])
                continue
        if counts:
            data["losses"] = load(counts)["dropped"]
        results.append(data)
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
    for failure in failures:
        print("\nour stack: no figures (%s)" % failure)
    by_mode = {}
    for r in results:
        by_mode.setdefault(r.get("mode", "clean"), []).append(r)
    for mode, pair in by_mode.items():
        python = [r for r in pair if r["stack"].startswith("aiortc")]
        ours = [r for r in pair if not r["stack"].startswith("aiortc")]
        if python and ours:
            print()
            print("%s:" % mode)
            print_ratios(python[0], ours[0])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
