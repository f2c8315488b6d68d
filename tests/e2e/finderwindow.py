"""The finder's window as a user meets it: found, looked at and driven only
from outside the program, through the X server."""

import json

from x11desktop import CheckFailed, check, poll

TITLE = "本地硬盘资料快速搜索工具"
X, Y, WIDTH, HEIGHT = 100, 100, 1000, 600

# The settings file's first-label member, as it must stand in the file.
ALL_FILES_JSON = '"file_type": "\\u6240\\u6709\\u6587\\u4ef6 (*.*)"'


def settings_bytes(disk, filter_system_files):
    """The exact bytes of the settings file for a root, the first file type
    and the given state of the filter box."""
    flag = "true" if filter_system_files else "false"
    return f'{{"disk": {json_string(disk)}, {ALL_FILES_JSON}, "filter_system_files": {flag}}}'.encode()


def json_string(text):
    # Python writes JSON strings as the settings file does: non-ASCII as
    # lower-case \u escapes, the slash left alone.
    return json.dumps(text, ensure_ascii=True)


def is_white(r, g, b):
    return r == 255 and g == 255 and b == 255


def is_ink(r, g, b):
    # Text, its anti-aliased edges and the selection highlight: anything but
    # the white of an empty list or text pane.
    return min(r, g, b) < 200


def is_dark(r, g, b):
    return max(r, g, b) < 110


def is_highlight(r, g, b):
    # The selection and the progress bar's chunk are the palette's blue.
    return b > 150 and r < 120 and 90 < g < 200


def is_red(r, g, b):
    return r > 200 and g < 60 and b < 60


class Rect:
    def __init__(self, left, top, width, height):
        self.left, self.top, self.width, self.height = left, top, width, height

    @property
    def right(self):
        return self.left + self.width

    @property
    def bottom(self):
        return self.top + self.height

    def args(self):
        return self.left, self.top, self.width, self.height

    def __repr__(self):
        return f"Rect({self.left}, {self.top}, {self.width}, {self.height})"


