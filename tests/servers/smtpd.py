#!/usr/bin/python3
"""A private SMTP submission server (aiosmtpd) on 127.0.0.1 for tests.

    /usr/bin/python3 smtpd.py DIR

The user name and password that log in come from SMTPD_USER and
SMTPD_PASSWORD. Makes a self-signed certificate DIR/cert.pem, then listens on
free ports and prints one JSON line to standard output:

    {"plain": P, "starttls": P, "starttls_login": P, "tls": P, "fingerprint": HEX}

  plain           no TLS at all; AUTH PLAIN LOGIN offered anyway
  starttls        STARTTLS required; AUTH PLAIN LOGIN after it
  starttls_login  as starttls, AUTH LOGIN only
  tls             TLS from the first byte; AUTH PLAIN LOGIN

Every accepted message is written as DIR/messages/NNNN.json (envelope, login,
TLS) and DIR/messages/NNNN.eml (the content, dot-stuffing undone). Each AUTH
attempt adds a line "MECHANISM LOGIN ok|bad" to DIR/auth.log (never the
password). Recipients whose local part starts with "reject" are refused. A
message with the header "X-Test-Stall: yes" is never answered; the server
prints "stalled" on standard output when it gets one. Stop it with SIGTERM.
"""

import asyncio
import hashlib
import json
import os
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult

directory = os.path.abspath(sys.argv[1])
user = os.environ["SMTPD_USER"].encode()
password = os.environ["SMTPD_PASSWORD"].encode()
messages = os.path.join(directory, "messages")
os.makedirs(messages, exist_ok=True)

cert = os.path.join(directory, "cert.pem")
key = os.path.join(directory, "key.pem")
subprocess.run(
    ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
     "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
     "-keyout", key, "-out", cert],
    check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
with open(cert) as f:
    fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls_context.load_cert_chain(cert, key)


def write_atomic(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == user and auth_data.password == password
    with open(os.path.join(directory, "auth.log"), "a") as f:
        f.write(f"{mechanism} {auth_data.login.decode(errors='replace')} {'ok' if ok else 'bad'}\n")
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


class Handler:
    count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content
        if b"\r\nX-Test-Stall: yes\r\n" in b"\r\n" + content:
            print("stalled", flush=True)
            await asyncio.sleep(3600)
        Handler.count += 1
        base = os.path.join(messages, f"{Handler.count:04d}")
        write_atomic(base + ".eml", content)
        login = session.login_data.decode() if session.login_data else ""
        tls = server.transport.get_extra_info("ssl_object") is not None
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "mail_options": envelope.mail_options, "login": login, "tls": tls}
        write_atomic(base + ".json", json.dumps(meta).encode())
        return "250 2.0.0 Message accepted"


async def main():
    loop = asyncio.get_running_loop()
    handler = Handler()

    def factory(**kwargs):
        return lambda: SMTP(handler, hostname="mail.test", authenticator=authenticator, **kwargs)

    servers = {
        "plain": await loop.create_server(factory(auth_require_tls=False), "127.0.0.1", 0),
        "starttls": await loop.create_server(
            factory(tls_context=tls_context, require_starttls=True), "127.0.0.1", 0),
        "starttls_login": await loop.create_server(
            factory(tls_context=tls_context, require_starttls=True, auth_exclude_mechanism=["PLAIN"]),
            "127.0.0.1", 0),
        # With TLS from the first byte aiosmtpd does not see TLS itself.
        "tls": await loop.create_server(factory(auth_require_tls=False), "127.0.0.1", 0, ssl=tls_context),
    }
    ready = {name: s.sockets[0].getsockname()[1] for name, s in servers.items()}
    ready["fingerprint"] = fingerprint
    print(json.dumps(ready), flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
