#!/usr/bin/env python3
"""Collects the benchmark runs of `./run bench` and writes bench/RESULTS.md.

  results.py collect RUNDIR... --machine FILE --out FIGURES.json
  results.py table FIGURES.json [--before BASELINE.json] --out RESULTS.md

Each run directory holds one Google Benchmark JSON file per program
(NAME.json) and its exit status (NAME.rc). A figure's value is the median
over the runs, its spread the lowest and highest; a ratio is taken within
each run (ours and the peer from the same run) before the median.
"""
import argparse
import glob
import json
import os
import statistics
import sys

STANDARD = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "label",
    "error_occurred", "error_message", "aggregate_name", "aggregate_unit",
}


def collect(args):
    figures = {}  # program -> benchmark -> counter -> [value per run]
    failures = {}  # program -> [message per failed run]
    loads = {}  # program -> [1-minute load at its start, per run]
    runs = len(args.rundirs)
    for index, rundir in enumerate(args.rundirs):
        for rc_file in sorted(glob.glob(os.path.join(rundir, "*.rc"))):
            program = os.path.basename(rc_file)[:-3]
            rc = open(rc_file).read().strip()
            path = os.path.join(rundir, program + ".json")
            try:
                data = json.load(open(path))
            except (OSError, ValueError):
                data = None
            if rc != "0" or data is None:
                failures.setdefault(program, []).append("run %d: exit %s" % (index + 1, rc))
            if data is None:
                continue
            load = data.get("context", {}).get("load_avg")
            if load:
                loads.setdefault(program, []).append(load[0])
            for b in data.get("benchmarks", []):
                if b.get("run_type") == "aggregate":
                    continue
                name = b["name"]
                if b.get("error_occurred"):
                    message = b.get("error_message", "error").strip().split("\n")[0][:160]
                    failures.setdefault(program, []).append("run %d: %s: %s" % (index + 1, name, message))
                    continue
                counters = figures.setdefault(program, {}).setdefault(name, {})
                if b.get("label"):
                    counters.setdefault("label", b["label"])
                for key, value in b.items():
                    if key in STANDARD or not isinstance(value, (int, float)):
                        continue
                    counters.setdefault(key, [None] * runs)[index] = value
                counters.setdefault("time_" + b.get("time_unit", "ns"), [None] * runs)[index] = b.get("real_time")
    machine = {}
    if args.machine and os.path.exists(args.machine):
        for line in open(args.machine):
            key, _, value = line.rstrip("\n").partition("=")
            if key:
                machine[key] = value
    out = {"machine": machine, "runs": runs, "figures": figures, "failures": failures, "loads": loads}
    with open(args.out, "w") as f:
        json.dump(out, f, indent=1, sort_keys=True)


# ---- the kept table ----

class Row:
    """One figure: ours and the peer as (program, benchmark, counter); the
    targets as (what, op, value) with what "ours" or "ratio"."""

    def __init__(self, label, program, ours, peer=None, peer_name="", targets=(), unit="", invert=False,
                 note=""):
        self.label, self.program, self.ours, self.peer = label, program, ours, peer
        self.peer_name, self.targets, self.unit, self.invert, self.note = peer_name, targets, unit, invert, note


def seam_rows():
    kinds = [(0, "interrupt"), (1, "polling"), (2, "device polling")]
    rows = []
    for kind, name in kinds:
        for boards in (1, 8):
            rows.append(Row("host CPU per idle board, %s kind, %d board%s (`bench_seam`)" %
                            (name, boards, "s" if boards > 1 else ""), "bench_seam",
                            ("BM_IdleBoards/%d/%d" % (kind, boards), "host_pct_per_board"),
                            ("BM_IdleBoards/3/%d" % boards, "floor_pct_per_board"),
                            "interface threads alone", [("ratio", "<=", 1.25)], unit=" %",
                            note="each exchange's handshake wakes the emulator; timer ticks, audio"))
    for kind, name in kinds:
        for boards in (1, 8):
            rows.append(Row("emulator CPU per idle board, %s kind, %d board%s" %
                            (name, boards, "s" if boards > 1 else ""), "bench_seam",
                            ("BM_IdleBoards/%d/%d" % (kind, boards), "emu_pct_per_board"),
                            targets=[("ours", "<=", 1.0)], unit=" %",
                            note="a wake-up per handshake and clock tick (kernel time); the mailbox exchange"))
    for boards in (1, 8):
        rows.append(Row("event p99, interrupt kind, %d board%s" % (boards, "s" if boards > 1 else ""), "bench_seam",
                        ("BM_IdleBoards/0/%d" % boards, "p99_ms"), peer_name="the 8 ms loop",
                        targets=[("ours", "<=", 9.0)] if boards == 8 else [], unit=" ms",
                        note="the next 8 ms exchange plus scheduling delay on loaded cores"))
    return rows


