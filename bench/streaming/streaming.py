#!/usr/bin/python3
"""Streaming measurements of the desktop program, observed from outside it.

  streaming.py run <nevatro-desktop> <result.json>   one run (see run.sh)
  streaming.py decoder <result.json> [runs]          GStreamer's decoder alone
  streaming.py show-run <n> <result.json> <log>      one run's line
  streaming.py summary <decoder.json> <result.json>...
                                                     medians, worst and goals

A run starts the room test server (tests/livekit-server) publishing the
persona's 1280x720 30 fps VP8 video, then the program twice, one after the
other, each on a page that calls vcam_start when told to:
  traced   - with the camera library's trace on (NEVATRO_CAMERA_TRACE), which
             checksums every frame inside the program's process. It gives
             first_frame (from the page's vcam_start call to the trace's first
             frame that is not the placeholder: every frame before the start
             is the placeholder, so its checksum tells the two apart) and fps
             (new persona pictures per second at the camera);
  untraced - without the trace, so without its checksums: the program's own
             cost. Its streaming window starts a settling time after the
             page's "streaming" event.
Both measure the program's own process (not its web processes, not the server
and its encoder) in CPU seconds per second, from /proc/<pid>/stat, over a
window of streaming and, before the start, while idle (placeholder only).
The decoder figure is gst-launch-1.0 decoding the same kind of stream (the
server's encoder and settings, encoded once to a file beforehand) into a
fakesink clocked at 30 fps, measured the same way.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "program"))
import program as e2e_program  # noqa: E402  (room server, token, environment, program runner)
from program import e2e  # noqa: E402  (page server, waiting)

e2e.SITE = os.path.join(HERE, "site")
WIDTH, HEIGHT, FPS = 1280, 720, 30
IDLE_WINDOW_S = 3.0
TRACE_SETTLE_S = 0.5  # the page ready, the camera's first frames
SETTLE_S = 1.0  # after the first persona frame, before the streaming window
WINDOW_S = 10.0
GOAL_FIRST_FRAME_MEDIAN_MS = 500
GOAL_FIRST_FRAME_WORST_MS = 800
GOAL_CPU_RATIO = 1.5
TICKS = os.sysconf("SC_CLK_TCK")
THREADS_SHOWN = 6
# STREAMING_PICTURE=pan: the persona's checkerboard panning (every block
# moves) instead of its ball moving over black (little changes between
# pictures).
PICTURE = os.environ.get("STREAMING_PICTURE", "ball")
PATTERN = {"ball": "pattern=ball", "pan": "pattern=checkers-8 horizontal-speed=2"}[PICTURE]
# The same source and encoder as the test server's persona video (here not
# live: encoded ahead, as fast as it goes).
SOURCE = "videotestsrc %s num-buffers={frames} ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1" % (
    PATTERN, WIDTH, HEIGHT, FPS)
# STREAMING_CODEC=AV1: the persona's AV1 (libaom) video instead of VP8.
CODEC = os.environ.get("STREAMING_CODEC", "VP8").upper()
# The program's own AV1 decoder runs in bench_streaming_launch (gst-launch-1.0
# with our elements; BENCH_LAUNCH, set by run.sh); libaom's av1dec beside it
# for comparison.
LAUNCH = os.environ.get("BENCH_LAUNCH", "bench_streaming_launch")
ENCODER, DECODERS = {
    "VP8": ("vp8enc deadline=1 keyframe-max-dist=30", [("vp8dec", "gst-launch-1.0", "vp8dec")]),
    "AV1": ("av1enc usage-profile=realtime cpu-used=9 threads=2 target-bitrate=2000 keyframe-max-dist=30"
            " ! av1parse", [("dav1d (nevatroav1dec)", LAUNCH, "nevatroav1dec"),
                            ("libaom (av1parse ! av1dec)", "gst-launch-1.0", "av1parse ! av1dec")]),
}[CODEC]


def cpu_seconds(stat_path):
    """utime + stime from a /proc stat file, in seconds."""
    with open(stat_path) as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_cpu_seconds(pid):
    """utime + stime of each thread of a process, by thread id: (name, seconds)."""
    threads = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "comm")) as comm:
                name = comm.read().strip()
            threads[tid] = (name, cpu_seconds(os.path.join(task, tid, "stat")))
        except OSError:
            pass  # ended meanwhile
    return threads


def cpu_per_second(pid, seconds):
    """The process's CPU seconds per wall second over the next `seconds` (all
    its threads), the window's start, and the busiest threads' shares by name."""
    threads = thread_cpu_seconds(pid)
    cpu, start = cpu_seconds("/proc/%d/stat" % pid), time.monotonic()
    time.sleep(seconds)
    total = cpu_seconds("/proc/%d/stat" % pid)
    wall = time.monotonic() - start
    by_name = {}
    for tid, (name, now) in thread_cpu_seconds(pid).items():
        by_name[name] = by_name.get(name, 0.0) + (now - threads.get(tid, (name, 0.0))[1]) / wall
    busiest = sorted(by_name.items(), key=lambda item: -item[1])[:THREADS_SHOWN]
    return (total - cpu) / wall, start, busiest


class Trace:
    """The camera library's trace: (monotonic time, checksum) of every frame sent."""

    def __init__(self, path):
        self.path = path
        self.frames = []
        self.partial = ""
        self.offset = 0

    def read(self):
        try:
            with open(self.path) as trace:
                trace.seek(self.offset)
                text = trace.read()
                self.offset = trace.tell()
        except FileNotFoundError:
            return self.frames
        lines = (self.partial + text).split("\n")
        self.partial = lines.pop()
        for line in lines:
            if not line.startswith("send "):
                continue
            fields = dict(part.split("=", 1) for part in line.split()[1:] if "=" in part)
            self.frames.append((float(fields["t"]), fields["sum"]))
        return self.frames


