#!/usr/bin/env python3
"""Times korvane's move against cp -a + rm -r, the same with a sync of the
working folder's file system between copy and removal (the copies made
durable before their sources go), and rsync --remove-source-files.

Every command moves an identical, freshly made copy of the same update tree
into a working folder on the same disk; the copies are made outside the timed
part, and the commands take turns run by run. Prints a table per shape and
writes it, with the machine and the date, to a Markdown file.
"""

import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_file(path, size, seed):
    block = (b"%08d" % seed) * 512  # 4 KiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = block if left >= len(block) else block[:left]
            f.write(chunk)
            left -= len(chunk)


def make_small(dst, files, per_folder=100, size=4096):
    for i in range(files):
        folder = os.path.join(dst, "dir%04d" % (i // per_folder))
        if i % per_folder == 0:
            os.makedirs(folder, exist_ok=True)
        write_file(os.path.join(folder, "file%06d.dat" % i), size, i)


def make_large(dst, files=20, size=64 << 20):
    os.makedirs(dst, exist_ok=True)
    for i in range(files):
        write_file(os.path.join(dst, "big%02d.bin" % i), size, i)


def make_deep(dst, depth=50, per_level=10):
    folder = dst
    for level in range(depth):
        folder = os.path.join(folder, "level%02d" % level)
        os.makedirs(folder, exist_ok=True)
        for i in range(per_level):
            write_file(os.path.join(folder, "f%d.txt" % i), 4096, level * 100 + i)


def older_namesakes(template, target):
    """Half of the template's files, older, in the working folder."""
    n = 0
    for dirpath, _, filenames in os.walk(template):
        rel = os.path.relpath(dirpath, template)
        for name in sorted(filenames):
            n += 1
            if n % 2:
                continue
            dst_dir = os.path.join(target, rel)
            os.makedirs(dst_dir, exist_ok=True)
            path = os.path.join(dst_dir, name)
            with open(path, "wb") as f:
                f.write(b"old version")
            os.utime(path, (1_600_000_000, 1_600_000_000))


def count_files(folder):
    return sum(len(f) for _, _, f in os.walk(folder))


def copy_tree(src, dst):
    subprocess.run(["cp", "-a", "--reflink=never", src, dst], check=True)


class Shape:
    def __init__(self, name, make, namesakes):
        self.name, self.make, self.namesakes = name, make, namesakes


def prepare(work, template, with_namesakes, template_namesakes):
    """A fresh update folder and working folder; returns their paths."""
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    upd = os.path.join(work, "upd")
    pkg = os.path.join(work, "pkg")
    copy_tree(template, upd)
    if with_namesakes:
        copy_tree(template_namesakes, pkg)
    else:
        os.makedirs(pkg)
    return upd, pkg


def korvane_command(binary, upd, pkg, work):
    shutil.copy2(binary, os.path.join(upd, "korvane"))
    with open(os.path.join(upd, "softname.ini"), "w") as f:
        f.write("Software\\Bench\r\n")
    reg = os.path.join(work, "registry.reg")
    with open(reg, "w") as f:
        f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Bench]\n"Path"="%s"\n' % pkg)
    env = dict(os.environ, KORVANE_REGISTRY=reg, LC_ALL="C")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return [os.path.join(upd, "korvane"), "update"], env, upd


def peer_command(tool, upd, pkg):
    if tool == "cp -a + rm -r":
        return ["sh", "-c", 'cp -a "$0"/. "$1"/ && rm -r "$0"', upd, pkg]
    if tool == "cp -a + sync + rm -r":
        # sync -f: syncfs of the file system that holds the working folder.
        return ["sh", "-c", 'cp -a "$0"/. "$1"/ && sync -f "$1" && rm -r "$0"',
                upd, pkg]
    return ["rsync", "-a", "--remove-source-files", upd + "/", pkg + "/"]


def run_timed(cmd, env=None, cwd=None, strace_out=None):
    """Wall seconds and peak resident kilobytes of one run."""
    rss_file = tempfile.mktemp(prefix="korvane-rss-")
    full = ["/usr/bin/time", "-f", "%M", "-o", rss_file]
    if strace_out:
        full += ["strace", "-f", "-c", "-o", strace_out]
    full += cmd
    start = time.perf_counter()
    subprocess.run(full, env=env, cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    os.unlink(rss_file)
    return wall, rss


def strace_calls(path):
    total = 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] == "total":
                total = int(parts[3])
    return total


TOOLS = ["korvane", "cp -a + rm -r", "cp -a + sync + rm -r", "rsync"]


def one_run(tool, binary, template, namesakes_template, with_namesakes, work,
            strace_out=None):
    upd, pkg = prepare(work, template, with_namesakes, namesakes_template)
    if tool == "korvane":
        cmd, env, cwd = korvane_command(binary, upd, pkg, work)
    else:
        cmd, env, cwd = peer_command(tool, upd, pkg), None, None
    subprocess.run(["sync"], check=True)
    wall, rss = run_timed(cmd, env, cwd, strace_out)
    log = os.path.join(upd, "korvane.log")
    log_size = os.path.getsize(log) if os.path.exists(log) else 0
    return wall, rss, log_size


def bench_shape(shape, binary, base, runs, report):
    template = os.path.join(base, shape.name + "-template")
    namesakes = os.path.join(base, shape.name + "-namesakes")
    if not os.path.exists(template):
        shape.make(template)
        os.makedirs(namesakes)
        if shape.namesakes:
            older_namesakes(template, namesakes)
    files = count_files(template)
    work = os.path.join(base, "work")
    times = {t: [] for t in TOOLS}
    rss = {t: 0 for t in TOOLS}
    for r in range(runs):
        turn = r % len(TOOLS)
        order = TOOLS[turn:] + TOOLS[:turn]
        for tool in order:
            wall, peak, _ = one_run(tool, binary, template, namesakes,
                                    shape.namesakes, work)
            times[tool].append(wall)
            rss[tool] = max(rss[tool], peak)
    calls = {}
    for tool in TOOLS:
        out = os.path.join(base, "strace.txt")
        one_run(tool, binary, template, namesakes, shape.namesakes, work, out)
        calls[tool] = strace_calls(out) / files
    shutil.rmtree(work)

    k = times["korvane"]
    lines = ["### %s (%d files)" % (shape.name, files), "",
             "| command | median s | min–max s | korvane / command (min–max) "
             "| system calls per file | peak RSS KiB |",
             "|---|---|---|---|---|---|"]
    for tool in TOOLS:
        t = times[tool]
        ratios = [a / b for a, b in zip(k, t)]
        ratio = ("%.3f (%.3f–%.3f)" % (statistics.median(k) / statistics.median(t),
                                       min(ratios), max(ratios))
                 if tool != "korvane" else "—")
        lines.append("| %s | %.3f | %.3f–%.3f | %s | %.1f | %d |" % (
            tool, statistics.median(t), min(t), max(t), ratio, calls[tool],
            rss[tool]))
    lines.append("")
    text = "\n".join(lines)
    print(text, flush=True)
    report.append(text)


def bench_scaling(binary, base, counts, report):
    points = []
    for n in counts:
        template = os.path.join(base, "scale-%d" % n)
        if not os.path.exists(template):
            make_small(template, n)
        empty = os.path.join(base, "scale-empty")
        os.makedirs(empty, exist_ok=True)
        work = os.path.join(base, "work")
        samples = [one_run("korvane", binary, template, empty, False, work)
                   for _ in range(3)]
        wall = statistics.median(s[0] for s in samples)
        points.append((n, wall, max(s[1] for s in samples), samples[0][2]))
        shutil.rmtree(work)
        shutil.rmtree(template)
    data = os.path.join(base, "scaling.dat")
    with open(data, "w") as f:
        for n, wall, rss, log in points:
            f.write("%d %.4f %d %d\n" % (n, wall, rss, log))
    png = os.path.join(ROOT, "bench", "scaling.png")
    script = """
set terminal png size 1000,420
set output '%s'
set multiplot layout 1,2 title 'korvane: moving N small files (4 KiB, 100 per folder)'
set xlabel 'files'
set format x '%%.0f'
set xtics rotate by -30
set ylabel 'seconds'
set key left top
plot '%s' using 1:2 with linespoints title 'wall time', \\
     '%s' using 1:($2/$1*%d) with lines dashtype 2 title 'linear through the last point'
set ylabel 'bytes'
plot '%s' using 1:4 with linespoints title 'korvane.log size', \\
     '%s' using 1:($3*1024) with linespoints title 'peak RSS'
unset multiplot
""" % (png, data, data, 0, data, data)
    # The dashed line: the per-file cost of the largest run, times N.
    last_n, last_wall = points[-1][0], points[-1][1]
    script = script.replace("($2/$1*0)", "($1*%.9f)" % (last_wall / last_n))
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    lines = ["### Scaling (korvane alone)", "",
             "| files | median s | µs per file | peak RSS KiB | korvane.log bytes |",
             "|---|---|---|---|---|"]
    for n, wall, rss, log in points:
        lines.append("| %d | %.3f | %.1f | %d | %d |" % (n, wall, wall / n * 1e6,
                                                         rss, log))
    lines += ["", "![time and log size against files](scaling.png)", ""]
    text = "\n".join(lines)
    print(text, flush=True)
    report.append(text)


def make_chain(dst, depth):
    """|depth| nested folders "d", a 4 KiB file in each; made through
    descriptors, since the deepest paths are longer than a path may be."""
    os.makedirs(dst, exist_ok=True)
    fd = os.open(dst, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(depth):
        os.mkdir("d", dir_fd=fd)
        sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = sub
        out = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(out, (b"%08d" % level) * 512)
        os.close(out)
    os.close(fd)


def bench_depth(binary, base, depths, runs, report):
    """korvane alone on one folder a level: time and memory per level."""
    lines = ["### Depth (korvane alone, one folder and one 4 KiB file a level)",
             "",
             "| levels | median s | min–max s | µs per level | peak RSS KiB "
             "| korvane.log bytes |",
             "|---|---|---|---|---|---|"]
    for depth in depths:
        times = []
        peak = 0
        for _ in range(runs):
            work = os.path.join(base, "work")
            upd = os.path.join(work, "upd")
            pkg = os.path.join(work, "pkg")
            make_chain(upd, depth)
            os.makedirs(pkg)
            cmd, env, cwd = korvane_command(binary, upd, pkg, work)
            subprocess.run(["sync"], check=True)
            wall, rss = run_timed(cmd, env, cwd)
            if os.path.exists(os.path.join(upd, "d")):
                raise RuntimeError("korvane left levels of %d behind" % depth)
            log_size = os.path.getsize(os.path.join(upd, "korvane.log"))
            times.append(wall)
            peak = max(peak, rss)
            # rm walks deeper than shutil.rmtree's recursion allows.
            subprocess.run(["rm", "-rf", work], check=True)
        median = statistics.median(times)
        lines.append("| %d | %.3f | %.3f–%.3f | %.1f | %d | %d |" % (
            depth, median, min(times), max(times), median / depth * 1e6, peak,
            log_size))
    lines.append("")
    text = "\n".join(lines)
    print(text, flush=True)
    report.append(text)


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    fs = subprocess.run(["df", "-T", ROOT], capture_output=True,
                        text=True).stdout.splitlines()[-1].split()[1]
    return "%s, %d cores, Linux %s, %s" % (cpu, os.cpu_count(),
                                             platform.release(), fs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build-bench",
                                                          "korvane"))
    parser.add_argument("--work", default=os.path.join(ROOT, "build-bench",
                                                        "bench-data"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true",
                        help="small trees, to try the benchmark itself")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench",
                                                      "results.md"))
    parser.add_argument("--only", default="small,large,deep,depth,scaling",
                        help="which parts to run, comma-separated")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    if args.quick:
        shapes = [Shape("small", lambda d: make_small(d, 400, 20), True),
                  Shape("large", lambda d: make_large(d, 2, 4 << 20), False),
                  Shape("deep", lambda d: make_deep(d, 10, 5), False)]
        counts = [100, 200, 400]
        depths = [10, 100]
    else:
        shapes = [Shape("20,000 files of 4 KiB in 200 folders, half with an "
                        "older namesake", lambda d: make_small(d, 20000), True),
                  Shape("20 files of 64 MiB", make_large, False),
                  Shape("50 folders deep, 10 files per level", make_deep,
                        False)]
        counts = [1000, 5000, 20000, 50000]
        depths = [100, 1000, 5000]
    report = ["# korvane move benchmark", "",
              "%s; %s; %d runs per command, commands alternating."
              % (datetime.date.today().isoformat(), machine(), args.runs), ""]
    parts = args.only.split(",")
    for i, (key, shape) in enumerate(zip(["small", "large", "deep"], shapes)):
        if key not in parts:
            continue
        base = os.path.join(args.work, "shape%d" % i)
        os.makedirs(base, exist_ok=True)
        bench_shape(shape, args.binary, base, args.runs, report)
        shutil.rmtree(base)
    if "depth" in parts:
        bench_depth(args.binary, args.work, depths, args.runs, report)
    if "scaling" in parts:
        bench_scaling(args.binary, args.work, counts, report)
    shutil.rmtree(args.work)
    with open(args.out, "w") as f:
        f.write("\n".join(report))
    print("written to", args.out)


if __name__ == "__main__":
    sys.exit(main())
