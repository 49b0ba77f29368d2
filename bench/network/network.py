#!/usr/bin/python3
"""The persona's picture at the camera over a bad network (see README.md).

  network.py <bench_network_client> <results-dir> [row...]   ($NETBENCH_RUNS passes, default 1)

Rows: loss, outage, signal, audio, video (all when none is named). Each row
makes two network namespaces of its own joined by link.py: the test server
(tests/livekit-server) and LiveKit's SDK as the persona (tests/livekit-sdk
publisher.mjs, 1280x720 30 fps VP8 simulcast) in one, the camera's session
stack (bench_network_client) in the other, so only the client's side of the
room crosses the link. Writes <row>.json and logs into <results-dir> and
prints the summary table.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVER_DIR = os.path.join(ROOT, "tests", "livekit-server")
SDK_DIR = os.path.join(ROOT, "tests", "livekit-sdk")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "program"))
from program import room_token  # noqa: E402  (the room service's token, as the tests mint it)

SERVER_ADDRESS = "10.77.0.1"
CLIENT_ADDRESS = "10.77.0.2"
ROOM = "room-1"
CLEAN_DB = 30.0
WAIT_S = 30.0

LOSSY = "set 0.03 30 50"  # loss, delay bounds in ms, each way
DELAYED = "set 0 30 50"
DIRECT = "set 0 0 0"


def wait_for(probe, what, limit=WAIT_S):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for " + what)


class Child:
    """A child with JSON-line reports on stdout, each stamped on arrival."""

    def __init__(self, name, argv, log_dir, env=None):
        self.name = name
        self.log = open(os.path.join(log_dir, name + ".log"), "w")
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, text=True, env=env, start_new_session=True)
        self.reports = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                report = json.loads(line)
            except ValueError:
                report = None
            if not isinstance(report, dict):
                self.log.write(line)
                continue
            report.setdefault("t", time.monotonic())  # the log keeps the arrival time too
            self.log.write(json.dumps(report) + "\n")
            with self.lock:
                self.reports.append(report)

    def events(self, name=None):
        with self.lock:
            return [r for r in self.reports if name is None or r.get("event") == name]

    def wait(self, name, after=0.0, limit=WAIT_S):
        return wait_for(lambda: next((r for r in self.events(name) if r["t"] >= after), None),
                        "the %s's %s" % (self.name, name), limit)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self, quit_line=None, limit=10):
        try:
            if quit_line:
                self.send(quit_line)
            self.process.stdin.close()
            self.process.wait(timeout=limit)
        except (OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.process.pid, 9)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.reader.join(timeout=5)
        self.log.close()


class Network:
    """Two namespaces of our own and the link between them."""

    def __init__(self, log_dir):
        tag = "%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
        self.server_ns, self.client_ns = "nb-srv-" + tag, "nb-cli-" + tag
        self.made = []
        for ns in (self.server_ns, self.client_ns):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            self.made.append(ns)
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        self.link = Child("link", ["/usr/bin/python3", os.path.join(HERE, "link.py"),
                                   self.server_ns, self.client_ns], log_dir)
        self.link.wait("ready", limit=10)
        for ns, dev, own, peer in ((self.server_ns, "nb0", SERVER_ADDRESS, CLIENT_ADDRESS),
                                   (self.client_ns, "nb1", CLIENT_ADDRESS, SERVER_ADDRESS)):
            subprocess.run(["ip", "-n", ns, "addr", "add", own, "peer", peer, "dev", dev], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", dev, "up"], check=True)

    def command(self, line):
        """Sends a link command; its answer's time is when it took effect."""
        count = len(self.link.events())
        self.link.send(line)
        wait_for(lambda: len(self.link.events()) > count, "the link's answer", 5)
        answer = self.link.events()[count]
        if answer.get("event") == "error":
            raise RuntimeError("link: " + answer["text"])
        return answer

    def run_in(self, ns, name, argv, log_dir, env=None):
        return Child(name, ["ip", "netns", "exec", ns, *argv], log_dir, env)

    def close(self):
        try:
            self.link.stop()
        finally:
            for ns in self.made:
                pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
                for pid in pids:
                    try:
                        os.kill(int(pid), 9)
                    except (ProcessLookupError, ValueError):
                        pass
                subprocess.run(["ip", "netns", "del", ns])


def camera_trace(path):
    """(time, checksum) of every frame the camera library sent."""
    frames = []
    try:
        with open(path) as trace:
            for line in trace:
                if line.startswith("send "):
                    fields = dict(p.split("=", 1) for p in line.split()[1:] if "=" in p)
                    frames.append((float(fields["t"]), fields["sum"]))
    except FileNotFoundError:
        pass
    return frames


