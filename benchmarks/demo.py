"""How `vesk demo`'s run time splits: making the synthetic data, the tests, and the figures.

    python benchmarks/demo.py [--runs N] [--quick] [--figures] [-- DEMO ARGUMENTS...]

Runs `python -m vesk demo --quiet` (default sizes unless given) N times in fresh processes, as a
user would, and reports for each run the wall time of the whole command (start-up and imports
included) and the times the demo prints for making the data and for the tests; then the medians and
the share of the data in the whole. The target: the data take at most a quarter of the run. With
`--figures`, the demo also draws its figures (into a temporary folder) and the times it prints for
them are set against the tests that feed them, in the same run.
"""

from __future__ import annotations

import argparse
import re
import statistics
import subprocess
import sys
import tempfile
import time

TIMES = re.compile(r"total ([\d.]+) s: data ([\d.]+) s, tests ([\d.]+) s")
FIGURES = re.compile(r"wrote \d+ figures to .* in ([\d.]+) s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="one run of a small demo (CI keeps it working)")
    parser.add_argument("--figures", action="store_true", help="draw the figures too, timed against the tests")
    parser.add_argument("demo_args", nargs="*", help="arguments of vesk demo, after --")
    args = parser.parse_args()
    runs = 1 if args.quick else args.runs
    demo_args = ["--cells", "3000", "--genes", "300"] if args.quick else args.demo_args
    with tempfile.TemporaryDirectory() as folder:
        command = [sys.executable, "-m", "vesk", "demo", "--quiet", *demo_args]
        if args.figures:
            command += ["--figures", folder]
        print("command:", " ".join(command[1:]))
        print(f"{'run':>3}  {'wall s':>7}  {'data s':>7}  {'tests s':>7}  {'data share':>10}", end="")
        print(f"  {'figures s':>9}  {'/ tests':>7}" if args.figures else "")
        walls, datas, tests, drawn = [], [], [], []
        for run in range(runs):
            started = time.perf_counter()
            done = subprocess.run(command, capture_output=True, text=True, check=True)
            wall = time.perf_counter() - started
            found = TIMES.search(done.stdout)
            if found is None:
                raise SystemExit(f"no timing line in the demo's output:\n{done.stdout}")
            data, test = float(found.group(2)), float(found.group(3))
            walls.append(wall)
            datas.append(data)
            tests.append(test)
            print(f"{run + 1:>3}  {wall:7.2f}  {data:7.2f}  {test:7.2f}  {data / wall:10.1%}", end="")
            if args.figures:
                figures = FIGURES.search(done.stdout)
                if figures is None:
                    raise SystemExit(f"no figures line in the demo's output:\n{done.stdout}")
                drawn.append(float(figures.group(1)))
                print(f"  {drawn[-1]:9.2f}  {drawn[-1] / test:7.2f}")
            else:
                print()
    wall, data, test = (statistics.median(v) for v in (walls, datas, tests))
    print(f"median: wall {wall:.2f} s, data {data:.2f} s ({data / wall:.1%} of the run), tests {test:.2f} s", end="")
    print(f", figures {statistics.median(drawn):.2f} s" if drawn else "")
    if drawn:
        ratios = [f / t for f, t in zip(drawn, tests)]
        print(
            f"minimum: tests {min(tests):.2f} s, figures {min(drawn):.2f} s; figures / tests of the same run: "
            f"median {statistics.median(ratios):.2f}, best {min(ratios):.2f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
