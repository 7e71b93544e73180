#!/bin/sh
# Makes the wine prefix that the test run's Windows executables share, or takes the one there.
#
#   wine_prefix.sh WINE_FOLDER
#
# WINEPREFIX names the prefix. Another test run of the same build may be using it at this very
# moment, so nothing here stops its server or removes it: a prefix that wineboot finished is
# taken as it is (wine brings it up to date itself when wine changes), and its server, once
# started, ends by itself a minute after the last program in it. Only a prefix that was never
# finished is made again, under a lock, so two runs that start together make it once.
wine=$1
if [ ! -x "$wine/wine64" ]; then
  if [ "$CI" = true ]; then
    echo "wine_prefix: $wine/wine64 is not installed, and CI needs the Windows runs" >&2
    exit 1
  fi
  exit 0
fi
# The server and the services that wineboot starts outlive this script, so they get a log file
# for their output: a pipe held open by them would keep ctest waiting.
exec </dev/null >>"$WINEPREFIX.log" 2>&1
exec 9>"$WINEPREFIX.lock"
flock 9
# The server and the services outlive this script: they must not inherit the lock (9>&-), or
# they would hold it as long as they run. Starting the server fails harmlessly when this
# prefix's server already runs.
"$wine/wineserver" -p60 9>&- || true
# The first program of a server's session starts the session's services, which outlive it and
# keep its output open: started here, they write to the log, not into a test's pipe, which
# would wait for them until the test took the program for hung.
if [ -f "$WINEPREFIX/system.reg" ]; then
  "$wine/wine64" cmd /c exit 9>&- || true
  exit 0
fi
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
"$wine/wineserver" -p60 9>&- || true
"$wine/wine64" wineboot --init 9>&-
