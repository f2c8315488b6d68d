#!/usr/bin/env python3
"""The window as a screen reader meets it: the real program in a real X
server, on a D-Bus session of its own with the accessibility bus, read from
outside through AT-SPI (pyatspi) as Orca reads it. Every control must say
what it is and what it is for, a search typed into the box must list hits
whose description is their full path (two of one name, in two folders, and
one in a folder whose name is not UTF-8), and the progress bar must announce
the search's start and its end.

Usage: check_accessibility.py LOCALFINDER RUN_DIR
"""

import ctypes
import ctypes.util
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from finderwindow import settings_bytes
from x11desktop import Desktop, Skip, check, poll, run_checks, token

# Debian's pyatspi is built for Debian's own Python; CMake may have found
# another interpreter first.
SYSTEM_PYTHON = "/usr/bin/python3"
A11Y_SERVICE = Path("/usr/share/dbus-1/services/org.a11y.Bus.service")

# Every control of the window, as AT-SPI hands it over: role, name and
# description. Nothing else in the window has a name.
CONTROLS = [
    ("combo box", "驱动器", "在此驱动器上搜索"),
    ("combo box", "文件类型", "只找这一类文件"),
    ("text", "搜索关键词", "输入搜索关键词"),
    ("push button", "搜索", "立即开始搜索"),
    ("check box", "过滤系统文件和临时文件", "只列出文档、图片、音频和视频"),
    ("list", "搜索结果", "单击预览，双击打开，菜单键打开操作菜单"),
    ("label", "图片预览", "单击的图片显示在这里"),
    ("text", "文本预览", "单击的文件的文本显示在这里"),
    ("progress bar", "搜索进度", ""),
]
BUSY, DONE = "正在搜索", "搜索完成"


def find_pyatspi_or_reexec():
    if importlib.util.find_spec("pyatspi") is not None:
        return
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.access(SYSTEM_PYTHON, os.X_OK):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, "-B", *sys.argv])
    raise Skip("pyatspi is missing (Debian: python3-pyatspi)")


def become_subreaper():
    # What the session bus starts on demand (the accessibility bus and its
    # registry) is handed to us when its parent goes, so we can end and reap it.
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        libc.prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


class SessionBus:
    """A private D-Bus session bus, with the accessibility bus started on it."""

    def __init__(self, env, log_path):
        self.env = env
        self.log_path = log_path
        self.daemon = None
        self.address = None

    def __enter__(self):
        missing = [tool for tool in ("dbus-daemon", "dbus-send") if shutil.which(tool) is None]
        if missing:
            raise Skip("missing " + ", ".join(missing) + " (Debian: dbus)")
        if not A11Y_SERVICE.exists():
            raise Skip(f"no {A11Y_SERVICE} (Debian: at-spi2-core)")
        read_end, write_end = os.pipe()
        with open(self.log_path, "wb") as log:
            # A session of its own, so every process it starts can be ended with it.
            self.daemon = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                pass_fds=(write_end,), env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            self.address = pipe.readline().decode().strip()
        if not self.address:
            raise Skip(f"the session bus did not start; see {self.log_path}")
        return self

    def __exit__(self, *exc):
        if not self.daemon:
            return False
        group = self.daemon.pid
        try:
            os.killpg(group, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.daemon.wait(timeout=10)
        # What it started on demand shares its process group and, once
        # orphaned, is ours to reap.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                break
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    time.sleep(0.05)
            except ChildProcessError:
                time.sleep(0.05)
        return False

    def start_accessibility(self, timeout=20):
        """Asks the session for the accessibility bus, which starts it, before
        the program starts, as a desktop session has it running. Neither the
        program nor pyatspi is handed its address: both ask the session, as
        Qt 6.4 given AT_SPI_BUS_ADDRESS did not register the program here."""
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=self.address)
        deadline = time.monotonic() + timeout
        while True:
            result = subprocess.run(
                ["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply=literal", "/org/a11y/bus",
                 "org.a11y.Bus.GetAddress"], env=env, capture_output=True, text=True, timeout=timeout)
            address = result.stdout.strip()
            if result.returncode == 0 and address:
                return address
            if time.monotonic() >= deadline:
                raise Skip(f"the accessibility bus did not start: {result.stderr.strip()}")
            time.sleep(0.2)


class Reader:
    """pyatspi, with the GLib events it receives handled whenever it is asked."""

    def __init__(self):
        import pyatspi
        from gi.repository import GLib

        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.bar_said = []  # the bar's description, read as each change arrives
        pyatspi.Registry.registerEventListener(self._description_changed,
                                               "object:property-change:accessible-description")

    def pump(self):
        while self.context.pending():
            self.context.iteration(False)

    def _description_changed(self, event):
        source = event.source
        if source is not None and source.getRoleName() == "progress bar":
            self.bar_said.append(source.description)

    def application(self, name):
        self.pump()
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        return None


def on_the_bus(path):
    """A path as a hit's description reaches the bus. The program keeps a byte
    that is not UTF-8 escaped, as Python's surrogateescape does; D-Bus carries
    only UTF-8, and Qt sends each such escape as a question mark."""
    text = os.fsencode(path).decode("utf-8", "surrogateescape")
    return "".join("?" if 0xDC80 <= ord(c) <= 0xDCFF else c for c in text)


