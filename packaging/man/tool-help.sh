#!/usr/bin/env bash
# tool-help.sh NAME PROGRAM --help: the text help2man makes the manual page
# of PROGRAM, installed as NAME, from: PROGRAM's own --help, as it prints it
# when run as NAME, and, for a program with subcommands (listed under
# "Subcommands:"), the help of each subcommand under its usage line, before
# the exit statuses and the environment settings.
set -euo pipefail
name=$1
program=$2
if [ "${3:-}" != --help ]; then
  echo "tool-help.sh: only --help is answered (help2man gets the version with --version-string)" >&2
  exit 64
fi
help=$(exec -a "$name" "$program" --help)
subcommands=$(sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help")
sed '/^Exit status:$/,$d' <<<"$help"
for sub in $subcommands; do
  echo
  # "Usage: NAME SUB ARGS" becomes the heading "NAME SUB ARGS:", the
  # description goes beneath it, then the arguments and options, without
  # their own headings and the help options every subcommand repeats.
  (exec -a "$name" "$program" "$sub" --help) | awk '
    /^Exit status:$/ { exit }
    !usage && /^Usage: / {
      usage = 1
      print substr($0, 8) ":"
      for (i = 1; i <= n; i++) print "  " description[i]
      print ""
      next
    }
    !usage { if ($0 != "") description[++n] = $0; next }
    /^  -h,--help / || /^  --help-all / { next }
    /^  / { print }'
done
if grep -qx 'Exit status:' <<<"$help"; then
  echo
  sed -n '/^Exit status:$/,$p' <<<"$help"
fi
