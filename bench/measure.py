#!/usr/bin/python3
"""The benchmark's bookkeeping: idle sampling from /proc, and the final table.

  measure.py idle SECONDS OUT NAME=PID...   memory and wake-ups over SECONDS
  measure.py cpu PID                        utime+stime of PID in ms, now
  measure.py report WORK_DIR                prints the table (and writes table.md)
  measure.py report-wayland WORK_DIR SIZE...  the same for the Wayland run
"""

import glob
import json
import os
import statistics
import sys
import time

TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")


def kb_field(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def switches(pid):
    """Voluntary + involuntary context switches: the sum over every thread,
    the thread count, and per thread "tid name" -> count."""
    total, per_thread = 0, {}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        tid = status.split("/")[4]
        try:
            name, count = "?", 0
            with open(status) as f:
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        count += int(line.split()[1])
            per_thread[f"{tid} {name}"] = count
            total += count
        except OSError:
            pass  # a thread that ended meanwhile
    return total, len(per_thread), per_thread


def cpu_ms(pid):
    """utime + stime in ms: whole ticks of 10 ms, but exact to one tick
    however long the span, ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * TICK_MS


def idle(seconds, out, targets):
    start = {}
    for name, pid in targets:
        start[name] = switches(pid)
    time.sleep(seconds)
    result = {}
    for name, pid in targets:
        end, threads, per_thread = switches(pid)
        woke = {t: n - start[name][2].get(t, 0) for t, n in per_thread.items() if n != start[name][2].get(t, 0)}
        result[name] = {
            "woken_threads": woke,
            "pid": pid,
            "seconds": seconds,
            "wakeups": end - start[name][0],
            "threads": threads,
            "rss_kb": kb_field(f"/proc/{pid}/status", "VmRSS"),
            "pss_kb": kb_field(f"/proc/{pid}/smaps_rollup", "Pss"),
        }
    with open(out, "w") as f:
        json.dump(result, f, indent=1)


# --------------------------------------------------------------------------
# Report


def pct(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def read_server_log(path):
    """seq -> (headers_ns, body_ns, sent_ns); a repeated seq keeps the first."""
    by_seq, rows = {}, []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 6:
                continue
            seq, th, tb, ts, inflight = int(parts[0]), int(parts[1]), int(parts[2]), int(parts[3]), int(parts[4])
            rows.append((seq, th, tb, ts, inflight))
            by_seq.setdefault(seq, (th, tb, ts))
    return by_seq, rows


def read_kv(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.strip().split("=", 1)
                    out[k] = v
    except OSError:
        pass
    return out


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def latency(work, subject, size, server):
    path = os.path.join(work, f"lat-{subject}-{size}.txt")
    to_request, to_answer, server_ms, after_server, failed = [], [], [], [], 0
    try:
        with open(path) as f:
            lines = f.read().split("\n")
    except OSError:
        return None
    for line in lines:
        parts = line.split()
        if len(parts) != 4:
            continue
        seq, t0, t1, ok = int(parts[0]), int(parts[1]), int(parts[2]), int(parts[3])
        if not ok:
            failed += 1
            continue
        to_answer.append((t1 - t0) / 1e6)
        if seq in server:
            th, tb, ts = server[seq]
            to_request.append((th - t0) / 1e6)
            server_ms.append((ts - tb) / 1e6)
            after_server.append((t1 - ts) / 1e6)
    return {"request": to_request, "answer": to_answer, "server": server_ms, "after": after_server,
            "failed": failed, "n": len(to_answer) + failed}


def fmt_pair(values, unit="ms"):
    if not values:
        return "—"
    return f"{pct(values, 50):.1f} / {pct(values, 90):.1f} {unit}"


def ratio(a, b):
    if not a or not b:
        return "—"
    pa, pb = pct(a, 50), pct(b, 50)
    if pb <= 0:
        return "—"
    return f"{pa / pb:.2f}"


def size_name(size):
    return {1024: "1 KB", 102400: "100 KB", 1048576: "1 MB"}.get(size, f"{size} B")


SUBJECTS = ("quillmint", "baseline", "floor")


def row(label, cells, ratios=("", "")):
    return f"| {label} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |"


def per_press(work, name="per-press.txt"):
    """subject -> size -> (cpu ms per press, context switches per press)."""
    out = {}
    try:
        with open(os.path.join(work, name)) as f:
            for line in f:
                subject, size, presses, cpu, switched = line.split()
                n = int(presses)
                out.setdefault(subject, {})[int(size)] = (float(cpu) / n, float(switched) / n)
    except (OSError, ValueError):
        pass
    return out


def start_times(work, name):
    try:
        with open(os.path.join(work, f"start-{name}.txt")) as f:
            return [float(x) for x in f.read().split() if float(x) >= 0]
    except (OSError, ValueError):
        return []


def report(work):
    server, rows = read_server_log(os.path.join(work, "server.log"))
    meta = read_json(os.path.join(work, "meta.json"))
    sizes = meta.get("sizes", [1024, 102400, 1048576])
    table = ["| measure | Quillmint p50 / p90 | script p50 / p90 | floor p50 / p90 | Quillmint / script (p50) | "
             "Quillmint / floor (p50) |",
             "|---|---|---|---|---|---|"]
    notes = []
    targets = []

    lat = {}
    for size in sizes:
        r = {s: latency(work, s, size, server) for s in SUBJECTS}
        lat[size] = r
        if not all(r.values()):
            notes.append(f"latency at {size_name(size)}: no data")
            continue
        q, b, f = r["quillmint"], r["baseline"], r["floor"]
        for label, key, with_ratio in (("press → request at server", "request", True),
                                       ("press → answer on clipboard", "answer", True),
                                       ("↳ of which server (body → answer sent)", "server", False),
                                       ("↳ of which answer sent → readable", "after", True)):
            full = label if label.startswith("↳") else f"{label}, {size_name(size)}"
            table.append(row(full, [fmt_pair(x[key]) for x in (q, b, f)],
                             (ratio(q[key], b[key]), ratio(q[key], f[key])) if with_ratio else ("", "")))
        for name, x in (("Quillmint", q), ("script", b), ("floor", f)):
            if x["failed"]:
                notes.append(f"{name} at {size_name(size)}: {x['failed']} of {x['n']} presses got no answer")

    pp = per_press(work)

    def per_size(subject, index, digits):
        v = pp.get(subject)
        if not v:
            return "—"
        return " / ".join(f"{v[s][index]:.{digits}f}" if s in v and v[s][index] == v[s][index] else "—"
                          for s in sizes)

    def per_ratio(a, b, index):
        va, vb = pp.get(a, {}), pp.get(b, {})
        cells = [f"{va[s][index] / vb[s][index]:.1f}" if s in va and s in vb and vb[s][index] > 0
                 and va[s][index] == va[s][index] else "—"
                 for s in sizes]
        return " / ".join(cells)

    if pp:
        table.append(row("CPU per press, 1 KB / 100 KB / 1 MB (mean, ms; each program pressed alone)",
                         [per_size(s, 0, 2) for s in SUBJECTS],
                         (per_ratio("quillmint", "baseline", 0), per_ratio("quillmint", "floor", 0))))
        table.append(row("context switches per press, 1 KB / 100 KB / 1 MB (mean; alone)",
                         [per_size(s, 1, 0) for s in SUBJECTS],
                         (per_ratio("quillmint", "baseline", 1), per_ratio("quillmint", "floor", 1))))
    aside = per_press(work, "aside.txt").get("quillmint-aside")
    if aside:
        cells = " / ".join(f"{aside[s][0]:.2f} ms, {aside[s][1]:.0f} switches" if s in aside else "—" for s in sizes)
        table.append(f"| Quillmint while the floor's hotkey is pressed, per press (1 KB / 100 KB / 1 MB) | {cells} | — | — | | |")

    sq, sb = start_times(work, "quillmint"), start_times(work, "bare")
    if sq and sb:
        mq, mb = statistics.median(sq), statistics.median(sb)
        table.append(row(f"start → window mapped (median of {len(sq)} starts)",
                         [f"{mq:.0f} ms", "—", f"bare Qt window of the same widgets: {mb:.0f} ms"],
                         ("", f"{mq / mb:.2f} (of the bare window)")))
        targets.append(("start → window mapped ≤ 1.5 × a bare Qt window with the same widgets (median)",
                        mq <= 1.5 * mb, f"{mq:.0f} vs {mb:.0f} ms, ratio {mq / mb:.2f}"))
    else:
        notes.append("start → window mapped: no data")
        targets.append(("start → window mapped ≤ 1.5 × a bare Qt window with the same widgets (median)", False,
                        "no data"))

    # Burst.
    for subject in ("quillmint", "baseline"):
        burst = read_kv(os.path.join(work, f"burst-{subject}.txt"))
        stats = read_json(os.path.join(work, f"burst-{subject}-stats.json"))
        seq = int(meta.get(f"burst_seq_{subject}", -1))
        mine = sorted(r for r in rows if r[0] == seq)
        if not burst or not mine:
            notes.append(f"burst ({subject}): no data")
            continue
        t_first = int(burst["t_first"])
        heads = sorted(r[1] for r in mine)
        sents = sorted(r[3] for r in mine)
        burst["requests"] = len(mine)
        burst["max_in_flight"] = stats.get("max_in_flight", "?")
        burst["max_conns"] = stats.get("max_conns", "?")
        burst["to_last_request_ms"] = (heads[-1] - t_first) / 1e6
        burst["to_last_sent_ms"] = (sents[-1] - t_first) / 1e6
        owner = int(burst.get("t_last_owner", 0))
        burst["to_last_answer_ms"] = (owner - t_first) / 1e6 if owner else None
        meta[f"burst_{subject}"] = burst
    bq, bb = meta.get("burst_quillmint"), meta.get("burst_baseline")

    def seen(b):
        return "%s / %s" % (b["requests"], b["max_in_flight"]) if b else "—"

    def to_request(b):
        return "%.0f ms" % b["to_last_request_ms"] if b else "—"

    def to_answer(b):
        if not b:
            return "—"
        if not b["to_last_answer_ms"]:
            return "none"
        return "%.0f ms (%s owner changes)" % (b["to_last_answer_ms"], b["owner_changes"])

    n = meta.get("burst_count", 100)
    span = meta.get("burst_span_ms", 1000) / 1000.0
    table.append(f"| burst: {n} presses in {span:g} s, server waits {meta.get('burst_delay_ms', 500)} ms: "
                 f"requests seen / max in flight | {seen(bq)} | {seen(bb)} | — | | |")
    table.append(f"| burst: first press → last request at server | {to_request(bq)} | {to_request(bb)} | — | | |")
    table.append(f"| burst: first press → last answer on clipboard | {to_answer(bq)} | {to_answer(bb)} | — | | |")
    if bq and "burst_ping_p50_ms" in bq:
        table.append(f"| burst: window ping round trip p50 / p90 / max (idle p50) | "
                     f"{float(bq['burst_ping_p50_ms']):.1f} / {float(bq['burst_ping_p90_ms']):.1f} / "
                     f"{float(bq['burst_ping_max_ms']):.1f} ms ({float(bq.get('idle_ping_p50_ms', 'nan')):.1f}); "
                     f"{bq['burst_pings_answered']} of {bq['burst_pings_sent']} answered | no window | no window | | |")
    elif bq:
        notes.append("burst: the window did not answer pings (or was not found)")
    for name, b in (("Quillmint", bq), ("baseline", bb)):
        if b and b.get("final_ok") != "1":
            notes.append(f"burst ({name}): the clipboard did not end with the expected answer")

    # 1000 verbs.
    bind = read_kv(os.path.join(work, "bind.txt"))
    if bind.get("total_ms_median"):
        total = float(bind["total_ms_median"])
        cold = f", first bind {float(bind['cold_ms']):.0f} ms" if "cold_ms" in bind else ""
        table.append(f"| {bind['verbs']} verbs: read file + bind all (median of runs) | {total:.1f} ms "
                     f"(read {float(bind['read_ms_median']):.1f}, bind {float(bind['bind_ms_median']):.1f}{cold}) | — | — | | |")
        targets.append((f"{bind['verbs']} verbs bound in under 100 ms", total < 100.0, f"{total:.1f} ms"))
        if int(bind.get("refused", 0)):
            notes.append(f"{bind['refused']} generated hotkeys were refused (held by the window manager, or not on this keyboard) and replaced by others")
    else:
        notes.append("1000 verbs: the bind program failed")
        targets.append(("1000 verbs bound in under 100 ms", False, "no data"))

    # A user's settings file, and the largest one that is read.
    st = read_kv(os.path.join(work, "settings.txt"))
    if st.get("largest_median_load_ms"):
        for name, label in (("user", "settings file as users have it"), ("largest", "largest settings file read")):
            table.append(f"| {label}, {st[name + '_members']} members ({int(st[name + '_bytes'])} bytes): load / save "
                         f"(median) | {float(st[name + '_median_load_ms']):.2f} / {float(st[name + '_median_save_ms']):.2f} ms | — | |")
    else:
        notes.append("settings file: the settings program failed")

    # The chat client's JSON written and read by hand, against the JSON library's document.
    js = read_kv(os.path.join(work, "json.txt"))
    if js.get("read_fast_ms_prose_1048576"):
        for kind in ("prose", "code"):
            table.append(f"| 1 MB answer of {kind}: read by hand / by the JSON library (median) | "
                         f"{float(js['read_fast_ms_' + kind + '_1048576']):.1f} / {float(js['read_full_ms_' + kind + '_1048576']):.1f} ms | — | |")
            table.append(f"| 1 MB clipboard of {kind}: request written by hand / by the JSON library (median) | "
                         f"{float(js['write_fast_ms_' + kind + '_1048576']):.1f} / {float(js['write_full_ms_' + kind + '_1048576']):.1f} ms | — | |")
    else:
        notes.append("chat JSON: the JSON program failed")

    # Idle.
    for phase, label in (("idle-fresh", "idle after start"), ("idle-used", "idle after the runs")):
        data = read_json(os.path.join(work, f"{phase}.json"))
        q, b = data.get("quillmint"), data.get("baseline")

        def mem(x):
            return f"{x['rss_kb'] / 1024:.1f} / {x['pss_kb'] / 1024:.1f} MB" if x and x.get("pss_kb") is not None else "—"

        def wake(x):
            return f"{x['wakeups']} ({x['threads']} threads)" if x else "—"

        f = data.get("floor")

        def pss_ratio(x, y):
            return f"{x['pss_kb'] / y['pss_kb']:.1f}× Pss" if x and y and x.get("pss_kb") and y.get("pss_kb") else ""

        table.append(row(f"{label}: RSS / Pss", [mem(q), mem(b), mem(f)], (pss_ratio(q, b), pss_ratio(q, f))))
        table.append(row(f"{label}: wake-ups in {int((q or b or {}).get('seconds', 10))} s",
                         [wake(q), wake(b), wake(f)]))
        if q:
            woke = ", ".join(f"{t}: {n}" for t, n in sorted(q.get("woken_threads", {}).items()))
            targets.append((f"no idle wake-ups ({label})", q["wakeups"] == 0,
                            f"{q['wakeups']}" + (f" ({woke})" if woke else "")))

    def p50(size, subject):
        r = lat.get(size, {}).get(subject)
        return pct(r["answer"], 50) if r and r["answer"] else None

    front = []
    q1, b1 = p50(1024, "quillmint"), p50(1024, "baseline")
    if q1 and b1:
        front.append(("press → clipboard at 1 KB ≤ 1/5 of the script (p50)", q1 / b1 <= 0.2,
                      f"{q1:.1f} vs {b1:.1f} ms, ratio {q1 / b1:.2f}"))
    else:
        front.append(("press → clipboard at 1 KB ≤ 1/5 of the script (p50)", False, "no data"))
    for size, limit in ((1024, 1.1), (1048576, 1.2)):
        name = f"press → clipboard at {size_name(size)} ≤ {limit:g} × the floor (p50)"
        q, f = p50(size, "quillmint"), p50(size, "floor")
        front.append((name, q / f <= limit, f"{q:.1f} vs {f:.1f} ms, ratio {q / f:.2f}") if q and f else
                     (name, False, "no data"))
    cpu1 = pp.get("quillmint", {}).get(1024)
    front.append(("Quillmint's CPU per press at 1 KB ≤ 1 ms", bool(cpu1) and cpu1[0] <= 1.0,
                  f"{cpu1[0]:.2f} ms (floor {pp['floor'][1024][0]:.2f} ms)" if cpu1 and 1024 in pp.get("floor", {})
                  else (f"{cpu1[0]:.2f} ms" if cpu1 else "no data")))
    targets = front + targets

    lines = table + ["", "| target | figure | |", "|---|---|---|"]
    for name, met, figure in targets:
        lines.append(f"| {name} | {figure} | {'met' if met else 'NOT met'} |")
    if notes:
        lines += [""] + [f"- {n}" for n in notes]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(work, "table.md"), "w") as f:
        f.write(text)


def report_wayland(work, sizes):
    """Quillmint against the Wayland floor: press -> clipboard, CPU and
    context switches per press, and the targets, as on X11."""
    server, _ = read_server_log(os.path.join(work, "server.log"))
    table = ["| measure (Wayland, kwin) | Quillmint p50 / p90 | floor p50 / p90 | Quillmint / floor (p50) |",
             "|---|---|---|---|"]
    notes, p50s = [], {}
    for size in sizes:
        q, f = latency(work, "quillmint", size, server), latency(work, "floor", size, server)
        if not q or not f:
            notes.append(f"latency at {size_name(size)}: no data")
            continue
        for label, key in (("press → request at server", "request"), ("press → answer on clipboard", "answer"),
                           ("↳ of which answer sent → readable", "after")):
            full = label if label.startswith("↳") else f"{label}, {size_name(size)}"
            table.append(f"| {full} | {fmt_pair(q[key])} | {fmt_pair(f[key])} | {ratio(q[key], f[key])} |")
        p50s[size] = (pct(q["answer"], 50) if q["answer"] else None, pct(f["answer"], 50) if f["answer"] else None)
        for name, x in (("Quillmint", q), ("floor", f)):
            if x["failed"]:
                notes.append(f"{name} at {size_name(size)}: {x['failed']} of {x['n']} presses got no answer")
    pp = per_press(work)
    names = " / ".join(size_name(s) for s in sizes)
    for label, index, digits in (("CPU per press", 0, 2), ("context switches per press", 1, 0)):
        cells = []
        for subject in ("quillmint", "floor"):
            v = pp.get(subject, {})
            cells.append(" / ".join(f"{v[s][index]:.{digits}f}" if s in v and v[s][index] == v[s][index] else "—"
                                    for s in sizes))
        ratios = " / ".join(f"{pp['quillmint'][s][index] / pp['floor'][s][index]:.1f}"
                            if s in pp.get("quillmint", {}) and s in pp.get("floor", {})
                            and pp["floor"][s][index] > 0 else "—" for s in sizes)
        unit = ", ms" if index == 0 else ""
        table.append(f"| {label}, {names} (mean{unit}; each program pressed alone) | {cells[0]} | {cells[1]} | {ratios} |")
    lines = table + ["", "| target | figure | |", "|---|---|---|"]
    for size, limit in ((1024, 1.1), (1048576, 1.2)):
        q, f = p50s.get(size, (None, None))
        name = f"press → clipboard at {size_name(size)} ≤ {limit:g} × the floor (p50)"
        lines.append(f"| {name} | {q:.1f} vs {f:.1f} ms, ratio {q / f:.2f} | {'met' if q / f <= limit else 'NOT met'} |"
                     if q and f else f"| {name} | no data | NOT met |")
    cpu1 = pp.get("quillmint", {}).get(1024)
    lines.append(f"| Quillmint's CPU per press at 1 KB ≤ 1 ms | " +
                 (f"{cpu1[0]:.2f} ms | {'met' if cpu1[0] <= 1.0 else 'NOT met'} |" if cpu1 else "no data | NOT met |"))
    if notes:
        lines += [""] + [f"- {n}" for n in notes]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(work, "table.md"), "w") as out:
        out.write(text)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "idle":
        targets = [(a.split("=", 1)[0], int(a.split("=", 1)[1])) for a in sys.argv[4:]]
        idle(float(sys.argv[2]), sys.argv[3], targets)
    elif len(sys.argv) == 3 and sys.argv[1] == "cpu":
        print(f"{cpu_ms(int(sys.argv[2])):.0f}")
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        report(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "report-wayland":
        report_wayland(sys.argv[2], [int(s) for s in sys.argv[3:]])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