def wall_minus_monotonic():
    """CLOCK_REALTIME - CLOCK_MONOTONIC in seconds (the trace is monotonic, the page wall-clock)."""
    samples = []
    for _ in range(5):
        before = time.monotonic()
        wall = time.time()
        after = time.monotonic()
        samples.append((after - before, wall - (before + after) / 2))
    return min(samples)[1]


def start_program(path, reports, home, room_query, traced):
    """The program on the benchmark's page, once the page is ready; and its trace."""
    env = e2e_program.program_env(home)
    env.pop("NEVATRO_LOG", None)
    if traced:
        # the room client's debug lines that time the first packet and picture
        env["NEVATRO_LOG"] = "info,livekit=warn,libwebrtc=warn,livekit::media=debug"
    else:
        env.pop("NEVATRO_CAMERA_TRACE")
    env["NEVATRO_WEB_URL"] = "http://localhost:%d/?%s" % (e2e.PORT, room_query)
    program = e2e_program.Program(path, env)
    ready = reports.next("ready")
    if "failed" in ready:
        raise RuntimeError("the page failed: " + ready["failed"])
    return program, Trace(env.get("NEVATRO_CAMERA_TRACE", ""))


def media_ready_ms(program):
    """What the background start of GStreamer took (registry, plugins), from its log line."""
    line = next(iter(program.has("GStreamer ready in ")), None)
    if line is None:
        return None
    return float(line.rsplit("GStreamer ready in ", 1)[1].split()[0])


def measure(result_path, body):
    """Runs body() -> result with the page server up; writes the result or the failure."""
    site = e2e.Site()
    server = e2e.start_server(site)
    try:
        result = body(site)
    except Exception as error:  # noqa: BLE001 (the run's failure is the result)
        result = {"error": str(error)}
    finally:
        for started_program in e2e_program.STARTED:
            started_program.stop()
        server.shutdown()
    with open(result_path, "w") as out:
        json.dump(result, out)
    return 0 if "error" not in result else 1


