#!/usr/bin/env python3
"""The PDF reader built from MuPDF as a CMake package, the way vcpkg's libmupdf
port installs it (unofficial-libmupdf, target unofficial::libmupdf::libmupdf).

No vcpkg here, so a stand-in package is written over Debian's archives: an
imported target that carries the archives, the headers and every library they
need, as the port's target does. A build of the project of its own is
configured against it; configure must say that it took MuPDF from that package,
the PDF reader plugin is built (that target only), and the plugin must read
tests/data/docs/pages.pdf through read_document.

Skips (77) where Debian's MuPDF archives or their libraries are missing.

Usage: check_mupdf_package.py --cmake CMAKE --source-dir DIR --work-dir DIR
       --generator NAME --make-program PATH --cxx-compiler PATH --build-type TYPE
       --pkg-config PATH --reader READ_DOCUMENT
       --mupdf-include DIR --mupdf-archive FILE --mupdf-third-archive FILE
"""

import argparse
import json
import shutil
import subprocess
import sys
from pathlib import Path

SKIP = 77

# What Debian's libmupdf.a and libmupdf-third.a leave to other libraries.
DEPENDENCIES = ["harfbuzz", "freetype2", "jbig2dec", "libopenjp2", "libjpeg", "gumbo", "mujs", "zlib"]

USED_PACKAGE = "PDF reader: MuPDF from the CMake package unofficial-libmupdf"

PAGES = ["第一页：本地硬盘资料快速搜索工具\nFirst page, second line.\n\n", "第二页的文字\n\n"]

CONFIG = """\
# A stand-in for vcpkg's libmupdf package, over Debian's archives.
if(NOT TARGET unofficial::libmupdf::libmupdf)
    add_library(unofficial::libmupdf::libmupdf STATIC IMPORTED)
    set_target_properties(unofficial::libmupdf::libmupdf PROPERTIES
        IMPORTED_LOCATION "{archive}"
        INTERFACE_INCLUDE_DIRECTORIES "{include}"
        INTERFACE_LINK_LIBRARIES "{libraries}")
endif()
"""


class Failed(Exception):
    pass


def run(command, what, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failed(f"{what} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--source-dir", "--work-dir", "--generator", "--make-program",
                   "--cxx-compiler", "--build-type", "--pkg-config", "--reader", "--mupdf-include",
                   "--mupdf-archive", "--mupdf-third-archive"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    include = Path(args.mupdf_include)
    archives = [Path(args.mupdf_archive), Path(args.mupdf_third_archive)]
    if not (include / "mupdf/fitz.h").is_file() or not all(a.is_file() for a in archives):
        print("SKIP: no MuPDF headers and static archives (package libmupdf-dev)")
        return SKIP
    if not shutil.which(args.pkg_config):
        print("SKIP: no pkg-config to name the libraries MuPDF's archives need")
        return SKIP
    deps = subprocess.run([args.pkg_config, "--libs", *DEPENDENCIES], capture_output=True, text=True)
    if deps.returncode != 0:
        print(f"SKIP: the libraries MuPDF's archives need are missing: {deps.stderr.strip()}")
        return SKIP

    work = Path(args.work_dir)
    # A fresh build each run: nothing found by an earlier configure may stand in.
    shutil.rmtree(work, ignore_errors=True)
    package = work / "package"
    package.mkdir(parents=True)
    libraries = [str(archives[1]), *deps.stdout.split(), "m"]
    (package / "unofficial-libmupdf-config.cmake").write_text(
        CONFIG.format(archive=archives[0], include=include, libraries=";".join(libraries)),
        encoding="utf-8")

    build = work / "build"
    configured = run([args.cmake, "-S", args.source_dir, "-B", str(build), "-G", args.generator,
                      f"-DCMAKE_MAKE_PROGRAM={args.make_program}",
                      f"-DCMAKE_CXX_COMPILER={args.cxx_compiler}",
                      f"-DCMAKE_BUILD_TYPE={args.build_type}",
                      "-DFINDER_BUILD_TESTS=OFF", "-DFINDER_BUILD_BENCH=OFF",
                      f"-Dunofficial-libmupdf_DIR={package}"], "configure", timeout=300)
    lines = [line for line in configured.splitlines() if "PDF reader" in line or "MuPDF" in line]
    print("\n".join(lines))
    if not any(line.startswith(f"-- {USED_PACKAGE} ({package})") for line in lines):
        raise Failed(f"configure did not take MuPDF from {package}")

    run([args.cmake, "--build", str(build), "--target", "reader_pdf"], "building reader_pdf", timeout=600)
    plugin = build / "bin/readers/pdf.so"
    document = Path(args.source_dir) / "tests/data/docs/pages.pdf"
    read = json.loads(run([args.reader, str(plugin), str(document)], "read_document", timeout=60))
    if read != {"status": 0, "texts": PAGES}:
        raise Failed(f"the plugin read {document.name} as {read}")
    print(f"{plugin} read {document.name}: {len(read['texts'])} pages")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failed, subprocess.TimeoutExpired) as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
