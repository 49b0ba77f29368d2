#!/usr/bin/python3
"""A burst of camera commands from the page, in the real desktop program,
observed from outside it.

  burst.py run <nevatro-desktop> <result.json> [calls]   one run (see run.sh)
  burst.py show-run <n> <result.json>                    one run's line
  burst.py summary <result.json>...                      medians and goals

A run starts the program on a page that, when told to, fires `calls` (10,000)
vcam_stop at once without awaiting any. The program's own process (not its
web processes) is sampled every 10 ms from /proc: its threads and its
resident set (VmRSS, and RssAnon for the heap's part), from before the burst
until 10 s after the page has its last answer.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "program"))
import program as e2e_program  # noqa: E402  (environment, program runner)
from program import e2e  # noqa: E402  (page server, tray host stand-in, waiting)

e2e.SITE = os.path.join(HERE, "site")
CALLS = 10000
SETTLE_S = 3.0  # after the page is ready: start-up's own allocations done
AFTER_S = 10.0
SETTLED_S = AFTER_S + 1.5  # the pool's workers end 10 s after their last task
SAMPLE_S = 0.01
GOAL_RSS_MB = 20.0
CORES = os.cpu_count()


def status_fields(pid):
    """Threads, VmRSS and RssAnon (kB) of a process."""
    found = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("Threads", "VmRSS", "RssAnon"):
                found[name] = int(value.split()[0])
    return found["Threads"], found["VmRSS"], found["RssAnon"]


def thread_names(pid):
    """How many threads of a process have each name."""
    names = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "comm")) as comm:
                name = comm.read().strip()
        except OSError:
            continue  # ended meanwhile
        names[name] = names.get(name, 0) + 1
    return names


class Sampler:
    """Samples a process in the background: (seconds since start, threads, rss, anon)."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.running = True
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        most = 0
        while self.running:
            try:
                sample = (time.monotonic() - self.start, *status_fields(self.pid))
                if sample[1] > most:
                    most, self.names_at_most = sample[1], thread_names(self.pid)
            except OSError:
                return
            self.samples.append(sample)
            time.sleep(SAMPLE_S)

    def now(self):
        return time.monotonic() - self.start

    def stop(self):
        self.running = False
        self.thread.join()

    def between(self, begin, end):
        return [s for s in self.samples if begin <= s[0] <= end]

    def last_before(self, moment):
        return [s for s in self.samples if s[0] <= moment][-1]


def run(program, result_path, calls):
    site = e2e.Site()
    server = e2e.start_server(site)
    e2e.Watcher()  # the tray host, so the tray is the real one
    result = {}
    with tempfile.TemporaryDirectory(prefix="nevatro-bench-") as home:
        env = e2e_program.program_env(home)
        env["NEVATRO_WEB_URL"] = "http://localhost:%d/?calls=%d" % (e2e.PORT, calls)
        started = e2e_program.Program(program, env)
        try:
            reports = e2e.Reports(site)
            reports.next("ready")
            e2e.pump(SETTLE_S)
            before_names = thread_names(started.process.pid)
            sampler = Sampler(started.process.pid)
            e2e.pump(0.5)
            before = sampler.last_before(sampler.now())
            burst_at = sampler.now()
            site.step("burst").set()
            done = reports.next("done")
            end_at = sampler.now()
            if "failed" in done:
                raise RuntimeError("the page failed: " + done["failed"])
            e2e.pump(SETTLED_S - (sampler.now() - end_at))
            sampler.stop()
            settled_names = thread_names(started.process.pid)
            during = sampler.between(burst_at, end_at)
            after = sampler.last_before(end_at + AFTER_S)
            result = {
                "calls": calls, "idle_answers": done["idle"], "other_answer": done["other"],
                "events": done["events"], "burst_ms": done["ms"],
                "threads_before": before[1], "threads_most": max(s[1] for s in during),
                "threads_after": after[1], "threads_settled": sampler.last_before(end_at + SETTLED_S)[1],
                "names_before": before_names, "names_at_most": sampler.names_at_most,
                "names_settled": settled_names,
                "rss_before_mb": before[2] / 1024, "rss_most_mb": max(s[2] for s in during) / 1024,
                "rss_after_mb": after[2] / 1024,
                "anon_before_mb": before[3] / 1024, "anon_after_mb": after[3] / 1024,
                "timeline": [(round(t - end_at, 2), th, round(rss / 1024, 1))
                             for t, th, rss, _ in sampler.samples[::50]],
            }
        except Exception as error:  # noqa: BLE001 (the run's failure is the result)
            result = {"error": str(error), "log": started.lines[-20:]}
        finally:
            started.stop()
            server.shutdown()
    with open(result_path, "w") as out:
        json.dump(result, out)
    return 0 if "error" not in result else 1


