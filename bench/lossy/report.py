"""Table and picture of the lossy-link bench, drawn from its JSON results: per case and
setting, the median over the runs and their range (min-max)."""
import math
import statistics

TCP = ("tcp-cubic", "tcp-bbr")
# the peers the tunnel is held against: ÷best is the ratio to the better of their medians
BEST = ("tcp-bbr", "quic-bbr")


def latency_summary(ms):
    if not ms:
        return {"mean": None, "p50": None, "p99": None, "max": None}
    s = sorted(ms)

    def rank(q):  # nearest-rank percentile
        return s[max(0, math.ceil(q * len(s)) - 1)]

    return {"mean": sum(s) / len(s), "p50": rank(0.50), "p99": rank(0.99), "max": s[-1]}


def fmt(x, digits=1):
    if x is None:
        return "–"
    return "%.*f" % (digits, x)


def ratio(a, b, digits=2):
    if a is None or b is None or b == 0:
        return "–"
    return "%.*f" % (digits, a / b)


def reps(entry):
    """The runs of one case in one setting (a list; a lone object is one run)."""
    return entry if isinstance(entry, list) else [entry]


def spread(values):
    """(median, min, max, count) of the values that are there, or None."""
    vals = [v for v in values if v is not None]
    if not vals:
        return None
    return statistics.median(vals), min(vals), max(vals), len(vals)


def cell(s, digits=1):
    """Median, then the range in parentheses when there is more than one run."""
    if s is None:
        return "–"
    med, lo, hi, n = s
    if n == 1:
        return fmt(med, digits)
    return "%s (%s–%s)" % (fmt(med, digits), fmt(lo, digits), fmt(hi, digits))


def bulk_of(r):
    return r.get("bulk") or {}


def queue_drops(b):
    d = b.get("link_drops")
    return None if not d else sum(x.get("rate_queue", 0) for x in d.values())


def end_per_gb(b, end):
    """CPU seconds per GB (10^9 bytes) delivered of one end, or None; worked out from the CPU
    seconds where a run kept only those."""
    v = b.get("cpu_%s_s_per_gb" % end)
    if v is None and b.get("cpu_%s_s" % end) is not None and b.get("bytes"):
        v = b["cpu_%s_s" % end] / (b["bytes"] / 1e9)
    return v


def cpu_per_gb(b):
    """CPU seconds per GB of both ends together, or None."""
    c, s = end_per_gb(b, "client"), end_per_gb(b, "server")
    return None if c is None or s is None else c + s


METRICS = {
    "mbit": lambda r: bulk_of(r).get("mbit"),
    "wire": lambda r: bulk_of(r).get("wire_per_byte"),
    "cpu": lambda r: cpu_per_gb(bulk_of(r)),
    "cpu_client": lambda r: end_per_gb(bulk_of(r), "client"),
    "cpu_server": lambda r: end_per_gb(bulk_of(r), "server"),
    "queue": lambda r: queue_drops(bulk_of(r)),
    "p50": lambda r: r.get("ping", {}).get("p50"),
    "p99": lambda r: r.get("ping", {}).get("p99"),
    "max": lambda r: r.get("ping", {}).get("max"),
    "mean": lambda r: r.get("ping", {}).get("mean"),
}


def stat(entry, metric):
    return spread(METRICS[metric](r) for r in reps(entry) if "bulk" in r)


def setting_title(name, runs):
    link = reps(next(iter(runs.values())))[0].get("link", {})
    if link.get("text"):
        return link["text"]
    rate = link.get("rate_mbit")
    return "%d ms each way, %g%% loss each way%s" % (
        link.get("delay_ms", 0), link.get("loss_pct", 0),
        ", rate %d Mbit/s" % rate if rate else "")


def capped_note(entry):
    """'2 of 3 capped at 40 s' for runs stopped at the cap, else ''."""
    runs = [r for r in reps(entry) if "bulk" in r]
    capped = [r for r in runs if r["bulk"].get("capped", not r["bulk"]["complete"])]
    if not capped:
        return ""
    return "%d of %d capped at %.0f s" % (len(capped), len(runs),
                                          max(r["bulk"]["seconds"] for r in capped))


def order(cases):
    return sorted(cases, key=lambda c: (not c.startswith("tcp-"), not c.startswith("quic-"), c))


def failures(entry):
    return [r for r in reps(entry) if "error" in r]


