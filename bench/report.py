#!/usr/bin/python3
"""Turns one benchmark run (scripts/bench.sh) into a table on standard output and
docs/PERFORMANCE.md.

  report.py <results dir> <output markdown>

The results directory holds b1.json (Google Benchmark output of qm_decode_bench),
runs.jsonl (one JSON object per whole run, with the "tag" bench.sh gave it; a tag
run several times is represented by the median of each of its figures),
skipped.txt (one "tier: reason" per tier that did not run) and machine.txt.
"""
import json
import os
import re
import statistics
import sys

INVALID = "run invalid: the server was the bottleneck"

# What stands in the way of a target this run missed, keyed by the target's key (the fourth field of
# a target); shown in the target's row only when it is missed. A missed target without an entry says
# so (NOT_EXAMINED).
IN_THE_WAY = {
    "B1": "HostRowFormat.cpp HwRecordPlan::append is about 550 of the cursor road's 1,100 instructions a row, "
          "with writeSmallDecimalText (~150) and writeDateText (~40): the DECIMAL and DATE columns are written as "
          "text, as the hw row format asks",
    "B2 tcp": "per-row user CPU, not the socket: the floor only reads and sums (about 18 ms CPU per 1M rows); "
              "hwFetchRow costs about 2,630 instructions a row (fused writer ~810, hw layer's lock, handle lookup "
              "and block malloc/free ~670, the client's own checksum ~820)",
    "B2 tls": "the same per-row work as over TCP: the floor reads TLS at about 9.5M rows/s, and even the row "
              "cursor client without any hw layer only reaches half of that",
    "B3 cpu": "hwFetchRow is about 2,630 instructions a row against libpq single-row's 5,100 (0.51); 0.4 would "
              "leave about 2,050, barely above the row cursor client alone (1,970); the hw layer adds ~670 (cursor "
              "lock, handle lookup, malloc and free of each row block)",
    "B6 tls": "SSL_connect inside OpenSSL 3.0 is 4.69M of the 5.15M instructions a TLS connect adds to plain's "
              "10.7M (server certificate decode 1.52M, ECDSA verify 0.83M, X25519 1.15M, key derivation 0.57M); "
              "the driver's upgrade and certificate checks add 0.35M",
    "B6 plain": "two 2048-bit Diffie-Hellman exponentiations of the logon, about 5M instructions each with the "
                "226-bit exponent",
    "B7": "decompression in the codec libraries (zlib inflate and crc32_z; libsnappy's out-of-line copies)",
    "B7 UNCOMPRESSED": "the copy out of the page cache (pread, about 27% of the read) and the checksum over every "
                       "value (about 19%)",
    "B7 ZSTD": "libzstd's decompression is about 57% of the read's CPU, the reader's own code about 23%",
    "B7 LZ4_RAW": "liblz4's LZ4_decompress_safe is about 41% of the read's instructions, the checksum over every "
                  "value another 20%",
    "B9 cpu": "the request runs through about 75 KiB of code over hubwire, dbi, request, codec, session and net: "
              "21.0k instructions, 18 mallocs and about 1,200 instruction-cache misses a request against libpq's "
              "9.6k and none (bench/profile_small.sh); user CPU 12-16 us against 4-6 us, the same 3 system calls",
    "B9 tls": "OpenSSL's record layer is 18.4k of the 20.3k instructions TLS adds to a request (TCP 28.5k): "
              "10.8k in SSL_read_ex for the two records an answer arrives in, 7.6k in SSL_write_ex; the driver "
              "adds 1.5k and no system call",
    "B10 tls": "SSL_read_ex is 430 of the 433 instructions a row TLS adds to TCP's 2,836 (AES-GCM decryption "
               "281, the copy out of OpenSSL's record buffer 112); the raw floor pays 37 ns a row more over TLS "
               "for the same bytes",
    "B11 cpu": "the client's own checksum over the hw block is about 2,050 of hwFetchRow's 5,050 instructions a "
               "wide row (libpq's whole row 6,750, its checksum 1,290); the rest is mostly copying 1.5 KB a row "
               "(~460) and malloc/free of a block too big for glibc's small-block cache (~440)",
    "B14 bound": "4,530 instructions a row against hwFetchRow's 2,625 (callgrind, bench/profile_odbc.sh): "
                 "reading the fused row's bytes and writing each bound column (OdbcColumnValues.cpp readRowCells, "
                 "~1,160), the QUELMARK_ODBC_LOG switch read on every call as the driver's logging rules ask "
                 "(getenv, ~320), unixODBC's SQLFetch (~310), the statement's turn, its look-up and the view of "
                 "its rows and descriptor (~400)",
    "B14 getdata": "ten SQLGetData calls a row, each about 1,200 instructions (callgrind, bench/profile_odbc.sh): "
                   "unixODBC's driver manager (~190), the QUELMARK_ODBC_LOG switch read on every call (getenv, "
                   "~300), the statement's turn, its look-up and the view of the current row (~300), the value's "
                   "conversion and copy (~150); about 12,000 instructions a row besides the fetch's 3,700",
    "B15 cpu": "values/BindBlock.cpp planBindBlock scans the whole block before the first parcel (kinds and field "
               "sizes, ~730 instructions a row) and codec/BindParcels.cpp writeLoadDataParcel writes it again "
               "(~420), into about 24% more wire bytes than COPY's rows",
    "B15 scaling": "every pass of a load runs on the caller's one thread, as the load's design asks (client CPU "
                   "about 0.30 s per 1M rows whatever the session count), and each added session adds a logon "
                   "on the simulated (Python) server",
    "B16 cpu": "libpq hands COPY's row bytes on untouched; the export's rows are walked parcel by parcel "
               "(NextRecord and its parcel headers, about 20% of the client's CPU) and each written into the hw row "
               "format (HwRecordPlan::append, about 17%)",
}
NOT_EXAMINED = "not examined yet: no cause recorded for this miss"


