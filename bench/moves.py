#!/usr/bin/env python3
"""Times korvane's move against two peers, on one file system and across two:

- the durable copy: cp -a of the tree into the working folder, sync -f of
  the working folder's file system, rm -r of the update;
- the rename mover (bench/rename_mover.c): a syncfs, every file renamed into
  place, a syncfs; across file systems it copies as the durable copy does;
- on request (--tools ...,link floor), on one file system only, the link
  floor (bench/rename_mover.c --link): what korvane's route by the file itself does at
  the least, with no check: a syncfs, every file leased and linked into place
  from its descriptor, a syncfs, the update's names removed.

The file systems are ext4 and XFS images on loop devices (direct I/O to
their backing files where the loop driver offers it, so that no second page
cache lies under them), made and mounted by this script (root). Each case
moves a tree from one of them into a working folder on the same one or on
the other, with the source in one of two states:

- fresh: written just before the run, its data still dirty in the page
  cache (as an unpacker leaves it);
- on disk: synced, and its pages dropped from the cache (posix_fadvise
  DONTNEED on every file), so that whoever reads it reads the disk.

The namesakes in the working folder are written and synced before the
update is, in both states; their clean pages stay cached. The commands take
turns run by run; each gets a fresh copy of the tree, made outside the timed
part. Prints and writes (bench/moves.md) the medians and the ratios korvane
/ peer with their spread (the ratio of the medians, and the smallest and
largest of the runs' own ratios), the machine's load, and, on XFS, the
transactions and log forces that the file system counted during each
command (its per-mount statistics), and plots the ratios (bench/moves.png).
"""

import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the tree makers and the korvane run)

TOOLS = ["korvane", "durable copy", "rename mover"]
FLOOR = "link floor"  # one file system only
STATES = ["fresh", "on disk"]


def make_gib(dst, size=1 << 30):
    os.makedirs(dst, exist_ok=True)
    bench.write_file(os.path.join(dst, "big.bin"), size, 7)


def gib_namesake(template, target, size=1 << 30):
    os.makedirs(target, exist_ok=True)
    path = os.path.join(target, "big.bin")
    bench.write_file(path, size, 3)
    os.utime(path, (1_600_000_000, 1_600_000_000))


class Tree:
    def __init__(self, key, title, make, namesakes, short=None):
        self.key, self.title, self.make, self.namesakes = (key, title, make,
                                                           namesakes)
        self.short = short or title


def trees(quick):
    if quick:
        return {
            "small": Tree("small", "400 × 4 KiB, half namesakes",
                          lambda d: bench.make_small(d, 400, 20),
                          bench.older_namesakes),
            "small-new": Tree("small-new", "400 × 4 KiB, all new",
                              lambda d: bench.make_small(d, 400, 20), None),
            "large": Tree("large", "2 × 4 MiB",
                          lambda d: bench.make_large(d, 2, 4 << 20), None),
            "gib": Tree("gib", "16 MiB new",
                        lambda d: make_gib(d, 16 << 20), None),
            "gib-namesake": Tree("gib-namesake", "16 MiB over a namesake",
                                 lambda d: make_gib(d, 16 << 20),
                                 lambda t, d: gib_namesake(t, d, 16 << 20)),
        }
    return {
        "small": Tree("small", "20,000 × 4 KiB, half namesakes",
                      lambda d: bench.make_small(d, 20000),
                      bench.older_namesakes, "20,000 small"),
        "small-new": Tree("small-new", "20,000 × 4 KiB, all new",
                          lambda d: bench.make_small(d, 20000), None,
                          "20,000 small new"),
        "large": Tree("large", "20 × 64 MiB", bench.make_large, None),
        "gib": Tree("gib", "1 GiB new", make_gib, None),
        "gib-namesake": Tree("gib-namesake", "1 GiB over a namesake", make_gib,
                             gib_namesake, "1 GiB over namesake"),
    }


