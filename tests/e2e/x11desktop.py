"""A private X server with the tools to drive programs in it as a user would.

Xvfb runs no window manager, so windows sit exactly where they ask to be, and
closing one is done here the way a window manager does it: by sending the
window the WM_DELETE_WINDOW message, which the toolkit answers with its close
event. Every process started here is ended when the desktop is left, and each
one also gets SIGTERM should this script die first.
"""

import ctypes
import ctypes.util
import os
import random
import select
import shutil
import signal
import string
import subprocess
import struct
import sys
import time
import zlib
from pathlib import Path

SKIP = 77  # CTest's SKIP_RETURN_CODE for these checks

REQUIRED_TOOLS = ("Xvfb", "xdotool", "xprop", "import")


class CheckFailed(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def poll(what, probe, timeout, interval=0.1):
    """Calls probe until it returns something true and returns that; fails
    after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise CheckFailed(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def token(length=8):
    """A lower-case ASCII word no file of this machine is likely to contain."""
    rng = random.SystemRandom()
    return "lfq" + "".join(rng.choice(string.ascii_lowercase + string.digits) for _ in range(length))


def run_checks(main):
    """Runs main(), turning failures into exit status 1 and skips into SKIP."""
    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        main()
    except Skip as skip:
        print(f"SKIP: {skip}")
        sys.exit(SKIP)
    except CheckFailed as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
    print("PASS")


def missing_tools(extra=()):
    return [tool for tool in (*REQUIRED_TOOLS, *extra) if shutil.which(tool) is None]


def _die_with_parent():
    # Linux only: the child gets SIGTERM when this script goes, however it goes.
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def png_bytes(width, height, rgb):
    """8-bit RGB rows as a PNG file's content."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = width * 3
    rows = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def _mount_point(path):
    path = Path(path).resolve()
    while not os.path.ismount(path):
        path = path.parent
    return str(path)


class Shot:
    """A screenshot of the whole screen, kept as a PNG file and as RGB bytes."""

    def __init__(self, path, width, height, rgb):
        self.path = path
        self.width = width
        self.height = height
        self.rgb = rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def region(self, left, top, width, height):
        """The rows of a rectangle as one bytes object, for comparisons."""
        stride = self.width * 3
        return b"".join(
            self.rgb[(top + y) * stride + left * 3:(top + y) * stride + (left + width) * 3]
            for y in range(height)
        )

    def count(self, left, top, width, height, wanted):
        """How many pixels of the rectangle satisfy wanted(r, g, b)."""
        n = 0
        stride = self.width * 3
        for y in range(top, top + height):
            row = self.rgb[y * stride + left * 3:y * stride + (left + width) * 3]
            for r, g, b in zip(row[0::3], row[1::3], row[2::3]):
                if wanted(r, g, b):
                    n += 1
        return n

    def colours(self, left, top, width, height, step=4):
        """The distinct colours on a grid over the rectangle."""
        return {
            self.pixel(x, y)
            for y in range(top, top + height, step)
            for x in range(left, left + width, step)
        }


class Child:
    def __init__(self, name, popen, out_path, err_path):
        self.name = name
        self.popen = popen
        self.pid = popen.pid
        self.out_path = out_path
        self.err_path = err_path

    def stdout(self):
        return self.out_path.read_text(encoding="utf-8", errors="replace")

    def stderr(self):
        return self.err_path.read_text(encoding="utf-8", errors="replace")

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"{self.name} still running {timeout:g} s after it was asked to end")

    def stop(self):
        if self.popen.poll() is not None:
            return
        self.popen.terminate()
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait(timeout=5)


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


