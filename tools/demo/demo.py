#!/usr/bin/python3
"""The whole system on one machine (run by scripts/demo, inside
tests/e2e/isolated.sh): the room test server with a persona publishing, a
stand-in of the web app on http://localhost:3000/ and the desktop program on
it, with the stand-in camera library's picture written to a file.

usage: demo.py [--persona KIND] [--screenshot FILE] <nevatro-desktop>
"""

import argparse
import json
import os
import signal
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
ROOM = "demo"
CAMERA_CLSID = "{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}"
STREAMING_PATIENCE_S = 90.0
# The room test server's development key; a setting, so another server's can be used.
API_KEY = os.environ.get("NEVATRO_ROOM_API_KEY", "devkey")
API_SECRET = os.environ.get("NEVATRO_ROOM_API_SECRET", "secret")


class ScriptedPersona:
    """The test server's own persona: a 1280x720 30 fps VP8 test picture."""

    address = "127.0.0.1"
    server_options = ()

    @staticmethod
    def prepare():
        pass

    def __init__(self, room):
        room.command({"cmd": "publish", "width": 1280, "height": 720})
        room.wait("published")

    def stop(self):
        pass


class SdkPersona:
    """LiveKit's Node SDK publishing as the persona (tests/livekit-sdk). The
    SDK gathers no loopback ICE candidates, so the room listens on an address
    of a link made in the demo's own namespace (gone with it)."""

    address = "10.250.0.1"
    server_options = ("--address", address, "--no-persona")

    @staticmethod
    def prepare():
        subprocess.run([os.path.join(e2e_program.SDK_PEERS, "test-link")], check=True)

    def __init__(self, room):
        self.publisher = e2e_program.SdkPersona(f"ws://{self.address}:{room.port}", ROOM)
        try:
            self.publisher.wait("published")
        except BaseException:  # its own session: nothing else would end it
            self.publisher.stop()
            raise

    def stop(self):
        self.publisher.stop()


PERSONAS = {"scripted": ScriptedPersona, "sdk": SdkPersona}


def make_handler(site, room, address, snapshot):
    class Handler(e2e.make_handler(site)):
        def do_GET(self):
            if self.path == "/room":
                # A fresh token each time, as the service hands one to its page.
                token = e2e_program.room_token("viewer", ROOM, API_KEY, API_SECRET.encode())
                self.send_body("application/json",
                               json.dumps({"wsUrl": f"ws://{address}:{room.port}", "token": token}).encode())
            elif self.path.split("?")[0] == "/camera.png":
                try:
                    with open(snapshot, "rb") as picture:
                        self.send_body("image/png", picture.read())
                except FileNotFoundError:
                    self.send_error(404, "no camera picture yet")
            else:
                super().do_GET()

        def send_body(self, kind, body):
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


def program_env(home, snapshot):
    env = e2e_program.program_env(home)
    env.pop("NEVATRO_CAMERA_TRACE")  # a checksum per frame: the tests', not the demo's
    env["NEVATRO_CAMERA_SNAPSHOT"] = snapshot
    env["NEVATRO_WEB_URL"] = f"http://localhost:{e2e.PORT}/"
    # The camera counts as registered (the README's registry tree), so the driver reads "ready".
    os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "nevatro", "registry", "HKEY_CLASSES_ROOT", "CLSID",
                             CAMERA_CLSID, "InprocServer32"))
    return env


def show_page_lines(site):
    """Prints what the page shows; returns the camera states it showed."""
    states = []
    while not site.reports.empty():
        name, value = site.reports.get()
        if name == "shown":
            print("page:", value, flush=True)
        elif name == "vcam":
            states.append(value)
    return states


def screenshot(env, snapshot, path):
    """The window "main" beside the camera's picture, in one PNG."""
    window = e2e.wait_for(lambda: e2e_program.main_windows(env, visible=True), "the window \"main\"")[0]
    with tempfile.TemporaryDirectory(prefix="nevatro-demo-shot-") as scratch:
        shot = os.path.join(scratch, "window.png")
        subprocess.run(["import", "-window", window, "png:" + shot], check=True, env=env)
        subprocess.run(["convert", shot, snapshot, "-background", "#202020", "+append", "png:" + path],
                       check=True)


def run(args, site, home):
    snapshot = os.path.join(home, "camera.png")
    kind = PERSONAS[args.persona]
    kind.prepare()
    room, persona, server = e2e_program.RoomServer(kind.server_options), None, None
    try:
        persona = kind(room)
        server = e2e.start_server(site, make_handler(site, room, kind.address, snapshot))
        env = program_env(home, snapshot)
        program = e2e_program.Program(args.program, env)
        if not args.screenshot:
            look = " ".join(f"{key}={os.environ[key]}" for key in ("DISPLAY", "XAUTHORITY") if key in os.environ)
            print("demo: running; Ctrl-C ends it all. Where to look:\n"
                  f"demo:   the window: {look} (a picture of it: {look} import -window root FILE.png)\n"
                  f"demo:   the camera's picture, about once a second: {snapshot}\n"
                  f"demo:   below, what the page at http://localhost:{e2e.PORT}/ shows (page:) and the "
                  "program's log (program:)", flush=True)
        streaming_since = None
        deadline = time.monotonic() + STREAMING_PATIENCE_S
        while True:
            time.sleep(0.1)
            if program.process.poll() is not None:
                if program.process.returncode != 0:
                    raise e2e.Failure(f"the program ended with exit code {program.process.returncode}")
                print("demo: the program quit", flush=True)
                return 0
            states = show_page_lines(site)
            if states:  # since when the page has shown "streaming", if it does
                streaming_since = (streaming_since or time.time()) if states[-1] == "streaming" else None
            if not args.screenshot:
                continue
            # A camera picture written after the stream began holds the persona.
            if streaming_since and os.path.exists(snapshot) and os.stat(snapshot).st_mtime > streaming_since:
                time.sleep(1.0)  # the page's picture refreshed and painted
                screenshot(env, snapshot, args.screenshot)
                print("demo: saved", args.screenshot, flush=True)
                return 0
            if time.monotonic() > deadline:
                raise e2e.Failure(f"the camera did not stream within {STREAMING_PATIENCE_S:.0f} s")
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the clean-up short
        for started in e2e_program.STARTED:
            started.stop()
        if persona:
            persona.stop()
        room.stop()
        if server:
            server.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--persona", choices=sorted(PERSONAS), default="scripted")
    parser.add_argument("--screenshot", metavar="FILE")
    parser.add_argument("program")
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    # Ended like Ctrl-C: everything started is stopped on the way out. (A
    # background job starts with SIGINT ignored, and scripts/demo runs it so.)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    try:
        with tempfile.TemporaryDirectory(prefix="nevatro-demo-") as home:
            return run(args, e2e.Site(), home)
    except KeyboardInterrupt:
        return 130
    except e2e.Failure as failure:
        print("demo: failed:", failure, file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
