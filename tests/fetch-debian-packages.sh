#!/bin/sh
# fetch-debian-packages.sh DIR PACKAGE...: fetches Debian packages whose files
# the tests use (real shapefiles, the recode package the install test installs
# beside ours) with apt-get download into DIR/debs and unpacks each into
# DIR/tree. Every test that needs such files goes through this script.
#
# Runs once per DIR, under a lock, so test programs started together share one
# fetch. When the download fails for lack of package lists, they are
# refreshed once. The one rule when the packages cannot be had (no network,
# no apt sources): the script says why on standard error and ends with status
# 1, and the test that needs them fails; none is skipped.
set -eu
dir=$1
shift
mkdir -p "$dir"
cd "$dir"
exec 9>.lock
flock 9
[ -e .done ] && [ "$(cat .done)" = "$*" ] && exit 0
rm -rf debs tree .done
mkdir debs
cd debs
if ! apt-get download "$@" >../fetch.log 2>&1; then
  apt-get update -qq >>../fetch.log 2>&1 || true
  if ! apt-get download "$@" >>../fetch.log 2>&1; then
    echo "fetch-debian-packages.sh: cannot fetch the Debian packages $* with apt-get download:" >&2
    cat ../fetch.log >&2
    exit 1
  fi
fi
for d in *.deb; do dpkg-deb -x "$d" ../tree; done
cd ..
echo "$*" >.done
