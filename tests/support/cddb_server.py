#!/usr/bin/python3
"""A small CDDB server for tests: the cddb.cgi interface over HTTP.

Usage: cddb_server.py CONFIG.json LOG_FILE
Prints the port it listens on (127.0.0.1) as its first line of output.

CONFIG holds {"mode": ..., "discs": [...]}, read again on every request so
that a test may change it while the server runs. Each disc is
{"category", "discid", "dtitle", "record": [xmcd lines], "encoding",
"inexact": bool}. A query whose disc id matches one disc answers 200, several
210; without an exact match the discs marked inexact answer 211; else 202.
A read answers 210 and the record in the disc's encoding, or 401.
Modes: "normal", "cddb-error" (402 for every command), "http-error" (HTTP
500), "hang" (never answers), "garbage" (an answer without a status code),
"read-missing" (queries answer, reads find nothing).
A path under /moved/ is redirected to the same path without it. As a proxy
(an absolute URL in the request) it answers for any host. Every request
path is appended to LOG_FILE.
"""
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG, LOG = sys.argv[1], sys.argv[2]


def load():
    with open(CONFIG, encoding="utf-8") as f:
        return json.load(f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, text, encoding="utf-8", status=200):
        body = text.encode(encoding)
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        config = load()
        mode = config.get("mode", "normal")
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/moved/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/moved"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path != "/~cddb/cddb.cgi":
            self.answer("404 not here", status=404)
            return
        if mode == "hang":
            time.sleep(3600)
            return
        if mode == "http-error":
            self.answer("Internal error", status=500)
            return
        if mode == "garbage":
            self.answer("<html>Service moved</html>\n")
            return
        if mode == "cddb-error":
            self.answer("402 Server error.\r\n")
            return
        # The raw query: "+" stands for a blank inside the cmd parameter.
        params = dict(p.split("=", 1) for p in url.query.split("&") if "=" in p)
        if "hello" not in params or params.get("proto") != "4":
            self.answer("500 Command syntax error.\r\n")
            return
        cmd = params.get("cmd", "").split("+")
        discs = config.get("discs", [])
        if cmd[:2] == ["cddb", "query"] and len(cmd) > 2:
            exact = [d for d in discs if d["discid"] == cmd[2] and not d.get("inexact")]
            if len(exact) == 1:
                d = exact[0]
                self.answer("200 %s %s %s\r\n" % (d["category"], d["discid"], d["dtitle"]), "utf-8")
                return
            listed = exact or [d for d in discs if d.get("inexact")]
            if not listed:
                self.answer("202 No match found.\r\n")
                return
            head = "210 Found exact matches" if exact else "211 Found inexact matches"
            lines = [head + ", list follows (until terminating `.')"]
            lines += ["%s %s %s" % (d["category"], d["discid"], d["dtitle"]) for d in listed]
            lines.append(".")
            self.answer("\r\n".join(lines) + "\r\n")
            return
        if cmd[:2] == ["cddb", "read"] and len(cmd) > 3:
            for d in discs if mode != "read-missing" else []:
                if d["category"] == cmd[2] and d["discid"] == cmd[3]:
                    lines = ["210 %s %s CD database entry follows (until terminating `.')" % (cmd[2], cmd[3])]
                    lines += d["record"]
                    lines.append(".")
                    self.answer("\r\n".join(lines) + "\r\n", d.get("encoding", "utf-8"))
                    return
            self.answer("401 %s %s No such CD entry in database.\r\n" % (cmd[2], cmd[3]))
            return
        self.answer("500 Unrecognized command.\r\n")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
