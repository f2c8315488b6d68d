#!/usr/bin/env python3
"""The real window in a real X server, driven from outside as a user would:
choose the root that holds a tree made for this run, type a keyword, click a
text hit and a picture hit, turn the filter off, close the window. What is
checked is what can be seen from outside: the window's title and place, the
screen, and the settings file in the working directory.

Usage: check_window.py LOCALFINDER RUN_DIR
"""

import sys
from pathlib import Path

from finderwindow import HEIGHT, TITLE, WIDTH, X, Y, FinderWindow, is_dark, is_red, settings_bytes
from testtree import red_png
from x11desktop import Desktop, check, poll, run_checks, token


def main():
    finder_exe, run_dir = Path(sys.argv[1]), Path(sys.argv[2])
    keyword = token()
    with Desktop(run_dir) as desktop:
        tree, root = desktop.own_file_system("tree")
        print(f"tree in {tree}, searched from {root}, keyword {keyword}")
        # The walk examines a folder's files before it enters its subfolders,
        # so the text hit comes first and the picture second.
        (tree / f"notes_{keyword}.txt").write_text("hello from the end-to-end check\n" * 20)
        (tree / f"junk_{keyword}.tmp").write_text("not a document")
        (tree / "unrelated.txt").write_text("no keyword in this name")
        (tree / "pictures").mkdir()
        (tree / "pictures" / f"pic_{keyword}.png").write_bytes(red_png(160, 120))

        work = run_dir / "work"
        work.mkdir()
        settings = work / "settings.json"
        finder = FinderWindow.start(desktop, finder_exe, work)

        names = finder.title()
        check(names["_NET_WM_NAME"] == TITLE and names["WM_NAME"] == TITLE, f"window title is {names}")
        geometry = desktop.geometry(finder.window)
        check(geometry == (X, Y, WIDTH, HEIGHT), f"window geometry is {geometry}")

        # The first start writes the defaults: the first root, the first file
        # type, the filter on.
        first = settings_bytes("/", True)
        poll("the first settings file", lambda: settings.exists() and settings.read_bytes() == first, 10)
        start = desktop.screenshot("start")
        check(len(start.colours(X, Y, WIDTH, HEIGHT)) > 10, "the window looks blank")

        finder.choose_root(root, settings)
        check(settings.read_bytes() == settings_bytes(root, True),
              f"after choosing the root the settings file holds {settings.read_bytes()!r}")

        finder.search(keyword)
        results = finder.wait_for_results(finder.list_pixels(start), timeout=desktop.search_timeout)
        desktop.screenshot("results")
        check(finder.preview_count(results, is_dark) == 0, "the preview shows something before any click")

        # The text hit.
        finder.click_first_row()
        desktop.wait_for_screen("the text preview", lambda s: finder.preview_count(s, is_dark) > 200, 10)
        text_shot = desktop.screenshot("text-preview")
        rows = finder.filled_rows(text_shot)
        check(rows == [0, 1], f"expected two hits (the .tmp file filtered out), the list fills rows {rows}")
        check(finder.preview_count(text_shot, is_red) == 0, "red in the preview of a text file")

        # The picture hit: a solid red PNG scaled to the preview paints much
        # of it red, and nothing else on the screen.
        finder.click_row(1)
        desktop.wait_for_screen("the picture preview", lambda s: finder.preview_count(s, is_red) > 20000, 10)
        picture_shot = desktop.screenshot("picture-preview")
        outside = picture_shot.count(0, 0, finder.list.right, desktop.height, is_red)
        check(outside == 0, f"{outside} red pixels left of the preview area")

        # The filter box is the tab stop before the list: turning it off is
        # written at once and searches again, and now the .tmp hit shows too.
        desktop.key("shift+Tab", "space")
        poll("the filter to be written as off",
             lambda: settings.read_bytes() == settings_bytes(root, False), 10)
        desktop.wait_for_screen("a third hit once the filter is off",
                                lambda s: finder.progress_full(s) and finder.filled_rows(s) == [0, 1, 2],
                                desktop.search_timeout, interval=0.25)
        desktop.screenshot("filter-off")

        # Closing writes the file again, whatever it held before.
        settings.unlink()
        status = finder.close()
        check(status == 0, f"the program exited with {status}")
        check(settings.exists(), "closing the window wrote no settings file")
        written = settings.read_bytes()
        check(written == settings_bytes(root, False), f"the settings file written at close holds {written!r}")


if __name__ == "__main__":
    run_checks(main)
