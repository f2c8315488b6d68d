#!/usr/bin/env python3
"""A real drag out of the result list onto another program: a small drop
target beside the finder's window prints every URL dropped on it. Two hits are
dragged one after the other, each pressed on with the mouse and carried over
in steps; each drop must bring exactly that hit's file URL, and the list must
look the same after a drag as before it.

Usage: check_drag.py LOCALFINDER DROPTARGET RUN_DIR
"""

import sys
from pathlib import Path

from finderwindow import FinderWindow, X, WIDTH, Y, is_red
from testtree import red_png
from x11desktop import Desktop, check, poll, run_checks, token

TARGET = (X + WIDTH + 50, Y, 400, 400)


def main():
    finder_exe, target_exe, run_dir = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    keyword = token()
    with Desktop(run_dir) as desktop:
        tree, root = desktop.own_file_system("tree")
        print(f"tree in {tree}, searched from {root}, keyword {keyword}")
        notes = tree / f"notes_{keyword}.txt"
        notes.write_text("dragged as a file\n")
        (tree / "pictures").mkdir()
        picture = tree / "pictures" / f"pic_{keyword}.png"
        picture.write_bytes(red_png(160, 120))
        notes_url, picture_url = notes.resolve().as_uri(), picture.resolve().as_uri()

        target = desktop.spawn("droptarget", [target_exe, *TARGET], run_dir)
        target_window = desktop.window_of(target)
        # Only once it says it takes drops does it see the drag coming.
        poll("the drop target to announce drops",
             lambda: " = " in (desktop.xprop(target_window, "XdndAware") or ""), 10)

        work = run_dir / "work"
        work.mkdir()
        finder = FinderWindow.start(desktop, finder_exe, work)
        finder.choose_root(root, work / "settings.json")
        start = desktop.screenshot("start")
        finder.search(keyword)
        finder.wait_for_results(finder.list_pixels(start), timeout=desktop.search_timeout)

        # Show the picture first, as a user picking it would.
        finder.click_first_row()
        finder.click_row(1)
        desktop.wait_for_screen("the picture preview", lambda s: finder.preview_count(s, is_red) > 20000, 10)
        desktop.xdotool("mousemove", X + WIDTH // 2, Y + 10)  # away from the list
        before = desktop.screenshot("before-drag")
        check(finder.filled_rows(before) == [0, 1], f"expected two hits, rows {finder.filled_rows(before)}")

        target_centre = (TARGET[0] + TARGET[2] // 2, TARGET[1] + TARGET[3] // 2)
        desktop.drag(finder.row_point(1), target_centre)
        poll("the drop target to receive the picture", lambda: target.stdout().strip(), 10)
        check(target.stdout().splitlines() == [picture_url],
              f"the first drop brought {target.stdout().splitlines()}, expected [{picture_url}]:\n"
              f"{target.stderr()}")
        desktop.xdotool("mousemove", X + WIDTH // 2, Y + 10)
        after = desktop.screenshot("after-drag")
        check(finder.list_pixels(after) == finder.list_pixels(before),
              "the list looks different after the drag")
        check(picture.exists() and notes.exists(), "a dragged file went away")

        # The pressed entry is the one that travels, not the one selected before.
        desktop.drag(finder.row_point(0), target_centre)
        poll("the drop target to receive the text file", lambda: len(target.stdout().splitlines()) >= 2, 10)
        desktop.screenshot("after-second-drag")

        check(finder.close() == 0, "the finder did not exit cleanly")
        target.stop()
        received = target.stdout().splitlines()
        check(received == [picture_url, notes_url],
              f"the drop target received {received}, expected one URL per drop: "
              f"{[picture_url, notes_url]}\n{target.stderr()}")


if __name__ == "__main__":
    run_checks(main)
