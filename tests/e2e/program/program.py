#!/usr/bin/python3
"""End-to-end check of the built desktop program (see run.sh): serves the
test page on http://localhost:3000, stands in for the tray host, drives the
page's commands and events, the tray menu, the close to tray and a second
launch.

usage: program.py <scenario> <nevatro-desktop> [screenshot path]
scenarios: desktop, streaming, streaming-sdk (the persona published by LiveKit's SDK), order, leftovers
"""

import base64
import ctypes
import hashlib
import hmac
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import e2e  # noqa: E402  (the shell's e2e pieces: server, watcher, waiting)
from e2e import Failure, Reports, check, flatten, wait_for  # noqa: E402
from gi.repository import GLib  # noqa: E402

e2e.SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
IDENTIFIER = "io.nevatro.desktop"
ROOM_SERVER = os.path.join(os.path.dirname(e2e.HERE), "livekit-server")
SDK_PEERS = os.path.join(os.path.dirname(e2e.HERE), "livekit-sdk")
STARTED = []  # every program started, stopped at the end


def program_env(home):
    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    env.update({
        "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
        "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "NEVATRO_CAMERA_TRACE": os.path.join(home, "camera.trace"),
        # its temporary files (the tray's pictures) go with the home, also when it is killed
        "TMPDIR": os.path.join(home, "tmp"),
    })
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    return env