# (tree, file system of the update, file system of the working folder)
CASES = [
    ("small", "ext4", "ext4"),
    ("small", "xfs", "xfs"),
    ("small", "ext4", "xfs"),
    ("large", "ext4", "ext4"),
    ("gib", "ext4", "ext4"),
    ("gib-namesake", "ext4", "ext4"),
    ("gib-namesake", "xfs", "xfs"),
    ("gib-namesake", "ext4", "xfs"),
]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


class Mounts:
    """An ext4 and an XFS image, each on a loop device, mounted."""

    def __init__(self, base, size_gib):
        self.base = base
        self.points = {}
        self.devices = {}
        self.direct = {}
        for fs in ["ext4", "xfs"]:
            image = os.path.join(base, fs + ".img")
            with open(image, "wb") as f:
                f.truncate(size_gib << 30)
            if fs == "ext4":
                run(["mkfs.ext4", "-q", "-F", "-m", "0", image])
            else:
                run(["mkfs.xfs", "-q", "-f", image])
            device = None
            self.direct[fs] = True
            try:
                device = run(["losetup", "--direct-io=on", "-f", "--show",
                              image], capture_output=True,
                             text=True).stdout.strip()
            except subprocess.CalledProcessError:
                self.direct[fs] = False
                device = run(["losetup", "-f", "--show", image],
                             capture_output=True, text=True).stdout.strip()
            point = os.path.join(base, fs)
            os.makedirs(point)
            run(["mount", device, point])
            self.devices[fs] = device
            self.points[fs] = point
            # The loop driver may have turned direct I/O down.
            flag = "/sys/block/%s/loop/dio" % os.path.basename(device)
            if os.path.exists(flag):
                with open(flag) as f:
                    self.direct[fs] = f.read().strip() == "1"

    def describe(self):
        parts = []
        for fs, device in self.devices.items():
            opts = run(["findmnt", "-n", "-o", "OPTIONS", self.points[fs]],
                       capture_output=True, text=True).stdout.strip()
            parts.append("%s on %s (%s, direct I/O to the image: %s)" % (
                fs, device, opts, "yes" if self.direct[fs] else "no"))
        return "; ".join(parts)

    def xfs_stats(self):
        """XFS's per-mount counters: transactions and log forces."""
        name = os.path.basename(self.devices["xfs"])
        path = "/sys/fs/xfs/%s/stats/stats" % name
        out = {"trans": 0, "forces": 0}
        try:
            with open(path) as f:
                for line in f:
                    parts = line.split()
                    if parts[0] == "trans":
                        out["trans"] = sum(int(p) for p in parts[1:4])
                    elif parts[0] == "log":
                        out["forces"] = int(parts[4])
        except OSError:
            pass
        return out

    def close(self):
        for fs, point in self.points.items():
            subprocess.run(["umount", point])
            subprocess.run(["losetup", "-d", self.devices[fs]])


