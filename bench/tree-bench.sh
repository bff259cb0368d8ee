#!/usr/bin/env bash
# Tree mode against a plain copy: `wavedemote -r` at -j 1, at its default
# -j and at -j 8, `cp -r SRC DST` (on XFS and btrfs with --reflink=never, so
# that it writes the data rather than share it), and `cp -r` then `sync -f DST` where the
# file system is a disk's, since the tree mode flushes; and one run of the
# tool per file through `xargs -P` (nproc at a time, folders made first), on
# two campaigns:
#   small  5,000 files of 24 KiB in 50 folders, the same 100 names in each;
#   large  400 files of 4 MiB in 4 folders.
# each on tmpfs, on a disk directory (ext4 at /var/tmp here) and, as root, on
# an XFS loop image in the disk directory. Inputs are valid raw files, made
# at run time; every command's output is checked once. Prints a table of
# medians over the rounds (the commands take turns within a round), the
# ratio to the copy (`cp -r`, or `cp -r` + `sync -f` on a disk) and the peak
# resident memory of the largest process of each command, read by wait4
# (through /usr/bin/time where it is there).
# It asserts nothing about speed. A build without the tree mode prints n/a
# in its rows.
#
# Needs only the tool, bash, coreutils, findutils and python3 (and, for the
# XFS image, root, losetup, mkfs.xfs and mount).
#
# Usage: bench/tree-bench.sh [--rounds N] [--tmpfs DIR] [--disk DIR]
#                            [--cases small,large] [--fs tmpfs,disk,xfs]
#                            [BINARY]
#   BINARY      the tool (default: wavedemote on PATH)
#   --rounds N  rounds per case (default 5)
#   --tmpfs DIR a folder on tmpfs (default /dev/shm)
#   --disk DIR  a folder on a disk file system (default /var/tmp); the XFS
#               image (5 GiB, sparse) goes there too
# Needs about 3.5 GiB free in each folder; removes what it made.
set -euo pipefail

