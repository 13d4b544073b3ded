# The card side of ical_bench with python3-vobject, for comparison: the same
# 10,000 cards read and turned into card maps (dictionaries). Prints ms per run.
import time
import vobject

cards = "".join(
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe{0};Jane;;Dr.;\r\nFN:Dr. Jane Doe{0}\r\n"
    "EMAIL;TYPE=INTERNET,WORK;TYPE=pref:jane{0}@example.org\r\nTEL;TYPE=CELL:+49 170 {0}\r\n"
    "ADR;TYPE=HOME:;;Main St {0};Berlin;;10115;Germany\r\nORG:Example Corp;Research\r\n"
    "TITLE:Engineer\r\nBDAY:1980-04-05\r\nCATEGORIES:friends,work\r\nUID:card-{0}\r\nEND:VCARD\r\n".format(i)
    for i in range(10000))


def to_map(c):
    m = {"@type": "Card", "uid": c.uid.value, "name": {"full": c.fn.value}}
    m["emails"] = {"e%d" % (i + 1): {"address": e.value} for i, e in enumerate(c.contents.get("email", []))}
    m["phones"] = {"p%d" % (i + 1): {"number": t.value} for i, t in enumerate(c.contents.get("tel", []))}
    m["addresses"] = {"a%d" % (i + 1): {"street": a.value.street} for i, a in enumerate(c.contents.get("adr", []))}
    m["organizations"] = {"o1": {"name": c.org.value[0]}}
    m["keywords"] = {k: True for k in c.categories.value}
    return m


runs = []
for _ in range(3):
    t = time.perf_counter()
    n = sum(len(to_map(c)) for c in vobject.readComponents(cards))
    runs.append((time.perf_counter() - t) * 1000)
print("vobject: 10000 cards to maps: best %.0f ms of %d runs" % (min(runs), len(runs)))