ROWS = [
    ("burst_ms", "burst: %d vcam_stop, first call to last answer" % CALLS, "ms"),
    ("threads_before", "threads before", ""),
    ("threads_most", "threads at most during the burst", ""),
    ("threads_after", "threads %.0f s after" % AFTER_S, ""),
    ("threads_settled", "threads %.1f s after" % SETTLED_S, ""),
    ("rss_before_mb", "VmRSS before", "MB"),
    ("rss_most_mb", "VmRSS at most during the burst", "MB"),
    ("rss_after_mb", "VmRSS %.0f s after" % AFTER_S, "MB"),
    ("rss_growth_mb", "VmRSS growth %.0f s after" % AFTER_S, "MB"),
    ("anon_growth_mb", "  of which anonymous (RssAnon)", "MB"),
]


def load(path):
    try:
        with open(path) as f:
            result = json.load(f)
    except (OSError, ValueError) as error:
        return {"error": "no result: %s" % error}
    if "error" not in result:
        result["rss_growth_mb"] = result["rss_after_mb"] - result["rss_before_mb"]
        result["anon_growth_mb"] = result["anon_after_mb"] - result["anon_before_mb"]
    return result


def show_run(number, path):
    result = load(path)
    if "error" in result:
        print("run %s: FAILED: %s" % (number, result["error"]))
        for line in result.get("log", []):
            print("    " + line)
        return
    parts = ["%s=%.1f" % (key, result[key]) for key, *_ in ROWS]
    if result["idle_answers"] != result["calls"]:
        parts.append("NOT ALL IDLE (%s)" % result["other_answer"])
    print("run %s: %s" % (number, " ".join(parts)))
    before = result["names_before"]
    for when in ("at_most", "settled"):
        names = result["names_" + when]
        added = {name: n - before.get(name, 0) for name in names.keys() | before.keys()
                 if names.get(name, 0) != before.get(name, 0) for n in [names.get(name, 0)]}
        print("    threads added %s, by name: %s" % (when.replace("_", " "), added))
    print("    timeline (s from the last answer, threads, MB): " +
          " ".join("%s/%d/%.1f" % tuple(s) for s in result["timeline"]))


def summary(paths):
    results = [load(p) for p in paths]
    good = [r for r in results if "error" not in r]
    print()
    print("camera command burst in nevatro-desktop (%d cores): %d of %d runs measured (median, min..max)"
          % (CORES, len(good), len(results)))
    for key, what, unit in ROWS:
        values = [r[key] for r in good]
        if not values:
            print("  %-50s n/a" % what)
            continue
        print("  %-50s %8.1f %-2s (%.1f..%.1f)" % (what, statistics.median(values), unit, min(values),
                                                    max(values)))
    if good:
        added = max(r["threads_most"] - r["threads_before"] for r in good)
        print("  goal: threads added by the burst <= 2 x cores = %d: %d, %s"
              % (2 * CORES, added, "met" if added <= 2 * CORES else "NOT met"))
        growth = max(r["rss_growth_mb"] for r in good)
        print("  goal: VmRSS back within %.0f MB of before %.0f s after: worst %+.1f MB, %s"
              % (GOAL_RSS_MB, AFTER_S, growth, "met" if growth <= GOAL_RSS_MB else "NOT met"))
    return 0 if good and len(good) == len(results) else 1


def main(argv):
    if len(argv) in (4, 5) and argv[1] == "run":
        return run(argv[2], argv[3], int(argv[4]) if len(argv) == 5 else CALLS)
    if len(argv) == 4 and argv[1] == "show-run":
        show_run(argv[2], argv[3])
        return 0
    if len(argv) >= 3 and argv[1] == "summary":
        return summary(argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