def table(data):
    out = ["# Lossy link: plain TCP and QUIC against the tunnel", ""]
    all_reps = [r for runs in data.get("runs", {}).values() for e in runs.values()
                for r in reps(e)]
    sizes = sorted({r["ping"].get("request_bytes", 100) for r in all_reps if "ping" in r})
    out.append("Every figure is the median over the runs of a case, its range (min–max) in "
               "parentheses. Goodput: one bulk download (32 MB unless stated), stopped at the "
               "cap; a capped run's goodput is what arrived by then. Wire/byte: bytes sent by "
               "both link interfaces per byte delivered during the download. CPU-s/GB: CPU "
               "seconds of both tunnel (or QUIC) processes, client + server, per 10^9 bytes "
               "delivered. Queue drops: frames the link's rate limiter dropped during the "
               "download, both directions. Latency: %s-byte request, 1000-byte reply, one every "
               "50 ms on one connection (not measured for QUIC). ÷bbr, ÷cubic: ratio of the "
               "median goodput to plain TCP's; ÷best: to the better of TCP bbr and QUIC bbr." % " or ".join(str(x) for x in sizes or [100]))
    out.append("")
    for setting, runs in data.get("runs", {}).items():
        runs = {c: e for c, e in runs.items() if reps(e)}
        if not runs:
            continue
        out.append("## " + setting + ": " + setting_title(setting, runs))
        out.append("")
        out.append("| case | runs | goodput Mbit/s | ÷cubic | ÷bbr | ÷best | wire/byte | CPU-s/GB "
                   "| client | server | queue drops | p50 ms | p99 ms | max ms |")
        out.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        ref = {t: (stat(runs[t], "mbit") if t in runs else None) for t in TCP}
        peers = [stat(runs[t], "mbit") for t in BEST if t in runs]
        best = max((x[0] for x in peers if x), default=None)
        notes = []
        for case in order(runs):
            e = runs[case]
            done = [r for r in reps(e) if "bulk" in r]
            bad = failures(e)
            if not done:
                msg = bad[0]["error"].strip().replace("\n", " ")[:120] if bad else "no run"
                out.append("| %s | %d | failed: %s |" % (case, len(reps(e)), msg))
                continue
            g = stat(e, "mbit")
            goodput = cell(g, 2)
            note = capped_note(e)
            if note:
                goodput += " ¹"
                notes.append("%s: %s" % (case, note))
            if bad:
                notes.append("%s: %d of %d runs failed (%s)" % (
                    case, len(bad), len(reps(e)), bad[0]["error"].strip().replace("\n", " ")[:100]))
            cells = [case, str(len(done)), goodput]
            for t in TCP:
                cells.append("" if case in TCP else
                             ratio(g[0] if g else None, ref[t][0] if ref[t] else None))
            cells.append("" if case in BEST else ratio(g[0] if g else None, best))
            cells += [cell(stat(e, "wire"), 3), cell(stat(e, "cpu"), 2),
                      cell(stat(e, "cpu_client"), 2), cell(stat(e, "cpu_server"), 2),
                      cell(stat(e, "queue"), 0)]
            cells += [cell(stat(e, k)) for k in ("p50", "p99", "max")]
            lost = sum(r["ping"]["count"] - r["ping"]["answered"] for r in done if "ping" in r)
            if lost:
                cells[-1] += " (%d unanswered)" % lost
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
        for n in notes:
            out.append("¹ " + n + "." if "capped" in n else n + ".")
        if notes:
            out.append("")
        builds = {}
        for case in order(runs):
            for r in reps(runs[case]):
                if r.get("build"):
                    builds.setdefault(r["build"], [])
                    if case not in builds[r["build"]]:
                        builds[r["build"]].append(case)
        for build, cases in builds.items():
            out.append("Tunnel build %s: %s." % (build, ", ".join(cases)))
        if builds:
            out.append("")
    idle = data.get("idle")
    if idle:
        out.append("## Idle client, one session, nothing to carry")
        out.append("")
        out.append("| mode | CPU s per minute | wake-ups per minute | datagrams on the wire per minute |")
        out.append("|---|---|---|---|")
        for mode, r in idle.items():
            out.append("| %s | %.3f | %d | %d |" % (mode, r["cpu_s_per_min"], r["wakeups_per_min"],
                                                     r["wire_packets_per_min"]))
        out.append("")
    return "\n".join(out)


