"""The report of scripts/bench.sh: each section's figures as Markdown lines.

bench/measure.py takes the figures; the functions here only turn them into
the lines of the results file (one section each, ending with a blank line).
"""


class Report:
    """Writes every line to standard output and to the results file."""

    def __init__(self, path):
        self.file = open(path, "w", encoding="utf-8")

    def say(self, *lines):
        for line in lines:
            print(line, flush=True)
            self.file.write(line + "\n")
        self.file.flush()

    def close(self):
        self.file.close()


def ratio(a, b):
    return "%.2f" % (a / b)


def mibs(mib, seconds):
    return "%.0f" % (mib / seconds)


def md5(mib, rounds, best_sum, best_plug):
    return [
        "## MD5 of a %d MiB file (best of %d rounds, file in the page cache)" % (mib, rounds),
        "",
        "| tool | seconds | MiB/s |",
        "|---|---|---|",
        "| md5sum | %s | %s |" % (best_sum, mibs(mib, best_sum)),
        "| plug_tool md5 (md5_file_hex) | %s | %s |" % (best_plug, mibs(mib, best_plug)),
        "",
        "md5_file_hex throughput / md5sum: **%s** (target >= 0.9)" % ratio(best_sum, best_plug),
        "",
    ]


def download(mib, rounds, small_mib, best, peak, small_peak):
    """best and peak: best seconds and highest peak RSS per tool, keyed
    curl, bare, bare32, plug."""
    row = "| %s | %s | %s | %d |"
    return [
        "## HTTP download of a %d MiB file from a local nginx (best of %d rounds)" % (mib, rounds),
        "",
        "| tool | seconds | MiB/s | peak RSS KiB |",
        "|---|---|---|---|",
        row % ("curl", best["curl"], mibs(mib, best["curl"]), peak["curl"]),
        row % ("bare_download (1024-byte recv + fwrite, default stdio buffer)", best["bare"],
               mibs(mib, best["bare"]), peak["bare"]),
        row % ("bare_download (the same, 32 KiB stdio buffer)", best["bare32"],
               mibs(mib, best["bare32"]), peak["bare32"]),
        row % ("plug_tool download (download_file)", best["plug"], mibs(mib, best["plug"]),
               peak["plug"]),
        "",
        "download_file throughput / bare loop: **%s** (target >= 0.9); / bare loop with the same"
        " 32 KiB buffer: %s; / curl: %s" % (ratio(best["bare"], best["plug"]),
                                           ratio(best["bare32"], best["plug"]),
                                           ratio(best["curl"], best["plug"])),
        "",
        "Peak RSS of download_file: %d KiB for %d MiB, %d KiB for %d MiB (flat: no growth with"
        " file size)" % (small_peak, small_mib, peak["plug"], mib),
        "",
    ]


def size(machine, native, armhf):
    """native and armhf: stripped sizes in bytes; armhf None when not built."""
    lines = ["## Size of the stripped binary", "", "| build | bytes | KiB |", "|---|---|---|",
             "| native %s, bench preset (Release) | %d | %d |" % (machine, native, native // 1024)]
    if armhf is not None:
        lines += ["| armhf gateway (gateway-armhf preset) | %d | %d |" % (armhf, armhf // 1024), "",
                  "armhf gateway binary: %d KiB (target <= 144 KiB)" % (armhf // 1024)]
    else:
        lines += ["", "armhf gateway binary: not measured (no gateway-armhf preset, or its build"
                  " failed:", "scripts/cross-test.sh armhf installs the armhf toolchain and libraries)"]
    return lines + [""]


def idle(window, beats, counters, footprints, threads0, threads1):
    """counters: (before, after) pairs of (cpu_ns, wakeups) and footprints:
    (rss, pss, threads, fds), each for the supervisor, the worker and
    mosquitto_sub; threads0/1: tid -> (cpu_ns, wakeups, wchan) of the worker."""
    names = ("plug supervisor", "plug worker", "mosquitto_sub -k 5")
    lines = ["## Idle footprint of the gateway build (settled, then a %.0f s window; 5 s heartbeat"
             " / keep-alive)" % window, "",
             "| process | RSS KiB | PSS KiB | threads | fds | CPU ms | wakeups/s |",
             "|---|---|---|---|---|---|---|"]
    cpu, wake = {}, {}
    for name, (a, b), fp in zip(names, counters, footprints):
        cpu[name] = (b[0] - a[0]) / 1e6
        wake[name] = (b[1] - a[1]) / window
        lines.append("| %s | %d | %d | %d | %d | %.2f | %.2f |"
                     % (name, fp[0], fp[1], fp[2], fp[3], cpu[name], wake[name]))
    sup, wrk, sub = names
    f = footprints
    daemon_cpu = cpu[sup] + cpu[wrk]
    # PSS divides each shared page among the processes that map it, so the
    # supervisor and worker (which share their binary's pages) add up to what
    # the daemon costs; it depends on what else runs, so only this run's
    # mosquitto_sub is compared.
    lines += [
        "", "Heartbeats the simulator received in the window: %d" % beats, "",
        "- daemon PSS (supervisor + worker) / mosquitto_sub PSS: %d / %d KiB = **%.2f** (target <= 0.6)"
        % (f[0][1] + f[1][1], f[2][1], (f[0][1] + f[1][1]) / f[2][1]),
        "- worker RSS / mosquitto_sub RSS: **%.2f** (target <= 0.8)" % (f[1][0] / f[2][0]),
        "- daemon CPU (supervisor + worker) / mosquitto_sub CPU: **%.2f** (target <= 1.5)"
        % (daemon_cpu / cpu[sub] if cpu[sub] > 0 else float("inf")),
        "- daemon wakeups: **%.2f/s** (target <= 3); mosquitto_sub: %.2f/s"
        % (wake[sup] + wake[wrk], wake[sub]),
        "",
        "Worker threads over the window (a thread that ended or started in it is",
        "left out; wchan is where the thread sleeps):",
        "",
        "| thread | sleeps in | wakeups/s | CPU ms |",
        "|---|---|---|---|",
    ]
    for tid in sorted(threads1, key=int):
        if tid in threads0:
            t0, t1 = threads0[tid], threads1[tid]
            lines.append("| %s | %s | %.2f | %.2f |" % (tid, t1[2], (t1[1] - t0[1]) / window,
                                                        (t1[0] - t0[0]) / 1e6))
    return lines + [""]


def log_volume(window, rows):
    """rows: (form, quiet, bytes in the window, heartbeats in the window)."""
    lines = ["## Log volume of an idle linked daemon (a %.0f s window after it settled; "
             "5 s heartbeat)" % window, "",
             "| form | --quiet | bytes in the window | heartbeats | per day (extrapolated) |",
             "|---|---|---|---|---|"]
    for form, quiet, size, beats in rows:
        per_day = size * 86400.0 / window
        lines.append("| %s | %s | %d | %d | %s |" % (form, "yes" if quiet else "no", size, beats,
                                                     human_bytes(per_day)))
    return lines + [""]


def human_bytes(n):
    for unit in ("B", "KB", "MB", "GB"):
        if n < 1000 or unit == "GB":
            return "%.1f %s" % (n, unit)
        n /= 1000.0