def syncfs(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.syncfs(fd) if hasattr(os, "syncfs") else run(["sync", "-f", path])
    finally:
        os.close(fd)


def drop_pages(folder):
    for dirpath, _, filenames in os.walk(folder):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                continue
            fd = os.open(path, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)


def clear(path):
    if os.path.exists(path):
        run(["rm", "-rf", path])


def prepare(mounts, src_fs, dst_fs, template, namesakes, state):
    """Fresh update and working folders; returns (work, upd, pkg)."""
    src_work = os.path.join(mounts.points[src_fs], "work")
    dst_work = os.path.join(mounts.points[dst_fs], "work")
    clear(src_work)
    clear(dst_work)
    os.makedirs(src_work)
    os.makedirs(dst_work, exist_ok=True)
    upd = os.path.join(src_work, "upd")
    pkg = os.path.join(dst_work, "pkg")
    run(["cp", "-a", "--reflink=never", namesakes, pkg])
    run(["sync", "-f", dst_work])
    run(["sync", "-f", src_work])
    run(["cp", "-a", "--reflink=never", template, upd])
    if state == "on disk":
        run(["sync", "-f", upd])
        drop_pages(upd)
    return src_work, upd, pkg


def command(tool, binaries, mover, upd, pkg, work):
    if tool in binaries:
        return bench.korvane_command(binaries[tool], upd, pkg, work)
    if tool == "durable copy":
        return bench.peer_command("cp -a + sync + rm -r", upd, pkg), None, None
    if tool == FLOOR:
        return [mover, "--link", upd, pkg], None, None
    return [mover, upd, pkg], None, None


def one_run(tool, binaries, mover, mounts, case, tree, paths, state, files):
    src_fs, dst_fs = case[1], case[2]
    work, upd, pkg = prepare(mounts, src_fs, dst_fs, paths[0], paths[1], state)
    cmd, env, cwd = command(tool, binaries, mover, upd, pkg, work)
    if tool in binaries and state == "on disk":
        # The copied-in program and its softname.ini on disk as the rest.
        run(["sync", "-f", upd])
    before = mounts.xfs_stats()
    wall, rss = bench.run_timed(cmd, env, cwd)
    after = mounts.xfs_stats()
    landed = bench.count_files(pkg)
    if landed != files:
        raise RuntimeError("%s left %d files of %d in the working folder"
                           % (tool, landed, files))
    counters = {k: after[k] - before[k] for k in after}
    return wall, rss, counters


TRACED = ["xfs_trans_alloc", "xfs_create", "xfs_link", "xfs_rename",
          "xfs_remove", "xfs_iunlink", "xfs_iunlink_remove", "xfs_setattr",
          "xfs_reflink_remap_range", "xfs_log_force"]


def traced_run(tool, binaries, mover, mounts, case, paths, state, files, base):
    """One more run under perf stat: how often the command itself (its own
    system calls, not the file system's background work) reached each
    XFS tracepoint."""
    work, upd, pkg = prepare(mounts, case[1], case[2], paths[0], paths[1],
                             state)
    cmd, env, cwd = command(tool, binaries, mover, upd, pkg, work)
    if tool in binaries and state == "on disk":
        run(["sync", "-f", upd])
    out = os.path.join(base, "perf.csv")
    events = ",".join("xfs:" + e for e in TRACED)
    run(["perf", "stat", "-x", ",", "-o", out, "-e", events, "--"] + cmd,
        env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[2].startswith("xfs:"):
                counts[parts[2][4:]] = int(parts[0]) if parts[0].isdigit() else 0
    return counts


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def fmt_ratio(a, b):
    ratios = [x / y for x, y in zip(a, b)]
    return "%.3g (%.3g–%.3g)" % (statistics.median(a) / statistics.median(b),
                                 min(ratios), max(ratios))


def fmt_time(t):
    return "%.3g (%.3g–%.3g)" % (statistics.median(t), min(t), max(t))


FS_NAMES = {("ext4", "ext4"): "ext4", ("xfs", "xfs"): "XFS",
            ("ext4", "xfs"): "ext4 → XFS"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build-bench",
                                                          "korvane"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true",
                        help="small trees, to try the benchmark itself")
    parser.add_argument("--cases", default="",
                        help="which cases, comma-separated tree:src:dst "
                             "(e.g. small:xfs:xfs); all by default")
    parser.add_argument("--states", default="fresh,on disk")
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--variants", default="",
                        help="further korvane builds to take turns with, "
                             "NAME=PATH,...; each gets a line of its own in "
                             "a second table")
    parser.add_argument("--trace", action="store_true",
                        help="on XFS, one more run of each command under "
                             "perf stat, counting XFS tracepoints")
    parser.add_argument("--folder", default="/var/tmp",
                        help="where the images and templates go")
    parser.add_argument("--out", default=os.path.join(HERE, "moves.md"))
    parser.add_argument("--plot", default=os.path.join(HERE, "moves.png"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("moves: needs root (loop devices)", file=sys.stderr)
        return 1
    tools = args.tools.split(",")
    binaries = {"korvane": args.binary}
    for variant in filter(None, args.variants.split(",")):
        name, path = variant.split("=", 1)
        binaries["korvane " + name] = os.path.abspath(path)
        tools.append("korvane " + name)
    details = []
    traces = []
    states = args.states.split(",")
    cases = CASES
    if args.cases:
        wanted = [tuple(c.split(":")) for c in args.cases.split(",")]
        cases = [c for c in CASES if c in wanted] + [
            c for c in wanted if c not in CASES]
    all_trees = trees(args.quick)

    base = tempfile.mkdtemp(prefix="korvane-moves-", dir=args.folder)
    mover = os.path.join(base, "rename_mover")
    run(["gcc", "-O2", "-Wall", "-o", mover,
         os.path.join(HERE, "rename_mover.c")])
    mounts = None
    rows = []
    try:
        mounts = Mounts(base, 3 if args.quick else 8)
        report = [
            "# korvane: moves on one file system and across two", "",
            "%s; %s; %d cores, Linux %s; %s." % (
                datetime.date.today().isoformat(), bench.machine().split(",")[0],
                os.cpu_count(), os.uname().release, mounts.describe()),
            "%d runs per command, commands alternating; the binary: %s." % (
                args.runs, args.binary), "",
            "| tree | file system | source | load | korvane s | durable copy s "
            "| rename mover s | korvane ÷ durable copy | korvane ÷ rename mover "
            "| rename mover ÷ durable copy | XFS transactions k / d / r "
            "| XFS log forces k / d / r | peak RSS KiB k / d / r |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        print("\n".join(report), flush=True)
        for case in cases:
            tree = all_trees[case[0]]
            template = os.path.join(base, "template-" + tree.key)
            namesakes = os.path.join(base, "namesakes-" + tree.key)
            if not os.path.exists(template):
                tree.make(template)
                os.makedirs(namesakes)
                if tree.namesakes:
                    tree.namesakes(template, namesakes)
            # Every file of the update lands; the namesakes are among them.
            files = bench.count_files(template)
            for state in states:
                times = {t: [] for t in tools}
                rss = {t: 0 for t in tools}
                counters = {t: [] for t in tools}
                loads = []
                for r in range(args.runs):
                    turn = r % len(tools)
                    for tool in tools[turn:] + tools[:turn]:
                        if tool == FLOOR and case[1] != case[2]:
                            continue
                        loads.append(loadavg())
                        wall, peak, c = one_run(tool, binaries, mover,
                                                mounts, case, tree,
                                                (template, namesakes), state,
                                                files)
                        times[tool].append(wall)
                        rss[tool] = max(rss[tool], peak)
                        counters[tool].append(c)
                k = times.get("korvane")
                d = times.get("durable copy")
                m = times.get("rename mover")
                xfs = "xfs" in case[1:]

                def counter(key):
                    if not xfs:
                        return "—"
                    return " / ".join(
                        "%d" % statistics.median(c[key] for c in counters[t])
                        for t in TOOLS if t in counters)
                row = "| %s | %s | %s | %.1f | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    tree.title, FS_NAMES.get(case[1:], "%s → %s" % case[1:]),
                    state, statistics.median(loads),
                    fmt_time(k) if k else "—", fmt_time(d) if d else "—",
                    fmt_time(m) if m else "—",
                    fmt_ratio(k, d) if k and d else "—",
                    fmt_ratio(k, m) if k and m else "—",
                    fmt_ratio(m, d) if m and d else "—",
                    counter("trans"), counter("forces"),
                    " / ".join("%d" % rss[t] for t in TOOLS if t in rss))
                print(row, flush=True)
                report.append(row)
                if args.trace and xfs:
                    for t in tools:
                        if t == FLOOR and case[1] != case[2]:
                            continue
                        c = traced_run(t, binaries, mover, mounts, case,
                                       (template, namesakes), state, files,
                                       base)
                        line = "| %s | %s | %s | %s | %s |" % (
                            tree.title, FS_NAMES.get(case[1:], ""), state, t,
                            " | ".join("%d" % c.get(e, 0) for e in TRACED))
                        print(line, flush=True)
                        traces.append(line)
                for t in tools:
                    if len(binaries) == 1 and FLOOR not in tools:
                        break
                    if not times[t]:
                        continue
                    line = "| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                        tree.title, FS_NAMES.get(case[1:], ""), state, t,
                        fmt_time(times[t]),
                        fmt_ratio(times[t], k) if k else "—",
                        "%d" % statistics.median(c["trans"] for c in counters[t])
                        if xfs else "—",
                        "%d" % statistics.median(c["forces"] for c in counters[t])
                        if xfs else "—")
                    print(line, flush=True)
                    details.append(line)
                rows.append((tree.short, FS_NAMES.get(case[1:], ""), state,
                             k, d, m))
            clear(os.path.join(mounts.points[case[1]], "work"))
            clear(os.path.join(mounts.points[case[2]], "work"))
            shutil.rmtree(template)
            shutil.rmtree(namesakes)
        report += ["", "Columns k / d / r: korvane, durable copy, rename mover "
                   "(medians of the runs). Load: the one-minute load average "
                   "at the runs' start, median.", ""]
        if details:
            report += ["Every command, the builds of korvane taking turns with "
                       "the peers (%s):" % ", ".join(
                           "%s = %s" % (t, binaries[t]) for t in binaries), "",
                       "| tree | file system | source | command | s | ÷ korvane "
                       "| XFS transactions | XFS log forces |",
                       "|---|---|---|---|---|---|---|---|"] + details + [""]
        if traces:
            report += ["XFS tracepoints reached by each command's own system "
                       "calls (perf stat, one run; the file system's "
                       "background work is not counted):", "",
                       "| tree | file system | source | command | " +
                       " | ".join(e[4:] for e in TRACED) + " |",
                       "|---|---|---|---|" + "---|" * len(TRACED)] + traces + [
                           ""]
        if args.plot and all(r[3] and r[4] and r[5] for r in rows):
            plot(rows, args.plot)
            report += ["![korvane ÷ peer, per case](%s)" %
                       os.path.relpath(args.plot, os.path.dirname(args.out)),
                       ""]
    finally:
        if mounts:
            mounts.close()
        shutil.rmtree(base, ignore_errors=True)
    with open(args.out, "w") as f:
        f.write("\n".join(report))
    print("written to", args.out)
    return 0


def plot(rows, png):
    data = png + ".dat"
    with open(data, "w") as f:
        for title, fs, state, k, d, m in rows:
            label = "%s, %s, %s" % (title, fs, state.replace("on disk", "on disk"))
            f.write('"%s" %.5f %.5f\n' % (
                label.replace('"', "'"),
                statistics.median(k) / statistics.median(d),
                statistics.median(k) / statistics.median(m)))
    script = """
set terminal png size 1200,%d
set output '%s'
set title 'korvane ÷ peer, median of alternating runs (below 1: korvane is faster)'
set bmargin 13
set lmargin 14
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [0.1:*]
set grid ytics
set ytics (0.1, 0.3, 0.5, 1, 2, 5, 10, 30, 100, 300, 1000)
set xtics rotate by 40 right scale 0 font ',10'
set key outside top center horizontal
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2
plot '%s' using 2:xtic(1) title 'korvane ÷ durable copy (cp -a + sync -f + rm -r)', \\
     '' using 3 title 'korvane ÷ rename mover (syncfs, renames, syncfs)'
""" % (680, png, data)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.unlink(data)


if __name__ == "__main__":
    sys.exit(main())