class FinderWindow:
    def __init__(self, desktop, child, window):
        self.desktop = desktop
        self.child = child
        self.window = window
        self.list = None  # the result list's viewport, in screen coordinates
        self.preview = None  # the preview container, in screen coordinates
        self.row_height = None

    @classmethod
    def start(cls, desktop, executable, cwd, name="localfinder", env=None):
        child = desktop.spawn(name, [executable], cwd, env)
        window = desktop.window_of(child)
        finder = cls(desktop, child, window)
        finder._measure()
        return finder

    # -- what can be seen ---------------------------------------------------

    def title(self):
        """The window's title as the X server holds it, in both properties
        that desktops read."""
        names = {}
        for prop in ("_NET_WM_NAME", "WM_NAME"):
            line = self.desktop.xprop(self.window, prop) or ""
            _, _, value = line.partition(" = ")
            names[prop] = value.strip().strip('"')
        return names

    def _measure(self):
        """Finds the empty list and the preview area in the first picture of
        the window: the list is the white box on the left, starting at the
        window's middle height."""
        def drawn():
            shot = self.desktop.screenshot()
            inside = shot.colours(X, Y, WIDTH, HEIGHT, step=8)
            return shot if len(inside) > 3 else None

        shot = poll("the window to be drawn", drawn, 20)
        middle = Y + HEIGHT // 2
        x = X
        while x < X + WIDTH // 2 and not is_white(*shot.pixel(x, middle)):
            x += 1
        left = x
        while x < X + WIDTH and is_white(*shot.pixel(x, middle)):
            x += 1
        right = x
        column = (left + right) // 2
        y = Y
        while y < Y + HEIGHT and not is_white(*shot.pixel(column, y)):
            y += 1
        top = y
        while y < Y + HEIGHT and is_white(*shot.pixel(column, y)):
            y += 1
        bottom = y
        self.list = Rect(left, top, right - left, bottom - top)
        check(150 <= self.list.width <= 500 and self.list.height >= 300,
              f"no empty result list found on the left of the window: {self.list}")
        # The preview pane lies right of the splitter handle, level with the list.
        self.preview = Rect(self.list.right + 12, self.list.top, X + WIDTH - self.list.right - 22,
                            self.list.height)

    def progress_full(self, shot):
        """The progress bar, under the list, filled from end to end."""
        y = (self.list.bottom + Y + HEIGHT) // 2
        blue = shot.count(X + 20, y, WIDTH - 40, 1, is_highlight)
        return blue > 0.85 * (WIDTH - 40)

    def list_pixels(self, shot):
        return shot.region(*self.list.args())

    def wait_for_results(self, before, timeout=60):
        """Waits until the walk has ended (the progress bar is full) and the
        list shows something other than before and stops changing."""
        previous = [None]

        def settled():
            shot = self.desktop.screenshot()
            pixels = self.list_pixels(shot)
            done = self.progress_full(shot) and pixels != before and pixels == previous[0]
            previous[0] = pixels
            return shot if done else None

        return poll("the search to end with results in the list", settled, timeout, interval=0.25)

    def filled_rows(self, shot):
        """Which row slots of the list hold something."""
        check(self.row_height, "row height not measured yet")
        rows = []
        slot = 0
        while self.list.top + (slot + 1) * self.row_height <= self.list.bottom:
            top = self.list.top + slot * self.row_height
            if shot.count(self.list.left + 2, top, self.list.width - 4, self.row_height, is_ink):
                rows.append(slot)
            slot += 1
        return rows

    def highlighted_band(self, shot):
        """(first, last) screen rows of the list covered by the highlight."""
        band = [
            y for y in range(self.list.top, self.list.bottom)
            if shot.count(self.list.left, y, self.list.width, 1, is_highlight) > 0.6 * self.list.width
        ]
        return (band[0], band[-1]) if band else None

    def preview_count(self, shot, wanted):
        return shot.count(*self.preview.args(), wanted)

    # -- what a user does ---------------------------------------------------

    def row_point(self, row):
        check(self.row_height, "row height not measured yet")
        return self.list.left + 60, self.list.top + row * self.row_height + self.row_height // 2

    def click_first_row(self):
        """Clicks near the top of the list; the highlight that follows shows
        how high a row is."""
        self.desktop.click(self.list.left + 60, self.list.top + 4)

        def band():
            found = self.highlighted_band(self.desktop.screenshot())
            return found if found and found[0] <= self.list.top + 1 else None

        first, last = poll("the first row to be selected", band, 10)
        self.row_height = last - self.list.top + 1
        check(8 <= self.row_height <= 60, f"implausible row height {self.row_height}")

    def click_row(self, row):
        self.desktop.click(*self.row_point(row))

    def focus_disk_selector(self):
        # A click opens the selector's list; Escape closes it and leaves the
        # keyboard focus on the selector.
        self.desktop.click(X + 60, Y + 20)
        self.desktop.key("Escape")

    def choose_root(self, root, settings_path, most=40):
        """Steps through the drive selector with the Down key until it shows
        root. Each choice is written to the settings file at once, which is
        how the test sees what the selector shows."""
        def disk_in_file():
            text = settings_path.read_text(encoding="ascii") if settings_path.exists() else ""
            return text

        self.focus_disk_selector()
        shown = disk_in_file()
        for _ in range(most):
            if f'{{"disk": {json_string(root)}, ' in shown:
                return
            self.desktop.key("Down")
            last = shown
            shown = poll("the drive selector to move on", lambda: (t := disk_in_file()) != last and t, 5)
        raise CheckFailed(f"the drive selector never offered {root}; the file holds {shown}")

    def search(self, keyword):
        """Tabs from the drive selector past the file types to the search box
        and types the keyword."""
        self.focus_disk_selector()
        self.desktop.key("Tab", "Tab")
        self.desktop.type(keyword)

    def close(self, timeout=15):
        """Closes the window as a window manager would and returns the
        program's exit status."""
        self.desktop.close_window(self.window)
        return self.child.wait(timeout)
