#!/usr/bin/env python3
"""Turn a run directory's results.kv into Markdown tables (medians over rounds).

Usage: summarize.py RUN_DIR|RESULTS.kv [...]   (several runs are pooled)
"""
import shlex
import statistics
import sys
from collections import OrderedDict, defaultdict
from pathlib import Path

GIB = float(1 << 30)


def load(run_dirs):
    rows = []
    for run_no, d in enumerate(run_dirs):
        path = Path(d)
        if path.is_dir():
            path = path / "results.kv"
        for line in path.read_text().splitlines():
            if not line.strip():
                continue
            kv = {}
            for tok in shlex.split(line):
                if "=" in tok:
                    k, v = tok.split("=", 1)
                    kv[k] = v
            kv["run_round"] = f"{run_no}.{kv.get('round')}"
            rows.append(kv)
    return rows


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def med(vals):
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None


def rng(vals):
    vals = [v for v in vals if v is not None]
    return (min(vals), max(vals)) if vals else None


def fmt(v, nd=1):
    if v is None:
        return "—"
    return f"{v:.{nd}f}"


def fmt_rng(r, nd=0):
    if r is None:
        return "—"
    return f"{r[0]:.{nd}f}–{r[1]:.{nd}f}"


def main():
    rows = load(sys.argv[1:])
    peers = OrderedDict()
    by = defaultdict(list)  # (peer, scenario) -> rows
    for r in rows:
        p = r.get("peer")
        if p is None:
            continue
        peers.setdefault(p, None)
        by[(p, r.get("scenario"))].append(r)

    def ok_rows(p, s):
        return [r for r in by[(p, s)] if r.get("rc") == "0"]

    def col(p, s, key):
        return [num(r.get(key)) for r in ok_rows(p, s)]

    def cpu_per_gib(p, s, which="client_cpu_s"):
        out = []
        for r in ok_rows(p, s):
            c, b = num(r.get(which)), num(r.get("bytes"))
            if c is not None and b:
                out.append(c / (b / GIB))
        return out

    def label(p):
        labels = [r.get("label") for r in by[(p, "info")] if r.get("label")]
        return labels[0] if labels else p

    # The project README's table: the figures a reader compares first.
    streams = sorted({r.get("streams") for p in peers for r in by[(p, "info")] if r.get("streams")})
    streams_hdr = f"{streams[0]} streams MB/s" if len(streams) == 1 else "parallel streams MB/s"
    hdr0 = ["peer", "download MB/s", "upload MB/s", "set-up p50 ms", streams_hdr,
            "client CPU s/GiB down / up", "KiB per idle conn", "UDP RTT p50 ms"]
    print("| " + " | ".join(hdr0) + " |")
    print("|" + "---|" * len(hdr0))
    for p in peers:
        per = med([num(r.get("kib_per_conn")) for r in ok_rows(p, "idle")])
        cells = [
            label(p),
            fmt(med(col(p, "download", "MBps")), 0),
            fmt(med(col(p, "upload", "MBps")), 0),
            fmt(med(col(p, "latency", "p50_ms")), 2),
            fmt(med(col(p, "streams", "MBps")), 0),
            fmt(med(cpu_per_gib(p, "download")), 2) + " / " + fmt(med(cpu_per_gib(p, "upload")), 2),
            fmt(per, 1),
            fmt(med(col(p, "udp", "p50_ms")), 3),
        ]
        print("| " + " | ".join(cells) + " |")

    print("\nAll figures: medians over rounds; MB/s = 10^6 bytes/s; CPU = user+sys seconds of the"
          " client-side process(es) per GiB moved; RSS in KiB.\n")
    hdr = ["peer", "download MB/s", "upload MB/s", "setup p50 ms", "setup p99 ms",
           "streams MB/s", "client CPU s/GiB down", "client CPU s/GiB up",
           "client CPU s/GiB streams", "client RSS idle KiB", "client RSS w/ idle conns KiB",
           "KiB/conn", "UDP RTT p50 ms"]
    print("| " + " | ".join(hdr) + " |")
    print("|" + "---|" * len(hdr))
    for p in peers:
        idle = ok_rows(p, "idle")
        rss_idle = med([num(r.get("rss_kib")) for r in ok_rows(p, "rss-idle")])
        rss_with = med([num(r.get("rss_with_kib")) for r in idle])
        per = med([num(r.get("kib_per_conn")) for r in idle])
        if rss_idle == 0:
            rss_idle = rss_with = per = None
        cells = [
            p,
            fmt(med(col(p, "download", "MBps")), 0),
            fmt(med(col(p, "upload", "MBps")), 0),
            fmt(med(col(p, "latency", "p50_ms")), 2),
            fmt(med(col(p, "latency", "p99_ms")), 2),
            fmt(med(col(p, "streams", "MBps")), 0),
            fmt(med(cpu_per_gib(p, "download")), 2),
            fmt(med(cpu_per_gib(p, "upload")), 2),
            fmt(med(cpu_per_gib(p, "streams")), 2),
            fmt(rss_idle, 0),
            fmt(rss_with, 0),
            fmt(per, 1),
            fmt(med(col(p, "udp", "p50_ms")), 3),
        ]
        print("| " + " | ".join(cells) + " |")

    def pss_cell(p):
        idle_pss = med([num(r.get("pss_kib")) for r in ok_rows(p, "rss-idle")])
        if not idle_pss:
            return "—"
        per = med([num(r.get("pss_kib_per_conn")) for r in ok_rows(p, "idle")])
        return fmt(idle_pss, 0) + " / " + fmt(per, 1)

    print("\nSpread and secondary figures (min–max over rounds unless noted):\n")
    hdr2 = ["peer", "rounds ok", "download MB/s", "upload MB/s", "streams MB/s",
            "streams first/last done s", "SOCKS reply p50 ms", "setup p90 ms",
            "server CPU s/GiB down", "client peak RSS KiB (max)", "server peak RSS KiB (max)",
            "client PSS idle / KiB per conn (PSS)", "idle conns held (min)", "idle setup s",
            "UDP p99 ms / lost", "verify / domain"]
    print("| " + " | ".join(hdr2) + " |")
    print("|" + "---|" * len(hdr2))
    for p in peers:
        rounds = {r.get("run_round") for r in by[(p, "info")]}
        failed = sorted({r.get("scenario") for (pp, s), rs in by.items() if pp == p
                         for r in rs if r.get("rc") not in ("0", None) and s not in ("domain",)})
        peak = by[(p, "peak")]
        idle = ok_rows(p, "idle") or by[(p, "idle")]
        streams = ok_rows(p, "streams")
        udp = ok_rows(p, "udp")
        ver_ok = all(r.get("rc") == "0" for s in ("verify-down", "verify-up") for r in by[(p, s)]) \
            and by[(p, "verify-down")]
        dom = by[(p, "domain")]
        dom_ok = all(r.get("rc") == "0" for r in dom) and dom
        chwm = max((num(r.get("client_hwm_kib")) or 0 for r in peak), default=None)
        shwm = max((num(r.get("server_hwm_kib")) or 0 for r in peak), default=None)
        cells = [
            p,
            f"{len(rounds)}" + (f" (failed: {', '.join(failed)})" if failed else ""),
            fmt_rng(rng(col(p, "download", "MBps"))),
            fmt_rng(rng(col(p, "upload", "MBps"))),
            fmt_rng(rng(col(p, "streams", "MBps"))),
            (fmt(med([num(r.get("first_done_s")) for r in streams]), 2) + " / " +
             fmt(med([num(r.get("last_done_s")) for r in streams]), 2)) if streams else "—",
            fmt(med(col(p, "latency", "socks_reply_p50_ms")), 2),
            fmt(med(col(p, "latency", "p90_ms")), 2),
            fmt(med(cpu_per_gib(p, "download", "server_cpu_s")), 2),
            fmt(chwm or None, 0),
            fmt(shwm or None, 0),
            pss_cell(p),
            fmt(min((num(r.get("alive")) or 0 for r in idle), default=None), 0),
            fmt(med([num(r.get("establish_s")) for r in idle]), 2),
            (fmt(med([num(r.get("p99_ms")) for r in udp]), 3) + " / " +
             fmt(med([num(r.get("lost")) for r in udp]), 0)) if udp else "—",
            ("ok" if ver_ok else "FAIL") + " / " + ("ok" if dom_ok else "FAIL"),
        ]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