def headline_rows():
    rows = seam_rows()
    rows += [
        Row("ISDN through an emulated board, SETUP to CALL PROCEEDING p50 (`bench_isdn_e1`)", "bench_isdn_e1",
            ("BM_LibpriToEmulatedBoard", "proceeding_p50_ms"), ("BM_LibpriToLibpri", "proceeding_p50_ms"),
            "libpri to libpri", [("ours", "<=", 32.0)], unit=" ms"),
        Row("ISDN through an emulated board, SETUP to CALL PROCEEDING p99", "bench_isdn_e1",
            ("BM_LibpriToEmulatedBoard", "proceeding_p99_ms"), ("BM_LibpriToLibpri", "proceeding_p99_ms"),
            "libpri to libpri", [("ours", "<=", 64.0)], unit=" ms"),
        Row("ISDN call cycles per second through a board, 30 in flight", "bench_isdn_e1",
            ("BM_LibpriToEmulatedBoard", "cycles_per_s"), ("BM_LibpriToLibpri", "cycles_per_s"),
            "libpri to libpri", [("ours", ">=", 500.0)]),
        Row("Q.931 call cycles per second, stack to libpri, user side (`bench_q931`)", "bench_q931",
            ("BM_StackCallCycles/network:0", "cycles_per_s"), ("BM_LibpriThreadedPairCallCycles", "cycles_per_s"),
            "libpri pair, each instance on its own thread", [("ratio", ">=", 1.0)],
            note="wake-ups of the worker and the peer's thread on loaded cores"),
        Row("Q.931 call cycles per second, stack to libpri, network side", "bench_q931",
            ("BM_StackCallCycles/network:1", "cycles_per_s"), ("BM_LibpriThreadedPairCallCycles", "cycles_per_s"),
            "libpri pair, each instance on its own thread", [("ratio", ">=", 1.0)],
            note="wake-ups of the worker and the peer's thread on loaded cores"),
        Row("Q.931 call cycles per second, stack to libpri, user side, against the pair on one thread", "bench_q931",
            ("BM_StackCallCycles/network:0", "cycles_per_s"), ("BM_LibpriPairCallCycles", "cycles_per_s"),
            "libpri pair, both instances on one thread"),
        Row("Q.931 call cycles per second, stack to libpri, network side, against the pair on one thread",
            "bench_q931", ("BM_StackCallCycles/network:1", "cycles_per_s"), ("BM_LibpriPairCallCycles", "cycles_per_s"),
            "libpri pair, both instances on one thread"),
        Row("SIP calls per second, sipp uac to the gateway on an emulated E1/IP board, zero-length calls, "
            "30 in flight, 20000 calls (`bench_sip_calls`)", "bench_sip_calls",
            ("Gateway", "calls_per_s"), ("SippToSipp", "calls_per_s"), "sipp uac to sipp uas",
            [("ratio", ">=", 0.7)], note="about 0.6 ms of the gateway's CPU per call: allocator, event hand-offs, log lines, RTP sockets"),
        Row("SIP calls failed of those", "bench_sip_calls", ("Gateway", "failed"), ("SippToSipp", "failed"),
            "sipp uac to sipp uas", [("ours", "<=", 0)]),
        Row("480 G.711 RTP streams at 20 ms, CPU in cores (`bench_rtp_streams`)", "bench_rtp_streams",
            ("BM_RtpSessions", "core"), ("BM_PlainSockets", "core"), "plain UDP sockets doing the same",
            [("ratio", "<=", 1.0), ("ours", "<", 0.25)],
            note="the sessions' own per-packet work on state each tick visits once"),
        Row("status request through the daemon, p50 (`bench_client_calls`)", "bench_client_calls",
            ("BM_StatusThroughDaemon", "p50_us"), ("BM_PingPong", "p50_us"),
            "raw loopback ping-pong of the same size", [("ratio", "<=", 1.5)], unit=" us",
            note="the client's and the daemon's threads on two cores"),
    ]
    for op, what in (("Build", "building"), ("Decode", "decoding")):
        for i, kind in enumerate(("7-bit single", "7-bit in three parts", "UCS2")):
            rows.append(Row("SMS PDU %s, %s, messages per CPU second (`bench_gsm_pdu`)" % (what, kind),
                            "bench_gsm_pdu", ("BM_%s/%d" % (op, i), "msgs_per_cpu_s"),
                            ("BM_%s/%d" % (op, i), "gammu_msgs_per_cpu_s"), "libGammu's C functions"))
    return rows


def matches(name, key):
    return name == key or name.startswith(key + "/")


def series(doc, program, spec):
    """The per-run values of (benchmark prefix, counter), or None."""
    if not doc or not spec:
        return None
    for name, counters in doc["figures"].get(program, {}).items():
        if matches(name, spec[0]) and spec[1] in counters:
            return counters[spec[1]]
    return None


def med(values):
    values = [v for v in values if v is not None]
    return (statistics.median(values), min(values), max(values), len(values)) if values else None