PROGRAM=$(cat <<'END_OF_PYTHON'
import hashlib, os, shutil, signal, statistics, subprocess, sys, tempfile, time

args = sys.argv[1:]
rounds, tmpfs_base, disk_base = 5, "/dev/shm", "/var/tmp"
cases_wanted, fs_wanted, binary = ["small", "large"], ["tmpfs", "disk", "xfs"], "wavedemote"
while args:
    a = args.pop(0)
    if a == "--rounds": rounds = int(args.pop(0))
    elif a == "--tmpfs": tmpfs_base = args.pop(0)
    elif a == "--disk": disk_base = args.pop(0)
    elif a == "--cases": cases_wanted = args.pop(0).split(",")
    elif a == "--fs": fs_wanted = args.pop(0).split(",")
    elif a in ("-h", "--help"):
        print("usage: bench/tree-bench.sh [--rounds N] [--tmpfs DIR] [--disk DIR] "
              "[--cases small,large] [--fs tmpfs,disk,xfs] [BINARY]"); sys.exit(0)
    elif a.startswith("-"): sys.exit(f"tree-bench: unknown option {a}")
    else: binary = a
found = shutil.which(binary)
if not found: sys.exit(f"tree-bench: {binary} not found")
binary = os.path.abspath(found)
if rounds < 1: sys.exit("tree-bench: --rounds must be at least 1")
for c in cases_wanted:
    if c not in ("small", "large"): sys.exit(f"tree-bench: unknown case {c}")
for f in fs_wanted:
    if f not in ("tmpfs", "disk", "xfs"): sys.exit(f"tree-bench: unknown file system {f}")
cpus = len(os.sched_getaffinity(0))

# ---- inputs: a header in 2-byte units, then data --------------------------
HEADER = ("Title: * /home/sim/campaign/rc_ladder.cir\n"
          "Date: Thu Dec 24 10:00:00 2026\n"
          "Plotname: Transient Analysis\n"
          "Flags: real forward\n"
          "No. Variables: 3\n"
          "No. Points:          100\n"
          "Offset:   0.0000000000000000e+000\n"
          "Command: TarvexNova 24.1.0\n"
          "Variables:\n"
          "\t0\ttime\ttime\n"
          "\t1\tV(out)\tvoltage\n"
          "\t2\tI(R1)\tcurrent\n"
          "Binary:\n")
HEADER_IN = HEADER.encode("utf-16-le")
# Control characters become blanks; LF ends a line.
HEADER_OUT = bytes(c if c == 0x0A or 0x20 <= c <= 0x7F else 0x20 for c in HEADER.encode("ascii"))

CASES = {  # name: (folders, files per folder, file size)
    "small": (50, 100, 24 * 1024),
    "large": (4, 100, 4 * 1024 * 1024),
}

def make_inputs(src, case):
    folders, per, size = CASES[case]
    pool = os.urandom(size + 4096)
    n = 0
    for d in range(folders):
        os.makedirs(os.path.join(src, f"run-{d:02d}"))
        for i in range(per):
            # Each file's data starts at its own place in the pool.
            off = (n * 997) % 4096
            data = pool[off:off + size - len(HEADER_IN)]
            with open(os.path.join(src, f"run-{d:02d}", f"point-{i:03d}.raw"), "wb") as f:
                f.write(HEADER_IN + data)
            n += 1
    return n

def check_outputs(src, dst):
    """Every input's conversion under DST at the same path, and nothing else."""
    seen = 0
    for root, dirs, files in os.walk(src):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), src)
            with open(os.path.join(src, rel), "rb") as f:
                want = HEADER_OUT + f.read()[len(HEADER_IN):]
            try:
                with open(os.path.join(dst, rel), "rb") as f:
                    got = f.read()
            except OSError as e:
                return f"{rel}: {e.strerror}"
            if got != want:
                return f"{rel}: not the conversion"
            seen += 1
    total = sum(len(files) for _, _, files in os.walk(dst))
    return None if total == seen else f"{total - seen} files in DST besides the outputs"

# ---- running and timing ----------------------------------------------------
# Peak RSS from wait4: a child forked from this python starts with python's
# pages, which count to its peak even after exec. GNU time, a small program,
# forks the command itself and reports its wait4 figure; without it, the
# figures here have python's floor (printed below the table).
def gnu_time_works():
    try:
        return subprocess.run(["/usr/bin/time", "-f", "%M", "-o", os.devnull, "true"],
                              capture_output=True).returncode == 0
    except OSError:
        return False
GNU_TIME = gnu_time_works()
RSS_FILE = os.path.join(tempfile.gettempdir(), f"tree-bench-rss.{os.getpid()}")

def run(argv, cwd):
    """Wall seconds, exit status and peak RSS (KiB) of the largest process of
    the command's tree."""
    if GNU_TIME:
        argv = ["/usr/bin/time", "-f", "%M", "-o", RSS_FILE] + argv
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 0); os.dup2(devnull, 1)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    peak = usage.ru_maxrss
    if GNU_TIME:
        with open(RSS_FILE) as f:
            peak = int(f.read().split()[-1])
        os.unlink(RSS_FILE)
    return seconds, os.waitstatus_to_exitcode(status), peak

def sync_fs(path):
    subprocess.run(["sync", "-f", path], check=True)

probe = tempfile.mkdtemp(prefix="tree-bench-probe.", dir=tmpfs_base)
try:
    os.mkdir(os.path.join(probe, "src"))
    p = subprocess.run([binary, "-r", "-q", os.path.join(probe, "src"), os.path.join(probe, "dst")],
                       capture_output=True, text=True)
    tree_mode = p.returncode == 0
    tree_refusal = (p.stdout + p.stderr).strip().splitlines()[-1:] or ["?"]
finally:
    shutil.rmtree(probe)

