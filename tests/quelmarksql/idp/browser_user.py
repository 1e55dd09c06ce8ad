#!/usr/bin/env python3
"""Plays the user and the browser of the browser logon and device-code tests.

    browser_user.py [options] URL

Opens URL (the provider's authorization URL, or the device flow's
verification URL) with cookies kept across requests, and answers each page
the provider shows: a page with a form is submitted (the login form with
--login/--password, the consent and device confirmation forms as they are);
with --mode deny the first page that offers an "abort" link is left through
it. Redirects are followed; a redirect to http://127.0.0.1 (the driver's
loopback listener) is fetched once and ends the run, as does a page without
a form. Other modes act on the loopback listener directly, using the
redirect_uri of URL: "forge-state" sends a code with a wrong state,
"other-path" asks for another path, "silent" connects and sends nothing.
With --stray, before the user's run another program's connections reach
the listener first: one that stays silent (and is left open), one asking
for /favicon.ico, and a forged redirect.

--log FILE appends "begin" and "end" lines (with the process id) around the
run and a "redirect" line just before the listener is asked, so a test can
see whether two runs overlapped. --out FILE writes the
listener's answer (status line, headers and page). TLS is checked against
--ca."""
import argparse
import html.parser
import http.client
import http.cookiejar
import os
import socket
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


class Forms(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.forms = []
        self.links = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "method": (a.get("method") or "get").lower(),
                               "fields": []})
        elif tag == "input" and self.forms and a.get("name"):
            self.forms[-1]["fields"].append((a["name"], a.get("value") or ""))
        elif tag == "a" and a.get("href"):
            self.links.append(a["href"])


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def log(path, what):
    if path:
        with open(path, "a") as f:
            f.write("%s %d %.3f\n" % (what, os.getpid(), time.time()))


def fetch_listener(url, out):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    conn.request("GET", u.path + ("?" + u.query if u.query else ""))
    r = conn.getresponse()
    text = "HTTP/1.1 %d %s\r\n" % (r.status, r.reason)
    for k, v in r.getheaders():
        text += "%s: %s\r\n" % (k, v)
    text += "\r\n" + r.read().decode("utf-8", "replace")
    if out:
        with open(out, "w") as f:
            f.write(text)


def redirect_uri_of(url):
    q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    return q["redirect_uri"][0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ca")
    ap.add_argument("--login", default="")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--mode", default="approve",
                    choices=["approve", "deny", "forge-state", "other-path", "silent"])
    ap.add_argument("--stray", action="store_true")
    ap.add_argument("--log")
    ap.add_argument("--out")
    ap.add_argument("url")
    o = ap.parse_args()
    log(o.log, "begin")
    try:
        run(o)
    finally:
        log(o.log, "end")


def run(o):
    if o.mode == "forge-state":
        fetch_listener(redirect_uri_of(o.url) + "?code=abc&state=not-the-state", o.out)
        return
    if o.mode == "other-path":
        fetch_listener(redirect_uri_of(o.url).replace("/openid-callback", "/favicon.ico"), o.out)
        return
    if o.mode == "silent":
        u = urllib.parse.urlsplit(redirect_uri_of(o.url))
        s = socket.create_connection((u.hostname, u.port), timeout=60)
        s.settimeout(60)
        try:
            s.recv(1)  # until the listener gives up and closes
        except OSError:
            pass
        return

    held = []
    if o.stray:
        u = urllib.parse.urlsplit(redirect_uri_of(o.url))
        held.append(socket.create_connection((u.hostname, u.port), timeout=60))
        # Each of these waits its turn behind the silent one.
        fetch_listener(redirect_uri_of(o.url).replace("/openid-callback", "/favicon.ico"), None)
        fetch_listener(redirect_uri_of(o.url) + "?code=abc&state=not-the-state", None)

    ctx = ssl.create_default_context(cafile=o.ca)
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()),
                                         urllib.request.HTTPSHandler(context=ctx), NoRedirect())
    url, data = o.url, None
    for _ in range(30):
        try:
            r = opener.open(urllib.request.Request(url, data=data), timeout=30)
            status, headers, body = r.status, r.headers, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            status, headers, body = e.code, e.headers, e.read().decode("utf-8", "replace")
        if status in (301, 302, 303, 307, 308):
            url, data = urllib.parse.urljoin(url, headers["Location"]), None
            u = urllib.parse.urlsplit(url)
            if u.scheme == "http" and u.hostname == "127.0.0.1":
                log(o.log, "redirect")
                fetch_listener(url, o.out)
                return
            continue
        if status != 200:
            sys.exit("page %s answered %d: %s" % (url, status, body[:500]))
        p = Forms()
        p.feed(body)
        aborts = [h for h in p.links if "/abort" in h]
        if o.mode == "deny" and aborts:
            url, data = urllib.parse.urljoin(url, aborts[0]), None
            continue
        if not p.forms:
            return  # a page without a form: the provider is done
        form = p.forms[0]
        fields = []
        for name, value in form["fields"]:
            if name == "login":
                value = o.login
            elif name == "password":
                value = o.password
            fields.append((name, value))
        target = urllib.parse.urljoin(url, form["action"] or url)
        encoded = urllib.parse.urlencode(fields)
        if form["method"] == "post":
            url, data = target, encoded.encode()
        else:
            url, data = target + "?" + encoded, None
    sys.exit("too many pages")


if __name__ == "__main__":
    main()
