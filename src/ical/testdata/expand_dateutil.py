# Expands recurrence rules with python3-dateutil for the cross-check test.
# Input lines: zone <TAB> local start <TAB> RRULE value <TAB> window start (UTC) <TAB> window end (UTC)
# Output lines: the starts in [window start, window end) as UTC, separated by spaces.
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
from dateutil.rrule import rrulestr

# All of the input is read before any output is written: the test writes
# all of it before it reads, and neither must wait on a full pipe.
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    zone, start, rule, wfrom, wto = line.split("\t")
    tz = ZoneInfo(zone)
    dtstart = datetime.strptime(start, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=tz)
    a = datetime.strptime(wfrom, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    b = datetime.strptime(wto, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    r = rrulestr(rule, dtstart=dtstart)
    out = []
    for k in r.between(a, b, inc=True):
        u = k.astimezone(timezone.utc)
        if a <= u < b:
            out.append(u.strftime("%Y-%m-%dT%H:%M:%SZ"))
    print(" ".join(sorted(set(out))))
