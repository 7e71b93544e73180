#!/usr/bin/env python3
"""The local clock of mivo run and of built programs against Python's zoneinfo.

For each setting of TZ (UTC, a POSIX rule, TZif files copied from the system's zone folder,
damaged copies and things that are no zone file at all) one program turns Unix seconds into
datetimes and back at sampled instants and around every change of the offset; both ways of
running must print what zoneinfo's offsets give.

    dates_zone.py MIVO [--run-only] [--sparse]

--sparse samples 25 times fewer instants between the changes, for the slow sanitized builds.
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import zoneinfo

ZONES = "/usr/share/zoneinfo"
FIRST, LAST, STEP = -2208988800, 4102444800, 200003  # 1900 to 2100, about every 2 days

# Reads how many instants follow, then the instants, one a line.
PROGRAM = """count: int = prompt("")
i: int = 0
while i < count {
  s: int = prompt("")
  local: datetime = convert(s)
  back: int = convert(local)
  print("${s} ${local} ${back}")
  i = i + 1
}
"""


def changes(zone, first, last):
    """The instants where the zone's offset changes, found day by day and then exactly."""
    out = []
    off = lambda t: zone.utcoffset(datetime.datetime.fromtimestamp(t, datetime.timezone.utc))
    t = first
    before = off(t)
    while t < last:
        after = off(t + 86400)
        if after != before:
            lo, hi = t, t + 86400
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if off(mid) == before:
                    lo = mid
                else:
                    hi = mid
            out += [hi - 1, hi, hi + 1]
            before = after
        t += 86400
    return out


def expected(zone, instants):
    def off(t):
        when = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
        return int(when.astimezone(zone).utcoffset().total_seconds()) if zone else 0

    lines = []
    for s in instants:
        local = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=s + off(s))
        # The library's way back from a local time, with the offsets zoneinfo gives.
        here = s + off(s)
        back = here - off(here - off(here))
        lines.append("%d %s %d" % (s, local.strftime("%Y-%m-%d %H:%M:%S"), back))
    return "\n".join(lines) + "\n"


def run(cmd, tz, cwd, instants):
    env = dict(os.environ, TZ=tz)
    given = "%d\n%s\n" % (len(instants), "\n".join(map(str, instants)))
    r = subprocess.run(cmd, cwd=cwd, env=env, input=given, capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        return "status %d: %s" % (r.returncode, r.stderr)
    return r.stdout


def main():
    mivo = sys.argv[1]
    built = "--run-only" not in sys.argv[2:]
    sparse = "--sparse" in sys.argv[2:]
    step = STEP * (25 if sparse else 1)
    work = tempfile.mkdtemp(prefix="mivo-zone-")
    try:
        helsinki = zoneinfo.ZoneInfo("Europe/Helsinki")
        new_york = zoneinfo.ZoneInfo("America/New_York")
        lord_howe = zoneinfo.ZoneInfo("Australia/Lord_Howe")
        # Copies of the system's files, whole and damaged.
        copies = {}
        for name in ["Europe/Helsinki", "America/New_York", "Australia/Lord_Howe"]:
            copies[name] = os.path.join(work, name.replace("/", "_"))
            shutil.copyfile(os.path.join(ZONES, name), copies[name])
        data = open(copies["Europe/Helsinki"], "rb").read()
        damaged = {
            "short": data[:20],
            "header only": data[:44],
            "half": data[: len(data) // 2],
            "bad magic": b"TZxf" + data[4:],
        }
        # A change that names a type past the file's last one.
        v2 = 44 + sum(int.from_bytes(data[o : o + 4], "big") * w
                      for o, w in [(32, 5), (36, 6), (40, 1), (28, 8), (24, 1), (20, 1)])
        count = int.from_bytes(data[v2 + 32 : v2 + 36], "big")
        index = v2 + 44 + count * 8
        damaged["bad type index"] = data[:index] + b"\xff" + data[index + 1 :]
        for what, bytes_ in damaged.items():
            path = os.path.join(work, what.replace(" ", "_"))
            open(path, "wb").write(bytes_)
            damaged[what] = path
        # A real zone file made bigger than the 1 MiB a zone file may have.
        big = os.path.join(work, "big")
        open(big, "wb").write(data + b"\0" * (1 << 20))
        fifo = os.path.join(work, "fifo")
        os.mkfifo(fifo)

        window = (946684800, 2145916800)  # 2000 to 2038, where the rules below hold
        cases = [
            ("UTC", None, None),
            ("EET-2EEST,M3.5.0/3,M10.5.0/4", helsinki, window),
            ("Europe/Helsinki", helsinki, None),
            (copies["Europe/Helsinki"], helsinki, None),
            (copies["America/New_York"], new_york, None),
            (copies["Australia/Lord_Howe"], lord_howe, None),
            # Summer time across the new year, and a name in angle brackets.
            ("AEST-10AEDT,M10.1.0,M4.1.0/3", zoneinfo.ZoneInfo("Australia/Sydney"),
             (1230768000, 2145916800)),
            ("<+0330>-3:30", zoneinfo.ZoneInfo("Asia/Tehran"), (1700000000, 2145916800)),
            # No file of that name: the US rule for the dates.
            ("XST5XDT", new_york, (1173600000, 2145916800)),
            ("Nowhere/Zone", None, None),
            ("/dev/zero", None, None),
            (fifo, None, None),
            (work, None, None),
            (big, None, None),
            ("../../../" + os.path.relpath(copies["Europe/Helsinki"], "/"), None, None),
            (ZONES + "/../zoneinfo/Europe/Helsinki", None, None),
        ] + [(path, None, None) for path in damaged.values()]

        main = os.path.join(work, "main.mivo")
        open(main, "w").write(PROGRAM)
        ways = [("run", [mivo, "run", main])]
        if built:
            exe = os.path.join(work, "zone")
            b = subprocess.run([mivo, "build", main, "-o", exe], capture_output=True, text=True)
            if b.returncode != 0:
                print("FAIL build: %s" % b.stderr)
                return 1
            ways.append(("built", [exe]))
        failed = 0
        for tz, zone, span in cases:
            first, last = span or (FIRST, LAST)
            if sparse:  # changes from 1960 to 2060 only, rules after the tables included
                first, last = max(first, -315619200), min(last, 2871763200)
            instants = list(range(first, last, step)) + (changes(zone, first, last) if zone else [])
            want = expected(zone, instants)
            for way, cmd in ways:
                got = run(cmd, tz, work, instants)
                if got != want:
                    failed += 1
                    g, w = got.splitlines(), want.splitlines()
                    first_bad = next((i for i in range(min(len(g), len(w))) if g[i] != w[i]),
                                     min(len(g), len(w)))
                    print("FAIL TZ=%s (%s): line %d\n  got:  %s\n  want: %s" % (
                        tz, way, first_bad, g[first_bad] if first_bad < len(g) else "(end)",
                        w[first_bad] if first_bad < len(w) else "(end)"))
        print("%d zone settings, %d failures" % (len(cases), failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