def fmt(x):
    if x is None:
        return "–"
    a = abs(x)
    if a == 0:
        return "0"
    if a >= 1e6:
        return "%.2f M" % (x / 1e6)
    if a >= 1000:
        return "%.0f" % x
    if a >= 100:
        return "%.0f" % x
    if a >= 10:
        return "%.1f" % x
    if a >= 1:
        return "%.2f" % x
    return "%.3f" % x


def show(m, unit=""):
    if m is None:
        return "–"
    text = fmt(m[0]) + unit
    if m[3] > 1 and m[1] != m[2]:
        text += " (%s–%s)" % (fmt(m[1]), fmt(m[2]))
    return text


def figures_of(doc, row):
    ours = series(doc, row.program, row.ours)
    peer = series(doc, row.program, row.peer)
    ratio = None
    if ours and peer:
        ratio = [o / p if o is not None and p else None for o, p in zip(ours, peer)]
    return med(ours or []), med(peer or []), med(ratio or [])


def verdict(row, ours, ratio):
    if not row.targets:
        return ""
    for what, op, value in row.targets:
        m = ours if what == "ours" else ratio
        if m is None:
            return "no figure"
        x = m[0]
        ok = {"<=": x <= value, "<": x < value, ">=": x >= value, ">": x > value}[op]
        if not ok:
            return "**no**" + (": " + row.note + " (see below)" if row.note else "")
    return "yes"


def target_text(row):
    parts = []
    for what, op, value in row.targets:
        sign = {"<=": "≤", "<": "<", ">=": "≥", ">": ">"}[op]
        parts.append("ratio %s %s" % (sign, fmt(value)) if what == "ratio" else "%s %s" % (sign, fmt(value)) + row.unit)
    return ", ".join(parts) or "–"


def machine_text(doc):
    m = doc.get("machine", {})
    loads = [v for vs in doc.get("loads", {}).values() for v in vs]
    text = "%s cores, benchmarks pinned to %s; load %s at the start" % (
        m.get("cores", "?"), m.get("cpus", "all"), m.get("load", "?"))
    if loads:
        text += " (%.1f to %.1f at the start of each program)" % (min(loads), max(loads))
    text += "; %s run%s of each program" % (doc.get("runs", 1), "s" if doc.get("runs", 1) > 1 else "")
    if m.get("date"):
        text += "; %s" % m["date"]
    if m.get("commit"):
        text += "; commit %s" % m["commit"]
    if m.get("note"):
        text += "; %s" % m["note"]
    return text


def table(args):
    after = json.load(open(args.figures))
    before = json.load(open(args.before)) if args.before and os.path.exists(args.before) else None
    out = []
    out.append("# Benchmark results\n")
    out.append("Written by `./run bench` (bench/results.py): every benchmark run for real, not in the suite's "
               "smoke mode. A figure is the median of the runs with the lowest and highest in brackets; a ratio "
               "is ours over the peer's figure from the same run.\n")
    if before:
        out.append("- Before: " + machine_text(before))
    out.append("- After: " + machine_text(after) + "\n")
    head = "| figure | peer |"
    rule = "|---|---|"
    if before:
        head += " before: ours | peer | ratio |"
        rule += "---|---|---|"
    head += " ours | peer | ratio | target | met |"
    rule += "---|---|---|---|---|"
    out += [head, rule]
    for row in headline_rows():
        cells = [row.label, row.peer_name or "–"]
        if before:
            b = figures_of(before, row)
            cells += [show(b[0], row.unit), show(b[1], row.unit), show(b[2])]
        ours, peer, ratio = figures_of(after, row)
        cells += [show(ours, row.unit), show(peer, row.unit), show(ratio), target_text(row),
                  verdict(row, ours, ratio)]
        out.append("| " + " | ".join(cells) + " |")
    if args.notes and os.path.exists(args.notes):
        out.append("")
        out.append(open(args.notes).read().rstrip())
    failures = after.get("failures", {})
    if failures:
        out.append("\n## Failed runs\n")
        for program in sorted(failures):
            for message in failures[program]:
                out.append("- %s: %s" % (program, message))
    out.append("\n## Every figure of the last run\n")
    for program in sorted(after["figures"]):
        out.append("### %s\n" % program)
        for name, counters in sorted(after["figures"][program].items()):
            items = []
            for key in sorted(counters):
                if key == "label":
                    continue
                items.append("%s %s" % (key, show(med(counters[key]))))
            label = " (%s)" % counters["label"] if "label" in counters else ""
            out.append("- `%s`%s: %s" % (name, label, ", ".join(items)))
        out.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(out).rstrip() + "\n")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("collect")
    c.add_argument("rundirs", nargs="+")
    c.add_argument("--machine")
    c.add_argument("--out", required=True)
    t = sub.add_parser("table")
    t.add_argument("figures")
    t.add_argument("--before")
    t.add_argument("--notes")
    t.add_argument("--out", required=True)
    args = p.parse_args()
    (collect if args.command == "collect" else table)(args)


if __name__ == "__main__":
    sys.exit(main())
