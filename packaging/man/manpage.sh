#!/usr/bin/env bash
# manpage.sh OUT NAME PROGRAM VERSION WHATIS CHANGELOG: writes OUT, the
# gzip-compressed manual page (section 1) of PROGRAM installed as NAME, made
# by help2man from the program's own --help (see tool-help.sh). The page is
# dated by the newest entry of the Debian changelog CHANGELOG, so that the
# same sources give the same page.
set -euo pipefail
out=$1 name=$2 program=$3 version=$4 whatis=$5 changelog=$6
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# help2man names the page after the program it runs: a wrapper of that name.
printf '#!/bin/sh\nexec "%s" "%s" "%s" "$@"\n' "$here/tool-help.sh" "$name" "$program" \
  >"$work/$name"
chmod +x "$work/$name"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
  export SOURCE_DATE_EPOCH
fi
help2man --no-info --locale=C.UTF-8 --version-string="$version" --name="$whatis" \
  --output="$work/$name.1" "$work/$name"
# help2man knows "Environment:" as a section of its own but makes "Exit
# status:" a subsection; the exit statuses get their section as well.
sed -i 's/^\.SS "Exit status:"$/.SH "EXIT STATUS"/' "$work/$name.1"
gzip -9 -n -c "$work/$name.1" >"$out.tmp"
mv "$out.tmp" "$out"
