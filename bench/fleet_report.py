"""Figures, report and plot of the fleet benchmark (bench/fleet.py).

Pure functions of the results record: the arrivals of a wave cut into
100 ms windows, its peak and spread, a Markdown report and a hand-written
SVG plot of the arrivals (no plotting library).
"""

WINDOW_S = 0.1


def per_window(times, window_s=WINDOW_S):
    """{window index: count} of arrival times (seconds since the restart)."""
    out = {}
    for t in times:
        k = int(t // window_s)
        out[k] = out.get(k, 0) + 1
    return out


def busiest(times, window_s=WINDOW_S):
    """The most arrivals within any window_s, wherever it starts: a burst
    that the fixed windows cut in two still counts whole here."""
    times = sorted(times)
    best = start = 0
    for end, t in enumerate(times):
        while t - times[start] >= window_s:
            start += 1
        best = max(best, end - start + 1)
    return best


def wave_figures(w):
    """The figures of one wave: peak logins and links per window, when the
    first login came, when every daemon had linked again (None if not all
    did), logins refused, the spread of the logins."""
    a = w["arrivals"]
    logins, links, first = a["logins"], a["links"], a["first_links"]
    lw, kw = per_window(logins), per_window(links)
    peak_login = max(lw.values(), default=0)
    peak_at = min((k for k, v in lw.items() if v == peak_login), default=0) * WINDOW_S
    return {
        "peak_logins": peak_login,
        "peak_at_s": peak_at,
        "peak_links": max(kw.values(), default=0),
        "busiest_logins": busiest(logins),
        "first_login_s": min(logins, default=None),
        "all_linked_s": first[w["n"] - 1] if len(first) >= w["n"] else None,
        "relinked": len(first),
        "logins": len(logins),
        "links": len(links),
        "failed": len(a["failed"]),
        "busy_windows": len(lw),
    }


def _s(v, fmt="%.1f"):
    return "-" if v is None else fmt % v


def wave_line(w):
    f = wave_figures(w)
    return ("D=%gs JITTER=%d: first login %s s, peak %d logins / %d links per 100 ms at %.1f s, "
            "all %d linked at %s s, %d logins, %d refused, %d workers replaced, "
            "fds %d -> %d, RSS %d -> %d KiB, %d log entries / %d bytes (first daemon)"
            % (w["down_s"], w["jitter_s"], _s(f["first_login_s"], "%.2f"), f["peak_logins"],
               f["peak_links"], f["peak_at_s"], f["relinked"], _s(f["all_linked_s"], "%.2f"),
               f["logins"], f["failed"], w["replaced"], w["before"]["fds"], w["after"]["fds"],
               w["before"]["rss_kib"], w["after"]["rss_kib"], w["log_entries"],
               w.get("log_bytes", 0)))


def peak_ratios(results):
    """{down_s: (jitter_s, peak at JITTER 0 / peak at that JITTER)} for every
    wave with a JITTER other than 0 beside one with 0."""
    peaks = {(w["down_s"], w["jitter_s"]): wave_figures(w)["peak_logins"]
             for w in results["waves"]}
    out = {}
    for (down_s, jitter_s), peak in sorted(peaks.items()):
        base = peaks.get((down_s, 0))
        if jitter_s and base and peak:
            out.setdefault(down_s, []).append((jitter_s, base / peak))
    return out


def markdown(results, svg_name):
    n = results["n"]
    lines = ["# Fleet: %d daemons against one platform" % n, "",
             "Run of %s; load average %s at start, %s at the end; heartbeat interval %d s."
             % (results["started"], results["load_start"], results["load_end"],
                results["interval_s"]), "",
             "## Linked and idle", "",
             "| JITTER | RSS KiB per daemon (supervisor + worker) | CPU ms per daemon per minute "
             "| threads per daemon | descriptors per worker | platform CPU ms per minute |",
             "|---|---|---|---|---|---|"]
    for jitter_s, i in sorted(results["idle"].items(), key=lambda kv: int(kv[0])):
        per_min = 60.0 / i["window_s"]
        lines.append("| %s | %.0f | %.2f | %.1f | %.1f | %.0f |"
                     % (jitter_s, i["rss_kib"] / n, i["cpu_ms"] * per_min / n, i["threads"] / n,
                        i["worker_fds"] / n, i["platform_cpu_ms"] * per_min))
    lines += ["", "## Restart waves", "",
              "Times in seconds from the moment the platform closed every connection; "
              "windows of 100 ms.", "",
              "| D s | JITTER | first login | peak logins / 100 ms (at) | most logins in any "
              "100 ms | peak links / 100 ms "
              "| all linked again | logins | refused | workers replaced | fds before / after "
              "| RSS KiB before / after | daemon CPU ms per daemon over the wave "
              "| first daemon's log entries / bytes |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for w in results["waves"]:
        f = wave_figures(w)
        lines.append("| %g | %d | %s | %d (%.1f) | %d | %d | %s | %d | %d | %d | %d / %d | %d / %d "
                     "| %.1f | %d / %d |"
                     % (w["down_s"], w["jitter_s"], _s(f["first_login_s"], "%.2f"),
                        f["peak_logins"], f["peak_at_s"], f["busiest_logins"], f["peak_links"],
                        _s(f["all_linked_s"], "%.2f") if f["all_linked_s"] is not None
                        else "%d of %d" % (f["relinked"], n),
                        f["logins"], f["failed"], w["replaced"], w["before"]["fds"],
                        w["after"]["fds"], w["before"]["rss_kib"], w["after"]["rss_kib"],
                        w["cpu_ms"] / n, w["log_entries"], w.get("log_bytes", 0)))
    ratios = peak_ratios(results)
    if ratios:
        lines += [""]
        for down_s, rs in sorted(ratios.items()):
            for jitter_s, r in rs:
                lines.append("- D = %g s: peak logins per 100 ms at JITTER 0 / at JITTER %d = "
                             "**%.1f**" % (down_s, jitter_s, r))
    lines += ["", "Plot of the arrivals: `%s`." % svg_name, ""]
    return "\n".join(lines)


def svg(results, width=760, panel_h=120):
    """One panel per wave: logins per 100 ms window as bars (one scale for
    all panels), the first link of each daemon as a cumulative line (right
    scale: 0..N)."""
    waves = results["waves"]
    n = results["n"]
    left, right, top, gap = 60, 60, 30, 46
    plot_w = width - left - right
    height = top + len(waves) * (panel_h + gap) + 10
    x_max = 1.0
    for w in waves:
        a = w["arrivals"]
        x_max = max([x_max] + a["logins"] + a["first_links"])
    x_max = (int(x_max / 5) + 1) * 5
    # One scale for the bars of every panel, so the panels compare.
    peak = max([1] + [wave_figures(w)["peak_logins"] for w in waves])
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="11">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="18" font-size="13">%d daemons, platform restart at 0 s: logins per '
           '100 ms (bars, left scale) and daemons linked again (line, right scale)</text>'
           % (left, n)]
    for p, w in enumerate(waves):
        f = wave_figures(w)
        y0 = top + p * (panel_h + gap) + 14
        base = y0 + panel_h
        out.append('<text x="%d" y="%d" font-weight="bold">D = %g s, JITTER = %d s: peak %d '
                   'logins per 100 ms, all linked again at %s s, %d refused</text>'
                   % (left, y0 - 4, w["down_s"], w["jitter_s"], f["peak_logins"],
                      _s(f["all_linked_s"], "%.1f"), f["failed"]))
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#999"/>'
                   % (left, y0, plot_w, panel_h))
        bar_w = max(plot_w * WINDOW_S / x_max, 1.0)
        for k, v in sorted(per_window(w["arrivals"]["logins"]).items()):
            x = left + plot_w * k * WINDOW_S / x_max
            h = panel_h * v / peak
            out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="#c0392b"/>'
                       % (x, base - h, bar_w, h))
        pts = ["%.1f,%.1f" % (left, base)]
        for i, t in enumerate(w["arrivals"]["first_links"]):
            x = left + plot_w * t / x_max
            pts.append("%.1f,%.1f" % (x, base - panel_h * i / n))
            pts.append("%.1f,%.1f" % (x, base - panel_h * (i + 1) / n))
        pts.append("%.1f,%.1f" % (left + plot_w, base - panel_h * len(w["arrivals"]["first_links"])
                                  / n))
        out.append('<polyline points="%s" fill="none" stroke="#2471a3" stroke-width="1.5"/>'
                   % " ".join(pts))
        out.append('<text x="%d" y="%d" text-anchor="end">%d</text>' % (left - 4, y0 + 10, peak))
        out.append('<text x="%d" y="%d" text-anchor="end">0</text>' % (left - 4, base))
        out.append('<text x="%d" y="%d">%d</text>' % (left + plot_w + 4, y0 + 10, n))
        for s in range(0, x_max + 1, 5):
            x = left + plot_w * s / x_max
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#999"/>'
                       % (x, base, x, base + 4))
            out.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>'
                       % (x, base + 15, s))
        out.append('<text x="%d" y="%d" text-anchor="end">s</text>' % (left + plot_w, base + 28))
    out.append("</svg>\n")
    # Every text of the plot is made here from numbers: nothing to escape.
    return "\n".join(out)


def main(argv):
    """fleet_report.py RESULTS.json REPORT.md PLOT.svg: the report and the
    plot again from the figures of a run (bench/fleet.py --json)."""
    import json
    import os
    if len(argv) != 4:
        raise SystemExit("usage: fleet_report.py RESULTS.json REPORT.md PLOT.svg")
    with open(argv[1], encoding="utf-8") as f:
        results = json.load(f)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(markdown(results, os.path.basename(argv[3])))
    with open(argv[3], "w", encoding="utf-8") as f:
        f.write(svg(results))


if __name__ == "__main__":
    import sys
    main(sys.argv)