def commands(fs_kind, fs_name):
    """(label, kind, argv builder) in table order; kind 'tree' needs -r."""
    xargs = ('mkdir -p "$2" && (cd "$1" && find . -mindepth 1 -type d -printf "%P\\0") | '
             '(cd "$2" && xargs -0 -r mkdir -p) && '
             'find "$1" -name "*.raw" -printf "%p\\0$2/%P\\0" | '
             f'xargs -0 -r -n 2 -P {cpus} "$0"')
    # --reflink=never where cp -r would share the blocks (XFS, btrfs) and
    # write no data, which no conversion can. Elsewhere it would make cp
    # read and write in place of its kernel copy, a slower cp than users run.
    cp = "cp -r --reflink=never" if fs_name in ("xfs", "btrfs") else "cp -r"
    out = [("cp -r", "copy", lambda s, d: cp.split() + [s, d])]
    if fs_kind != "tmpfs":
        out.append(("cp -r; sync -f", "copy",
                    lambda s, d: ["bash", "-c", cp + ' "$0" "$1" && sync -f "$1"', s, d]))
    out += [
        ("-r -j 1", "tree", lambda s, d: [binary, "-r", "-q", "-j", "1", s, d]),
        (f"-r (default -j: {cpus})", "tree", lambda s, d: [binary, "-r", "-q", s, d]),
        ("-r -j 8", "tree", lambda s, d: [binary, "-r", "-q", "-j", "8", s, d]),
        (f"xargs -P {cpus}, a run per file", "convert", lambda s, d: ["bash", "-c", xargs, binary, s, d]),
    ]
    if fs_kind != "tmpfs":
        out.append((f"xargs -P {cpus}; sync -f", "convert",
                    lambda s, d: ["bash", "-c", xargs + ' && sync -f "$2"', binary, s, d]))
    return out

# ---- file systems ----------------------------------------------------------
made, mounts, loops = [], [], []
def cleanup():
    for m in reversed(mounts):
        subprocess.run(["umount", m])
    for l in reversed(loops):
        subprocess.run(["losetup", "-d", l])
    for d in reversed(made):
        shutil.rmtree(d, ignore_errors=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))

def fstype(path):
    r = subprocess.run(["df", "--output=fstype", path], capture_output=True, text=True, check=True)
    return r.stdout.split()[-1]

notes = []
def place(kind):
    """A scratch folder on that file system, or None with a note why not."""
    if kind == "tmpfs":
        d = tempfile.mkdtemp(prefix="tree-bench.", dir=tmpfs_base); made.append(d); return d
    disk = tempfile.mkdtemp(prefix="tree-bench.", dir=disk_base); made.append(disk)
    if kind == "disk":
        return disk
    if os.geteuid() != 0:
        notes.append("xfs: skipped, loop images need root"); return None
    for tool in ("losetup", "mkfs.xfs", "mount"):
        if not shutil.which(tool):
            notes.append(f"xfs: skipped, {tool} not found"); return None
    image = os.path.join(disk, "xfs.img")
    with open(image, "wb") as f: f.truncate(5 << 30)
    if subprocess.run(["mkfs.xfs", "-q", image], capture_output=True).returncode:
        notes.append("xfs: skipped, mkfs.xfs failed"); return None
    r = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
    if r.returncode:
        notes.append("xfs: skipped, no loop device"); return None
    loops.append(r.stdout.strip())
    mnt = os.path.join(disk, "mnt"); os.mkdir(mnt)
    if subprocess.run(["mount", loops[-1], mnt]).returncode:
        notes.append("xfs: skipped, mount failed"); return None
    mounts.append(mnt)
    return mnt