def streaming_phase(path, site, reports, room, identity, traced):
    """One program from idle through vcam_start to a window of streaming; stopped at the end.
    Traced: the first persona frame and the pictures per second from the camera trace.
    Untraced: the window starts SETTLE_S after the page's "streaming" event."""
    go = "go-" + identity
    query = "ws=ws://127.0.0.1:%d&token=%s&go=%s" % (
        room.port, e2e_program.room_token(identity, "room-1"), go)
    with tempfile.TemporaryDirectory(prefix="nevatro-bench-") as home:
        program, trace = start_program(path, reports, home, query, traced)
        if traced:
            e2e.wait_for(lambda: len(trace.read()) >= 10, "placeholder frames at the camera")
        else:
            time.sleep(TRACE_SETTLE_S)
        idle_cpu, _, _ = cpu_per_second(program.process.pid, IDLE_WINDOW_S)
        result = {"idle_cpu": idle_cpu}
        if traced:
            placeholders = {checksum for _, checksum in trace.read()}
            if len(placeholders) != 1:
                raise RuntimeError("the camera showed %d pictures before the start" % len(placeholders))
            placeholder = placeholders.pop()
            offset = wall_minus_monotonic()
            go_at = time.monotonic()

        site.step(go).set()

        if traced:
            def first_persona_frame():
                return next((t for t, checksum in trace.read() if checksum != placeholder), None)

            first = e2e.wait_for(first_persona_frame, "a persona frame at the camera")
        started = reports.next("started")
        if "failed" in started:
            raise RuntimeError("vcam_start failed: " + started["failed"])
        streaming = reports.next("streaming")
        if streaming["vcam"] != {"state": "streaming", "source_width": WIDTH, "source_height": HEIGHT}:
            raise RuntimeError("the camera reported " + json.dumps(streaming["vcam"]))
        if not traced:
            first = time.monotonic()

        time.sleep(max(0.0, first + SETTLE_S - time.monotonic()))
        if program.process.poll() is not None:
            raise RuntimeError("the program ended early (status %s)" % program.process.returncode)
        stream_cpu, window_start, threads = cpu_per_second(program.process.pid, WINDOW_S)
        result.update({"stream_cpu": stream_cpu, "threads": threads})
        if traced:
            frames = [f for f in trace.read() if window_start <= f[0] < window_start + WINDOW_S]
            fresh = sum(1 for prev, cur in zip(frames, frames[1:]) if cur[1] != prev[1])
            sent = started["sent"]

            def since_sent(text):
                at = program.arrival(text, go_at)
                return None if at is None else (at + offset) * 1000.0 - sent

            result.update({
                "first_frame_ms": (first + offset) * 1000.0 - sent,
                "first_rtp_ms": since_sent("first RTP packet"),
                "first_decoded_ms": since_sent("first decoded picture"),
                "media_ready_ms": media_ready_ms(program),
                "answered_ms": started["answered"] - sent,
                "streaming_event_ms": streaming["at"] - sent,
                "fps": fresh / WINDOW_S,
                "camera_fps": len(frames) / WINDOW_S,
            })
        program.stop()  # frees the camera for the next phase
        return result


def run(path, result_path):
    """The traced phase (first frame, pictures per second, CPU with the trace),
    then the untraced one (CPU without the trace's checksums), in one room."""
    room = e2e_program.RoomServer()

    def body(site):
        room.command({"cmd": "publish", "codec": CODEC, "width": WIDTH, "height": HEIGHT, "picture": PICTURE})
        room.wait("published")
        reports = e2e_program.Reports(site)
        result = streaming_phase(path, site, reports, room, "viewer", traced=True)
        result["untraced"] = streaming_phase(path, site, reports, room, "viewer-untraced", traced=False)
        return result

    try:
        return measure(result_path, body)
    finally:
        room.stop()


def decoder(result_path, runs):
    """Each decoder decoding a file of the persona's kind of stream at 30 fps,
    encoder excluded; the first is the program's. fakevideosink reads planes
    through video meta, as the program's frame stream does, so a decoder
    hands its pictures on there as it does in the program."""
    seconds = SETTLE_S + WINDOW_S + 1.0
    figures = {}
    with tempfile.TemporaryDirectory(prefix="nevatro-bench-decoder-") as tmp:
        video = os.path.join(tmp, "persona.mkv")
        frames = int(seconds * FPS)
        encode = "%s ! %s ! matroskamux ! filesink location=%s" % (SOURCE.format(frames=frames), ENCODER, video)
        subprocess.run(["gst-launch-1.0", "-q"] + encode.split(), check=True)
        for _ in range(runs):
            for name, launcher, chain in DECODERS:
                decode = "filesrc location=%s ! matroskademux ! %s ! fakevideosink sync=true" % (video, chain)
                process = subprocess.Popen([launcher, "-q"] + decode.split())
                time.sleep(SETTLE_S)
                cpu, _, _ = cpu_per_second(process.pid, WINDOW_S)
                if process.wait() != 0:
                    raise RuntimeError("%s failed decoding" % name)
                figures.setdefault(name, []).append(cpu)
    with open(result_path, "w") as out:
        json.dump({"decoders": [[name, figures[name]] for name, _, _ in DECODERS]}, out)
    return 0


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as error:
        return {"error": "no result: %s" % error}


def show_run(number, path, log_path):
    result = load(path)
    if "error" in result:
        print("run %s: FAILED: %s" % (number, result["error"]))
        try:
            with open(log_path, errors="replace") as log:
                for line in log.read().splitlines()[-20:]:
                    print("    " + line)
        except OSError:
            pass
        return
    untraced = result["untraced"]
    print("run %s: first frame %.0f ms (answered %s, first RTP %s, first decoded %s, streaming event %.0f ms); "
          "CPU %.3f s/s streaming, %.3f idle (traced: %.3f, %.3f); %.1f new persona pictures/s" % (
              number, result["first_frame_ms"], ms_text(result["answered_ms"]),
              ms_text(result.get("first_rtp_ms")), ms_text(result.get("first_decoded_ms")),
              result["streaming_event_ms"], untraced["stream_cpu"], untraced["idle_cpu"],
              result["stream_cpu"], result["idle_cpu"], result["fps"]))


