"""Times facetor against copying its bytes into a new file, at level 1, where
start-up is most of a run, and at level 7, where writing is; and, in the same
rounds, facetor writing each of its other forms (STL, OBJ, glTF binary, 3MF)
of the same level beside its DXF, and its DXF grown for printing.

Every round runs each command once, in an order that turns from round to
round, each writing a file that does not exist yet (the file is removed
before the timer starts). A run is timed from spawning the process to
reaping it, so start-up counts for every command alike. Peak memory is the
maximum resident set size that /usr/bin/time reports (Debian package time).
"""
import argparse
import os
import shutil
import statistics
import sys
import time


def spawn(argv, stdout, stderr=None):
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    actions = [(os.POSIX_SPAWN_OPEN, 1, stdout, flags, 0o644)]
    if stderr:
        actions.append((os.POSIX_SPAWN_OPEN, 2, stderr, flags, 0o644))
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed / 1e6


def measure(args, level):
    """Times each command at this level, alternating, and prints the medians."""
    source = os.path.join(args.dir, "source.dxf")
    target = os.path.join(args.dir, "target.dxf")
    spawn([args.facetor, source, str(level)], os.devnull)
    size = os.path.getsize(source)

    # Each command, what its standard output goes to, and the file it makes.
    commands = {
        "facetor": ([args.facetor, target, str(level)], os.devnull, target),
        "cp": ([shutil.which("cp"), source, target], os.devnull, target),
        "cat": ([shutil.which("cat"), source], target, target),
        "plain fprintf": ([args.plain, target, str(level)], os.devnull, target),
    }
    if args.compare:
        commands["compared"] = ([args.compare, target, str(level)], os.devnull, target)
    forms = [] if args.dxf_only else ["stl", "obj", "glb", "3mf"]
    for form in forms:
        made = os.path.join(args.dir, "target." + form)
        commands["facetor " + form] = ([args.facetor, made, str(level)], os.devnull, made)
    if forms:
        # The DXF grown for printing, as the README's command grows it: each
        # corner of a leaf has an offset of its own, so it holds about three
        # times as many distinct values as the exact model.
        made = os.path.join(args.dir, "grown.dxf")
        commands["facetor grown"] = ([args.facetor, "--size=120", "--overlap=1", made, str(level)], os.devnull, made)
    names = list(commands)
    times = {name: [] for name in names}
    sizes = {}
    for name in names:  # warm-up
        spawn(*commands[name][:2])
        sizes[name] = os.path.getsize(commands[name][2])
    # Short runs are noisier: they get more rounds.
    runs = args.runs if size > 1_000_000 else args.runs * 5
    for r in range(runs):
        for name in names[r % len(names):] + names[:r % len(names)]:
            made = commands[name][2]
            if os.path.exists(made):
                os.remove(made)
            time.sleep(0.02)  # let the removal's own work settle first
            times[name].append(spawn(*commands[name][:2]))
    for name in names:
        if os.path.exists(commands[name][2]):
            os.remove(commands[name][2])
    os.remove(source)

    med = {name: statistics.median(t) for name, t in times.items()}
    print(f"level {level}: {size:,} bytes, {runs} alternating runs each, medians")
    for name in names:
        if name.startswith("facetor "):
            continue  # below, beside the DXF
        # A rate means something only where writing, not start-up, is the run.
        rate = f"  {size / med[name] / 1e3:8.0f} MB/s" if size >= 1_000_000 else ""
        print(f"  {name:14} {med[name]:8.3f} ms{rate}")
    print(f"  facetor / cp             {med['facetor'] / med['cp']:.2f}")
    print(f"  facetor / cat            {med['facetor'] / med['cat']:.2f}")
    print(f"  plain fprintf / facetor  {med['plain fprintf'] / med['facetor']:.1f}")
    if args.compare:
        print(f"  compared / facetor       {med['compared'] / med['facetor']:.2f}")
    for name in (n for n in names if n.startswith("facetor ")):
        print(f"  {name:14} {med[name]:8.3f} ms  {sizes[name]:,} bytes, {med[name] / med['facetor']:.2f} x the DXF's time")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--facetor", required=True)
    ap.add_argument("--plain", required=True, help="the plain fprintf writer")
    ap.add_argument("--dir", required=True, help="where the files are written")
    ap.add_argument("--runs", type=int, default=31, help="rounds at level 7; five times as many at level 1")
    ap.add_argument("--levels", default="1,7", help="comma-separated levels to time")
    ap.add_argument("--compare", help="another facetor build to time alongside")
    ap.add_argument("--dxf-only", action="store_true", help="leave the other forms out")
    args = ap.parse_args()
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time is missing: apt-get install time")

    os.makedirs(args.dir, exist_ok=True)
    for level in map(int, args.levels.split(",")):
        measure(args, level)

    print("peak memory (maximum resident set size, /usr/bin/time)")
    report = os.path.join(args.dir, "time.txt")
    for level in (1, 6, 7):
        out = os.path.join(args.dir, f"level{level}.dxf")
        spawn(["/usr/bin/time", "-f", "%M", args.facetor, out, str(level)], os.devnull, report)
        with open(report) as f:
            print(f"  level {level}  {int(f.read().split()[-1]):6d} KiB")
        os.remove(out)
    os.remove(report)


if __name__ == "__main__":
    main()
