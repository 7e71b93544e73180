#!/bin/sh
# Makes the wine prefix that the test run's Windows executables share, or takes the one there.
#
#   wine_prefix.sh WINE_FOLDER [end]
#
# WINEPREFIX names the prefix. Another test run of the same build may be using it at this very
# moment, so nothing here stops its server or removes it: a prefix that wineboot finished is
# taken as it is (wine brings it up to date itself when wine changes), and its server, once
# started, ends by itself a minute after the last program in it (the keeper below is the last). Only a prefix that was never
# finished is made again, under a lock, so two runs that start together make it once.
wine=$1
# The cleanup: one line on the keep pipe ends one keeper. Opened for reading and writing, the
# pipe never blocks this, whether or not a keeper still reads it.
if [ "${2-}" = end ]; then
  if [ -p "$WINEPREFIX.keep" ]; then
    exec 3<>"$WINEPREFIX.keep"
    echo >&3
    exec 3>&-
  fi
  exit 0
fi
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
if [ -f "$WINEPREFIX/system.reg" ]; then
  "$wine/wineserver" -p60 9>&- || true
else
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wine/wineserver" -p60 9>&- || true
  "$wine/wine64" wineboot --init 9>&-
fi
# A server that a program starts again (Debian's wineserver runs with -p0) ends the moment no
# program runs, and a program whose server goes away under it ends with status 1 and nothing
# written: on a loaded machine every pause between two tests' programs would end the session. A program that
# waits for a line on the prefix's keep pipe holds it up until `wine_prefix.sh WINE_FOLDER end`
# (the fixture's cleanup) sends one, or for three hours at most when the run is cut short.
if [ ! -p "$WINEPREFIX.keep" ]; then
  rm -f "$WINEPREFIX.keep"
  mkfifo "$WINEPREFIX.keep"
fi
timeout 3h "$wine/wine64" 'C:\windows\system32\cmd.exe' /c 'set /p x=' <>"$WINEPREFIX.keep" 9>&- &
# The first program of a server's session starts the session's services, which outlive it and
# keep its output open: started here, they write to the log, not into a test's pipe, which
# would wait for them until the test took the program for hung.
"$wine/wine64" cmd /c exit 9>&- || true