PLOTTED = ("tcp-cubic", "tcp-bbr", "quic-cubic", "quic-bbr", "tun-default", "tun-fast3",
           "tun-fast3-nofec", "tun-fast3-w512-nofec", "tun-fast3-w1024-nofec", "tun-fast3-w2048",
           "tun-fast3-w2048-nofec", "tun-fast3-w2048-nofec-mtu1472")


def plot(data, path, cases=PLOTTED):
    """Goodput, wire cost, CPU per GB and p99 latency against loss over the 25 ms settings:
    the median of the runs, with a bar over their range."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    runs = data.get("runs", {})
    panels = (("mbit", "goodput, Mbit/s (log scale)", "Bulk goodput (32 MB download)", True),
              ("wire", "bytes on the wire per byte delivered", "Wire cost of the download", False),
              ("cpu", "CPU s per GB, client + server", "CPU of both ends per GB delivered", False),
              ("p99", "p99 request latency, ms", "p99 latency of the exchanges", False))
    fig, axes = plt.subplots(1, len(panels), figsize=(22, 5.8))
    by_case = {}
    for setting, found in runs.items():
        for case, e in found.items():
            rs = reps(e)
            if not rs or case not in cases:
                continue
            link = rs[0].get("link", {})
            if link.get("delay_ms") != 25:
                continue
            by_case.setdefault(case, []).append((link["loss_pct"], e))
    # one colour per case in every panel, whichever cases a panel has; counted over the cases
    # that ran, so that up to ten never share one
    colour = {c: plt.get_cmap("tab10")(i % 10)
              for i, c in enumerate(c for c in cases if c in by_case)}
    style = lambda c: {"linestyle": "--" if c in TCP else ":" if c.startswith("quic-") else "-",
                       "linewidth": 2.2 if c in TCP else 1.4, "marker": "o", "capsize": 3,
                       "color": colour[c]}
    for ax, (metric, ylabel, title, log) in zip(axes, panels):
        for case in [c for c in cases if c in by_case]:
            pts = []
            for loss, e in sorted(by_case[case], key=lambda x: x[0]):
                s = stat(e, metric)
                if s is not None:
                    floor = 0.01 if log else 0
                    pts.append((loss, max(s[0], floor), max(s[1], floor), max(s[2], floor),
                                bool(capped_note(e))))
            if not pts:
                continue
            ax.errorbar([p[0] for p in pts], [p[1] for p in pts],
                        yerr=[[p[1] - p[2] for p in pts], [p[3] - p[1] for p in pts]],
                        label=case, **style(case))
            if metric == "mbit":  # hollow: some run stopped at the cap
                hollow = [p for p in pts if p[4]]
                ax.scatter([p[0] for p in hollow], [p[1] for p in hollow], s=36, zorder=3,
                           facecolors="white", edgecolors=[colour[case]])
        if log:
            ax.set_yscale("log")
            ax.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        ax.set_xlabel("random loss each way, %")
        ax.set_ylabel(ylabel)
        ax.set_title(title + ", 25 ms each way, 100 Mbit/s\nmedian of the runs, bars: range"
                     + (", hollow: capped" if metric == "mbit" else ""), fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def summary(data, cases=("tcp-cubic", "tcp-bbr", "quic-bbr", "tun-default", "tun-fast3",
                         "tun-fast3-w1024-nofec", "tun-fast3-w2048", "tun-fast3-w2048-nofec")):
    """One compact table over every setting: medians (ranges) of goodput, p99 and maximum
    latency, wire per byte and CPU per GB."""
    out = ["| link | case | runs | goodput Mbit/s | p99 ms | max ms | wire/byte | CPU-s/GB |",
           "|---|---|---|---|---|---|---|---|"]
    for setting, runs in data.get("runs", {}).items():
        for case in cases:
            e = runs.get(case)
            if not e or not [r for r in reps(e) if "bulk" in r]:
                continue
            g = cell(stat(e, "mbit"), 2)
            if capped_note(e):
                g += " (%s)" % capped_note(e)
            out.append("| %s | %s | %d | %s | %s | %s | %s | %s |" % (
                setting, case, len([r for r in reps(e) if "bulk" in r]), g,
                cell(stat(e, "p99")), cell(stat(e, "max")), cell(stat(e, "wire"), 2),
                cell(stat(e, "cpu"), 2)))
    return "\n".join(out) + "\n"
