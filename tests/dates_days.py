#!/usr/bin/env python3
"""Every day from 0001-01-01 to 9999-12-31 through the day numbers and the text forms, in
mivo run and in a built program, against Python's datetime.

One program walks the days: it reads each date's text back and checks the value, the day
number (days since 1970-01-01) and a datetime of that day at a changing time of day, and
prints the texts 400 days to a line, each line led by the day number, the weekday, the day
of the year and the datetime of its first day, which Python writes the same way.

    dates_days.py MIVO [--run-only] [--step N]

--step N takes every Nth day only, for the slow sanitized builds.
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM = """epoch: date = date(1970, 1, 1)
d: date = date(1, 1, 1)
clock: time = time(0, 0)
n: int = -719162
texts: [str] = []
while n <= 2932896 {
  s: str = convert(d)
  back: date = convert(s)
  at: datetime = d.at(clock)
  text: str = convert(at)
  again: datetime = convert(text)
  if back != d || again != at || epoch.until(d).days() != n {
    print("wrong at ${n}: ${s} ${text}")
  }
  if len(texts) == 0 {
    texts[] = "${n} ${d.weekday()} ${d.yearday()} ${text}"
  }
  texts[] = s
  if len(texts) == 401 || n + STEP > 2932896 {
    print(texts.join(" "))
    texts = []
  }
  d = d.days(STEP)
  clock = clock.millis(7919017)
  n = n + STEP
}
"""


def expected(step):
    lines, texts = [], []
    first = datetime.date(1, 1, 1).toordinal()
    last = datetime.date(9999, 12, 31).toordinal()
    clock = 0
    for ordinal in range(first, last + 1, step):
        day = datetime.date.fromordinal(ordinal)
        if not texts:
            at = datetime.datetime.combine(day, datetime.time()) + datetime.timedelta(
                milliseconds=clock)
            shown = "%04d-%02d-%02d %02d:%02d:%02d" % (at.year, at.month, at.day, at.hour,
                                                       at.minute, at.second)
            if at.microsecond:
                shown += ".%03d" % (at.microsecond // 1000)
            texts.append("%d %d %d %s" % (ordinal - 719163, day.isoweekday(),
                                          day.timetuple().tm_yday, shown))
        texts.append(day.isoformat())
        if len(texts) == 401 or ordinal + step > last:
            lines.append(" ".join(texts))
            texts = []
        clock = (clock + 7919017) % 86400000
    return "\n".join(lines) + "\n"


def main():
    mivo = sys.argv[1]
    built = "--run-only" not in sys.argv[2:]
    step = int(sys.argv[sys.argv.index("--step") + 1]) if "--step" in sys.argv else 1
    work = tempfile.mkdtemp(prefix="mivo-days-")
    try:
        main_file = os.path.join(work, "main.mivo")
        open(main_file, "w").write(PROGRAM.replace("STEP", str(step)))
        cmds = [("run", [mivo, "run", main_file])]
        if built:
            exe = os.path.join(work, "days")
            b = subprocess.run([mivo, "build", main_file, "-o", exe], capture_output=True,
                               text=True)
            if b.returncode != 0:
                print("FAIL build: %s" % b.stderr)
                return 1
            cmds.append(("built", [exe]))
        # Both ways run while Python writes what they must print.
        ways = []
        for way, cmd in cmds:
            out = open(os.path.join(work, way + ".out"), "w+")
            err = open(os.path.join(work, way + ".err"), "w+")
            ways.append((way, subprocess.Popen(cmd, stdout=out, stderr=err), out, err))
        want = expected(step)
        failed = 0
        for way, proc, out, err in ways:
            proc.wait(timeout=300)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
            if stdout != want or proc.returncode != 0:
                failed += 1
                got, w = stdout.splitlines(), want.splitlines()
                bad = next((i for i in range(min(len(got), len(w))) if got[i] != w[i]),
                           min(len(got), len(w)))
                print("FAIL %s (status %d%s): line %d\n  got:  %.200s\n  want: %.200s" % (
                    way, proc.returncode, ", " + stderr.strip() if stderr else "", bad,
                    got[bad] if bad < len(got) else "(end)", w[bad] if bad < len(w) else "(end)"))
        print("%d days, %d ways, %d failures" % ((2932896 + 719163 + step - 1) // step, len(ways),
                                                  failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