def walk(node):
    """Every node below node, depth first, in the children's order."""
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is None:
            continue
        yield child
        # The lists' rows are checked on their own; their scroll bars and the
        # selectors' popups hold no control of the window.
        if child.getRoleName() not in ("list", "combo box"):
            yield from walk(child)


def controls_of(frame):
    """(role, name, description) of every named node below the frame."""
    return [(n.getRoleName(), n.name, n.description) for n in walk(frame) if n.name]


def main():
    find_pyatspi_or_reexec()
    finder_exe, run_dir = Path(sys.argv[1]), Path(sys.argv[2])
    keyword = token()
    become_subreaper()
    with Desktop(run_dir) as desktop:
        tree, root = desktop.own_file_system("tree")
        print(f"tree in {tree}, searched from {root}, keyword {keyword}")
        # Two hits of one name, told apart only by their folders, and one in a
        # folder whose name is not UTF-8.
        name = f"report_{keyword}.txt"
        folders = [tree / "一月", tree / "二月", Path(os.fsdecode(bytes(tree) + b"/raw\xff"))]
        for folder in folders:
            folder.mkdir()
            (folder / name).write_text("a report\n")
        expected_paths = sorted(on_the_bus(folder / name) for folder in folders)

        work = run_dir / "work"
        work.mkdir()
        (work / "settings.json").write_bytes(settings_bytes(root, False))

        # The socket paths of the buses must stay short: a folder in /tmp.
        runtime = Path(tempfile.mkdtemp(prefix="lf-a11y-"))
        try:
            bus_env = desktop.env(XDG_RUNTIME_DIR=str(runtime))
            with SessionBus(bus_env, run_dir / "dbus.log") as bus:
                bus.start_accessibility()
                os.environ.update(DBUS_SESSION_BUS_ADDRESS=bus.address, DISPLAY=desktop.display,
                                  XDG_RUNTIME_DIR=str(runtime))
                reader = Reader()
                check_program(desktop, reader, finder_exe, work, dict(bus_env, DBUS_SESSION_BUS_ADDRESS=bus.address),
                              keyword, expected_paths)
        finally:
            shutil.rmtree(runtime, ignore_errors=True)


def check_program(desktop, reader, finder_exe, work, env, keyword, expected_paths):
    # Qt serves the bus only when asked to or when a screen reader runs.
    env = dict(env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    child = desktop.spawn("localfinder", [finder_exe], work, env)
    desktop.window_of(child)

    def application():
        check(child.running(), f"localfinder ended early:\n{child.stderr()}")
        return reader.application("localfinder")

    app = poll("the program on the accessibility bus", application, 30)
    frame = poll("its window on the bus",
                 lambda: next((n for n in walk(app) if n.getRoleName() == "frame"), None), 20)
    check(frame.name == "本地硬盘资料快速搜索工具", f"the window is named {frame.name!r}")

    # The tree is built as the window shows; wait until every control is in it.
    def all_controls():
        reader.pump()
        return sorted(controls_of(frame)) == sorted(CONTROLS)

    try:
        poll("every control on the bus, named and described", all_controls, 20)
    except Exception:
        print("named on the bus:", *controls_of(frame), sep="\n  ")
        raise
    check(reader.bar_said == [], f"the bar spoke before any search: {reader.bar_said}")

    # Into the box with the mouse, where the bus says the box is, then typed.
    box = next(n for n in walk(frame) if (n.getRoleName(), n.name) == ("text", "搜索关键词"))
    extents = box.queryComponent().getExtents(reader.pyatspi.DESKTOP_COORDS)
    desktop.click(extents.x + extents.width // 2, extents.y + extents.height // 2)
    poll("the search box to take the focus",
         lambda: (reader.pump(), box.getState().contains(reader.pyatspi.STATE_FOCUSED))[1], 10)
    desktop.type(keyword)

    result_list = next(n for n in walk(frame) if (n.getRoleName(), n.name) == ("list", "搜索结果"))
    bar = next(n for n in walk(frame) if n.getRoleName() == "progress bar")

    def finished():
        reader.pump()
        return bar.description == DONE and result_list.childCount == len(expected_paths)

    poll("the search to end with its hits on the bus", finished, desktop.search_timeout)
    desktop.screenshot("results")

    hits = [result_list.getChildAtIndex(i) for i in range(result_list.childCount)]
    roles = {hit.getRoleName() for hit in hits}
    check(roles == {"list item"}, f"the hits have the roles {roles}")
    names = {hit.name for hit in hits}
    check(names == {f"report_{keyword}.txt"}, f"the hits are named {names}")
    described = sorted(hit.description for hit in hits)
    check(described == expected_paths, f"the hits describe themselves as {described}, not {expected_paths}")

    # Busy when the search began, done when it ended; a fast search may be
    # over before the first change is read, so only the last one is sure.
    reader.pump()
    print(f"the bar said, as each change was read: {reader.bar_said}")
    check(len(reader.bar_said) >= 2 and all(said in (BUSY, DONE) for said in reader.bar_said),
          f"the bar announced {reader.bar_said}, not its start and its end")
    check(reader.bar_said[-1] == DONE, f"the bar's last word was {reader.bar_said[-1]!r}")
    value = bar.queryValue()
    check((value.currentValue, value.maximumValue) == (1, 1),
          f"the full bar reads {value.currentValue} of {value.maximumValue}")

    desktop.close_window(desktop.window_of(child))
    status = child.wait(15)
    check(status == 0, f"the program exited with {status}")


if __name__ == "__main__":
    run_checks(main)