def median_run(rs):
    """One run standing for several: each number its median over the runs (rows and bytes are
    the same in every run); "runs" says how many there were."""
    if len(rs) == 1:
        return rs[-1]
    out = dict(rs[-1])
    for k, v in rs[-1].items():
        if isinstance(v, (int, float)) and not isinstance(v, bool) and \
                all(isinstance(r.get(k), (int, float)) for r in rs):
            out[k] = statistics.median(r[k] for r in rs)
    out["runs"] = len(rs)
    return out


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
    # A run made several times stands for itself by its medians.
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
    return "met" if ok else "missed"


def server_bound(r):
    """True where a run carrying its server's CPU time (server_cpu_s) may have been bounded by its
    server: the server busy for half the client's wall time or more, or not measured."""
    return not r or "server_cpu_s" not in r or not r.get("wall_s") or r["server_cpu_s"] / r["wall_s"] >= 0.5


def build_rows(b1, runs, skipped):
    rows, targets = [], []   # rows: (tier, what, value, note); targets: (target, measured, verdict)
    chart = []               # (label, value, target, lower_is_better): one bar each in the chart
    tiers = []               # (tier, text): what the peer and the floor are, and the server check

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
                targets.append(("B1 row cursor into the hw row format >= 2 GB/s of wire bytes", "%.3f GB/s" % gbs,
                                verdict(gbs >= 2.0), "B1"))
                chart.append(("decode into hw rows, GB/s of wire bytes (B1)", gbs, 2.0, False))
        if "BM_CursorHwRow" not in b1:
            targets.append(("B1 row cursor into the hw row format >= 2 GB/s of wire bytes", "not run", "-"))
    else:
        not_run("B1", "decode")
        targets.append(("B1 row cursor into the hw row format >= 2 GB/s of wire bytes", "not run", "-"))

    def rps(r):
        return r["rows"] / r["wall_s"] if r and r.get("wall_s") else 0.0

    def run_row(tier, tag, label, note=""):
        r = runs.get(tag)
        if not r:
            not_run(tier, label, tag if tag in skipped else None)
            return None
        rows.append((tier, label, "%d rows: wall %.3f s, client CPU %.3f s, %.0f rows/s, peak RSS %.1f MiB" %
                     (r["rows"], r["wall_s"], r["cpu_s"], rps(r), r["rss_kib"] / 1024.0), note))
        return r

    # B2: each client against the raw floor reader over the same transport, all served from memory
    # by the serving front. The run is valid for a transport only where the floor reads at least
    # twice as fast as the fastest client there: else the server bounded the clients.
    valid = server_check(runs)
    for kind in ("tcp", "tls"):
        K = kind.upper()
        ok, why = valid[kind]
        f = run_row("B2", "floor-" + kind, "raw floor reader (no driver code), %s" % K, "floor")
        fr = rps(f)

        def of_floor(r, *more):
            parts = [INVALID] if ok is False else []
            if r and fr:
                parts.append("%.3f of the floor's rows/s" % (rps(r) / fr))
            return "; ".join(parts + list(more))
        c = runs.get("cursor-fetch-" + kind)
        h = runs.get("hw-fetch-" + kind)
        run_row("B2", "cursor-fetch-" + kind, "row cursor client (C++: Query, NextRecord, fused writer), %s" % K,
                of_floor(c, "a lower bound, not a host path"))
        run_row("B2", "hw-fetch-" + kind, "hwFetchRow client (C), %s" % K, of_floor(h))
        label = "B2 %s hwFetchRow client throughput >= 0.5 of the floor's" % K
        chart_label = "hw client vs the floor, rows/s, %s (B2)" % K
        if not h:
            targets.append((label, "not run", "-"))
        elif ok is None:
            targets.append((label, "no floor", "-"))
        elif not ok:
            targets.append((label, "%.3f" % (rps(h) / fr), "invalid"))
            chart.append((chart_label, rps(h) / fr, 0.5, False, INVALID))
        else:
            targets.append((label, "%.3f" % (rps(h) / fr), verdict(rps(h) / fr >= 0.5), "B2 " + kind))
            chart.append((chart_label, rps(h) / fr, 0.5, False))
        tiers.append(("B2 " + K, "peer: none (the floor is the bound). Floor: qm_raw_floor, a reader without "
                      "driver code, sends the recorded Start and Continue messages of the hw client's fetch and "
                      "reads every response (%s) from the serving front, which answers every fetch from memory. "
                      "Server check: %s." % ("plain TCP" if kind == "tcp" else "TLS, WebSocket frames", why)))

    # B3: client CPU per row beside libpq's, equal work (every value read on both sides). libpq reads
    # from a C++ replay server of pre-encoded rows; the driver's clients are B2's TCP runs.
    best = None
    for mode in ("all", "single"):
        r = runs.get("libpq-" + mode)
        if not r:
            not_run("B3", "libpq (%s)" % mode)
            continue
        per = r["cpu_s"] / r["rows"] * 1e9
        best = per if best is None else min(best, per)
        rows.append(("B3", "libpq, binary, %s" % ("whole result" if mode == "all" else "single-row mode"),
                     "%.0f ns CPU/row (wall %.3f s, peak RSS %.1f MiB)" % (per, r["wall_s"], r["rss_kib"] / 1024.0),
                     "wall/CPU %.2f" % (r["wall_s"] / r["cpu_s"]) if r["cpu_s"] else ""))
    ok, why = valid["tcp"]
    for who, tag, bound in (("hwFetchRow client", "hw-fetch-tcp", False), ("row cursor client", "cursor-fetch-tcp", True)):
        h = runs.get(tag) or runs.get("b3-hw" if bound is False else "b3-cursor")
        if h and best:
            per = h["cpu_s"] / h["rows"] * 1e9
            rows.append(("B3", "%s (same rows, TCP, through the serving front)" % who,
                         "%.0f ns CPU/row (wall %.3f s)" % (per, h["wall_s"]),
                         "%s%.2f of libpq's best%s" % (INVALID + "; " if ok is False else "", per / best,
                                                       "; a lower bound, counts toward no target" if bound else "")))
            if not bound:
                label = "B3 hwFetchRow client CPU/row <= 0.4 of libpq's (equal work)"
                if ok is False:
                    targets.append((label, "%.2f" % (per / best), "invalid", "B3 cpu"))
                    chart.append(("hw client CPU/row vs libpq (B3)", per / best, 0.4, True, INVALID))
                else:
                    targets.append((label, "%.2f" % (per / best), verdict(per / best <= 0.4), "B3 cpu"))
                    chart.append(("hw client CPU/row vs libpq (B3)", per / best, 0.4, True))
        else:
            if not h:
                not_run("B3", who, "B3c" if "B3c" in skipped else tag)
            if not bound:
                targets.append(("B3 hwFetchRow client CPU/row <= 0.4 of libpq's (equal work)", "not run", "-"))
    tiers.append(("B3", "peer: libpq (binary; whole-result and single-row mode, the better one counts) "
                  "reading the same rows from qm_pg_replay_server, a C++ server that streams rows encoded once "
                  "at start. The driver's side is B2's TCP runs through the serving front. Server check: libpq's "
                  "wall time close to its CPU time (see the Note column) says its server kept up; the driver's "
                  "side: %s." % why))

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
            if who == "hwFetchRow client":
                chart.append(("hw client peak RSS, 10M rows vs 1M (B4)", q, 1.10, True))
        else:
            targets.append((label, "not run", "-"))

    # ODBC fetch: bound columns and per-cell SQLGetData beside the hw client
    hw1, ob, og = runs.get("b4-small"), runs.get("odbc-bound"), runs.get("odbc-getdata")
    for tag, r, who in (("odbc-bound", ob, "ODBC SQLBindCol + SQLFetch"),
                        ("odbc-getdata", og, "ODBC SQLFetch + SQLGetData per cell")):
        if not r:
            not_run("B4", who, tag if tag in skipped else None)
            continue
        rows.append(("B4", "%s, %d rows (same checksum on both roads)" % (who, r["rows"]),
                     "client CPU %.0f ns/row" % (r["cpu_s"] / r["rows"] * 1e9), "wall %.1f s" % r["wall_s"]))
    # Their targets are judged on B14's runs, where psqlODBC and the hw family read the same rows and
    # each run carries its server's CPU; here the ratios stand as notes.
    cpu_row = lambda r: r["cpu_s"] / r["rows"] if r and r["rows"] else None
    if ob and hw1 and cpu_row(hw1):
        rows.append(("B4", "ODBC bound fetch CPU/row beside the hw client's (b4-small)",
                     "%.2f" % (cpu_row(ob) / cpu_row(hw1)), "judged in B14"))
    if ob and og and cpu_row(ob):
        rows.append(("B4", "ODBC SQLGetData per cell CPU/row beside bound columns",
                     "%.2f" % (cpu_row(og) / cpu_row(ob)), "judged in B14"))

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
    for codec in ("uncompressed", "snappy", "zstd", "gzip", "lz4_raw", "hyp_uncompressed", "hyp_snappy", "hyp_gzip",
                  "rs_uncompressed", "rs_snappy", "rs_zstd", "rs_gzip", "rs_lz4_raw"):
        ours, duck = runs.get("parquet-" + codec), runs.get("duckdb-parquet-" + codec)
        writer = ("hyparquet-writer" if codec.startswith("hyp_") else
                  "the Rust parquet crate" if codec.startswith("rs_") else "DuckDB")
        codec_name = codec.replace("hyp_", "").replace("rs_", "").upper()
        for tag, r, who in (("parquet-" + codec, ours, "Parquet reader"),
                            ("duckdb-parquet-" + codec, duck, "DuckDB aggregate over read_parquet, one thread")):
            label = "%s, %s, written by %s" % (who, codec_name, writer)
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
        tlabel = "B7 Parquet read rows/s >= DuckDB's on one thread (equal work), %s, written by %s" % (codec_name, writer)
        if ours and duck:
            q = duck["wall_s"] / ours["wall_s"]
            # the known cause is the decompression of these two codecs; a miss of another is unexamined
            targets.append((tlabel, "%.2f" % q, verdict(q >= 1.0),
                            "B7" if codec_name in ("SNAPPY", "GZIP") else "B7 " + codec_name))
        elif ours or duck:
            targets.append((tlabel, "not run", "-", "B7"))
    if not any(t[0].startswith("B7 ") for t in targets):
        targets.append(("B7 Parquet read rows/s >= DuckDB's on one thread (equal work), every codec", "not run", "-",
                        "B7"))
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
    plain = runs.get("read-csv")
    for fmt, label in (("csv", "CSV"), ("json", "JSON (one array)"), ("jsonl", "JSON lines"),
                       ("parquet", "Parquet (snappy)")):
        r, duck = runs.get("read-" + fmt), runs.get("duckdb-read-" + fmt)
        for who, x in (("%s reader alone, every value folded" % label, r),
                       ("DuckDB aggregate over the %s file, one thread" % label, duck)):
            if not x:
                continue
            any8 = True
            note = ""
            if x is r and duck:
                note = "%.2f of DuckDB's rows/s, %.2f of its CPU" % (duck["wall_s"] / r["wall_s"], r["cpu_s"] / duck["cpu_s"])
            rows.append(("B8", "%s (%d rows, %.1f MB file)" % (who, x["rows"], x["bytes"] / 1e6),
                         "%.1f MB/s of file, %.1f MB/s per CPU second, %.0f rows/s (wall %.3f s, CPU %.3f s, "
                         "peak RSS %.1f MiB)" %
                         (x["bytes"] / 1e6 / x["wall_s"], x["bytes"] / 1e6 / max(x["cpu_s"], 1e-9),
                          x["rows"] / x["wall_s"], x["wall_s"], x["cpu_s"], x["rss_kib"] / 1024.0), note))
    if plain:
        per_core = plain["bytes"] / 1e6 / max(plain["cpu_s"], 1e-9)
        targets.append(("B8 CSV import parsing >= 200 MB/s of file per core (reader alone)", "%.1f MB/s" % per_core,
                        verdict(per_core >= 200.0), "B8"))
    else:
        targets.append(("B8 CSV import parsing >= 200 MB/s of file per core (reader alone)", "not run", "-", "B8"))
    r = runs.get("read-csv-multiline")
    if r:
        any8 = True
        note = ""
        if plain:
            note = "%.2f of the plain file's MB/s" % ((r["bytes"] / r["wall_s"]) / (plain["bytes"] / plain["wall_s"]))
        rows.append(("B8", "CSV reader alone, one quoted field of 10-byte lines (%.1f MB file)" % (r["bytes"] / 1e6),
                     "%.1f MB/s of file (wall %.3f s, CPU %.3f s, peak RSS %.1f MiB)" %
                     (r["bytes"] / 1e6 / r["wall_s"], r["wall_s"], r["cpu_s"], r["rss_kib"] / 1024.0), note))
    if not any8 and "B8" not in skipped:
        not_run("B8", "data-file import")
    # B13
    base13 = runs.get("rushfill-1s")
    any13 = False
    for tag, label in (("rushfill-1s", "bulk load, 1 session"), ("rushfill-2s", "bulk load, 2 sessions"),
                       ("rushfill-4s", "bulk load, 4 sessions"), ("rushfill-8s", "bulk load, 8 sessions"),
                       ("batch-1000", "ordinary batches of 1000 rows")):
        r = runs.get(tag)
        if not r:
            if "B13" in skipped:
                not_run("B13", label)
            continue
        any13 = True
        note = ""
        if base13 and r is not base13 and tag.startswith("rushfill"):
            note = "%.2fx the rows/s of 1 session" % (base13["wall_s"] / r["wall_s"])
        rows.append(("B13", "%s into the sink (%d rows)" % (label, r["rows"]),
                     "%.0f rows/s, client CPU %.0f ns/row (wall %.3f s, CPU %.3f s, peak RSS %.1f MiB)" %
                     (r["rows"] / r["wall_s"], r["cpu_s"] * 1e9 / max(r["rows"], 1), r["wall_s"], r["cpu_s"],
                      r["rss_kib"] / 1024.0), note))
    if not any13 and "B13" not in skipped:
        not_run("B13", "bulk load")
    pg_rows, pg_targets, pg_chart, pg_tiers = pg_bulk_rows(runs, skipped)
    rows += pg_rows
    targets += pg_targets
    chart += pg_chart
    tiers += pg_tiers
    # B17: a bulk export's memory at N and 4N rows
    r17 = sorted((r for t, r in runs.items() if t.startswith("mem-")), key=lambda r: r["rows"])
    for r in r17:
        note = ""
        if r is not r17[0] and r17[0]["rss_kib"]:
            note = "%.2fx the peak RSS of %d rows" % (r["rss_kib"] / r17[0]["rss_kib"], r17[0]["rows"])
        rows.append(("B17", "bulk export to the application, 4 sessions (%d rows)" % r["rows"],
                     "peak RSS %.1f MiB (wall %.3f s, client CPU %.0f ns/row)" %
                     (r["rss_kib"] / 1024.0, r["wall_s"], r["cpu_s"] * 1e9 / max(r["rows"], 1)), note))
    if not r17:
        not_run("B17", "bulk export")
    label = "B17 bulk export peak RSS at 4N rows <= 1.1x that at N rows (4 sessions)"
    if len(r17) >= 2 and r17[0]["rss_kib"] and r17[-1]["rows"] >= 4 * r17[0]["rows"]:
        q = r17[-1]["rss_kib"] / r17[0]["rss_kib"]
        targets.append((label, "%.3f" % q, verdict(q <= 1.1), "B17"))
        chart.append(("bulk export peak RSS, 4N rows vs N (B17)", q, 1.1, True))
    else:
        targets.append((label, "not run", "-", "B17"))
    more_rows, more_targets, more_chart = beside_libpq_rows(runs, skipped)
    rows += more_rows
    targets += more_targets
    chart += more_chart
    # the table in tier order (B6's client CPU beside B6's wall times)
    tier_no = lambda tier: int(re.match(r"B(\d+)", tier).group(1))
    rows.sort(key=lambda r: tier_no(r[0]))
    targets.sort(key=lambda t: tier_no(t[0].split()[0]))
    tiers.insert(0, ("B1", "no server: the answer's bytes decoded in memory; the floor is memcpy of the same "
                     "bytes in the same run."))
    tiers.append(("B4", "peer: none; memory only. The clients fetch from the simulated server directly (its "
                  "answers are built as they are sent, so ten million rows need no recorded answer held in "
                  "memory); the figures are peak RSS, which a slow server does not raise."))
    tiers.append(("B5", "encode: no server, in memory. Batch insert: no peer and no floor; the simulated server's "
                  "sink (Python) takes the rows, so wall time includes its work and client CPU is the client's "
                  "figure."))
    tiers.append(("B6", "peer: none; each connect stage against the simulated server, whose logon work is in the "
                  "wall times."))
    tiers.append(("B7", "peer: DuckDB on one thread running an aggregate over the same files that decodes every "
                  "value and materialises nothing (sums, string lengths, timestamps and dates as numbers); the "
                  "reader folds every value into a checksum; no server (files in the page cache)."))
    tiers.append(("B8", "loads: peer: none; the simulated server's sink (Python) takes the rows, so wall time "
                  "includes its work; client CPU is the client's figure. Readers alone: peer: DuckDB on one thread "
                  "running an aggregate over the same file that touches every value (sums, text lengths, counts of "
                  "non-nulls); each reader folds every value of every row into a checksum; no server."))
    tiers.append(("B13", "peer: none; the simulated server's sink (Python) takes the rows of every load session, "
                  "so wall time includes its work and the logon of the load's sessions; client CPU is the "
                  "client's figure."))
    tiers.append(("B17", "peer: none; the simulated server (Python) serves the export's blocks from its spool, so "
                  "wall time includes its work; the figure is the client's peak RSS, which the blocks in flight "
                  "bound whatever the row count."))
    tiers.append(("B9-B11", "peer: libpq against qm_pg_replay_server (C++, its answers encoded once and sent as fast "
                  "as the socket takes them); the driver through the serving front, which answers from memory. "
                  "Both sides fold every value into the same checksum (bench/ValueSum.h). B9's system calls are "
                  "counted, not timed: the hw client under strace -f -c (every thread) at 20 and 1020 requests "
                  "through the same front, the difference over the 1000 extra requests."))
    tiers.append(("B12", "peer: libpq's binary COPY FROM STDIN into qm_pg_replay_server's sink; the driver's batch "
                  "insert into the simulated server's sink (Python), so only client CPU is compared."))
    return rows, targets, chart, tiers


