#!/usr/bin/env python3
"""Memory of the desktop window, beside a bare WebKitGTK window, measured in one run.

Under a private Xvfb display this starts, one after the other:
  1. a bare WebKitGTK window (GTK 3, WebKit2 4.1 through python3-gi) showing an empty page;
  2. the Velmora window, unlocked, with one local tab;
  3. the same window with 10 local tabs;
and prints RSS and PSS summed over each window's processes (the program and its WebKit
web and network processes; the tabs' shells are listed apart, not summed), read from
/proc/<pid>/smaps_rollup once the figures have settled.

The Velmora window is driven like a user would: the master password is typed into the
lock screen and tabs are opened with Ctrl+Shift+L, as key events sent through the X test
extension. The bridge (fixed port and token) is only read, to see the sessions arrive.

Usage: bench/window_memory.py [path/to/velmora]   (default build/release/src/velmora)
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

WIDTH, HEIGHT = 1280, 800  # the Velmora window's default size
TOKEN = "window-memory-bench"
PASSWORD = "benchpassword1"
SETTLE_TIMEOUT = 30.0
# python3-gi belongs to Debian's Python, whatever python3 runs this script
SYSTEM_PYTHON = "/usr/bin/python3"


# ---- the bare window ------------------------------------------------------------------


def bare_window():
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import Gtk, WebKit2

    win = Gtk.Window()
    win.set_default_size(WIDTH, HEIGHT)
    view = WebKit2.WebView()
    win.add(view)

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            print("loaded", flush=True)

    view.connect("load-changed", on_load)
    view.load_html("<!doctype html><html><head></head><body></body></html>", "about:blank")
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    Gtk.main()


# ---- processes and their memory ----------------------------------------------------------


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # the command name may hold spaces and parentheses: the fields follow the last ")"
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children_of(p))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup(pid):
    """RSS and PSS in kB from /proc/<pid>/smaps_rollup (0, 0 when the process is gone)."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def window_processes(root):
    """(window processes, other descendants): WebKit's helpers count, a tab's shell does not."""
    win, other = [root], []
    for p in descendants(root)[1:]:
        name = comm(p)
        if name.startswith("WebKit") or name in ("bwrap", "xdg-dbus-proxy"):
            win.append(p)
        else:
            other.append(p)
    return win, other


def measure(root):
    procs, other = window_processes(root)
    rows = [(p, comm(p), *rollup(p)) for p in procs]
    return rows, other


def settled(root):
    """Waits until the summed RSS moves by less than 1% over two seconds, then measures."""
    last = None
    deadline = time.monotonic() + SETTLE_TIMEOUT
    while True:
        rows, other = measure(root)
        total = sum(r[2] for r in rows)
        if last is not None and abs(total - last) <= total * 0.01:
            return rows, other
        if time.monotonic() > deadline:
            return rows, other
        last = total
        time.sleep(2)


def report(label, rows, other):
    rss = sum(r[2] for r in rows)
    pss = sum(r[3] for r in rows)
    print(f"{label:<28} RSS {rss / 1024:8.1f} MB   PSS {pss / 1024:8.1f} MB   ({len(rows)} processes)")
    for pid, name, r, p in rows:
        print(f"    {name:<24} RSS {r / 1024:8.1f} MB   PSS {p / 1024:8.1f} MB")
    if other:
        orss = sum(rollup(p)[0] for p in other)
        print(f"    (not counted: {len(other)} shell processes, RSS {orss / 1024:.1f} MB)")
    return rss, pss


# ---- the display and key events ----------------------------------------------------------


