# A million datetimes written as text and read back.
import datetime

dt = datetime.datetime(1990, 1, 1)
step = datetime.timedelta(seconds=86467)
same = 0
last = ""
for i in range(1000000):
    last = dt.isoformat(sep=" ")
    back = datetime.datetime.fromisoformat(last)
    if back == dt:
        same += 1
    dt += step
print(same, last)
