#!/usr/bin/python3
"""Start-up measurements of the desktop program, observed from outside it.

  startup.py run <nevatro-desktop> <result.json>   one run (see run.sh)
  startup.py show-run <n> <result.json>            one run's line
  startup.py summary <result.json>...              medians and goals

A run serves a small page on http://localhost:3000/, starts the program on it
and records, against a clock read just before the exec:
  window   - the program's "loading ..." log line, printed once window "main"
             is built;
  mapped   - the X window titled "Nevatro" being mapped on the display;
  page     - the page's navigation start (performance.timeOrigin);
  status   - the page's first vcam_status call answered. The first vcam-status
             event goes out during setup, before any page can listen, so this
             call stands in for it;
  rss      - VmRSS of the program's own process (not its web processes) a few
             seconds after the start, and its anonymous part (RssAnon).
"""

import ctypes
import http.server
import json
import os
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "program"))
import program as e2e_program  # noqa: E402  (the program's test environment)

PORT = 3000
TITLE = b"Nevatro"
RSS_AFTER_S = 5.0
TIMEOUT_S = 30.0
GOAL_WINDOW_MS = 400
GOAL_RSS_MB = 80

PAGE = b"""<!doctype html>
<meta charset="utf-8">
<title>start-up</title>
<script>
"use strict";
(async () => {
  const now = () => performance.timeOrigin + performance.now();
  const script = now();
  const result = { timeOrigin: performance.timeOrigin, script };
  try {
    result.status = await window.__NEVATRO__.core.invoke("vcam_status", {});
    result.answered = now();
  } catch (error) {
    result.failed = String(error);
  }
  await fetch("/report", { method: "POST", body: JSON.stringify(result) });
})();
</script>
"""


class Page:
    def __init__(self):
        self.report = None
        self.arrived = threading.Event()


def serve(page):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(PAGE)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(PAGE)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(204)
            self.end_headers()
            if page.report is None:
                page.report = json.loads(body or b"null")
                page.arrived.set()

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class MapWatcher:
    """Notes when a top-level X window with the program's title is mapped."""

    MAP_NOTIFY = 19
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    def __init__(self):
        self.mapped_at = None
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        x11.XSelectInput(self.display, x11.XDefaultRootWindow(self.display), self.SUBSTRUCTURE_NOTIFY_MASK)
        x11.XSync(self.display, 0)
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        event = (ctypes.c_long * 24)()
        while self.mapped_at is None:
            self.x11.XNextEvent(self.display, event)
            now = time.monotonic()
            if event[0] & 0xFFFFFFFF != self.MAP_NOTIFY:
                continue
            name = ctypes.c_char_p()
            if self.x11.XFetchName(self.display, event[5], ctypes.byref(name)) and name.value is not None:
                if name.value == TITLE:
                    self.mapped_at = now
                self.x11.XFree(name)


def program_env(home):
    """The e2e tests' environment, on this page and with the default log filter."""
    env = e2e_program.program_env(home)
    env.pop("NEVATRO_LOG", None)
    env["NEVATRO_WEB_URL"] = "http://localhost:%d/" % PORT
    return env


def status_kib(pid, *fields):
    """The named kB fields of /proc/<pid>/status."""
    found = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in fields:
                found[name] = int(value.split()[0])
    return [found.get(name) for name in fields]


def run(program, result_path):
    page = Page()
    server = serve(page)
    watcher = MapWatcher()
    with tempfile.TemporaryDirectory(prefix="nevatro-bench-") as home:
        env = program_env(home)
        window_at = []
        lines = []
        start_wall_ms = time.time() * 1000.0
        start = time.monotonic()
        process = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)

        def read():
            for raw in process.stdout:
                now = time.monotonic()
                line = raw.decode("utf-8", "replace").rstrip("\n")
                lines.append(line)
                if not window_at and "] loading " in line:
                    window_at.append(now)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        result = {}
        try:
            if not page.arrived.wait(TIMEOUT_S):
                raise RuntimeError("the page sent no report")
            report = page.report
            if "failed" in report:
                raise RuntimeError("vcam_status failed on the page: " + report["failed"])
            delay = start + RSS_AFTER_S - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if process.poll() is not None:
                raise RuntimeError("the program ended early (status %s)" % process.returncode)
            rss, rss_anon = status_kib(process.pid, "VmRSS", "RssAnon")
            result = {
                "window_ms": (window_at[0] - start) * 1000.0 if window_at else None,
                "mapped_ms": (watcher.mapped_at - start) * 1000.0 if watcher.mapped_at else None,
                "page_ms": report["timeOrigin"] - start_wall_ms,
                "status_ms": report["answered"] - start_wall_ms,
                "rss_kib": rss,
                "rss_anon_kib": rss_anon,
                "status": report["status"],
            }
        except Exception as error:  # noqa: BLE001 (the run's failure is the result)
            result = {"error": str(error), "log": lines[-20:]}
        finally:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            server.shutdown()
    with open(result_path, "w") as out:
        json.dump(result, out)
    return 0 if "error" not in result else 1


ROWS = [
    ("window_ms", 'exec -> window "main" built (log line)', "ms", GOAL_WINDOW_MS),
    ("mapped_ms", "exec -> X window mapped", "ms", GOAL_WINDOW_MS),
    ("page_ms", "exec -> page navigation start", "ms", None),
    ("status_ms", "exec -> first vcam_status answered on the page", "ms", None),
    ("rss_mb", "native process VmRSS after %.0f s" % RSS_AFTER_S, "MB", GOAL_RSS_MB),
    ("rss_anon_mb", "  of which anonymous (RssAnon)", "MB", None),
]


def load(path):
    try:
        with open(path) as f:
            result = json.load(f)
    except (OSError, ValueError) as error:
        return {"error": "no result: %s" % error}
    if result.get("rss_kib") is not None:
        result["rss_mb"] = result["rss_kib"] / 1024.0
    if result.get("rss_anon_kib") is not None:
        result["rss_anon_mb"] = result["rss_anon_kib"] / 1024.0
    return result


def show_run(number, path):
    result = load(path)
    if "error" in result:
        print("run %s: FAILED: %s" % (number, result["error"]))
        for line in result.get("log", []):
            print("    " + line)
        return
    parts = ["%s=%.1f" % (key, result[key]) for key, *_ in ROWS if result.get(key) is not None]
    print("run %s: %s" % (number, " ".join(parts)))


def summary(paths):
    results = [load(p) for p in paths]
    good = [r for r in results if "error" not in r]
    print()
    print("start-up of nevatro-desktop: %d of %d runs measured (median, min..max)" % (len(good), len(results)))
    for key, what, unit, goal in ROWS:
        values = [r[key] for r in good if r.get(key) is not None]
        if not values:
            print("  %-50s %s" % (what, "n/a"))
            continue
        median = statistics.median(values)
        text = "%8.1f %s  (%.1f..%.1f)" % (median, unit, min(values), max(values))
        if goal is not None:
            met = "met" if median < goal else "NOT met"
            text += "   goal < %d %s: %s" % (goal, unit, met)
        print("  %-50s %s" % (what, text))
    return 0 if good and len(good) == len(results) else 1


def main(argv):
    if len(argv) == 4 and argv[1] == "run":
        return run(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "show-run":
        show_run(argv[2], argv[3])
        return 0
    if len(argv) >= 3 and argv[1] == "summary":
        return summary(argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