class Program:
    """The running program; its output (log lines) is collected."""

    def __init__(self, path, env):
        STARTED.append(self)
        self.lines = []
        self.arrived = []  # time.monotonic() of each line's arrival
        self.lock = threading.Lock()
        self.process = subprocess.Popen([path], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            print("program:", line, flush=True)
            with self.lock:
                self.lines.append(line)
                self.arrived.append(time.monotonic())

    def arrival(self, text, since=0.0):
        """time.monotonic() when the first line with `text` arrived at or after `since`, else None."""
        with self.lock:
            return next((at for line, at in zip(self.lines, self.arrived) if at >= since and text in line), None)

    def has(self, text):
        with self.lock:
            return [line for line in self.lines if text in line]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def tray_of(watcher):
    sender, item = wait_for(lambda: watcher.items and watcher.items[0], "the tray icon's registration")
    path = item if item.startswith("/") else "/org/ayatana/NotificationItem/main"
    props = watcher.call(sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
    return sender, props


def menu_of(watcher, sender, props):
    return flatten(watcher.call(sender, props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                                GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1])["children"]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(window):
    """What a window manager's close button sends: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the test display")
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def windows_named(env, title, visible=True):
    """The X ids of the windows whose title matches, only mapped ones if visible."""
    command = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", title]
    return subprocess.run(command, capture_output=True, text=True, env=env).stdout.split()


def main_windows(env, visible):
    """The X ids of window "main" (by its title)."""
    return windows_named(env, "^Nevatro$", visible)


def labels(items):
    return [c["label"] if c["props"].get("type") != "separator" else "-" for c in items]


def scenario_desktop(site, path, watcher, env, args):
    env["NEVATRO_WEB_URL"] = "http://localhost:3000/"
    program = Program(path, env)
    reports = Reports(site)
    next_report = lambda _site, name: reports.next(name)  # noqa: E731
    r = next_report(site, "page")
    check("failed" not in r, "the page ran to its end" + (": " + r["failed"] if "failed" in r else ""))
    status = r["status"]
    check(set(status) == {"platform", "appVersion", "driver", "driverMessage", "vcam"} and
          status["vcam"] == {"state": "idle"},
          f"vcam_status answers a snapshot of an idle camera: {json.dumps(status)}")
    check(r["trayUpdate"] is None, "tray_update answers null")
    check(r["badTrayUpdate"] == {"rejected": 'invalid args `state` for command `tray_update`: '
                                             'invalid type: string "no", expected a boolean'},
          "a state that does not read is refused with its text")
    check(r["start"].get("rejected", "").startswith("could not join the room: "),
          f"vcam_start on an unreachable room fails: {r['start']}")
    check(r["after"]["vcam"] == {"state": "error", "message": r["start"]["rejected"]}, "and the camera reports the error")
    seen = []
    while not seen or seen[-1]["vcam"]["state"] != "error":
        seen.append(next_report(site, "vcam-status"))
    check(seen[-1]["vcam"] == r["after"]["vcam"],
          "a vcam-status event carries the error with the join text")

    sender, props = tray_of(watcher)
    check(props["Id"] == "main" and props["Title"] == "Nevatro", "the tray icon \"main\" is registered")
    items = menu_of(watcher, sender, props)
    check(labels(items)[:2] == ["Session: live", "Nevatro Camera: error (open Nevatro)"],
          f"the menu shows the pushed session and the camera: {labels(items)}")
    check("End Stream" in labels(items) and labels(items)[-2:] == ["Open Nevatro", "Quit Nevatro"],
          "with the live session's action and open/quit last")
    personas = next(c for c in items if c["label"] == "Persona")
    check([(c["label"], c["props"].get("toggle-state")) for c in personas["children"]]
          == [("None (original face)", 0), ("Ann", 1), ("Bo", 0)], "the persona submenu checks the active one")

    def click(node):
        watcher.call(sender, props["Menu"], "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (node["id"], "clicked", GLib.Variant("i", 0), 0)))

    click(personas["children"][2])
    check(next_report(site, "tray-command") == {"action": "persona", "personaId": "p:2"},
          "picking a persona sends tray-command with its id, colon kept")
    click(next(c for c in items if c["label"] == "End Stream"))
    check(next_report(site, "tray-command") == {"action": "stop"}, "End Stream sends the stop command")

    site.step("long-tray").set()
    check(next_report(site, "long-tray") == {"resolved": None}, "tray_update with 10,000 personas answers null")
    count = 10000

    def long_submenu():
        found = next(c for c in menu_of(watcher, sender, props) if c["label"] == "Persona")
        return len(found["children"]) == count + 1 and found
    personas = wait_for(long_submenu, "the 10,000 personas in the exported menu")["children"]
    check([c["label"] for c in personas] == ["None (original face)"] + [f"Persona {i}" for i in range(count)],
          "the exported menu holds every persona, in order")
    check([i for i, c in enumerate(personas) if c["props"].get("toggle-state") == 1] == [count],
          "and checks only the active one, the last")
    click(personas[5001])
    check(next_report(site, "tray-command") == {"action": "persona", "personaId": "p5000"},
          "a persona picked from the long menu sends its own id")

    # Close to tray: the window is hidden, the first close leaves its marker.
    windows = wait_for(lambda: main_windows(env, visible=True), "the window \"main\" on the display")
    marker = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER, "closed-once")
    for window in windows:
        ask_to_close(int(window))
    wait_for(lambda: os.path.exists(marker), "the closed-once marker")
    with open(marker, "rb") as f:
        check(f.read() == b"1", "closing the window writes the closed-once marker")
    check(program.process.poll() is None, "and the program keeps running")
    wait_for(lambda: not main_windows(env, visible=True), "the window to hide")
    notices = wait_for(lambda: windows_named(env, "^Nevatro is still running$"), "the first-close notice")
    print("ok: the first close shows the notice", flush=True)
    for notice in notices:
        ask_to_close(int(notice))
    wait_for(lambda: not windows_named(env, "^Nevatro is still running$"), "the notice to go")

    second = Program(path, env)
    wait_for(lambda: second.process.poll() is not None, "the second launch's exit")
    check(second.process.returncode == 0, "a second launch exits 0")
    check(second.has("virtual camera unavailable: Nevatro Camera is already in use by another Nevatro window"),
          "and logs that the camera is in use")
    check(program.process.poll() is None, "the first instance keeps running")
    wait_for(lambda: main_windows(env, visible=True), "the first window to come forward")
    print("ok: the first window comes forward", flush=True)
    if args:
        e2e.pump(1.0)  # painted, not only mapped
        subprocess.run([os.path.join(e2e.HERE, "screenshot.sh"), args[0]], check=True)
        with open(args[0], "rb") as shot:
            check(shot.read(8) == b"\x89PNG\r\n\x1a\n", "screenshot saved to " + args[0])


def scenario_leftovers(site, path, watcher, env, args):
    """Each way out leaves the temporary folder as it found it."""
    env["NEVATRO_WEB_URL"] = "http://localhost:3000/missing.html"  # no session: a quit asks nothing
    for way in ("quit", "SIGTERM", "SIGINT"):
        temporary = tempfile.mkdtemp(prefix="tmp-", dir=env["XDG_RUNTIME_DIR"])
        env["TMPDIR"] = temporary
        registered = len(watcher.items)
        program = Program(path, env)
        sender, item = wait_for(lambda: len(watcher.items) > registered and watcher.items[-1],
                                "the tray icon's registration")
        wait_for(lambda: os.listdir(temporary), "the tray's picture in the temporary folder")
        if way == "quit":
            path_ = item if item.startswith("/") else "/org/ayatana/NotificationItem/main"
            props = watcher.call(sender, path_, "org.freedesktop.DBus.Properties", "GetAll",
                                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
            quit_item = next(c for c in menu_of(watcher, sender, props) if c["label"] == "Quit Nevatro")
            watcher.call(sender, props["Menu"], "com.canonical.dbusmenu", "Event",
                         GLib.Variant("(isvu)", (quit_item["id"], "clicked", GLib.Variant("i", 0), 0)))
        else:
            program.process.send_signal(getattr(signal, way))
        wait_for(lambda: program.process.poll() is not None, "the program's exit by " + way)
        check(program.process.returncode == 0, f"{way} ends the program with code 0")
        check(os.listdir(temporary) == [], f"and leaves nothing in the temporary folder: {os.listdir(temporary)}")


# --- streaming against the room test server ---------------------------------

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def room_token(identity, room, key="devkey", secret=b"secret"):
    """An HS256 access token, as the room service signs them."""
    now = int(time.time())
    claims = {"iss": key, "sub": identity, "nbf": now - 10, "exp": now + 600,
              "video": {"roomJoin": True, "room": room}}
    signing = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(json.dumps(claims).encode())
    return signing + "." + b64url(hmac.new(secret, signing.encode(), hashlib.sha256).digest())


class Reporting:
    """A node script as a child in its own session: lines in, JSON reports out."""

    def __init__(self, argv, name):
        self.name = name
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        start_new_session=True)
        self.reports = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                report = json.loads(line)
            except ValueError:
                continue  # not a report (an SDK's own log line)
            if isinstance(report, dict):
                with self.lock:
                    self.reports.append(report)

    def all(self, event):
        with self.lock:
            return [r for r in self.reports if r.get("event") == event]

    def wait(self, event):
        return wait_for(lambda: self.all(event), f"the {self.name}'s {event}")[0]

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self, quit_line):
        """Ends the child with what it started (all in its own group)."""
        try:
            self.send(quit_line)
            self.process.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.process.pid, 9)
        except ProcessLookupError:
            pass
        self.process.wait()


class RoomServer(Reporting):
    """tests/livekit-server as a child: commands in, JSON reports out."""

    def __init__(self, arguments=()):
        subprocess.run([os.path.join(ROOM_SERVER, "install")], check=True, stdout=sys.stderr)
        super().__init__(["node", os.path.join(ROOM_SERVER, "server.mjs"), *arguments], "room server")
        try:
            self.port = self.wait("listening")["port"]
        except BaseException:  # its own session: nothing else would end it
            self.stop()
            raise

    def command(self, command):
        self.send(json.dumps(command))

    def stop(self):
        super().stop(json.dumps({"cmd": "quit"}))


class SdkPersona(Reporting):
    """The persona as LiveKit's own SDK publishes it (tests/livekit-sdk)."""

    def __init__(self, url, room):
        subprocess.run([os.path.join(SDK_PEERS, "install")], check=True, stdout=sys.stderr)
        super().__init__([os.path.join(SDK_PEERS, "sdk-node"), os.path.join(SDK_PEERS, "publisher.mjs"),
                          "--url", url, "--room", room], "SDK persona")

    def stop(self):
        super().stop("quit")


def frame_sums(trace_path):
    """The checksums of the frames the camera received, in order."""
    try:
        with open(trace_path) as trace:
            return [part[4:] for line in trace if line.startswith("send ")
                    for part in line.split() if part.startswith("sum=")]
    except FileNotFoundError:
        return []


def scenario_streaming(site, path, watcher, env, args):
    room = RoomServer()
    try:
        room.command({"cmd": "publish", "width": 640, "height": 360})
        room.wait("published")
        stream_into_camera(site, path, env, args, room, "127.0.0.1", (640, 360))
    finally:
        room.stop()


def scenario_streaming_sdk(site, path, watcher, env, args):
    """The persona published by LiveKit's own SDK, which gathers no loopback
    ICE candidates: the namespace gets a link with private addresses."""
    subprocess.run([os.path.join(SDK_PEERS, "test-link")], check=True)
    address = "10.250.0.1"
    room = RoomServer(["--address", address, "--no-persona"])
    persona = None
    try:
        persona = SdkPersona(f"ws://{address}:{room.port}", "room-1")
        persona.wait("published")
        stream_into_camera(site, path, env, args, room, address, (1280, 720))
    finally:
        if persona:
            persona.stop()
        room.stop()


def stream_into_camera(site, path, env, args, room, address, size):
    """The program joins the room at `address` from the page, streams the
    persona (of `size`) into the camera, and stops again."""
    reports = Reports(site)
    query = f"ws=ws://{address}:{room.port}&token={room_token('viewer', 'room-1')}"
    env["NEVATRO_WEB_URL"] = "http://localhost:3000/stream.html?" + query
    trace = env["NEVATRO_CAMERA_TRACE"]
    program = Program(path, env)
    started = reports.next("started")
    check("failed" not in started, f"vcam_start joins the room: {started}")
    check(started["vcam"]["state"] in ("connecting", "waiting_for_persona", "streaming"),
          "and answers with a snapshot of the joining camera")
    streaming = reports.next("streaming")
    check(streaming["vcam"] == {"state": "streaming", "source_width": size[0], "source_height": size[1]},
          "a vcam-status event reports streaming with the persona's size")
    placeholder = frame_sums(trace)[0]
    wait_for(lambda: len({s for s in frame_sums(trace) if s != placeholder}) >= 3,
             "live frames at the camera")
    check(True, "the camera gets live frames, not the placeholder")
    site.step("stop").set()
    check(reports.next("stopped")["vcam"] == {"state": "idle"}, "vcam_stop answers an idle camera")
    room.wait("client_leave")
    check(True, "and leaves the room")
    count = len(frame_sums(trace))
    wait_for(lambda: len(frame_sums(trace)) >= count + 5 and frame_sums(trace)[-3:] == [placeholder] * 3,
             "the placeholder at the camera again")
    check(True, "after the stop the camera shows the placeholder")
    if args:
        subprocess.run([os.path.join(e2e.HERE, "screenshot.sh"), args[0]], check=True)
    check(program.process.poll() is None, "the program runs on")


def scenario_order(site, path, watcher, env, args):
    """A page that does not await: 20 vcam_start, each with its own identity,
    then one vcam_stop. The last command issued decides the end."""
    starts = 20
    room = RoomServer(["--no-persona"])
    try:
        reports = Reports(site)
        tokens = ",".join(room_token(f"viewer-{i}", "room-1") for i in range(starts))
        env["NEVATRO_WEB_URL"] = (f"http://localhost:3000/order.html?ws=ws://127.0.0.1:{room.port}"
                                  f"&tokens={tokens}")
        program = Program(path, env)
        r = reports.next("answered")
        check("failed" not in r, "the page ran its commands" + (": " + r["failed"] if "failed" in r else ""))
        check(r["answered"] == list(range(starts + 1)),
              f"the answers come in issue order, the stop's last: {r['answered']}")
        refused = [s for s in r["starts"] if "resolved" not in s]
        check(not refused, f"every start joined: {refused[:1]}")
        check(r["stop"] == {"resolved": {"state": "idle"}}, f"the stop answers idle: {r['stop']}")

        def sessions():
            return ([j["identity"] for j in room.all("joined")], [c["identity"] for c in room.all("closed")])
        wait_for(lambda: sorted(sessions()[1]) == sorted(sessions()[0]), "every joined session to close")
        joined, _ = sessions()
        check(joined == [f"viewer-{i}" for i in range(starts)], "the rooms were joined one by one in issue order")
        e2e.pump(1.0)  # a start that overtook the stop would be joining now
        site.step("settled").set()
        r = reports.next("settled")
        check(r["status"] == {"state": "idle"} and r["lastEvent"] == {"state": "idle"},
              f"the camera stays idle and its last vcam-status says so: {r['status']}, {r['lastEvent']}")
        joined, closed = sessions()
        check(len(joined) == starts and sorted(closed) == sorted(joined), "no session is left open at the server")
        if args:
            subprocess.run([os.path.join(e2e.HERE, "screenshot.sh"), args[0]], check=True)
        check(program.process.poll() is None, "the program runs on")
    finally:
        room.stop()


SCENARIOS = {"desktop": scenario_desktop, "streaming": scenario_streaming,
             "streaming-sdk": scenario_streaming_sdk, "order": scenario_order, "leftovers": scenario_leftovers}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in SCENARIOS:
        print(__doc__, file=sys.stderr)
        return 2
    name, path = sys.argv[1], os.path.abspath(sys.argv[2])
    site = e2e.Site()
    try:
        server = e2e.start_server(site)
        watcher = e2e.Watcher()
        with tempfile.TemporaryDirectory(prefix="nevatro-program-e2e-") as home:
            env = program_env(home)
            SCENARIOS[name](site, path, watcher, env, sys.argv[3:])
            for program in STARTED:
                program.stop()
        server.shutdown()
        print(f"program e2e {name}: passed", flush=True)
        return 0
    except Failure as failure:
        print(f"program e2e {name}: FAILED: {failure}", file=sys.stderr, flush=True)
        return 1
    finally:
        for program in STARTED:
            program.stop()


if __name__ == "__main__":
    sys.exit(main())