class Session:
    """Server, persona and our client across the link, with the row's link set first."""

    def __init__(self, log_dir, client_path, link_setting, audio=False):
        self.log_dir = log_dir
        self.net = Network(log_dir)
        self.server = self.persona = self.client = None
        self.home = tempfile.mkdtemp(prefix="netbench-")
        self.trace_path = os.path.join(self.home, "camera.trace")
        try:
            self.net.command(link_setting)
            self.server = self.net.run_in(self.net.server_ns, "server", [
                "node", os.path.join(SERVER_DIR, "server.mjs"), "--address", SERVER_ADDRESS, "--no-persona"],
                log_dir)
            self.port = self.server.wait("listening")["port"]
            url = "ws://%s:%d" % (SERVER_ADDRESS, self.port)
            self.persona = self.net.run_in(self.net.server_ns, "persona", [
                os.path.join(SDK_DIR, "sdk-node"), os.path.join(SDK_DIR, "publisher.mjs"),
                "--url", url, "--room", ROOM], log_dir)
            self.persona.wait("published")
            if audio:
                self.persona.send("publish-audio")
                self.persona.wait("audio_published")
            env = dict(os.environ, NETBENCH_TOKEN=room_token("viewer", ROOM),
                       XDG_RUNTIME_DIR=self.home, NEVATRO_CAMERA_TRACE=self.trace_path,
                       NEVATRO_CAMERA_SNAPSHOT=os.path.join(log_dir, "camera.png"),
                       NEVATRO_LOG="info")
            self.client = self.net.run_in(self.net.client_ns, "client", [client_path, url], log_dir, env)
            self.client.wait("started", limit=WAIT_S)
        except BaseException:
            self.close()
            raise

    def pictures(self):
        return self.client.events("picture")

    def first_clean(self, after=0.0):
        return wait_for(lambda: next((p for p in self.pictures() if p["t"] >= after and clean(p)), None),
                        "a clean picture at the camera")

    def close(self):
        for child, quit_line in ((self.client, None), (self.persona, "quit"),
                                 (self.server, '{"cmd":"quit"}')):
            if child:
                child.stop(quit_line)
        self.net.close()

    def facts(self):
        """What every row reports: the session's troubles and the camera's placeholder."""
        with open(os.path.join(self.log_dir, "client.log"), errors="replace") as log:
            lines = log.read().splitlines()
        statuses = [s["state"] for s in self.client.events("status")]
        pictures = self.pictures()
        persona_at = pictures[0]["t"] if pictures else float("inf")
        return {
            "disconnected": sum("vcam: disconnected" in line for line in lines),
            "idle": statuses.count("idle"),
            "statuses": statuses,
            "sizes": sorted({"%dx%d" % (e["width"], e["height"]) for e in self.client.events("status")
                             if "width" in e}),
            # The camera shows the placeholder from its start until the persona's first picture.
            "placeholder_calls": sum(1 for e in self.client.events("placeholder") if e["t"] > persona_at),
            "unjudged": sum(e["count"] for e in self.client.events("unjudged")),
            "viewer_joins": sum(1 for r in self.server.events("joined") if r.get("identity") == "viewer"),
            "viewer_resumes": sum(1 for r in self.server.events("resumed") if r.get("identity") == "viewer"),
            "server_ended": self.server.process.poll(),
            "server_events": sorted({r.get("event") for r in self.server.events()} - {None}),
        }


def clean(picture):
    return picture.get("number") is not None and picture.get("psnr", 0) >= CLEAN_DB


