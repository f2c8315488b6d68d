#!/bin/sh
# The desktop entry and the AppStream metadata as the validators read them.
# Usage: validate_metadata.sh METAINFO DESKTOP_ENTRY
for tool in appstreamcli desktop-file-validate; do
    command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done
appstreamcli validate --no-net "$1" || exit 1
# desktop-file-validate prints warnings and still exits 0: none is allowed.
out=$(desktop-file-validate "$2") || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "both valid"