class Desktop:
    """An Xvfb server on a free display, with the processes started on it."""

    def __init__(self, run_dir, width=1600, height=900):
        self.run_dir = Path(run_dir)
        self.width = width
        self.height = height
        self.display = None
        self.children = []
        self.mounts = []
        self.shots = 0
        # How long a search of the test tree may take: a whole file system
        # of this machine takes far longer than a tmpfs of a few files.
        self.search_timeout = 60
        self._xvfb = None

    # -- life --------------------------------------------------------------

    def __enter__(self):
        missing = missing_tools()
        if missing:
            raise Skip("missing " + ", ".join(missing))
        self._clean_run_dir()
        read_end, write_end = os.pipe()
        xvfb_log = open(self.run_dir / "xvfb.log", "wb")
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.width}x{self.height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=xvfb_log, stderr=xvfb_log, preexec_fn=_die_with_parent)
        os.close(write_end)
        xvfb_log.close()
        # Xvfb writes the display number once it accepts clients.
        number = b""
        deadline = time.monotonic() + 20
        try:
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                check(remaining > 0 and self._xvfb.poll() is None, "Xvfb did not start; see xvfb.log")
                ready, _, _ = select.select([read_end], [], [], min(remaining, 0.5))
                if ready:
                    chunk = os.read(read_end, 16)
                    check(chunk, "Xvfb did not start; see xvfb.log")
                    number += chunk
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        for child in reversed(self.children):
            child.stop()
        if self._xvfb and self._xvfb.poll() is None:
            self._xvfb.terminate()
            try:
                self._xvfb.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._xvfb.kill()
                self._xvfb.wait(timeout=5)
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", str(mount)], stderr=subprocess.DEVNULL)
        return False

    def _clean_run_dir(self):
        # A run that was killed may have left its tree mounted in here.
        if self.run_dir.exists():
            prefix = str(self.run_dir.resolve()) + "/"
            # Mount points are bytes: other programs' may not be UTF-8.
            with open("/proc/self/mounts", errors="surrogateescape") as mounts:
                stale = [line.split()[1] for line in mounts if line.split()[1].startswith(prefix)]
            for mount in sorted(stale, reverse=True):
                subprocess.run(["umount", "-l", mount], stderr=subprocess.DEVNULL)
            shutil.rmtree(self.run_dir)
        self.run_dir.mkdir(parents=True)

    # -- file systems ------------------------------------------------------

    def own_file_system(self, name):
        """A fresh folder for a test tree, on a tmpfs of its own when we may
        mount one (it is then a root of its own in the drive selector).
        Returns (folder, root the program must search)."""
        folder = self.run_dir / name
        folder.mkdir()
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=32m,mode=0755", "localfinder-e2e", str(folder)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if mounted:
            self.mounts.append(folder)
            return folder, str(folder.resolve())
        # Not allowed to mount: the tree stays where it is, and the whole file
        # system that holds it is walked.
        self.search_timeout = 200
        return folder, _mount_point(folder)

    # -- processes ---------------------------------------------------------

    def env(self, **extra):
        env = dict(os.environ)
        # CTest runs the unit tests offscreen; these programs need the X server.
        env.update(
            DISPLAY=self.display,
            QT_QPA_PLATFORM="xcb",
            XDG_RUNTIME_DIR=str(self._runtime_dir()),
            XDG_CONFIG_HOME=str(self.run_dir / "config"),
            LANG="C.UTF-8",
        )
        env.pop("QT_SCALE_FACTOR", None)
        env.pop("QT_SCREEN_SCALE_FACTORS", None)
        env.update(extra)
        return env

    def _runtime_dir(self):
        runtime = self.run_dir / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        return runtime

    def spawn(self, name, argv, cwd, env=None):
        out_path = self.run_dir / f"{name}.out"
        err_path = self.run_dir / f"{name}.err"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            popen = subprocess.Popen([str(a) for a in argv], cwd=str(cwd), env=env or self.env(),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     preexec_fn=_die_with_parent)
        child = Child(name, popen, out_path, err_path)
        self.children.append(child)
        return child

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *map(str, args)], env=self.env(), capture_output=True,
                                text=True, timeout=30)
        return result.stdout.strip() if result.returncode == 0 else None

    def xprop(self, window, prop):
        result = subprocess.run(["xprop", "-id", str(window), "-notype", prop], env=self.env(),
                                capture_output=True, text=True, timeout=30)
        return result.stdout.strip() if result.returncode == 0 else None

    # -- windows -----------------------------------------------------------

    def window_of(self, child, timeout=20):
        """The visible top-level window of a process."""
        def find():
            check(child.running(), f"{child.name} ended early:\n{child.stderr()}")
            found = self.xdotool("search", "--onlyvisible", "--pid", child.pid)
            return found.split()[0] if found else None
        return int(poll(f"a window of {child.name}", find, timeout))

    def geometry(self, window):
        """(x, y, width, height) of a window, as xdotool reports it."""
        out = self.xdotool("getwindowgeometry", "--shell", window) or ""
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return tuple(int(values.get(key, -1)) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def close_window(self, window):
        """Asks a window to close, as a window manager's close button does."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(_XEvent)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.display.encode())
        check(display, f"cannot open display {self.display}")
        try:
            event = _XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            check(x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)) != 0,
                  "sending WM_DELETE_WINDOW failed")
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    # -- pointer and keyboard ----------------------------------------------

    def click(self, x, y):
        self.xdotool("mousemove", x, y)
        self.xdotool("click", 1)

    def key(self, *keys):
        self.xdotool("key", "--delay", 40, *keys)

    def type(self, text):
        self.xdotool("type", "--delay", 40, text)

    def drag(self, start, end, steps=24):
        """Presses at start, moves there in steps, releases: a real drag, with
        pauses short enough to be a hand's and long enough for the drag loop
        to see each position."""
        (x0, y0), (x1, y1) = start, end
        self.xdotool("mousemove", x0, y0)
        self.xdotool("mousedown", 1)
        for i in range(1, steps + 1):
            self.xdotool("mousemove", x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps)
            time.sleep(0.03)
        # A last small move: the target answers the drag's position messages
        # before it is offered the drop.
        self.xdotool("mousemove", x1 + 1, y1 + 1)
        time.sleep(0.2)
        self.xdotool("mouseup", 1)

    # -- screenshots -------------------------------------------------------

    def wait_for_screen(self, what, condition, timeout, interval=0.2):
        """Takes screenshots until condition(shot) holds; returns that shot."""
        def probe():
            shot = self.screenshot()
            return shot if condition(shot) else None
        return poll(what, probe, timeout, interval)

    def screenshot(self, name=None):
        """The whole screen; with a name it is also kept as a numbered PNG in
        the run folder, for a person to look at after the run."""
        env = self.env()
        rgb = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=env, check=True,
                             capture_output=True, timeout=30).stdout
        check(len(rgb) == self.width * self.height * 3, "unexpected screenshot size")
        path = None
        if name:
            self.shots += 1
            path = self.run_dir / f"{self.shots:02d}-{name}.png"
            path.write_bytes(png_bytes(self.width, self.height, rgb))
        return Shot(path, self.width, self.height, rgb)
