"""Table and picture of the lossy-link bench, drawn from its JSON results."""
import math

TCP = ("tcp-cubic", "tcp-bbr")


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


def setting_title(name, runs):
    link = next(iter(runs.values())).get("link", {})
    rate = link.get("rate_mbit")
    return "%d ms each way, %g%% loss each way%s" % (
        link.get("delay_ms", 0), link.get("loss_pct", 0),
        ", rate %d Mbit/s" % rate if rate else "")


def goodput_cell(r):
    b = r.get("bulk")
    if not b:
        return "failed"
    cell = fmt(b["mbit"], 2)
    if not b["complete"]:
        cell += " (%d of %d MB in %.0f s)" % (b["bytes"] >> 20, b["wanted"] >> 20, b["seconds"])
    return cell


def order(cases):
    return sorted(cases, key=lambda c: (c not in TCP, c))


def table(data):
    out = ["# Lossy link: plain TCP against the tunnel", ""]
    sizes = sorted({r.get("ping", {}).get("request_bytes", 100)
                    for runs in data.get("runs", {}).values() for r in runs.values()})
    out.append("Goodput: one bulk download (32 MB unless stated, capped in time). Latency: "
               "%s-byte request, 1000-byte reply, one every 50 ms on one connection. "
               "Wire: bytes sent by both link interfaces per byte delivered during the "
               "bulk download; wire/exchange: the same per exchange during the exchanges. "
               "Ratios are tunnel ÷ TCP (goodput: higher is better; latency: lower is "
               "better)." % " or ".join(str(s) for s in sizes or [100]))
    out.append("")
    for setting, runs in data.get("runs", {}).items():
        if not runs:
            continue
        out.append("## " + setting + ": " + setting_title(setting, runs))
        out.append("")
        out.append("| case | goodput Mbit/s | ÷cubic | ÷bbr | mean ms | p50 | p99 | max "
                   "| p99 ÷cubic | p99 ÷bbr | mean ÷cubic | mean ÷bbr | wire/byte "
                   "| wire/exchange |")
        out.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        ref = {t: runs.get(t) for t in TCP}
        for case in order(runs):
            r = runs[case]
            if "error" in r and "bulk" not in r:
                out.append("| %s | failed: %s |" % (case, r["error"].strip().replace("\n", " ")[:120]))
                continue
            p, b = r.get("ping", {}), r.get("bulk", {})
            cells = [case, goodput_cell(r)]
            for t in TCP:
                cells.append("" if case in TCP else
                             ratio(b.get("mbit"), (ref[t] or {}).get("bulk", {}).get("mbit")))
            cells += [fmt(p.get(k)) for k in ("mean", "p50", "p99", "max")]
            if p.get("answered", 0) < p.get("count", 0):
                cells[-1] += " (%d unanswered)" % (p["count"] - p["answered"])
            for k in ("p99", "mean"):
                for t in TCP:
                    cells.append("" if case in TCP else
                                 ratio(p.get(k), (ref[t] or {}).get("ping", {}).get(k)))
            cells.append(fmt(b.get("wire_per_byte"), 3))
            per = p.get("wire_per_byte")
            cells.append("" if per is None else
                         "%.0f B" % (per * (p.get("request_bytes", 100) + 1000)))
            out.append("| " + " | ".join(cells) + " |")
        builds = {}
        for case in order(runs):
            if runs[case].get("build"):
                builds.setdefault(runs[case]["build"], []).append(case)
        out.append("")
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


PLOTTED = ("tcp-cubic", "tcp-bbr", "tun-default", "tun-fast3", "tun-fast3-nofec",
           "tun-fast3-w512-nofec", "tun-fast3-w1024-nofec")


def plot(data, path, latency_setting="d25-l5", cases=PLOTTED):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    runs = data.get("runs", {})
    fig, (ax1, ax2, ax3) = plt.subplots(1, 3, figsize=(19, 5.8))
    style = lambda c: {"linestyle": "--" if c in TCP else "-",
                       "linewidth": 2.2 if c in TCP else 1.4}
    lat = runs.get(latency_setting) or next(iter(runs.values()), {})
    for case in [c for c in cases if c in lat]:
        ms = sorted(lat[case].get("ping", {}).get("ms", []))
        if not ms:
            continue
        n = lat[case]["ping"]["count"]
        ax1.step(ms, [(i + 1) / n for i in range(len(ms))], where="post", label=case, **style(case))
    ax1.set_xscale("log")
    ax1.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    lo, hi = ax1.get_xlim()
    ax1.set_xticks([t for t in (20, 30, 50, 70, 100, 150, 200, 300, 500, 1000, 2000, 5000, 10000)
                    if lo <= t <= hi])
    ax1.set_xlim(lo, hi)
    ax1.set_xlabel("request latency, ms (log scale)")
    ax1.set_ylabel("fraction of requests answered within")
    ax1.set_title("Latency, " + (setting_title(latency_setting, lat) if lat else ""), fontsize=10)
    ax1.grid(True, which="both", alpha=0.3)
    ax1.legend(fontsize=8, loc="lower right")

    # goodput and wire cost against loss, over the 25 ms settings
    by_case = {}
    for setting, found in runs.items():
        for case, r in found.items():
            link, b = r.get("link", {}), r.get("bulk")
            if not b or link.get("delay_ms") != 25 or case not in cases:
                continue
            by_case.setdefault(case, []).append(
                (link["loss_pct"], max(b["mbit"], 0.01), b.get("wire_per_byte")))
    for case in [c for c in cases if c in by_case]:
        pts = sorted(by_case[case])
        ax2.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=case, **style(case))
        ax3.plot([p[0] for p in pts], [p[2] for p in pts], marker="o", label=case, **style(case))
    ax2.set_yscale("log")
    ax2.set_xlabel("random loss each way, %")
    ax2.set_ylabel("goodput, Mbit/s (log scale)")
    ax2.set_title("Bulk goodput (32 MB download), 25 ms each way, 100 Mbit/s", fontsize=10)
    ax2.grid(True, which="both", alpha=0.3)
    ax2.legend(fontsize=8)
    ax3.set_yscale("log")
    ax3.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax3.set_yticks([1, 1.5, 2, 3, 5, 7, 10])
    ax3.set_xlabel("random loss each way, %")
    ax3.set_ylabel("bytes on the wire per byte delivered (log scale)")
    ax3.set_title("Wire cost of the download, 25 ms each way, 100 Mbit/s", fontsize=10)
    ax3.grid(True, which="both", alpha=0.3)
    ax3.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def summary(data, cases=("tcp-cubic", "tcp-bbr", "tun-default", "tun-fast3", "tun-fast3-w1024-nofec")):
    """One compact table over every setting: goodput, mean and p99 latency, wire per byte."""
    out = ["| link | case | goodput Mbit/s | mean ms | p99 ms | max ms | wire/byte |",
           "|---|---|---|---|---|---|---|"]
    for setting, runs in data.get("runs", {}).items():
        for case in cases:
            r = runs.get(case)
            if not r or "bulk" not in r:
                continue
            p, b = r["ping"], r["bulk"]
            out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                setting, case, goodput_cell(r), fmt(p["mean"]), fmt(p["p99"]), fmt(p["max"]),
                fmt(b["wire_per_byte"], 2)))
    return "\n".join(out) + "\n"
