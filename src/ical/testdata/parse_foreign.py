# Reads the iCalendar and vCard files the cross-check test wrote with
# python3-icalendar and python3-vobject and prints what each found.
import sys
import icalendar
import vobject

for path in sys.argv[1:]:
    data = open(path, "rb").read()
    if path.endswith(".ics"):
        cal = icalendar.Calendar.from_ical(data)
        for ev in cal.walk("VEVENT"):
            rid = ev.get("RECURRENCE-ID")
            print("icalendar", path.rsplit("/", 1)[-1], str(ev.get("SUMMARY")), ev.decoded("DTSTART").isoformat(),
                  "rid=" + (rid.dt.isoformat() if rid else ""), "attendees=%d" % len(ev.get("ATTENDEE", []) if isinstance(ev.get("ATTENDEE"), list) else ([ev.get("ATTENDEE")] if ev.get("ATTENDEE") else [])),
                  "alarms=%d" % len(ev.walk("VALARM")))
        v = vobject.readOne(data.decode("utf-8"))
        print("vobject", path.rsplit("/", 1)[-1], len(v.vevent_list), str(v.vevent.summary.value))
    else:
        card = vobject.readOne(data.decode("utf-8"))
        emails = ",".join(sorted(e.value for e in card.contents.get("email", [])))
        print("vobject", path.rsplit("/", 1)[-1], card.fn.value, emails, card.contents.get("org", [None])[0].value if card.contents.get("org") else "")