def server_check(runs):
    """Per transport: (valid, text). Valid when the raw floor read at least twice as fast (rows/s)
    as the fastest client over that transport; None when the floor or every client is missing."""
    out = {}
    for kind in ("tcp", "tls"):
        f = runs.get("floor-" + kind)
        clients = [r for r in (runs.get("cursor-fetch-" + kind), runs.get("hw-fetch-" + kind)) if r]
        if not f or not clients:
            out[kind] = (None, "not made (the floor or the clients did not run)")
            continue
        fr = f["rows"] / f["wall_s"]
        top = max(r["rows"] / r["wall_s"] for r in clients)
        q = fr / top
        if q >= 2.0:
            out[kind] = (True, "the floor read %.0f rows/s, %.1f times the fastest client's %.0f: the server "
                               "was not the bottleneck" % (fr, q, top))
        else:
            out[kind] = (False, "the floor read %.0f rows/s, only %.2f times the fastest client's %.0f (at least "
                                "2 needed): %s" % (fr, q, top, INVALID))
    return out


def ratios_svg(items, width=820):
    """A horizontal bar chart of ratios (hand-written SVG). items: (label, value, target,
    lower_is_better[, status]); a bar is green where its target is met, red where not, grey with
    the status text where the run is invalid. Each row draws its target as a vertical line; bars
    past the scale's end are cut and marked."""
    label_w, bar_w, row_h, top = 330, width - 330 - 170, 32, 34
    vals = [x for it in items for x in (it[1], it[2]) if x is not None]
    scale = min(max(vals + [1.0]) * 1.1, 3.0)
    h = top + row_h * max(len(items), 1) + 26
    esc = lambda t: t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="12">' % (width, h, width, h),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="8" y="18" font-size="13" font-weight="bold">Ratios of this run (line: target; green: met, '
           'red: missed, grey: run invalid)</text>']
    x0 = label_w
    for i in range(0, int(scale * 4) + 1):
        v = i / 4.0
        x = x0 + bar_w * v / scale
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, top - 4, x, h - 22))
        if i % 2 == 0:
            out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#666">%.1f</text>' % (x, h - 8, v))
    if not items:
        out.append('<text x="%d" y="%d" fill="#666">no ratio in this run</text>' % (x0, top + 16))
    for n, it in enumerate(items):
        label, value, target, lower = it[:4]
        status = it[4] if len(it) > 4 else None
        y = top + n * row_h
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (label_w - 8, y + 24, esc(label)))
        if value is None:
            out.append('<text x="%d" y="%d" fill="#666">not run</text>' % (x0 + 4, y + 24))
            continue
        met = value <= target if lower else value >= target
        colour = "#999" if status else ("#3a8a3a" if met else "#c0392b")
        w = bar_w * min(value, scale) / scale
        out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>' % (x0, y + 12, w, row_h - 16, colour))
        text = ("%.2f" % value) + (" (past the scale)" if value > scale else "")
        if status:
            text += " - " + status.split(":")[0]
        out.append('<text x="%.1f" y="%d">%s</text>' % (x0 + w + 4, y + 24, esc(text)))
        tx = x0 + bar_w * min(target, scale) / scale
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="black" stroke-width="2"/>' %
                   (tx, y + 10, tx, y + row_h - 2))
        out.append('<text x="%.1f" y="%d" font-size="9" text-anchor="middle">%s %.2f</text>' %
                   (tx, y + 8, "at most" if lower else "at least", target))
    out.append("</svg>")
    return "\n".join(out) + "\n"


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

    def ratio_target(label, value, target, chart_label, key=None):
        if value is None:
            targets.append((label, "not run", "-", key))
            return
        targets.append((label, "%.2f" % value, verdict(value <= target), key))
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
    r, t = runs.get("connect-cpu-full-plain"), runs.get("connect-cpu-full-tls")
    label = "B6 client CPU of a full plain connect <= 2 ms (median)"
    if r:
        targets.append((label, "%.2f ms" % r["median_ms"], verdict(r["median_ms"] <= 2.0), "B6 plain"))
        chart.append(("plain connect: client CPU / 2 ms (B6)", r["median_ms"] / 2.0, 1.0, True))
    else:
        targets.append((label, "not run", "-", "B6 plain"))
    ratio_target("B6 client CPU of a full TLS connect <= 1.3x a plain one's (medians)",
                 t["median_ms"] / r["median_ms"] if r and t and r["median_ms"] else None, 1.3,
                 "TLS connect: client CPU vs plain (B6)", "B6 tls")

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
    h, ht = runs.get("small-hw-tcp"), runs.get("small-hw-tls")
    ratio_target("B9 client CPU per one-row request (hwCreateRows, hwFetchRow, hwCloseRows) <= 1.0x libpq's best (TCP)",
                 per(h) / (best * 1e3) if h and best else None, 1.0, "one-row requests: CPU vs libpq (B9)", "B9 cpu")
    ratio_target("B9 client CPU per one-row request over TLS <= 1.3x over TCP",
                 per(ht) / per(h) if h and ht else None, 1.3, "one-row requests: TLS CPU vs TCP (B9)", "B9 tls")
    # counted, not timed: the client under strace -f -c (every thread) at two request counts
    sc = runs.get("small-hw-tcp-syscalls")
    label = "B9 system calls per one-row request over TCP <= 3 (every thread)"
    if sc:
        rows.append(("B9", "hwCreateRows, hwFetchRow, hwCloseRows (C), TCP: system calls per request",
                     "%.2f" % sc["per_request"], "strace -f -c, %d requests minus %d" % (sc["requests_high"],
                                                                                    sc["requests_low"])))
        # judged to one decimal: the two runs' counts differ by a call or two of heap growth
        # that no request makes
        targets.append((label, "%.2f" % sc["per_request"], verdict(round(sc["per_request"], 1) <= 3.0),
                        "B9 syscalls"))
        chart.append(("one-row requests: system calls / 3 (B9)", sc["per_request"] / 3.0, 1.0, True))
    else:
        rows.append(("B9", "system calls per one-row request, TCP", "not run", reason("small-hw-tcp-syscalls")))
        targets.append((label, "not run", "-", "B9 syscalls"))

    # B10: the same fetch over TLS and over plain TCP
    t, p = runs.get("tls-hw-tls"), runs.get("tls-hw-tcp")
    for r, kind in ((p, "TCP"), (t, "TLS")):
        if r:
            rows.append(("B10", "hwFetchRow client (C), %s, %d rows" % (kind, r["rows"]),
                         "%.0f ns CPU/row (wall %.3f s)" % (per(r), r["wall_s"]), ""))
        else:
            rows.append(("B10", "hwFetchRow client (C), %s" % kind, "not run", reason("tls-hw-" + kind.lower())))
    ratio_target("B10 hwFetchRow client CPU over TLS <= 1.2x over TCP", per(t) / per(p) if t and p else None, 1.2,
                 "TLS CPU vs TCP (B10)", "B10 tls")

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
                 per(hw) / per(lp) if hw and lp else None, 0.4, "wide rows: CPU/row vs libpq (B11)", "B11 cpu")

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
    # judged on B12's rounds (median), else on B5's one TCP run
    r = ins or runs.get("hw-insert-tcp")
    label = "B5/B12 batch insert through hwCreateRows with a bind block: client CPU <= 600 ns/row (TCP)"
    if r:
        targets.append((label, "%.0f ns/row" % per(r), verdict(per(r) <= 600.0), "B12 cpu"))
        chart.append(("batch insert: client CPU/row / 600 ns (B5/B12)", per(r) / 600.0, 1.0, True))
    else:
        targets.append((label, "not run", "-", "B12 cpu"))
    return rows, targets, chart


