#!/usr/bin/python3
"""Turns one benchmark run (scripts/bench.sh) into a table on standard output and
docs/PERFORMANCE.md.

  report.py <results dir> <output markdown>

The results directory holds b1.json (Google Benchmark output of qm_decode_bench),
runs.jsonl (one JSON object per whole run, with the "tag" bench.sh gave it; a tag
run several times is represented by its run of median client CPU),
skipped.txt (one "tier: reason" per tier that did not run) and machine.txt.
"""
import json
import os
import sys


def median_run(rs):
    if len(rs) == 1 or any("cpu_s" not in r for r in rs):
        return rs[-1]
    return sorted(rs, key=lambda r: r["cpu_s"])[(len(rs) - 1) // 2]


def load(d):
    b1 = None
    p = os.path.join(d, "b1.json")
    if os.path.exists(p):
        with open(p) as f:
            marks = json.load(f)["benchmarks"]
            # With repetitions, the median of each benchmark; else its one run.
            b1 = {b["name"].split("/")[0]: b for b in marks if b.get("run_type", "iteration") == "iteration"}
            b1.update({b["name"].split("/")[0]: b for b in marks
                       if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"})
    by_tag = {}
    p = os.path.join(d, "runs.jsonl")
    if os.path.exists(p):
        with open(p) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    r = json.loads(line)
                    by_tag.setdefault(r.get("tag") or r["name"], []).append(r)
    # A run made several times stands for itself by the run of median client CPU.
    runs = {tag: median_run(rs) for tag, rs in by_tag.items()}
    skipped = {}
    p = os.path.join(d, "skipped.txt")
    if os.path.exists(p):
        with open(p) as f:
            for line in f:
                if ":" in line:
                    k, v = line.split(":", 1)
                    skipped[k.strip()] = v.strip()
    machine = ""
    p = os.path.join(d, "machine.txt")
    if os.path.exists(p):
        with open(p) as f:
            machine = f.read().strip()
    return b1, runs, skipped, machine


def verdict(ok):
    return "met" if ok else "NOT met"


def build_rows(b1, runs, skipped):
    rows, targets = [], []   # rows: (tier, what, value, note)

    def not_run(tier, what, key=None):
        rows.append((tier, what, "not run", skipped.get(key or tier, "no result")))

    # B1
    if b1 and "BM_Memcpy" in b1:
        mem = b1["BM_Memcpy"]["bytes_per_second"]
        nrows = int(b1["BM_Memcpy"].get("rows", 0))
        rows.append(("B1", "memcpy of the wire bytes (%d rows)" % nrows, "%.2f GB/s" % (mem / 1e9), "floor"))
        for name, label in (("BM_DecodeTyped", "decode to typed values"),
                            ("BM_DecodeHwRow", "general road: typed values, then hw row format"),
                            ("BM_DecodeRRow", "general road: typed values, then R rows"),
                            ("BM_DecodeRustJSON", "decode to Rust JSON"),
                            ("BM_FusedHwRow", "fused writer alone: records into hw rows"),
                            ("BM_FusedRRow", "fused writer alone: records into R rows"),
                            ("BM_CursorHwRow", "row cursor (NextRecord) into hw rows: the fetch road")):
            b = b1.get(name)
            if not b:
                continue
            gbs = b["bytes_per_second"] / 1e9
            rows.append(("B1", label, "%.0f ns/row, %.3f GB/s" % (1e9 / b["items_per_second"], gbs),
                         "%.3f of memcpy" % (b["bytes_per_second"] / mem)))
            if name == "BM_CursorHwRow":
                targets.append(("B1 row cursor into the hw row format >= 1 GB/s of wire bytes", "%.3f GB/s" % gbs,
                                verdict(gbs >= 1.0)))
    else:
        not_run("B1", "decode")

    def run_row(tier, tag, label, floor_tag=None):
        r = runs.get(tag)
        if not r:
            not_run(tier, label, tag if tag in skipped else None)
            return None
        rps = r["rows"] / r["wall_s"] if r["wall_s"] else 0
        note = ""
        if floor_tag and runs.get(floor_tag):
            f = runs[floor_tag]
            note = "%.3f of the floor's rows/s" % (rps / (f["rows"] / f["wall_s"]))
        rows.append((tier, label, "%d rows: wall %.3f s, client CPU %.3f s, %.0f rows/s, peak RSS %.1f MiB" %
                     (r["rows"], r["wall_s"], r["cpu_s"], rps, r["rss_kib"] / 1024.0), note))
        return rps

    # B2
    for kind in ("tcp", "tls"):
        f = run_row("B2", "floor-" + kind, "raw reader (floor), %s" % kind.upper())
        c = run_row("B2", "cursor-fetch-" + kind, "row cursor client (C++: Query, NextRecord, fused writer), %s" % kind.upper(),
                    "floor-" + kind)
        h = run_row("B2", "hw-fetch-" + kind, "hwFetchRow client (C), %s" % kind.upper(), "floor-" + kind)
        for who, x in (("hwFetchRow client", h), ("row cursor client", c)):
            label = "B2 %s throughput >= 0.5 of its floor (%s)" % (kind.upper(), who)
            targets.append((label, "%.3f" % (x / f), verdict(x / f >= 0.5)) if f and x else (label, "not run", "-"))

    # B3
    best = None
    for mode in ("all", "single"):
        r = runs.get("libpq-" + mode)
        if not r:
            not_run("B3", "libpq (%s)" % mode)
            continue
        per = r["cpu_s"] / r["rows"] * 1e9
        best = per if best is None else min(best, per)
        rows.append(("B3", "libpq, binary, %s" % ("whole result" if mode == "all" else "single-row mode"),
                     "%.0f ns CPU/row (wall %.3f s, peak RSS %.1f MiB)" % (per, r["wall_s"], r["rss_kib"] / 1024.0), ""))
    for who, tag in (("hwFetchRow client", "b3-hw"), ("row cursor client", "b3-cursor")):
        h = runs.get(tag)
        label = "B3 client CPU/row <= 0.5 of libpq's (%s)" % who
        if h and best:
            per = h["cpu_s"] / h["rows"] * 1e9
            rows.append(("B3", "%s (same rows, TCP, answers kept by the server)" % who,
                         "%.0f ns CPU/row (wall %.3f s)" % (per, h["wall_s"]), "%.2f of libpq's best" % (per / best)))
            targets.append((label, "%.2f" % (per / best), verdict(per / best <= 0.5)))
        else:
            if not h:
                not_run("B3", who, "B3c" if "B3c" in skipped else tag)
            targets.append((label, "not run", "-"))

    # B4
    for who, small, big in (("hwFetchRow client", "b4-small", "b4-big"), ("row cursor client", "b4c-small", "b4c-big"),
                            ("ODBC client through the driver manager", "b4o-small", "b4o-big")):
        a, b = runs.get(small), runs.get(big)
        for r, which in ((a, "1M-row"), (b, "10M-row")):
            if r:
                rows.append(("B4", "peak RSS, %s, %d rows" % (who, r["rows"]), "%.1f MiB" % (r["rss_kib"] / 1024.0),
                             "wall %.1f s" % r["wall_s"]))
            else:
                tag = small if which == "1M-row" else big
                not_run("B4", "peak RSS, %s, %s run" % (who, which), tag if tag in skipped else None)
        label = "B4 peak RSS at 10M rows within 10%% of 1M (%s)" % who
        if a and b:
            q = b["rss_kib"] / a["rss_kib"]
            targets.append((label, "%.3f" % q, verdict(q <= 1.10)))
        else:
            targets.append((label, "not run", "-"))

    # B5
    if b1 and "BM_EncodeBind" in b1:
        e = b1["BM_EncodeBind"]
        rows.append(("B5", "bind encode (block -> request parcels)", "%.0f rows/s, %.0f ns/row" %
                     (e["items_per_second"], 1e9 / e["items_per_second"]), ""))
    else:
        not_run("B5", "bind encode", "B1")
    for kind in ("tcp", "tls"):
        for tag, who in (("cursor-insert-", "statement Exec with one batch argument (C++)"),
                         ("hw-insert-", "hwCreateRows with a bind block (C)")):
            r = runs.get(tag + kind)
            label = "batch insert into the sink, %s, %s" % (who, kind.upper())
            if r:
                rows.append(("B5", label, "%d rows: wall %.3f s (%.0f rows/s), client CPU %.3f s, peak RSS %.1f MiB" %
                             (r["rows"], r["wall_s"], r["rows"] / r["wall_s"], r["cpu_s"], r["rss_kib"] / 1024.0), ""))
            else:
                not_run("B5", label, tag + kind if tag + kind in skipped else None)

    # B6
    any6 = False
    for stage in ("tcp", "tls", "config", "logon", "full-plain", "full-tls"):
        r = runs.get("connect-" + stage)
        if r:
            any6 = True
            p95 = "" if r.get("p95_ms") is None else ", p95 %.2f ms" % r["p95_ms"]
            rows.append(("B6", "connect: %s (%d connects)" % (stage, r["count"]), "median %.2f ms%s" % (r["median_ms"], p95),
                         "full minus tcp and config" if stage == "logon" else ""))
    if not any6:
        not_run("B6", "connect")

    # B7
    for codec in ("uncompressed", "snappy", "zstd", "gzip", "lz4_raw"):
        ours, duck = runs.get("parquet-" + codec), runs.get("duckdb-parquet-" + codec)
        for tag, r, who in (("parquet-" + codec, ours, "Parquet reader"),
                            ("duckdb-parquet-" + codec, duck, "DuckDB read_parquet, one thread")):
            label = "%s, %s" % (who, codec.upper())
            if not r:
                not_run("B7", label, tag if tag in skipped else "B7")
                continue
            note = ""
            if r is ours and duck:
                note = "%.2f of DuckDB's rows/s, %.2f of its CPU" % (duck["wall_s"] / ours["wall_s"],
                                                                   ours["cpu_s"] / duck["cpu_s"])
            rows.append(("B7", "%s (%d rows, %.1f MB file)" % (label, r["rows"], r["bytes"] / 1e6),
                         "%.0f MB/s of file, %.0f rows/s (wall %.3f s, CPU %.3f s, peak RSS %.1f MiB)" %
                         (r["bytes"] / 1e6 / r["wall_s"], r["rows"] / r["wall_s"], r["wall_s"], r["cpu_s"],
                          r["rss_kib"] / 1024.0), note))
    # B8
    any8 = False
    for fmt, label in (("csv", "CSV"), ("json", "JSON (one array)"), ("jsonl", "JSON lines"), ("parquet", "Parquet (snappy)")):
        r = runs.get("import-" + fmt)
        if not r:
            if "B8" in skipped:
                not_run("B8", "%s import" % label)
            continue
        any8 = True
        rows.append(("B8", "%s import into the sink (%d rows, %.1f MB file)" % (label, r["rows"], r["bytes"] / 1e6),
                     "%.1f MB/s of file, %.0f rows/s (wall %.3f s, client CPU %.3f s, peak RSS %.1f MiB)" %
                     (r["bytes"] / 1e6 / r["wall_s"], r["rows"] / r["wall_s"], r["wall_s"], r["cpu_s"],
                      r["rss_kib"] / 1024.0), ""))
    if not any8 and "B8" not in skipped:
        not_run("B8", "data-file import")
    more_rows, more_targets, _ = beside_libpq_rows(runs, skipped)
    return rows + more_rows, targets + more_targets


# -- B6 client CPU and the tiers set beside libpq (B9-B12) ------------------------------------------
# Each client did the same work per value (bench/ValueSum.h); the driver's side read from the
# address bench.sh sets once (fconn), libpq from qm_pg_replay_server; runs of median CPU.

def beside_libpq_rows(runs, skipped):
    """Rows, targets and chart entries (label, value, target, lower_is_better) of B6's client CPU
    and of B9-B12."""
    rows, targets, chart = [], [], []

    def reason(*tags):
        for t in tags + ("B9-B12",):
            if t in skipped:
                return skipped[t]
        return "no result"

    def per(r, scale=1e9):
        return r["cpu_s"] / r["rows"] * scale if r and r.get("rows") else None

    def ratio_target(label, value, target, chart_label):
        if value is None:
            targets.append((label, "not run", "-"))
            return
        targets.append((label, "%.2f" % value, verdict(value <= target)))
        chart.append((chart_label, value, target, True))

    # B6: the client's CPU per whole session
    for kind in ("plain", "tls"):
        r = runs.get("connect-cpu-full-" + kind)
        w = runs.get("connect-full-" + kind)
        if r:
            note = "of a median wall time of %.2f ms" % w["median_ms"] if w else ""
            rows.append(("B6", "client CPU per connect: full %s (%d connects)" % (kind, r["count"]),
                         "median %.2f ms, p95 %.2f ms, mean %.2f ms" % (r["median_ms"], r["p95_ms"],
                                                                       r.get("mean_ms", r["median_ms"])), note))
        else:
            rows.append(("B6", "client CPU per connect: full %s" % kind, "not run", reason("B6")))
    r = runs.get("connect-cpu-full-plain")
    label = "B6 client CPU of a full plain connect <= 5 ms (median)"
    if r:
        targets.append((label, "%.2f ms" % r["median_ms"], verdict(r["median_ms"] <= 5.0)))
        chart.append(("connect: client CPU, ms (B6)", r["median_ms"], 5.0, True))
    else:
        targets.append((label, "not run", "-"))

    # B9: one-row requests
    best = None
    for tag, label in (("small-libpq", "libpq, PQexecParams, binary (extended protocol)"),
                       ("small-libpq-simple", "libpq, PQexec (simple query)")):
        r = runs.get(tag)
        if not r:
            rows.append(("B9", label, "not run", reason(tag)))
            continue
        us = per(r, 1e6)
        best = us if best is None else min(best, us)
        rows.append(("B9", "%s, %d requests" % (label, r["rows"]),
                     "%.1f us CPU/request, latency median %.1f us, p95 %.1f us" % (us, r["median_us"], r["p95_us"]), ""))
    for kind in ("tcp", "tls"):
        r = runs.get("small-hw-" + kind)
        label = "hwCreateRows, hwFetchRow, hwCloseRows (C), %s" % kind.upper()
        if not r:
            rows.append(("B9", label, "not run", reason("small-hw-" + kind)))
            continue
        us = per(r, 1e6)
        rows.append(("B9", "%s, %d requests" % (label, r["rows"]),
                     "%.1f us CPU/request, latency median %.1f us, p95 %.1f us" % (us, r["median_us"], r["p95_us"]),
                     "%.2f of libpq's best" % (us / best) if best else ""))
    h = runs.get("small-hw-tcp")
    ratio_target("B9 client CPU per one-row request <= 0.5 of libpq's (TCP)",
                 per(h) / (best * 1e3) if h and best else None, 0.5, "one-row requests: CPU vs libpq (B9)")

    # B10: the same fetch over TLS and over plain TCP
    t, p = runs.get("tls-hw-tls"), runs.get("tls-hw-tcp")
    for r, kind in ((p, "TCP"), (t, "TLS")):
        if r:
            rows.append(("B10", "hwFetchRow client (C), %s, %d rows" % (kind, r["rows"]),
                         "%.0f ns CPU/row (wall %.3f s)" % (per(r), r["wall_s"]), ""))
        else:
            rows.append(("B10", "hwFetchRow client (C), %s" % kind, "not run", reason("tls-hw-" + kind.lower())))
    ratio_target("B10 hwFetchRow client CPU over TLS <= 1.2x over TCP", per(t) / per(p) if t and p else None, 1.2,
                 "TLS CPU vs TCP (B10)")

    # B11: wide rows
    lp, hw = runs.get("wide-libpq"), runs.get("wide-hw")
    for r, tag, label in ((lp, "wide-libpq", "libpq, binary, single-row mode"),
                          (hw, "wide-hw", "hwFetchRow client (C), TCP")):
        if r:
            rows.append(("B11", "%s, %d rows of 10 x VARCHAR(200)" % (label, r["rows"]),
                         "%.0f ns CPU/row (wall %.3f s)" % (per(r), r["wall_s"]),
                         "%.2f of libpq's" % (per(hw) / per(lp)) if tag == "wide-hw" and lp else ""))
        else:
            rows.append(("B11", label, "not run", reason(tag)))
    ratio_target("B11 hwFetchRow client CPU/row <= 0.4 of libpq's (wide rows)",
                 per(hw) / per(lp) if hw and lp else None, 0.4, "wide rows: CPU/row vs libpq (B11)")

    # B12: batch insert beside libpq's binary COPY
    cp, ins = runs.get("insert-libpq-copy"), runs.get("insert-hw")
    for r, tag, label in ((cp, "insert-libpq-copy", "libpq COPY FROM STDIN (binary) into a sink"),
                          (ins, "insert-hw", "hwCreateRows with a bind block into the simulated server's sink (C), TCP")):
        if r:
            rows.append(("B12", "%s, %d rows" % (label, r["rows"]),
                         "%.0f ns CPU/row (wall %.3f s)" % (per(r), r["wall_s"]),
                         "%.2f of libpq's" % (per(ins) / per(cp)) if tag == "insert-hw" and cp else ""))
        else:
            rows.append(("B12", label, "not run", reason(tag)))
    ratio_target("B12 batch insert client CPU/row <= libpq's binary COPY",
                 per(ins) / per(cp) if ins and cp else None, 1.0, "batch insert: CPU/row vs COPY (B12)")
    return rows, targets, chart


def table(rows, targets):
    out = ["| Tier | Measurement | Result | Note |", "|---|---|---|---|"]
    out += ["| %s | %s | %s | %s |" % r for r in rows]
    out += ["", "| Target | Measured | Verdict |", "|---|---|---|"]
    out += ["| %s | %s | %s |" % t for t in targets]
    return "\n".join(out)


HEADER = """# Performance

Generated by `scripts/bench.sh` (do not edit by hand); every number below comes from one run on
the machine described at the end. Ratios compare measurements taken in the same run.

Tiers: B1 decode only (in memory), B2 end to end over loopback against the simulated server's
replay mode with a raw reader of the same bytes as the floor, B3 the same rows fetched by libpq
from a PostgreSQL-protocol replay server and by the driver's clients from the simulated server
with its answers kept in memory, all client-bound (client CPU per row), B4 peak RSS at 1M and 10M rows (the hw and row cursor
clients, and an ODBC application on unixODBC's driver manager, bench/odbc_client.c),
B5 the bind path (encode, and a batch insert into the server's sink mode), B6 connect latency,
B7 the Parquet reader's read of whole files beside DuckDB's read of the same files, B8 data files
loaded through the read directives into the simulated server's sink (INTEGER, BIGINT, FLOAT,
VARCHAR and an INTEGER that is NULL in every tenth row; bench/file_import.cpp).
Schema of every tier (B7: the same kinds of column, written by DuckDB in each codec): BIGINT, INTEGER, FLOAT, DECIMAL(18,4), TIMESTAMP(6), DATE, VARCHAR(16),
VARCHAR(64), BYTEINT and an INTEGER that is NULL in every tenth row (bench/BenchSchema.h).
A tier marked "not run" did not run in this run; its reason is in the Note column.

"""


def main():
    d, md = sys.argv[1], sys.argv[2]
    b1, runs, skipped, machine = load(d)
    rows, targets = build_rows(b1, runs, skipped)
    t = table(rows, targets)
    print(t)
    notes = ""
    p = os.path.join(d, "notes.md")
    if os.path.exists(p):
        with open(p) as f:
            notes = "\n## Notes\n\n" + f.read().strip() + "\n"
    with open(md, "w") as f:
        f.write(HEADER + t + "\n" + notes + "\n## Machine\n\n```\n" + machine + "\n```\n")


if __name__ == "__main__":
    main()
