#!/usr/bin/python3
"""End-to-end checks of the shell on GTK: drives shell_probe under Xvfb and
a private session bus (see run.sh). Serves the test pages on
http://localhost:3000, stands in for the tray host's StatusNotifierWatcher,
reads and clicks the tray menu over dbusmenu.

usage: e2e.py <scenario> <shell_probe> [screenshot path]
scenarios: bridge, refused, redirect, redirect-local, tray, lifecycle
"""

import http.server
import json
import os
import queue
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "site")
PORT = 3000
PATIENCE = 45.0  # seconds before a missing fact counts as a failure


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def pump(seconds=0.0):
    """Runs the GLib main context (the watcher stand-in) for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(0.01)


def wait_for(predicate, what):
    end = time.monotonic() + PATIENCE
    while time.monotonic() < end:
        pump()
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise Failure("gave up waiting for " + what)


# --- the test server -------------------------------------------------------

class Site:
    def __init__(self):
        self.reports = queue.Queue()
        self.steps = {}
        self.lock = threading.Lock()

    def step(self, name):
        with self.lock:
            return self.steps.setdefault(name, threading.Event())

    def requested(self, name):
        """Set once the page has asked to wait for step `name`."""
        return self.step("requested:" + name)


def make_handler(site):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=SITE, **kwargs)

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if self.path.startswith("/report/"):
                site.reports.put((self.path[len("/report/"):], json.loads(body or b"null")))
            self.send_response(204)
            self.end_headers()

        def do_GET(self):
            if self.path.startswith("/wait/"):
                name = self.path[len("/wait/"):]
                site.requested(name).set()
                released = site.step(name).wait(PATIENCE)
                self.send_response(200 if released else 504)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path.startswith("/redirect?"):
                target = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)["to"][0]
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path.startswith("/hold/"):
                # /hold/<step>/<file>: the file, once the test releases the step
                name, _, rest = self.path[len("/hold/"):].partition("/")
                site.requested(name).set()
                if not site.step(name).wait(PATIENCE):
                    self.send_response(504)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.path = "/" + rest
            super().do_GET()

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start_server(site, handler=None, port=PORT):
    try:
        server = Server(("127.0.0.1", port), handler or make_handler(site))
    except OSError as error:
        raise Failure(f"port {PORT} is taken ({error}); the e2e tests need http://localhost:{PORT}, "
                      "the one development origin the access policy admits")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def next_report(site, name):
    end = time.monotonic() + PATIENCE
    while time.monotonic() < end:
        pump()
        try:
            got, value = site.reports.get(timeout=0.05)
        except queue.Empty:
            continue
        if got == name:
            return value
    raise Failure("no report " + name + " from the page")


class Reports:
    """The page's reports by name, in arrival order; none is dropped."""

    def __init__(self, site):
        self.site = site
        self.by_name = {}

    def _drain(self):
        while not self.site.reports.empty():
            name, value = self.site.reports.get()
            self.by_name.setdefault(name, []).append(value)

    def all(self, name):
        self._drain()
        return list(self.by_name.get(name, []))

    def next(self, name):
        def take():
            self._drain()
            queued = self.by_name.get(name)
            return queued and [queued.pop(0)]
        return wait_for(take, "report " + name + " from the page")[0]