def server_busy(r):
    """The server check of one run from its server_cpu_s: the server's CPU time over the client's
    wall time (the client's own share beside it). At 50% or more the run is invalid: the simulated
    server is Python, one core at most, so half a core already bounds it in part."""
    if not r or "server_cpu_s" not in r or not r.get("wall_s"):
        return "server CPU not measured: " + INVALID.replace("was", "may have been")
    q, c = r["server_cpu_s"] / r["wall_s"], r["cpu_s"] / r["wall_s"]
    if q >= 0.5:
        return "server CPU %.0f%% of wall (client %.0f%%): %s" % (q * 100, c * 100, INVALID)
    if c < 0.5:
        return "server CPU %.0f%%, client CPU %.0f%% of wall: neither busy (round trips set the pace)" % (
            q * 100, c * 100)
    return "server CPU %.0f%% of wall (client %.0f%%): not the bottleneck" % (q * 100, c * 100)


def pg_bulk_rows(runs, skipped):
    """Rows, targets, chart entries and peer notes of B14 (ODBC beside psqlODBC and the hw client),
    B15 (bulk load beside libpq's binary COPY FROM STDIN) and B16 (bulk export beside COPY TO
    STDOUT). Tags: "pgb-" and the client's run name. A target resting on a run whose server may
    have been its bottleneck (server_bound) is "invalid", not judged."""
    rows, targets, chart = [], [], []

    def judge(label, key, used, value, target, lower=True, strict=False, shown=None, chart_entry=None):
        """One target over the runs it rests on: value against target (at most, or at least; strictly
        below where strict)."""
        if value is None or any(r is None for r in used):
            targets.append((label, "not run", "-", key))
            return
        shown = shown or "%.2f" % value
        if any(server_bound(r) for r in used):
            targets.append((label, shown, "invalid", key))
            if chart_entry:
                chart.append(chart_entry + (INVALID,))
            return
        ok = value < target if strict else value <= target if lower else value >= target
        targets.append((label, shown, verdict(ok), key))
        if chart_entry:
            chart.append(chart_entry)

    def cpu_row(r):
        return r["cpu_s"] / r["rows"] * 1e9 if r and r.get("rows") else None

    def line(tier, label, r, base=None, base_name=""):
        if not r:
            rows.append((tier, label, "not run", skipped.get(tier, "no result")))
            return
        note = server_busy(r)
        if base and base is not r and cpu_row(base):
            note = "%.2f of %s's CPU/row; %s" % (cpu_row(r) / cpu_row(base), base_name, note)
        rows.append((tier, "%s, %d rows" % (label, r["rows"]),
                     "%.0f rows/s, client CPU %.0f ns/row (wall %.3f s, peak RSS %.1f MiB)" %
                     (r["rows"] / r["wall_s"], cpu_row(r), r["wall_s"], r["rss_kib"] / 1024.0), note))

    g = lambda name: runs.get("pgb-" + name)
    # B14: the same rows, the same client code, the same checksum on every ODBC run
    psb = g("odbc-psqlodbc-fetch-tcp")
    for name, label in (("odbc-fetch-tcp", "ODBC bound columns, this driver"),
                        ("odbc-psqlodbc-fetch-tcp", "ODBC bound columns, psqlODBC"),
                        ("odbc-getdata-tcp", "ODBC SQLGetData per cell, this driver"),
                        ("odbc-psqlodbc-getdata-tcp", "ODBC SQLGetData per cell, psqlODBC"),
                        ("hw-fetch-tcp", "hw family (hwFetchRow), this driver")):
        base = g("odbc-psqlodbc-getdata-tcp") if "getdata" in name else psb
        line("B14", label, g(name), base, "psqlODBC")
    # B15: bulk load of the bench schema's rows
    cp = g("libpq-copy-in")
    for name, label in (("bench-rushfill-1s", "Rushfill, 1 session"), ("bench-rushfill-2s", "Rushfill, 2 sessions"),
                        ("bench-rushfill-4s", "Rushfill, 4 sessions"), ("bench-rushfill-8s", "Rushfill, 8 sessions"),
                        ("bench-batch-1000", "batches of 1000 rows (request layer)"),
                        ("hw-bulk-1000-tcp", "batches of 1000 rows, hw family (hwCreateRows)"),
                        ("libpq-copy-in", "libpq binary COPY FROM STDIN")):
        line("B15", label, g(name), cp, "libpq's COPY")
    # B16: bulk export
    co = g("libpq-copy-out")
    for name, label in (("rushdrain-1s", "Rushdrain, 1 session"), ("rushdrain-2s", "Rushdrain, 2 sessions"),
                        ("rushdrain-4s", "Rushdrain, 4 sessions"), ("rushdrain-8s", "Rushdrain, 8 sessions"),
                        ("select-plain", "plain SELECT on the application's session"),
                        ("libpq-copy-out", "libpq binary COPY TO STDOUT")):
        line("B16", label, g(name), co, "libpq's COPY")

    def ratio(a, b):
        return cpu_row(a) / cpu_row(b) if a and b and cpu_row(b) else None

    # B14: ODBC against the hw family and psqlODBC, bound columns against SQLGetData
    ob, og, hw = g("odbc-fetch-tcp"), g("odbc-getdata-tcp"), g("hw-fetch-tcp")
    q = ratio(ob, hw)
    judge("B14 ODBC bound fetch CPU/row <= 1.5x the hw family's (hwFetchRow)", "B14 bound", (ob, hw), q, 1.5,
          chart_entry=q and ("ODBC bound fetch CPU/row vs hw family (B14)", q, 1.5, True))
    q = ratio(ob, psb)
    judge("B14 ODBC bound fetch CPU/row below psqlODBC's", "B14 psqlodbc", (ob, psb), q, 1.0, strict=True,
          shown=q and "%.2f of psqlODBC's" % q,
          chart_entry=q and ("ODBC bound fetch CPU/row vs psqlODBC (B14)", q, 1.0, True))
    q = ratio(og, ob)
    judge("B14 ODBC SQLGetData per cell CPU/row <= 2x bound columns", "B14 getdata", (og, ob), q, 2.0,
          chart_entry=q and ("ODBC SQLGetData vs bound columns, CPU/row (B14)", q, 2.0, True))
    # B15: Rushfill's client CPU against COPY FROM, and its rows/s as sessions are added
    r1 = g("bench-rushfill-1s")
    q = ratio(r1, cp)
    judge("B15 Rushfill client CPU/row (1 session) <= libpq's binary COPY FROM STDIN", "B15 cpu", (r1, cp), q, 1.0,
          chart_entry=q and ("Rushfill client CPU/row vs COPY FROM (B15)", q, 1.0, True))
    for k in (2, 4):
        rk = g("bench-rushfill-%ds" % k)
        q = rk["rows"] / rk["wall_s"] / (r1["rows"] / r1["wall_s"]) if rk and r1 else None
        need = 1 + 0.7 * (k - 1)
        judge("B15 Rushfill rows/s at %d sessions >= %.1fx 1 session's (0.7 per added session)" % (k, need),
              "B15 scaling", (r1, rk), q, need, lower=False, shown=q and "%.2fx" % q,
              chart_entry=q and ("Rushfill rows/s gained per added session, %d sessions (B15)" % k,
                                 (q - 1) / (k - 1), 0.7, False))
    # B16: Rushdrain's client CPU against COPY TO
    d1 = g("rushdrain-1s")
    q = ratio(d1, co)
    judge("B16 Rushdrain client CPU/row (1 session) <= libpq's binary COPY TO STDOUT", "B16 cpu", (d1, co), q, 1.0,
          chart_entry=q and ("Rushdrain client CPU/row vs COPY TO (B16)", q, 1.0, True))
    tiers = [
        ("B14", "peer: psqlODBC (Debian odbc-postgresql) through the same unixODBC client "
                "(bench/odbc_client.c --conn), against qm_pg_replay_server's text rows; this driver against "
                "the simulated server's bench replay. Every ODBC run prints the same checksum of every bound "
                "value (checked by bench/run_odbc_pg.sh). Each line names its server's CPU share of the "
                "client's wall time; at 50% or more the run is invalid."),
        ("B15", "peer: libpq's binary COPY FROM STDIN of the same bench-schema rows (held by the "
                "application before the clock, encoded inside it) into qm_pg_replay_server's sink (C++); "
                "Rushfill and the batches into the simulated server's sink (Python), whose CPU share of the "
                "wall time says whether it bounded the run."),
        ("B16", "peer: libpq's binary COPY TO STDOUT of the same rows (id, big, name) from "
                "qm_pg_replay_server (encoded once, sent in one write). This driver reads on the request layer's "
                "raw-record road (NextRecord, each record written by the fused hw writer, export blocks "
                "included) through the serving front, which answers the export blocks (about 1 MB each) and the "
                "plain SELECT from memory; logons and control statements go to the simulated server (Python), "
                "and the CPU of both counts as the server's. The export has 4x the bulk rows, so that its fixed "
                "server cost (the sessions' logons, about 10 ms each) weighs little. Every run prints the same "
                "checksum of every value. On loopback the sender's CPU also holds the TCP receive processing "
                "of the client's socket."),
    ]
    return rows, targets, chart, tiers


