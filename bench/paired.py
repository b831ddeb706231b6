#!/usr/bin/env python3
"""Paired runs of commands on a loaded machine: each round runs every command
once, in an order that turns from round to round, so load that comes and goes
falls on all of them alike. Reports per command the median wall time, the
median CPU time and the peak resident set of the command's own process (the
last figures read from /proc while it runs: the figure /usr/bin/time gives would also hold its children, the
engine program among them), and each command's median ratio to the first.

  bench/paired.py RUNS NAME 'COMMAND' [NAME 'COMMAND']...

Each COMMAND is a bash command line run with `exec` in front, so the measured
process is the program it names; standard output goes to /dev/null unless the
line redirects it. Prints one JSON object per command after the table, for a
calling script to read.
"""
import json
import os
import statistics
import subprocess
import sys
import time


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    """User plus system time of the process itself, children left out."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def run_once(command):
    start = time.perf_counter()
    proc = subprocess.Popen(["bash", "-c", "exec " + command], stdout=subprocess.DEVNULL)
    peak, cpu = 0, 0.0
    while proc.poll() is None:
        peak = max(peak, peak_kib(proc.pid))
        cpu = max(cpu, cpu_seconds(proc.pid))
        time.sleep(0.01)
    return time.perf_counter() - start, peak, cpu, proc.returncode


def main():
    runs = int(sys.argv[1])
    names, commands = sys.argv[2::2], sys.argv[3::2]
    walls = {n: [] for n in names}
    peaks = {n: 0 for n in names}
    cpus = {n: [] for n in names}
    ratios = {n: [] for n in names}
    for r in range(runs):
        order = list(range(len(names)))
        if r % 2:
            order.reverse()
        this_round = {}
        for i in order:
            wall, peak, cpu, code = run_once(commands[i])
            if code != 0:
                print(f"{names[i]}: exit status {code}", file=sys.stderr)
            this_round[names[i]] = wall
            walls[names[i]].append(wall)
            peaks[names[i]] = max(peaks[names[i]], peak)
            cpus[names[i]].append(cpu)
        for n in names:
            ratios[n].append(this_round[n] / this_round[names[0]])
    for n in names:
        print(f"{n:<28} median {statistics.median(walls[n]):8.3f} s   own cpu {statistics.median(cpus[n]):6.2f} s"
              f"   peak RSS {peaks[n] / 1024:7.1f} MiB   / {names[0]}: {statistics.median(ratios[n]):.2f}x")
    for n in names:
        print(json.dumps({"name": n, "median": statistics.median(walls[n]), "peak_kib": peaks[n],
                          "cpu": statistics.median(cpus[n]),
                          "ratio": statistics.median(ratios[n])}))


if __name__ == "__main__":
    main()