# --- the tray host stand-in ------------------------------------------------

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (sender, service or path)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._property, None)
        self.owned = False
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE, self._acquired, None)
        wait_for(lambda: self.owned, "the watcher's bus name")

    def _acquired(self, *args):
        self.owned = True

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.items.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [sender + item for sender, item in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def call(self, dest, path, interface, method, params, reply_type=None):
        return self.bus.call_sync(dest, path, interface, method, params,
                                  GLib.VariantType.new(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 10000, None).unpack()


def dbusmenu_label(text):
    """'A__b' shows as 'A_b'; a single '_' marks the mnemonic."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "_" and i + 1 < len(text) and text[i + 1] == "_":
            out.append("_")
            i += 2
        elif text[i] == "_":
            i += 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def flatten(layout):
    item_id, props, children = layout
    node = {"id": item_id, "props": props, "label": dbusmenu_label(props.get("label", "")),
            "children": [flatten(child) for child in children]}
    return node


# --- the probe -------------------------------------------------------------

class Probe:
    def __init__(self, program, page, identifier, home):
        # The system's URL handler stands in as a recorder: what the probe
        # opens with it is noted, nothing is started.
        tools = os.path.join(home, "bin")
        os.makedirs(tools, exist_ok=True)
        self.opened_log = os.path.join(home, "opened")
        opener = os.path.join(tools, "xdg-open")
        with open(opener, "w") as script:
            script.write(f'#!/bin/sh\necho "$*" >> "{self.opened_log}"\n')
        os.chmod(opener, 0o755)
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({
            "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
            "NEVATRO_PROBE_URL": page, "NEVATRO_PROBE_ID": identifier,
            "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "PATH": tools + os.pathsep + os.environ.get("PATH", ""),
        })
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            print("probe:", line, flush=True)
            with self.lock:
                self.lines.append(line)

    def has(self, prefix):
        with self.lock:
            return [line for line in self.lines if line.startswith(prefix)]

    def wait_line(self, prefix):
        return wait_for(lambda: self.has(prefix), "probe line " + prefix)[0]

    def opened(self):
        """The addresses the probe handed to the system's URL handler."""
        try:
            with open(self.opened_log) as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_exit(self):
        wait_for(lambda: self.process.poll() is not None, "the probe's exit")
        return self.process.returncode

    def stop(self):
        """Ends the probe through its exit, so its web processes go with it;
        killed only when that does not happen."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# --- scenarios -------------------------------------------------------------

def scenario_bridge(site, probe, watcher, args):
    probe.wait_line("READY")
    wait_for(lambda: probe.has("NEW_WINDOW "), "the page's window.open")
    wait_for(lambda: site.requested("clicked").is_set(), "the page's link clicks")
    pump(1.5)  # time for a window, a navigation or a URL handler the clicks must not cause
    site.step("clicked").set()
    r = next_report(site, "bridge")
    check("failed" not in r, "the page ran to its end" + (": " + r["failed"] if "failed" in r else ""))
    check(r["namespaces"][:12] == ["app", "core", "dpi", "event", "image", "menu", "mocks", "path", "tray",
                                   "webview", "webviewWindow", "window"], "core namespaces, in order")
    check(r["namespaces"][12:] == ["dialog", "opener", "process", "updater"], "plugin namespaces attached")
    check(r.get("assignThrew") and r["dialogKept"], "plugin namespaces are read-only")
    check(r["mainWorldHandler"] is False, "the page's own world sees no message handler")
    check(r["echo"]["args"] == {"a": 1, "text": "é\u2026", "nested": {"list": [1, 2]}}, "JSON arguments arrive whole")
    check(r["echo"]["pageUrl"] == "http://localhost:3000/" and r["echo"]["window"] == "main",
          "a call carries the page's address and window label")
    check(r["bytes"]["bytes"] == [0, 1, 255], "a Uint8Array arrives as raw bytes")
    check(r["buffer"]["bytes"] == [7, 8], "an ArrayBuffer arrives as raw bytes")
    check(r["refusedPlugin"] == {"rejected": "Command plugin:dialog|message not allowed by ACL"},
          "a plugin command the policy does not list is refused with its text")
    check(r["unknown"] == {"rejected": "Command nope_cmd not allowed by ACL"}, "an unknown command is refused")
    check(r["events"] == [{"n": 1}] and r["secondEvent"] == {"n": 3},
          "events reach listeners, and none after unlisten")
    check(r["quitDialog"] == {"title": "Quit?", "buttons": ["Cancel", "Quit"], "confirmed": True},
          "a dialog with custom labels (confirming one last) answers true for it")
    check(r["cancelDialog"]["confirmed"] is False, "and false for the other one")
    check(r["okDialog"] == {"title": "Notice", "buttons": ["_OK"], "confirmed": True},
          "a notice has the system's own OK button")
    check(r["frame"] == {"api": "undefined", "handler": False, "parent": "SecurityError"},
          "the cross-origin frame has no API, no handler and no way into the page")
    check(not probe.has("PAGE from the frame"), "nothing the frame sent was handled")
    check(r["opened"] == "null", "window.open gives the page no window")
    check(r["lone"] == {"rejected": "the request holds a lone UTF-16 surrogate in a string"},
          "a call holding a lone surrogate is rejected with its text")
    check(r["deep"] == {"rejected": "invalid args for command probe_echo: nested deeper than 256 levels"},
          "a call nested too deeply is rejected with its text")
    check(r["overflow"] == {"id": 900001, "ok": False,
                            "value": "the request holds a number outside the range of a double"},
          "a request with a number out of range is answered under its own id")
    urls = [line.split(" ", 1)[1] for line in probe.has("NEW_WINDOW ")]
    check(urls == ["http://localhost:3000/opened"], "window.open reaches the new-window hook")
    check([(c["id"], c["prevented"]) for c in r["clicks"]] == [("blank", True), ("plain", True)],
          "the opener's link script takes a target=_blank click and a Ctrl-click")
    check(probe.opened() == [], "they open nothing, neither with the system's handler")
    check(r["location"] == "http://localhost:3000/" and
          probe.has("COMMITTED ") == ["COMMITTED http://localhost:3000/"],
          "and window main stays on its page")
    check(r["toplevels"] == 1, "no window opened besides main")
    if len(args) > 0:
        time.sleep(1.0)  # painted, not only loaded
        subprocess.run([os.path.join(HERE, "screenshot.sh"), args[0]], check=True)
        with open(args[0], "rb") as shot:
            check(shot.read(8) == b"\x89PNG\r\n\x1a\n", "screenshot saved to " + args[0])


def scenario_refused(site, probe, watcher, args):
    r = next_report(site, "refused")
    check("failed" not in r, "the page ran to its end" + (": " + r["failed"] if "failed" in r else ""))
    check(r["echo"] == {"rejected": "Command probe_echo not allowed by ACL"},
          "a page on 127.0.0.1:3000 gets the refusal text")
    check(r["listen"] == {"rejected": "Command plugin:event|listen not allowed by ACL"},
          "and cannot listen to events")


def redirect_scenario(target, landed):
    """A page outside the policy navigates to its own address, which answers
    with a redirect to `target`; its calls go on while the navigation is
    pending. `landed`: the address the probe ends on."""

    def scenario(site, probe, watcher, args):
        reports = Reports(site)
        before = reports.next("redirect-before")
        check(before == {"echo": {"rejected": "Command probe_echo not allowed by ACL"},
                         "listen": {"rejected": "Command plugin:event|listen not allowed by ACL"}},
              "a page on another port of localhost is refused")
        held = target.startswith("http://localhost:3000/hold/")

        def old_page():
            """What the old page last put in its title."""
            titles = [line[len("TITLE "):] for line in probe.has("TITLE {")]
            return json.loads(titles[-1]) if titles else {"calls": 0, "admitted": 0, "texts": []}

        if held:
            wait_for(lambda: site.requested("landed").is_set(), "the redirect's target to be asked for")
            count = old_page()["calls"]
            wait_for(lambda: old_page()["calls"] >= count + 100,
                     "the old page's calls while the redirect's target holds its answer")
            site.step("landed").set()
        wait_for(lambda: probe.has("COMMITTED " + landed), "the redirect's target to commit")
        old = old_page()
        check(old["calls"] > 0 and old["admitted"] == 0 and
              set(old["texts"]) <= {"Command probe_echo not allowed by ACL",
                                    "Command plugin:event|listen not allowed by ACL"},
              f"none of the old page's {old['calls']} calls after it began to navigate was admitted")
        if held:
            r = reports.next("landed")
            check(r["echo"].get("pageUrl") == landed and r["listen"] == "listening",
                  "the allowed page is admitted once it has committed")

    return scenario


def scenario_tray(site, probe, watcher, args):
    probe.wait_line("READY")
    sender, item = wait_for(lambda: watcher.items and watcher.items[0], "the tray icon's registration")
    path = item if item.startswith("/") else "/org/ayatana/NotificationItem/main"
    props = watcher.call(sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
    check(props["Id"] == "main" and props["Status"] == "Active", "the tray icon registered with the watcher")
    check(props["Title"] == "Nevatro Probe", "the tooltip is the item's title")
    icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
    check(os.path.isfile(icon), "the tray picture is the default window icon")

    def layout():
        return flatten(watcher.call(sender, props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1])

    root = layout()
    items = root["children"]
    kinds = [(c["props"].get("type", "standard"), c["label"]) for c in items]
    check(kinds == [("standard", "Probe status"), ("separator", ""), ("standard", "Choices"), ("separator", ""),
                    ("standard", "Open Probe"), ("standard", "Quit Probe")], "menu elements in order")
    check(items[0]["props"].get("enabled") is False, "the info item is disabled")
    choices = items[2]
    check(choices["props"].get("children-display") == "submenu" and
          [(c["label"], c["props"].get("toggle-type"), c["props"].get("toggle-state")) for c in choices["children"]]
          == [("None", "checkmark", 1), ("A_b", "checkmark", 0)], "a submenu of check items with their states")
    check(items[5]["props"].get("shortcut") == [["Control", "q"]], "the quit item shows its accelerator")

    def click(node):
        watcher.call(sender, props["Menu"], "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (node["id"], "clicked", GLib.Variant("i", 0), 0)))

    click(items[0])  # disabled: dropped
    click(choices["children"][1])
    probe.wait_line("TRAY choice:a_b")
    click(items[4])
    probe.wait_line("TRAY open")
    check(probe.has("TRAY") == ["TRAY choice:a_b", "TRAY open"],
          "picks arrive by item id; a click on a disabled item is dropped")
    click(items[5])
    probe.wait_line("TRAY quit")
    check(probe.wait_exit() == 0, "the quit item ends the application with code 0")
    check(probe.has("EXIT 0"), "through the shell's exit")


def scenario_lifecycle(site, probe, watcher, args):
    probe.wait_line("READY")
    check(next_report(site, "lifecycle").get("closed"), "the page asked for a close")
    check(probe.wait_line("CLOSE_PREVENTED") == "CLOSE_PREVENTED visible=0",
          "a close request is prevented and the window hidden, not destroyed")
    second = subprocess.run([args[0]], env=args[1], timeout=PATIENCE)
    check(second.returncode == 0, "a second launch exits 0")
    line = probe.wait_line("SECOND_INSTANCE")
    check(line == "SECOND_INSTANCE visible=1", "and brings the hidden window back")
    check(probe.process.poll() is None, "the first instance keeps running")
    probe.process.terminate()
    check(probe.wait_exit() == 0, "a terminate signal ends the application through its exit, code 0")


SCENARIOS = {
    "bridge": (scenario_bridge, "http://localhost:3000/"),
    "refused": (scenario_refused, "http://127.0.0.1:3000/refused.html"),
    "redirect": (redirect_scenario("http://localhost:3000/hold/landed/landed.html",
                                   "http://localhost:3000/hold/landed/landed.html"),
                 "http://localhost:{other}/redirect.html?to=http://localhost:3000/hold/landed/landed.html"),
    "redirect-local": (redirect_scenario("nevatro://localhost/index.html", "nevatro://localhost/index.html"),
                       "http://localhost:{other}/redirect.html?to=nevatro://localhost/index.html"),
    "tray": (scenario_tray, "http://localhost:3000/refused.html"),
    "lifecycle": (scenario_lifecycle, "http://localhost:3000/lifecycle.html"),
}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in SCENARIOS:
        print(__doc__, file=sys.stderr)
        return 2
    name, program = sys.argv[1], os.path.abspath(sys.argv[2])
    body, page = SCENARIOS[name]
    site = Site()
    probe = None
    try:
        server = start_server(site)
        if "{other}" in page:
            # The same site on a port the policy does not list: a page on the
            # allowed site's host, so the web view keeps it in its process.
            other = start_server(site, port=0)
            page = page.format(other=other.server_address[1])
        watcher = Watcher()
        # A killed probe's web processes may still write their caches here.
        with tempfile.TemporaryDirectory(prefix="nevatro-e2e-", ignore_cleanup_errors=True) as home:
            identifier = f"io.nevatro.e2e.{os.getpid()}"
            probe = Probe(program, page, identifier, home)
            args = sys.argv[3:]
            if name == "lifecycle":
                env = dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11", NEVATRO_PROBE_URL=page,
                           NEVATRO_PROBE_ID=identifier, XDG_DATA_HOME=os.path.join(home, "data2"))
                args = [program, env]
            body(site, probe, watcher, args)
            probe.stop()
        server.shutdown()
        print(f"e2e {name}: passed", flush=True)
        return 0
    except Failure as failure:
        print(f"e2e {name}: FAILED: {failure}", file=sys.stderr, flush=True)
        return 1
    finally:
        if probe:
            probe.stop()


if __name__ == "__main__":
    sys.exit(main())
