#!/usr/bin/env python3
"""The installed program: `cmake --install` into a fresh prefix puts every
file where the program and a desktop look for it, and the installed program,
started once in a real X server, keeps its settings in the user's
configuration folder, starting from the shipped settings file, and loads its
document readers from the installed tree.

To see both sides of the reader lookup, the .pptx reader is taken out of the
installed tree: a .docx hit then previews without a complaint on standard
output, and a .pptx hit prints the line of a missing reader.

Usage: check_installed.py CMAKE BUILD_DIR SOURCE_DIR RUN_DIR
"""

import shutil
import subprocess
import sys
from pathlib import Path

from finderwindow import FinderWindow, is_dark, settings_bytes
from x11desktop import Desktop, check, poll, run_checks, token

INSTALLED = [
    "bin/localfinder",
    "lib/localfinder/readers/docx.so",
    "lib/localfinder/readers/pptx.so",
    "share/localfinder/settings.json",
    "share/applications/io.github.localfinder.localfinder.desktop",
    "share/icons/hicolor/scalable/apps/localfinder.svg",
    "share/icons/hicolor/128x128/apps/localfinder.png",
    "share/metainfo/io.github.localfinder.localfinder.metainfo.xml",
]
DOCX_MISSING = "无法导入 docx 模块"
PPTX_MISSING = "无法导入 pptx 模块"


def install(cmake, build_dir, prefix):
    result = subprocess.run([cmake, "--install", str(build_dir), "--prefix", str(prefix)],
                            capture_output=True, text=True, timeout=300)
    check(result.returncode == 0, f"cmake --install failed:\n{result.stdout}\n{result.stderr}")


def main():
    cmake = sys.argv[1]
    build_dir, source_dir, run_dir = (Path(arg) for arg in sys.argv[2:5])
    keyword = token()
    with Desktop(run_dir) as desktop:
        prefix = run_dir / "prefix"
        install(cmake, build_dir, prefix)
        # Every reader the build made is installed, the PDF one too where MuPDF was found.
        built_readers = [f"lib/localfinder/readers/{plugin.name}"
                         for plugin in (build_dir / "bin/readers").glob("*.so")]
        missing = [name for name in INSTALLED + built_readers if not (prefix / name).is_file()]
        check(not missing, f"not installed: {missing}")
        shipped = prefix / "share/localfinder/settings.json"
        check(shipped.read_bytes() == (source_dir / "packaging/settings.json").read_bytes(),
              "the installed settings.json differs from packaging/settings.json")
        check(shipped.read_bytes() == settings_bytes("/", True),
              f"the shipped settings are not the defaults in the written form: {shipped.read_bytes()!r}")
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", str(prefix / INSTALLED[4])],
                                    capture_output=True, text=True, timeout=30)
            check(result.returncode == 0 and not result.stdout.strip(),
                  f"desktop-file-validate: {result.stdout}{result.stderr}")

        tree, root = desktop.own_file_system("tree")
        print(f"tree in {tree}, searched from {root}, keyword {keyword}")
        docs = source_dir / "tests/data/docs"
        shutil.copyfile(docs / "paragraphs.docx", tree / f"letter_{keyword}.docx")
        (tree / "slides").mkdir()
        shutil.copyfile(docs / "slides.pptx", tree / "slides" / f"talk_{keyword}.pptx")

        # A packager's choice, to tell the shipped file from the built-in
        # defaults: this run's root, and the filter off so .pptx hits show.
        shipped.write_bytes(settings_bytes(root, False))
        (prefix / "lib/localfinder/readers/pptx.so").unlink()

        work = run_dir / "work"
        work.mkdir()
        config = Path(desktop.env()["XDG_CONFIG_HOME"]) / "localfinder" / "settings.json"
        check(not config.exists(), f"{config} exists before the first start")
        finder = FinderWindow.start(desktop, prefix / "bin/localfinder", work)

        poll("the settings in the configuration folder",
             lambda: config.exists() and config.read_bytes() == settings_bytes(root, False), 10)
        start = desktop.screenshot("start")

        finder.search(keyword)
        finder.wait_for_results(finder.list_pixels(start), timeout=desktop.search_timeout)
        desktop.screenshot("results")

        finder.click_first_row()
        docx_shot = desktop.wait_for_screen("the .docx text",
                                            lambda s: finder.preview_count(s, is_dark) > 200, 10)
        desktop.screenshot("docx-preview")
        rows = finder.filled_rows(docx_shot)
        check(rows == [0, 1], f"expected two hits, the list fills rows {rows}")
        check(DOCX_MISSING not in finder.child.stdout(),
              f"the installed program did not find its .docx reader:\n{finder.child.stdout()}")

        finder.click_row(1)
        poll("the missing .pptx reader's line", lambda: PPTX_MISSING in finder.child.stdout(), 10)
        desktop.wait_for_screen(
            "the .pptx message",
            lambda s: s.region(*finder.preview.args()) != docx_shot.region(*finder.preview.args()), 10)
        desktop.screenshot("pptx-message")

        status = finder.close()
        check(status == 0, f"the installed program exited with {status}")
        check(config.read_bytes() == settings_bytes(root, False),
              f"the settings written at close hold {config.read_bytes()!r}")
        check(not (work / "settings.json").exists(),
              "the installed program wrote settings.json into its working directory")
        lines = finder.child.stdout().splitlines()
        check(lines == [PPTX_MISSING], f"standard output: {lines}")
        # Over 50 MB, most of it the PDF reader; the screenshots stay.
        shutil.rmtree(prefix)


if __name__ == "__main__":
    run_checks(main)