rows = []  # (fs, case, files, label, times or None, statuses, rss KiB, baseline label, check)
try:
    for kind in fs_wanted:
        base = place(kind)
        if base is None:
            continue
        fs_name = fstype(base)
        for case in cases_wanted:
            src, dst = os.path.join(base, "src"), os.path.join(base, "dst")
            files = make_inputs(src, case)
            sync_fs(base)
            cmds = commands(kind, fs_name)
            times = {c[0]: [] for c in cmds}
            rss = {c[0]: 0 for c in cmds}
            checks = {c[0]: "" for c in cmds}
            for r in range(rounds):
                # Each round starts with another command.
                order = cmds[r % len(cmds):] + cmds[:r % len(cmds)]
                for label, what, argv in order:
                    if what == "tree" and not tree_mode:
                        continue
                    shutil.rmtree(dst, ignore_errors=True)
                    sync_fs(base)
                    seconds, status, peak = run(argv(src, dst), base)
                    if status != 0:
                        checks[label] = f"exit status {status} in round {r + 1}"
                        times[label] = None
                    if times[label] is None:
                        continue
                    times[label].append(seconds)
                    rss[label] = max(rss[label], peak)
                    if what != "copy" and not checks[label]:
                        checks[label] = check_outputs(src, dst) or "ok"
            shutil.rmtree(dst, ignore_errors=True)
            shutil.rmtree(src)
            baseline = "cp -r" if kind == "tmpfs" else "cp -r; sync -f"
            for label, what, _ in cmds:
                rows.append((f"{fs_name} ({kind})", case, files, label,
                             times[label] if times[label] else None, what, rss[label], baseline,
                             checks[label]))
finally:
    cleanup()

def median(v): return statistics.median(v)
print(f"tree-bench: {binary}; {cpus} CPUs; {rounds} rounds; medians in seconds; "
      f"{os.uname().sysname} {os.uname().release}")
head = ("file system", "case", "command", "median s", "min-max s", "x copy", "files/s", "peak RSS", "output")
table = []
base_times = {}
for fs, case, files, label, t, what, peak, baseline, check in rows:
    if label == baseline and t: base_times[(fs, case)] = median(t)
for fs, case, files, label, t, what, peak, baseline, check in rows:
    casename = f"{case} ({files} files)"
    if t is None:
        na = "n/a" if what == "tree" and not tree_mode else "failed"
        table.append((fs, casename, label, na, "", "", "", "", check))
        continue
    m, b = median(t), base_times.get((fs, case))
    table.append((fs, casename, label, f"{m:.3f}", f"{min(t):.3f}-{max(t):.3f}",
                  f"{m / b:.2f}" if b else "", f"{files / m:,.0f}", f"{peak / 1024:.1f} MiB",
                  check if what != "copy" else ""))
widths = [max(len(str(r[i])) for r in table + [head]) for i in range(len(head))]
def line(r): return "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in table: print(line(r))
print("x copy: the median against that of `cp -r` on tmpfs, of `cp -r; sync -f` on a disk.")
print("cp -r: on XFS and btrfs with --reflink=never, so that it copies the data rather than share the blocks.")
if GNU_TIME:
    print("peak RSS: of the largest single process of the command (wait4, read by /usr/bin/time).")
else:
    floor = run(["true"], "/")[2]
    print(f"peak RSS: of the largest single process of the command (wait4); without GNU time no figure "
          f"below {floor / 1024:.1f} MiB shows, the pages of this python that a forked child starts with.")
if not tree_mode:
    print(f"n/a: this build refuses -r: {tree_refusal[0]}")
for n in notes: print(n)
# The targets, where the figures are there.
by = {(fs, case, label): median(t) for fs, case, files, label, t, *_ in rows if t}
for fs, case, files, label, t, *_ in rows:
    if label == f"-r (default -j: {cpus})" and t and case == "small" and "tmpfs" in fs:
        x = by.get((fs, case, f"xargs -P {cpus}, a run per file"))
        if x: print(f"{fs}, small: the xargs recipe takes {x / median(t):.1f}x the default -j")
END_OF_PYTHON
)
exec python3 -c "$PROGRAM" "$@"