def in_the_way(t):
    """The fourth column of a target (label, measured, verdict[, key]): what stands in the way of a
    missed one; why an invalid one is not judged."""
    if t[2] == "missed":
        return IN_THE_WAY.get(t[3] if len(t) > 3 else None, NOT_EXAMINED)
    if t[2] == "invalid":
        return "not judged: " + INVALID
    return ""


def table(rows, targets):
    out = ["| Tier | Measurement | Result | Note |", "|---|---|---|---|"]
    out += ["| %s | %s | %s | %s |" % r for r in rows]
    out += ["", "| Target | Measured | Verdict | What stands in the way |", "|---|---|---|---|"]
    out += ["| %s | %s | %s | %s |" % (t[0], t[1], t[2], in_the_way(t)) for t in targets]
    return "\n".join(out)


HEADER = """# Performance

Generated by `scripts/bench.sh` (do not edit by hand); every number below comes from one run on
the machine described at the end. Ratios compare measurements taken in the same run.

Tiers: B1 decode only (in memory), B2 end to end over loopback (plain TCP, and TLS with WebSocket
frames) through a serving front that answers every fetch from memory, beside a raw floor reader
without driver code that reads the same answer the same way, B3 the same rows fetched by libpq
from a PostgreSQL-protocol replay server beside the driver's clients of B2 (client CPU per row,
every value read on both sides), B4 peak RSS at 1M and 10M rows (the hw and row cursor
clients, and an ODBC application on unixODBC's driver manager, bench/odbc_client.c),
B5 the bind path (encode, and a batch insert into the server's sink mode), B6 connect latency,
B7 the Parquet reader's read of whole files beside DuckDB's aggregate over the same files, B8 data files
loaded through the read directives into the simulated server's sink, and each format's reader alone
beside DuckDB's aggregate over the same file (INTEGER, BIGINT, FLOAT, VARCHAR and an INTEGER that is
NULL in every tenth row; bench/file_import.cpp).
Schema of every tier (B7: the same kinds of column, written by DuckDB and by the Rust parquet crate in each codec and by hyparquet-writer in three): BIGINT, INTEGER, FLOAT, DECIMAL(18,4), TIMESTAMP(6), DATE, VARCHAR(16),
VARCHAR(64), BYTEINT and an INTEGER that is NULL in every tenth row (bench/BenchSchema.h).
A tier marked "not run" did not run in this run; its reason is in the Note column.
Each target's verdict is "met", "missed" (its row then says what stands in the way) or "invalid"
(the server was the bottleneck of a run it rests on, so it is not judged).

"""


def main():
    d, md = sys.argv[1], sys.argv[2]
    b1, runs, skipped, machine = load(d)
    rows, targets, chart, tiers = build_rows(b1, runs, skipped)
    t = table(rows, targets)
    print(t)
    svg = os.path.join(os.path.dirname(os.path.abspath(md)), "performance.svg")
    with open(svg, "w") as f:
        f.write(ratios_svg(chart))
    t = "![ratios](performance.svg)\n\n" + t
    if tiers:
        t += "\n\n## Peers, floors and the server check\n\n" + "\n".join("- %s: %s" % x for x in tiers)
    notes = ""
    p = os.path.join(d, "notes.md")
    if os.path.exists(p):
        with open(p) as f:
            notes = "\n## Notes\n\n" + f.read().strip() + "\n"
    with open(md, "w") as f:
        f.write(HEADER + t + "\n" + notes + "\n## Machine\n\n```\n" + machine + "\n```\n")


if __name__ == "__main__":
    main()
