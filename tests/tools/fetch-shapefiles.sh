#!/bin/sh
# fetch-shapefiles.sh DIR [PACKAGE...]: fetches the Debian packages whose
# shapefiles the tool's tests read (by default golang-github-jonas-p-go-shp-dev
# and r-cran-sf) with apt-get download and unpacks them into DIR/tree. Runs
# once per DIR, under a lock, so test programs started together share one
# fetch. Refreshes the
# package lists when the download fails for lack of them. Status non-zero when
# the packages cannot be had.
set -eu
dir=$1
shift
pkgs=${*:-golang-github-jonas-p-go-shp-dev r-cran-sf}
mkdir -p "$dir"
cd "$dir"
exec 9>.lock
flock 9
[ -e .done ] && exit 0
rm -rf pkg tree
mkdir pkg
cd pkg
if ! apt-get download $pkgs >/dev/null 2>&1; then
  apt-get update -qq >/dev/null 2>&1 || true
  apt-get download $pkgs >/dev/null 2>&1
fi
for d in *.deb; do dpkg-deb -x "$d" ../tree; done
cd ..
touch .done
