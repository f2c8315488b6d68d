#!/usr/bin/env python3
"""Compiles the Windows build's sources with mingw-w64 in syntax-only mode.

The manifest, written by CMake, lists per target its include folders, its
definitions and its .cpp sources as a Windows build takes them. Qt's headers
are Debian's, the configuration override folder in front of them; of the other
system folders only the linked document library headers are given, so no
Linux header stands in for a Windows one.

Also fails when a *_win.cpp file under src/ is in none of the lists: a Windows
source the build files forgot would otherwise be checked by nobody.

Usage: wincompile.py --compiler CXX --manifest FILE --source-dir DIR
       --qt-headers DIR --config-override DIR --libraries DIR [--jobs N]
"""

import argparse
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SKIP = 77

# What a Windows build defines besides the targets' own definitions: CMake's
# defaults for MSVC and Qt's platform definitions for Windows.
WINDOWS_DEFINES = ["WIN32", "_WINDOWS", "WIN64", "UNICODE", "_UNICODE"]


def read_manifest(path):
    targets = []
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        kind, _, value = line.partition(" ")
        if kind == "target":
            targets.append({"name": value, "includes": [], "defines": [], "sources": []})
        elif value and kind in ("include", "define", "source"):
            targets[-1][kind + "s"].append(value)
    return targets


def include_flags(target, args):
    """The target's own include folders, then Qt's module folders, then the
    document libraries. Linux-only folders (Qt's mkspec, /usr/include and
    what pkg-config added there) are left out."""
    qt = str(Path(args.qt_headers))
    own, qt_modules = [], []
    for folder in dict.fromkeys(target["includes"]):
        if folder.startswith(qt):
            qt_modules.append(folder)
        elif folder.startswith("/usr/") or "_autogen" in folder:
            continue
        else:
            own.append(folder)
    flags = [f"-I{folder}" for folder in own]
    flags += ["-isystem", args.config_override, "-isystem", qt]
    for folder in qt_modules:
        if folder != qt:
            flags += ["-isystem", folder]
    flags += ["-isystem", args.libraries]
    return flags


def shown(source, source_dir):
    path = Path(source)
    return path.relative_to(source_dir) if path.is_relative_to(source_dir) else path


def compile_one(compiler, flags, source):
    start = time.monotonic()
    result = subprocess.run([compiler, *flags, source], capture_output=True, text=True, timeout=300)
    return source, result.returncode, result.stdout + result.stderr, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    for option in ("--compiler", "--manifest", "--source-dir", "--qt-headers", "--config-override",
                   "--libraries"):
        parser.add_argument(option, required=True)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()

    if not args.compiler or args.compiler.endswith("NOTFOUND") or not shutil.which(args.compiler):
        print("SKIP: no mingw-w64 C++ compiler (package g++-mingw-w64-x86-64-posix)")
        return SKIP

    targets = read_manifest(args.manifest)
    jobs = []
    for target in targets:
        flags = ["-std=c++20", "-fsyntax-only", "-Wall", "-Wextra"]
        flags += [f"-D{name}" for name in WINDOWS_DEFINES + target["defines"]]
        flags += include_flags(target, args)
        jobs += [(flags, source) for source in target["sources"]]

    failures = []
    compiled = {str(Path(source).resolve()) for _, source in jobs}
    src = Path(args.source_dir) / "src"
    forgotten = sorted(str(path.relative_to(args.source_dir)) for path in src.rglob("*_win.cpp")
                       if str(path.resolve()) not in compiled)
    if forgotten:
        failures.append(f"Windows sources in no source list of the build: {', '.join(forgotten)}")

    start = time.monotonic()
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda job: compile_one(args.compiler, *job), jobs))
    for source, status, output, seconds in results:
        name = shown(source, args.source_dir)
        print(f"{'ok  ' if status == 0 else 'FAIL'} {name} ({seconds:.1f} s)")
        if output.strip():
            print(output.rstrip())
        if status != 0:
            failures.append(f"{name} does not compile for Windows")
    print(f"{len(jobs)} sources in {time.monotonic() - start:.0f} s with {args.jobs} jobs")

    if not jobs:
        failures.append("the manifest lists no sources")
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