def picture_figures(pictures, start, end):
    """Clean share, longest corrupted run, longest time without a new picture
    and new pictures per second over [start, end)."""
    window = [p for p in pictures if start <= p["t"] < end]
    if not window:
        return {"pictures": 0, "clean_pct": 0.0, "longest_corrupted_ms": (end - start) * 1000,
                "longest_freeze_ms": (end - start) * 1000, "new_per_s": 0.0, "median_psnr": None}
    clean_count = sum(1 for p in window if clean(p))
    longest, run_start = 0.0, None
    for p in window:
        if not clean(p):
            run_start = p["t"] if run_start is None else run_start
        elif run_start is not None:
            longest = max(longest, p["t"] - run_start)
            run_start = None
    if run_start is not None:
        longest = max(longest, end - run_start)
    fresh, previous, times = 0, object(), [start]
    for p in window:
        if p.get("number") is None or p["number"] != previous:
            fresh += 1
            times.append(p["t"])
        previous = p.get("number")
    times.append(end)
    psnrs = sorted(p["psnr"] for p in window if p.get("psnr") is not None)
    return {
        "pictures": len(window),
        "clean_pct": 100.0 * clean_count / len(window),
        "longest_corrupted_ms": longest * 1000,
        "longest_freeze_ms": max(b - a for a, b in zip(times, times[1:])) * 1000,
        "new_per_s": fresh / (end - start),
        "median_psnr": psnrs[len(psnrs) // 2] if psnrs else None,
    }


def first_clean_after(pictures, moment, newer_than):
    """Seconds from `moment` to the first clean picture at or after it that was
    drawn after `newer_than` (a frame number), or None."""
    for p in pictures:
        if p["t"] >= moment and clean(p) and p["number"] > newer_than:
            return p["t"] - moment
    return None


def last_number_before(pictures, moment):
    numbers = [p["number"] for p in pictures if p["t"] < moment and p.get("number") is not None]
    return max(numbers) if numbers else -1


# Each row: a function of the results directory and the client's path.

LOSS_WINDOW_S = 30.0


def row_loss(log_dir, client):
    s = Session(log_dir, client, LOSSY)
    try:
        try:
            first = s.first_clean()["t"]
            result = {}
        except RuntimeError:
            # Counted from the join instead: nothing clean at all is the figure.
            first = s.client.events("started")[0]["t"]
            result = {"never_clean": True}
        time.sleep(max(0.0, first + LOSS_WINDOW_S - time.monotonic()))
        result.update({"link": s.net.command("stats"), **s.facts(),
                       **picture_figures(s.pictures(), first, first + LOSS_WINDOW_S)})
    finally:
        s.close()
    return result


def cut_row(log_dir, client, cut_command, settle_s):
    """A cut 3 s into clean streaming: the first clean new picture from the
    link's return on, and the pictures during and after it. Pictures may keep
    coming over the media path during a signalling cut: the figure counts from
    the link's return, with a picture newer than any seen before it."""
    s = Session(log_dir, client, DELAYED)
    try:
        first = s.first_clean()["t"]
        time.sleep(max(0.0, first + 3.0 - time.monotonic()))
        cut = s.net.command(cut_command(s.port))
        back = cut["until"]
        time.sleep(max(0.0, back + settle_s - time.monotonic()))
        pictures = s.pictures()
        result = {**s.facts(),
                  "clean_after_s": first_clean_after(pictures, back, last_number_before(pictures, back)),
                  "during": picture_figures(pictures, cut["at"], back),
                  "after": picture_figures(pictures, back + 2.0, back + settle_s)}
    finally:
        s.close()
    return result


def row_outage(log_dir, client):
    return cut_row(log_dir, client, lambda port: "outage 2", 6.0)


def row_signal(log_dir, client):
    return cut_row(log_dir, client, lambda port: "cut-tcp %d 10 reset" % port, 8.0)


def row_audio(log_dir, client):
    s = Session(log_dir, client, DIRECT, audio=True)
    try:
        first = s.first_clean()["t"]
        time.sleep(max(0.0, first + 2.0 - time.monotonic()))
        s.persona.send("unpublish-audio")
        s.persona.wait("audio_unpublished")
        time.sleep(1.0)
        s.persona.send("publish-audio")
        s.persona.wait("audio_published")
        time.sleep(4.0)
        trace = camera_trace(s.trace_path)
        s_end = time.monotonic()
        placeholder = trace[0][1] if trace else None
        persona_at = next((t for t, checksum in trace if checksum != placeholder), None)
        result = {**s.facts(),
                  "placeholder_frames": sum(1 for t, checksum in trace
                                            if persona_at is not None and t > persona_at
                                            and checksum == placeholder),
                  # the clean link's pace, once the stream has settled
                  "pictures": picture_figures(s.pictures(), first + 2.0, s_end)}
    finally:
        s.close()
    return result


def row_video(log_dir, client):
    s = Session(log_dir, client, DIRECT)
    try:
        first = s.first_clean()["t"]
        time.sleep(max(0.0, first + 2.0 - time.monotonic()))
        s.persona.send("unpublish")
        gone = s.persona.wait("unpublished")
        time.sleep(1.0)
        sent = time.monotonic()
        s.persona.send("publish")
        published = s.persona.wait("published", after=sent)
        time.sleep(5.0)
        pictures = s.pictures()
        # The room has the track once the server has its media: from then on
        # it is the subscriber's time (the SDK's own publishing comes before).
        at_server = s.server.wait("track_published", after=sent)["t"]
        result = {**s.facts(), "clean_after_s": first_clean_after(pictures, at_server, gone["number"]),
                  "clean_after_command_s": first_clean_after(pictures, sent, gone["number"]),
                  "published_after_s": published["t"] - sent, "at_server_after_s": at_server - sent}
    finally:
        s.close()
    return result


ROWS = {"loss": row_loss, "outage": row_outage, "signal": row_signal, "audio": row_audio,
        "video": row_video}


def ms(seconds):
    return "none" if seconds is None else "%.0f ms" % (seconds * 1000)


def verdict(ok):
    return "met" if ok else "NOT met"


def summary(results):
    """`results`: (row name, run label, figures) in the order run."""
    lines = []

    def row(name, figure, goal, ok):
        lines.append("| %s | %s | %s | %s |" % (name + label if name else "", figure, goal, verdict(ok)))

    lines.append("| link | measured | goal | |")
    lines.append("|---|---|---|---|")
    notes = []
    for name, label, r in results:
        if "error" in r:
            lines.append("| %s%s | FAILED: %s | | |" % (name, label, r["error"]))
            continue
        if r.get("sizes", ["1280x720"]) != ["1280x720"]:
            notes.append("%s%s: the camera got the persona at %s" % (name, label, ", ".join(r["sizes"])))
        if r.get("server_ended") is not None:
            notes.append("%s%s: the test server ended during the row (status %s; see its server.log)" % (
                name, label, r["server_ended"]))
        trouble = r["disconnected"] + r["idle"]
        if name == "loss":
            row("3 % loss, 40 ± 10 ms each way", "%.1f %% clean (median PSNR %s dB)%s; %d disconnected" % (
                r["clean_pct"], r["median_psnr"], ", never clean" if r.get("never_clean") else "",
                r["disconnected"]), "≥ 98 % clean", r["clean_pct"] >= 98 and not r.get("never_clean"))
            row("", "longest corrupted run %.0f ms (longest without a new picture %.0f ms)" % (
                r["longest_corrupted_ms"], r["longest_freeze_ms"]), "≤ 300 ms",
                r["longest_corrupted_ms"] <= 300)
            row("", "%.1f new pictures/s" % r["new_per_s"], "≥ 27/s", r["new_per_s"] >= 27)
        elif name == "outage":
            after = r["clean_after_s"]
            row("2 s outage", "clean again after %s; %d disconnected, %d idle" % (
                ms(after), r["disconnected"], r["idle"]), "within 1 s; none",
                after is not None and after <= 1.0 and trouble == 0)
        elif name == "signal":
            after = r["clean_after_s"]
            row("signalling cut 10 s", "clean %s after; %d disconnected, %d idle; joins %d, resumes %d" % (
                ms(after), r["disconnected"], r["idle"], r["viewer_joins"], r.get("viewer_resumes", 0)),
                "within 2 s; no idle",
                after is not None and after <= 2.0 and trouble == 0)
        elif name == "audio":
            shown = r["placeholder_frames"] + r["placeholder_calls"]
            row("audio republished", "%d placeholder frames at the camera (%d placeholder calls); "
                "%.1f new pictures/s on this clean link" % (
                    r["placeholder_frames"], r["placeholder_calls"], r["pictures"]["new_per_s"]),
                "none", shown == 0)
        elif name == "video":
            after = r["clean_after_s"]
            row("video republished (loopback)", "first new clean picture %s after the server had the "
                "track (%s after the publish command, the SDK's publish took %s of it)" % (
                    ms(after), ms(r["clean_after_command_s"]), ms(r["at_server_after_s"])),
                "within 500 ms", after is not None and after <= 0.5)
    return "\n".join(lines + [""] + notes)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    client, out = os.path.realpath(argv[1]), argv[2]
    names = argv[3:] or list(ROWS)
    runs = int(os.environ.get("NETBENCH_RUNS", "1"))
    results = []
    for run in range(1, runs + 1):
        for name in names:
            tag = name if runs == 1 else "%s-%d" % (name, run)
            log_dir = os.path.join(out, tag)
            os.makedirs(log_dir, exist_ok=True)
            load = os.getloadavg()[0]
            started = time.monotonic()
            try:
                result = ROWS[name](log_dir, client)
            except Exception as error:  # noqa: BLE001 (a failed row is its result)
                result = {"error": str(error)}
            result["load"] = [load, os.getloadavg()[0]]
            result["seconds"] = time.monotonic() - started
            with open(os.path.join(out, tag + ".json"), "w") as f:
                json.dump(result, f, indent=1)
            print("%s: done in %.0f s (load %.1f -> %.1f)" % (tag, result["seconds"], *result["load"]),
                  file=sys.stderr)
            results.append((name, "" if runs == 1 else " (run %d)" % run, result))
    results.sort(key=lambda entry: names.index(entry[0]))  # a row's runs together
    print(summary(results))
    loads = [x for _, _, r in results for x in r["load"]]
    print("\nload average (1 min) during the rows: %.1f .. %.1f on %d cores" % (
        min(loads), max(loads), os.cpu_count()))
    return 0 if all("error" not in r for _, _, r in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