class Display:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(w,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(self.name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + self.name)

    def focus_window(self):
        """Gives the keyboard to the top-level window at the screen's centre (there is no
        window manager to do it)."""
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, 10, 10, 0)
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, 800, 500, 0)
        root = self.x11.XDefaultRootWindow(self.dpy)
        r, child = ctypes.c_ulong(), ctypes.c_ulong()
        ints = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        self.x11.XQueryPointer(self.dpy, root, ctypes.byref(r), ctypes.byref(child),
                               *[ctypes.byref(i) for i in ints], ctypes.byref(mask))
        if not child.value:
            raise RuntimeError("no window under the pointer")
        self.x11.XSetInputFocus(self.dpy, child.value, 2, 0)  # RevertToParent, CurrentTime
        self.x11.XFlush(self.dpy)

    def _key(self, keysym, down):
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(keysym.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1 if down else 0, 0)

    def press(self, *keys):
        """Presses the keys in order (modifiers first) and releases them in reverse."""
        for k in keys:
            self._key(k, True)
        for k in reversed(keys):
            self._key(k, False)
        self.x11.XFlush(self.dpy)

    def type(self, text):
        for ch in text:
            self.press(ch)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)
        self.proc.terminate()
        self.proc.wait()


# ---- the Velmora window through its bridge -----------------------------------------------


def call(port, name, *args):
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}/bridge/call",
        data=json.dumps({"name": name, "args": list(args)}).encode(),
        headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"},
    )
    with urllib.request.urlopen(req, timeout=10) as r:
        reply = json.load(r)
    if not reply.get("ok"):
        raise RuntimeError(f"{name}: {reply.get('error')}")
    return reply.get("result")


def wait_until(what, check, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if check():
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.2)


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--bare-window":
        bare_window()
        return
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/src/velmora")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no velmora binary at {binary} (build the release target first)")

    display = Display()
    root = tempfile.mkdtemp(prefix="velmora-window-bench-")
    env = dict(os.environ, DISPLAY=display.name, HOME=os.path.join(root, "home"))
    env.pop("WAYLAND_DISPLAY", None)
    os.makedirs(env["HOME"])
    results = {}
    try:
        print(f"window memory (Xvfb {display.name}, {WIDTH}x{HEIGHT}), summed over each window's processes")

        # 1. the bare WebKitGTK window
        bare = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.abspath(__file__), "--bare-window"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        if bare.stdout.readline().strip() != "loaded":
            raise RuntimeError("the bare window did not load its page")
        results["bare"] = report("bare WebKitGTK window", *settled(bare.pid))
        bare.send_signal(signal.SIGTERM)
        bare.wait()

        # 2 and 3. the Velmora window
        port = free_port()
        venv = dict(env, VELMORA_DATA_DIR=os.path.join(root, "data"), VELMORA_SERVE_TOKEN=TOKEN, SHELL="/bin/bash",
                    VELMORA_LOG_LEVEL="debug")
        app = subprocess.Popen([binary, "--listen", f"127.0.0.1:{port}"], env=venv,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The lock screen takes keys once the page has asked whether this is the first run
            # (the debug log names each bridge call; this script never makes that call).
            log = os.path.join(venv["HOME"], ".velmora", "logs", "velmora.log")

            def page_asked():
                with open(log) as f:
                    return '"name":"VaultBind.IsFirstRun"' in f.read()

            wait_until("the lock screen", page_asked, timeout=120)
            time.sleep(2)  # the answer, then the focus of the first field: nothing to await
            display.focus_window()
            display.type(PASSWORD)
            display.press("Tab")
            display.type(PASSWORD)
            display.press("Return")
            wait_until("the unlock", lambda: call(port, "VaultBind.IsLocked") is False)

            def open_tabs(n):
                def have():
                    return len(call(port, "ConnectionBind.GetSessions") or []) >= n
                while not have():
                    display.press("Control_L", "Shift_L", "l")
                    try:
                        wait_until(f"{n} tabs", have, timeout=5)
                    except RuntimeError:
                        continue

            open_tabs(1)
            results["one"] = report("Velmora window, 1 tab", *settled(app.pid))
            for n in range(2, 11):
                open_tabs(n)
            results["ten"] = report("Velmora window, 10 tabs", *settled(app.pid))
            try:
                call(port, "Runtime.Quit")
                app.wait(timeout=20)
            except (OSError, RuntimeError, subprocess.TimeoutExpired):
                pass
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()

        b_rss, b_pss = results["bare"]
        for key, label in (("one", "1 tab"), ("ten", "10 tabs")):
            rss, pss = results[key]
            print(f"ratio to the bare window, {label:<8} RSS {rss / b_rss:.2f}x   PSS {pss / b_pss:.2f}x")
    finally:
        display.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
