"""How `vesk demo`'s run time splits: making the synthetic data against everything else.

    python benchmarks/demo.py [--runs N] [--quick] [-- DEMO ARGUMENTS...]

Runs `python -m vesk demo --quiet` (default sizes unless given) N times in fresh processes, as a
user would, and reports for each run the wall time of the whole command (start-up and imports
included) and the times the demo prints for making the data and for the tests; then the medians and
the share of the data in the whole. The target: the data take at most a quarter of the run.
"""

from __future__ import annotations

import argparse
import re
import statistics
import subprocess
import sys
import time

TIMES = re.compile(r"total ([\d.]+) s: data ([\d.]+) s, tests ([\d.]+) s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="one run of a small demo (CI keeps it working)")
    parser.add_argument("demo_args", nargs="*", help="arguments of vesk demo, after --")
    args = parser.parse_args()
    runs = 1 if args.quick else args.runs
    demo_args = ["--cells", "3000", "--genes", "300"] if args.quick else args.demo_args
    command = [sys.executable, "-m", "vesk", "demo", "--quiet", *demo_args]
    print("command:", " ".join(command[1:]))
    print(f"{'run':>3}  {'wall s':>7}  {'data s':>7}  {'tests s':>7}  {'data share':>10}")
    walls, datas, tests = [], [], []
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
        print(f"{run + 1:>3}  {wall:7.2f}  {data:7.2f}  {test:7.2f}  {data / wall:10.1%}")
    wall, data, test = (statistics.median(v) for v in (walls, datas, tests))
    print(f"median: wall {wall:.2f} s, data {data:.2f} s ({data / wall:.1%} of the run), tests {test:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
