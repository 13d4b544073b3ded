#!/usr/bin/python3
"""IMAP fixtures for the private Cyrus of cyrus.sh (any password logs in).

    /usr/bin/python3 cyrus_imap.py PORT USER COMMAND ARGS...

  login                              log in once (creates the user's folders)
  append FOLDER FILE [FLAGS] [N]     append the message in FILE (N copies, each
                                     with "Subject: <subject> <i>" when N > 1)
  create FOLDER                      create a folder
  setacl FOLDER WHO RIGHTS           grant rights on one of the user's folders
  store FOLDER ITEM FLAGS            UID STORE 1:* ITEM FLAGS (ITEM: +FLAGS.SILENT, -FLAGS.SILENT)
  count FOLDER                       print the number of messages
"""

import imaplib
import sys

port, user, cmd, *args = sys.argv[1:]
m = imaplib.IMAP4("127.0.0.1", int(port))
m.login(user, "secret")  # any password logs in


def check(res):
    typ, data = res
    if typ != "OK":
        sys.exit(f"{cmd}: {typ} {data}")
    return data


if cmd == "login":
    pass
elif cmd == "append":
    folder, path = args[0], args[1]
    flags = args[2] if len(args) > 2 and args[2] else None
    n = int(args[3]) if len(args) > 3 else 1
    with open(path, "rb") as f:
        msg = f.read()
    if n == 1:
        check(m.append(folder, flags, None, msg))
    else:
        head, sep, body = msg.partition(b"\r\n\r\n")
        for i in range(n):
            lines = [l + f" {i}".encode() if l.lower().startswith(b"subject:") else l
                     for l in head.split(b"\r\n")]
            check(m.append(folder, flags, None, b"\r\n".join(lines) + sep + body))
elif cmd == "create":
    check(m.create(args[0]))
elif cmd == "setacl":
    check(m.setacl(args[0], args[1], args[2]))
elif cmd == "store":
    check(m.select(args[0]))
    check(m.uid("STORE", "1:*", args[1], args[2]))
elif cmd == "count":
    data = check(m.select(args[0], readonly=True))
    print(int(data[0]))
else:
    sys.exit(f"unknown command {cmd}")
m.logout()
