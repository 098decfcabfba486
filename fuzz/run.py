"""Runs the fuzzing harnesses, each for a bounded time, and reports.

    python fuzz/run.py [--seconds N] [--jobs N] [TARGET ...]

Every target keeps its corpus in fuzz/out/<target>/corpus (seeded from the
documents the tests write) and puts what it finds (crash-*, timeout-*,
oom-* inputs) in fuzz/out/<target>/. fuzz/out/ is not tracked.
"""
import argparse
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
TARGETS = ["native_json", "native_yaml", "clean_run", "robot", "legacy_xml", "xunit", "raw", "zip", "task_log",
           "child_execute", "logging"]


def seed(target):
    sys.path.insert(0, HERE)
    import seeds
    corpus = os.path.join(OUT, target, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for index, data in enumerate(seeds.SEEDS[target]()):
        with open(os.path.join(corpus, f"seed-{index}"), "wb") as f:
            f.write(data)
    return corpus


def fuzz(target, seconds):
    corpus = seed(target)
    directory = os.path.join(OUT, target)
    log_path = os.path.join(directory, "fuzz.log")
    command = [sys.executable, os.path.join(HERE, f"fuzz_{target}.py"), corpus,
               f"-max_total_time={seconds}", "-timeout=30", "-rss_limit_mb=3072", "-max_len=8192",
               f"-artifact_prefix={directory}/", "-print_final_stats=1"]
    started = time.monotonic()
    with open(log_path, "w") as log:
        code = subprocess.call(command, stdout=log, stderr=subprocess.STDOUT, cwd=HERE)
    elapsed = time.monotonic() - started
    text = open(log_path, errors="replace").read()
    runs = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
    findings = sorted(name for name in os.listdir(directory) if re.match(r"(crash|timeout|oom|leak)-", name))
    return target, code, elapsed, int(runs[-1]) if runs else 0, findings, log_path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=60, help="fuzzing time per target")
    parser.add_argument("--jobs", type=int, default=1, help="targets fuzzed at once")
    parser.add_argument("targets", nargs="*", default=[], choices=TARGETS + [[]], metavar="TARGET",
                        help="targets to fuzz (default: all)")
    options = parser.parse_args()
    targets = options.targets or TARGETS
    with ThreadPoolExecutor(options.jobs) as pool:
        results = list(pool.map(lambda t: fuzz(t, options.seconds), targets))
    print(f"{'target':<15}{'seconds':>9}{'inputs':>12}  findings")
    failed = False
    for target, code, elapsed, runs, findings, log_path in results:
        print(f"{target:<15}{elapsed:>9.0f}{runs:>12}  {', '.join(findings) or 'none'}")
        if code != 0 or findings:
            failed = True
            print(f"  see {log_path}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
