#!/usr/bin/env python3
"""The Debian package as a user meets it: cpack makes it from the build, its
control fields and metadata are checked and validated, `apt-get install
./localfinder_....deb` installs it, the installed /usr/bin/localfinder is
started once in a real X server (its window, its settings in the configuration
folder starting from the shipped file, its .docx and .pdf readers found under
/usr/lib/localfinder/readers), and `apt-get purge` removes it again with every
file it brought.

Needs root and apt-get (a CI machine); elsewhere it reports a skip. The package
is removed however the check ends; one that a killed run left behind is
removed by the next run, and a localfinder package this check did not install
is left alone (skip).

Usage: check_package.py CPACK BUILD_DIR SOURCE_DIR VERSION RUN_DIR
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from finderwindow import TITLE, FinderWindow, is_dark, settings_bytes
from x11desktop import Desktop, Skip, check, poll, run_checks, token

PACKAGE = "localfinder"
APP_ID = "io.github.localfinder.localfinder"
EXPECTED = [
    "/usr/bin/localfinder",
    "/usr/lib/localfinder/readers/docx.so",
    "/usr/lib/localfinder/readers/pptx.so",
    "/usr/share/localfinder/settings.json",
    f"/usr/share/applications/{APP_ID}.desktop",
    "/usr/share/icons/hicolor/scalable/apps/localfinder.svg",
    "/usr/share/icons/hicolor/128x128/apps/localfinder.png",
    f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
]
TOOLS = ("apt-get", "dpkg", "dpkg-deb", "dpkg-query", "dpkg-shlibdeps", "appstreamcli",
         "desktop-file-validate")
DOCX_MISSING = "无法导入 docx 模块"
PDF_MISSING = "无法导入 fitz 模块"


def run(argv, timeout=300, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout, **kwargs)


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Another apt run (a setup script, a second check) may hold the lock for a while.
    return run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", *args], timeout=600, env=env)


def installed_version():
    result = run(["dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE])
    status, _, version = result.stdout.rpartition(" ")
    return version if result.returncode == 0 and status == "install ok installed" else None


def remove(files, checked):
    """Purges the package; when checked, also that it and its files are gone."""
    result = apt_get("purge", PACKAGE)
    if not checked:
        if result.returncode != 0:
            print(f"apt-get purge after a failure:\n{result.stdout}{result.stderr}")
        return
    check(result.returncode == 0, f"apt-get purge failed:\n{result.stdout}{result.stderr}")
    check(installed_version() is None, f"{PACKAGE} still installed after apt-get purge")
    left = [name for name in files if os.path.lexists(name)]
    check(not left, f"left behind by apt-get purge: {left}")
    for folder in ("/usr/lib/localfinder", "/usr/share/localfinder"):
        check(not os.path.exists(folder), f"{folder} left behind by apt-get purge")


def make_package(cpack, build_dir, out_dir):
    result = run([cpack, "--config", build_dir / "CPackConfig.cmake", "-G", "DEB", "-B", out_dir])
    check(result.returncode == 0, f"cpack failed:\n{result.stdout}\n{result.stderr}")
    debs = sorted(out_dir.glob(f"{PACKAGE}_*.deb"))
    check(len(debs) == 1, f"cpack made {[d.name for d in debs]}")
    return debs[0]


def inspect(deb, version, tree):
    """The control fields and file list; returns the package's regular files."""
    fields = {}
    for name in ("Package", "Version", "Maintainer", "Section", "Depends", "Architecture"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.strip()
    print(f"control: {fields}")
    check(fields["Package"] == PACKAGE, f"package name {fields['Package']!r}")
    check(fields["Version"].split("-")[0] == version,
          f"package version {fields['Version']!r}, the project's is {version}")
    check("<" in fields["Maintainer"] and fields["Section"], f"maintainer or section unset: {fields}")
    # Computed by dpkg-shlibdeps from what the program and the readers link,
    # and Qt's translations for the buttons of the message boxes.
    for library in ("libqt6widgets6", "libqt6core6", "libzip4", "libc6", "qt6-translations-l10n"):
        check(library in fields["Depends"], f"{library} is not among the dependencies: {fields['Depends']}")

    listing = run(["dpkg-deb", "-c", deb])
    check(listing.returncode == 0, f"dpkg-deb cannot read the package: {listing.stderr}")
    contents = listing.stdout.splitlines()
    files = [line.split()[-1].lstrip(".") for line in contents if line.startswith("-")]
    missing = [name for name in EXPECTED if name not in files]
    check(not missing, f"not in the package: {missing}\n{files}")
    outside = [name for name in files if not name.startswith("/usr/")]
    check(not outside, f"files outside /usr: {outside}")

    # The metadata as software centres read it from the package's tree:
    # validate-tree also checks that the metainfo's launchable desktop file is there.
    check(run(["dpkg-deb", "-x", deb, tree]).returncode == 0, "dpkg-deb -x failed")
    result = run(["appstreamcli", "validate-tree", "--no-net", tree], timeout=60)
    check(result.returncode == 0, f"appstreamcli validate-tree:\n{result.stdout}{result.stderr}")
    return files


def validate_installed():
    result = run(["appstreamcli", "validate", "--no-net", f"/usr/share/metainfo/{APP_ID}.metainfo.xml"],
                 timeout=60)
    check(result.returncode == 0, f"appstreamcli validate:\n{result.stdout}{result.stderr}")
    result = run(["desktop-file-validate", f"/usr/share/applications/{APP_ID}.desktop"], timeout=60)
    check(result.returncode == 0 and not result.stdout.strip(),
          f"desktop-file-validate: {result.stdout}{result.stderr}")


def exercise(desktop, source_dir, run_dir, with_pdf):
    """The installed program once: window, settings, readers."""
    keyword = token()
    tree, root = desktop.own_file_system("tree")
    print(f"tree in {tree}, searched from {root}, keyword {keyword}")
    docs = source_dir / "tests/data/docs"
    shutil.copyfile(docs / "paragraphs.docx", tree / f"letter_{keyword}.docx")
    if with_pdf:
        # In a subfolder: the walk examines a folder's files before its subfolders.
        (tree / "papers").mkdir()
        shutil.copyfile(docs / "pages.pdf", tree / "papers" / f"paper_{keyword}.pdf")

    work = run_dir / "work"
    work.mkdir()
    config = Path(desktop.env()["XDG_CONFIG_HOME"]) / "localfinder" / "settings.json"
    finder = FinderWindow.start(desktop, "/usr/bin/localfinder", work)
    names = finder.title()
    check(names["_NET_WM_NAME"] == TITLE, f"window title is {names}")

    # The shipped /usr/share/localfinder/settings.json, copied on first start.
    shipped = settings_bytes("/", True)
    poll("the settings in the configuration folder",
         lambda: config.exists() and config.read_bytes() == shipped, 10)
    start = desktop.screenshot("start")

    finder.choose_root(root, config)
    finder.search(keyword)
    finder.wait_for_results(finder.list_pixels(start), timeout=desktop.search_timeout)
    desktop.screenshot("results")

    finder.click_first_row()
    docx_shot = desktop.wait_for_screen("the .docx text", lambda s: finder.preview_count(s, is_dark) > 200, 10)
    desktop.screenshot("docx-preview")
    rows = finder.filled_rows(docx_shot)
    check(rows == ([0, 1] if with_pdf else [0]), f"the list fills rows {rows}")
    if with_pdf:
        finder.click_row(1)
        desktop.wait_for_screen(
            "the .pdf text",
            lambda s: (finder.preview_count(s, is_dark) > 200
                       and s.region(*finder.preview.args()) != docx_shot.region(*finder.preview.args())), 10)
        desktop.screenshot("pdf-preview")

    status = finder.close()
    check(status == 0, f"the installed program exited with {status}")
    out = finder.child.stdout()
    check(DOCX_MISSING not in out and PDF_MISSING not in out,
          f"the installed program did not find its readers:\n{out}")
    check(config.read_bytes() == settings_bytes(root, True),
          f"the settings written at close hold {config.read_bytes()!r}")
    check(not (work / "settings.json").exists(),
          "the installed program wrote settings.json into its working directory")


def main():
    cpack = sys.argv[1]
    build_dir, source_dir = Path(sys.argv[2]), Path(sys.argv[3])
    version, run_dir = sys.argv[4], Path(sys.argv[5])
    if os.geteuid() != 0:
        raise Skip("installing a package needs root")
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        raise Skip("missing " + ", ".join(missing))

    # Outside the run folder, which each run empties: says that the package on
    # this machine is ours to remove.
    marker = run_dir.parent / "package-installed-by-check"
    if installed_version() is not None:
        if not marker.exists():
            raise Skip(f"a {PACKAGE} package this check did not install is on this machine "
                       f"(apt-get purge {PACKAGE} lets the check run)")
        print("removing the package an interrupted run left installed")
        remove([], checked=False)
    marker.unlink(missing_ok=True)

    files = []
    try:
        with Desktop(run_dir) as desktop:
            deb = make_package(cpack, build_dir, run_dir / "cpack")
            print(f"package {deb}")
            files = inspect(deb, version, run_dir / "package-tree")
            marker.touch()
            result = apt_get("install", "--no-install-recommends", str(deb))
            check(result.returncode == 0, f"apt-get install failed:\n{result.stdout}{result.stderr}")
            check(installed_version() is not None, f"{PACKAGE} not installed after apt-get install")
            absent = [name for name in files if not os.path.isfile(name)]
            check(not absent, f"installed package lacks {absent}")
            validate_installed()
            exercise(desktop, source_dir, run_dir, "/usr/lib/localfinder/readers/pdf.so" in files)
    except BaseException:
        if installed_version() is not None:
            remove(files, checked=False)
        if installed_version() is None:
            marker.unlink(missing_ok=True)
        raise
    remove(files, checked=True)
    marker.unlink(missing_ok=True)


if __name__ == "__main__":
    run_checks(main)
