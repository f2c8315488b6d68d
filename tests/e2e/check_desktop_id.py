#!/usr/bin/env python3
"""The installed program tells a Wayland compositor the name of the desktop
entry it is installed with, so the desktop shows the entry's name and icon for
its window. Qt 6.4 hands QGuiApplication::desktopFileName() to the compositor
as the window's app_id (on X11 it sets no property from it), so the check runs
the program under Weston's headless compositor, Qt's Wayland platform, and
reads the app_id from the client side of the protocol (WAYLAND_DEBUG). Without
a desktop file name Qt would send the executable's name, "localfinder".

The same run checks what ties the id together in the installed tree: one
desktop entry, and the metainfo named after it, whose id and launchable are it.

Skips (77) where Weston or Qt's Wayland platform plugin is missing.

Usage: check_desktop_id.py CMAKE BUILD_DIR RUN_DIR
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from x11desktop import Skip, check, run_checks

APP_ID = re.compile(r'-> xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)')
NO_WAYLAND_PLUGIN = 'Could not find the Qt platform plugin "wayland"'
TIMEOUT = 60  # seconds until the first window's app_id, on two busy cores


def installed_id(cmake, build_dir, prefix):
    """The desktop entry's name as the install rules lay it out, after
    checking that the metainfo agrees with it."""
    shutil.rmtree(prefix, ignore_errors=True)
    result = subprocess.run([cmake, "--install", str(build_dir), "--prefix", str(prefix)],
                            capture_output=True, text=True, timeout=300)
    check(result.returncode == 0, f"cmake --install failed:\n{result.stdout}\n{result.stderr}")
    entries = sorted((prefix / "share/applications").glob("*.desktop"))
    check(len(entries) == 1, f"expected one installed desktop entry, found {[e.name for e in entries]}")
    desktop_id = entries[0].stem
    metainfo = prefix / f"share/metainfo/{desktop_id}.metainfo.xml"
    check(metainfo.is_file(), f"no metainfo named after the desktop entry {entries[0].name}")
    component = ElementTree.parse(metainfo).getroot()
    check(component.findtext("id") == desktop_id,
          f"the metainfo's id is {component.findtext('id')!r}, its desktop entry {desktop_id!r}")
    launchable = component.findtext("launchable[@type='desktop-id']")
    check(launchable == entries[0].name, f"the metainfo launches {launchable!r}, not {entries[0].name}")
    return desktop_id


def wayland_app_id(program, run_dir):
    """Starts program as Weston's autolaunched client and returns the app_id of
    its first window, read from the client's protocol log on standard error."""
    runtime = Path(tempfile.mkdtemp(prefix="localfinder-wayland-"))  # short: a socket path lives here
    config = run_dir / "weston.ini"
    # watch: Weston ends when the program does, so a program that dies early
    # closes the pipe instead of leaving the read waiting.
    config.write_text(f"[autolaunch]\npath={program}\nwatch=true\n", encoding="utf-8")
    env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(XDG_RUNTIME_DIR=str(runtime), XDG_CONFIG_HOME=str(run_dir / "config"),
               QT_QPA_PLATFORM="wayland", WAYLAND_DEBUG="client")
    weston = subprocess.Popen(
        ["weston", "--backend=headless-backend.so", "--shell=kiosk-shell.so", "--socket=localfinder",
         "--idle-time=0", f"--config={config}", f"--log={run_dir / 'weston.log'}"],
        cwd=run_dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, start_new_session=True)
    output = b""
    try:
        deadline = time.monotonic() + TIMEOUT
        while not APP_ID.search(output.decode(errors="replace")):
            left = deadline - time.monotonic()
            check(left > 0, f"no app_id within {TIMEOUT} s; the program wrote:\n{output.decode()[-4000:]}")
            if select.select([weston.stderr], [], [], left)[0]:
                chunk = os.read(weston.stderr.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
    finally:
        os.killpg(weston.pid, signal.SIGTERM)
        weston.wait(timeout=30)
        shutil.rmtree(runtime, ignore_errors=True)
    text = output.decode(errors="replace")
    (run_dir / "program.log").write_text(text, encoding="utf-8")
    if NO_WAYLAND_PLUGIN in text:
        raise Skip("Qt's Wayland platform plugin is missing (package qt6-wayland)")
    found = APP_ID.search(text)
    log = run_dir / "weston.log"
    check(found, f"the program showed no window:\n{text[-4000:]}\n"
                 f"{log.read_text(errors='replace') if log.exists() else ''}")
    return found.group(1)


def main():
    cmake = sys.argv[1]
    build_dir, run_dir = Path(sys.argv[2]), Path(sys.argv[3])
    if not shutil.which("weston"):
        raise Skip("needs weston (package weston) for a Wayland compositor")
    shutil.rmtree(run_dir, ignore_errors=True)
    run_dir.mkdir(parents=True)
    prefix = run_dir / "prefix"
    desktop_id = installed_id(cmake, build_dir, prefix)
    app_id = wayland_app_id(prefix / "bin/localfinder", run_dir)
    print(f"desktop entry {desktop_id}.desktop, the window's app_id {app_id}")
    check(app_id == desktop_id,
          f"the program names its desktop entry {app_id!r}, the installed one is {desktop_id}.desktop")
    # Over 50 MB, most of it the PDF reader; the logs stay.
    shutil.rmtree(prefix)


if __name__ == "__main__":
    run_checks(main)
