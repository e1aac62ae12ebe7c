#!/bin/sh
# The Wine prefix of the Windows suite, in the build's own folder: made and
# given one server for the whole suite before its tests, checked and ended
# after them.
#   wine_fixture.sh set-up WINE WINESERVER TMP
#   wine_fixture.sh check-ports WINE
#   wine_fixture.sh clean-up WINE WINESERVER TMP
# (WINEPREFIX names the prefix, TMPDIR is TMP, as the suite's environment
# says.)
#
# Debian's wineserver quits the moment its last client does, and a Wine
# process started in that moment loses its connection ("recvmsg: Connection
# reset by peer"): so the set-up keeps one server running for the whole
# suite, detached from ctest's pipes, and the clean-up stops it.  Both end
# every process of the prefix first, so that a run that a test's time limit
# or a user's Ctrl-C cut short leaves nothing for the next: the server and
# its programs, then any program of Wine's or of the build still running
# in the prefix.
#
# Wine gives each serial and parallel port of the machine a COM or LPT name
# of the prefix (COM2 is /dev/ttyS0 where COM1 is taken), and AUX is COM1,
# PRN LPT1: so every COM and LPT name, 1 to 255, is /dev/null in the
# prefix's registry, which Wine's device manager follows each time it
# starts, and the one number left (256, the last Wine gives a port) is a
# folder, where Wine can make no link to a port.
set -eu
what=$1 wine=$2
prefix=${WINEPREFIX:?the suite names its prefix in WINEPREFIX}
wine_dir=$(dirname "$(readlink -f "$wine")")
build_dir=$(dirname "$prefix")
dosdevices=$prefix/dosdevices
last_port=255

# The processes of the prefix into the file "$1" (read by this shell, not
# a subshell of its own): those whose environment names it and that run a
# program of Wine's or of this build (the suite's own, which a ctest cut
# short leaves running), never another, such as a shell where a user set
# WINEPREFIX to look into the prefix.
prefix_processes() {
  grep -lsxzF "WINEPREFIX=$prefix" /proc/[0-9]*/environ >"$1.all" || true
  : >"$1"
  for pid in $(sed -n "s,^/proc/\([0-9]*\)/environ$,\1,p" "$1.all"); do
    case $(readlink "/proc/$pid/exe" 2>/dev/null || true) in
    "$wine_dir"/* | "$build_dir"/*) echo "$pid" >>"$1" ;;
    esac
  done
  rm -f "$1.all"
}

# Ends the prefix's server and every process of it; fails where one still
# runs 10 s later.
end_prefix() {
  "$server" -k 2>/dev/null || true
  "$server" -w
  left=$(mktemp)
  waited=0
  while prefix_processes "$left" && [ -s "$left" ]; do
    if [ "$waited" -ge 10 ]; then
      echo "processes of $prefix outlive its server: $(tr '\n' ' ' <"$left")" >&2
      rm -f "$left"
      return 1
    fi
    # shellcheck disable=SC2046
    kill -KILL $(cat "$left") 2>/dev/null || true
    sleep 1
    waited=$((waited + 1))
  done
  rm -f "$left"
}

# Whether every COM and LPT name of the prefix, 1 to 255, leads to
# /dev/null, and 256 is the folder that keeps a port of the machine out;
# says which names do not.
ports_lead_nowhere() {
  find "$dosdevices" -maxdepth 1 \( -name 'com*' -o -name 'lpt*' \) \
    -printf '%f %y %l\n' | awk -v last="$last_port" '
    { name[$1] = $2 " " $3 }
    END {
      for (k = 0; k < 2; ++k) {
        kind = k ? "lpt" : "com"
        for (n = 1; n <= last; ++n) {
          if (!(kind n in name)) {
            print kind n " leads to nothing"
            wrong = 1
          } else if (name[kind n] != "l /dev/null") {
            print kind n " leads to " name[kind n]
            wrong = 1
          }
          delete name[kind n]
        }
        if (!(kind n in name) || name[kind n] != "d ") {
          print kind n " is not a folder"
          wrong = 1
        }
        delete name[kind n]
      }
      for (other in name) {
        print other " leads to " name[other]
        wrong = 1
      }
      exit wrong
    }' >&2
}

case $what in
set-up)
  server=$3 tmp=$4
  mkdir -p "$tmp"
  end_prefix
  "$wine" wineboot --init
  ports=$tmp/ports.reg
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    n=1
    while [ "$n" -le "$last_port" ]; do
      printf '"COM%d"="/dev/null"\r\n"LPT%d"="/dev/null"\r\n' "$n" "$n"
      n=$((n + 1))
    done
  } >"$ports"
  "$wine" reg import "$ports" >/dev/null 2>&1
  rm -f "$ports"
  "$server" -w
  # As Wine links them at its next start, and for the ports of the machine
  # no name at all.
  n=1
  while [ "$n" -le "$last_port" ]; do
    ln -sfn /dev/null "$dosdevices/com$n"
    ln -sfn /dev/null "$dosdevices/lpt$n"
    n=$((n + 1))
  done
  for kind in com lpt; do
    last=$dosdevices/$kind$((last_port + 1))
    if [ -L "$last" ] || [ ! -d "$last" ]; then
      rm -f "$last"
    fi
    mkdir -p "$last"
  done
  ports_lead_nowhere
  "$server" -p </dev/null >/dev/null 2>&1
  ;;
check-ports)
  # Wine's device manager makes the links when the prefix's first program
  # starts: one is run, then the links are read once it has made them, as
  # Windows lists the ports it made (the names of the last of each kind).
  "$wine" cmd /c exit
  waited=0
  until "$wine" reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null |
    grep -q "COM$last_port" &&
    "$wine" reg query 'HKLM\HARDWARE\DEVICEMAP\PARALLEL PORTS' 2>/dev/null |
    grep -q "LPT$last_port"; do
    if [ "$waited" -ge 60 ]; then
      echo "Wine made no ports in 60 s, as the prefix's registry names them" >&2
      exit 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  ports_lead_nowhere
  echo "every COM and LPT name of $prefix leads to /dev/null"
  ;;
clean-up)
  server=$3 tmp=$4
  # The server's folder, though a clean-up before this one removed it.
  mkdir -p "$tmp"
  end_prefix
  rm -rf "$tmp"
  ;;
*)
  echo "usage: wine_fixture.sh set-up|check-ports|clean-up WINE [WINESERVER TMP]" >&2
  exit 2
  ;;
esac