def ms_text(value):
    return "n/a" if value is None else "%.0f ms" % value


def median_text(results, key):
    values = [r[key] for r in results if r.get(key) is not None]
    if not values:
        return "n/a"
    return "median %.0f ms (%.0f..%.0f)" % (statistics.median(values), min(values), max(values))


def threads_text(threads):
    return ", ".join("%s %.3f" % (name, cpu) for name, cpu in threads)


def summary(decoder_path, paths):
    results = [load(p) for p in paths]
    good = [r for r in results if "error" not in r]
    print()
    print("streaming in nevatro-desktop: %d of %d runs measured" % (len(good), len(results)))
    if not good:
        return 1
    first = [r["first_frame_ms"] for r in good]
    median, worst = statistics.median(first), max(first)
    print("  persona: %s, 1280x720 %s" % (CODEC, PICTURE))
    print("  GStreamer registry: %s" % os.environ.get("BENCH_REGISTRY_TEXT", "fresh in every run"))
    print("  vcam_start -> first persona frame at the camera: median %.0f ms, worst %.0f ms"
          "   goal: median <= %d ms, worst <= %d ms: %s" % (
              median, worst, GOAL_FIRST_FRAME_MEDIAN_MS, GOAL_FIRST_FRAME_WORST_MS,
              "met" if median <= GOAL_FIRST_FRAME_MEDIAN_MS and worst <= GOAL_FIRST_FRAME_WORST_MS
              else "NOT met"))
    print("    of which, from the page's call: vcam_start answered %s; first RTP packet %s; "
          "first decoded picture %s" % (median_text(good, "answered_ms"), median_text(good, "first_rtp_ms"),
                                        median_text(good, "first_decoded_ms")))
    ready = [r["media_ready_ms"] for r in good if r.get("media_ready_ms") is not None]
    if ready:
        print("  GStreamer's start (registry, plugins) on its background thread after the window: "
              "median %.0f ms (%.0f..%.0f)" % (statistics.median(ready), min(ready), max(ready)))
    plain = [r["untraced"] for r in good]
    stream = statistics.median(u["stream_cpu"] for u in plain)
    print("  program CPU streaming %dx%d %d fps: %.3f s/s (%.3f..%.3f), idle %.3f" % (
        WIDTH, HEIGHT, FPS, stream, min(u["stream_cpu"] for u in plain),
        max(u["stream_cpu"] for u in plain), statistics.median(u["idle_cpu"] for u in plain)))
    middle = sorted(plain, key=lambda u: u["stream_cpu"])[len(plain) // 2]
    print("    busiest threads (median run), s/s: " + threads_text(middle.get("threads", [])))
    traced = statistics.median(r["stream_cpu"] for r in good)
    print("  with the camera trace (times the first frame; checksums every frame): %.3f s/s streaming, "
          "%.3f idle; its cost ~%.3f s/s" % (
              traced, statistics.median(r["idle_cpu"] for r in good), traced - stream))
    print("    %.1f new persona pictures/s, %.1f frames/s at the camera" % (
        statistics.median(r["fps"] for r in good), statistics.median(r["camera_fps"] for r in good)))
    decoded = load(decoder_path)
    if "error" in decoded or not decoded.get("decoders"):
        print("  decoder alone: n/a (%s)" % decoded.get("error", "no figure"))
        return 1
    print("  each decoder alone (filesrc ! matroskademux ! <decoder> ! fakevideosink sync=true), s/s:")
    for name, cpu in decoded["decoders"]:
        print("    %s: %.3f (%s)" % (name, statistics.median(cpu), ", ".join("%.3f" % c for c in cpu)))
    name, cpu = decoded["decoders"][0]
    alone = statistics.median(cpu)
    ratio = stream / alone
    print("  program / the program's decoder (%s) alone: %.2fx (with the trace %.2fx)   goal: within %.1fx: %s" % (
        name, ratio, traced / alone, GOAL_CPU_RATIO, "met" if ratio <= GOAL_CPU_RATIO else "NOT met"))
    return 0 if len(good) == len(results) else 1


def main(argv):
    if len(argv) == 4 and argv[1] == "run":
        return run(argv[2], argv[3])
    if len(argv) in (3, 4) and argv[1] == "decoder":
        return decoder(argv[2], int(argv[3]) if len(argv) == 4 else 3)
    if len(argv) == 5 and argv[1] == "show-run":
        show_run(argv[2], argv[3], argv[4])
        return 0
    if len(argv) >= 4 and argv[1] == "summary":
        return summary(argv[2], argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
