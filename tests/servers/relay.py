#!/usr/bin/python3
"""A plain SMTP relay (aiosmtpd, no TLS, no AUTH) on 127.0.0.1 for tests.

    /usr/bin/python3 relay.py DIR LMTP_PORT

Prints the port it listens on, then writes every accepted message as
DIR/NNNN.eml with its envelope in DIR/NNNN.json and delivers it by LMTP on
127.0.0.1:LMTP_PORT unless it is 0 (failures are written to DIR/NNNN.err). Stop it with
SIGTERM. Recipients whose local part starts with "reject" are refused.
"""

import asyncio
import json
import os
import smtplib
import sys

from aiosmtpd.smtp import SMTP

directory = os.path.abspath(sys.argv[1])
lmtp_port = int(sys.argv[2])
os.makedirs(directory, exist_ok=True)


def write_atomic(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


class Handler:
    count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        Handler.count += 1
        base = os.path.join(directory, f"{Handler.count:04d}")
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "mail_options": envelope.mail_options}
        # Port 0: record only. Delivering back inside the sender's own
        # submission can wait on a lock that submission holds.
        try:
            if lmtp_port:
                with smtplib.LMTP("127.0.0.1", lmtp_port) as lmtp:
                    lmtp.sendmail(envelope.mail_from, envelope.rcpt_tos, envelope.original_content)
        except Exception as e:  # recorded for the test to read
            write_atomic(base + ".err", str(e).encode())
        write_atomic(base + ".eml", envelope.original_content)
        write_atomic(base + ".json", json.dumps(meta).encode())
        return "250 2.0.0 Message accepted"


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Handler(), hostname="relay.test"), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
