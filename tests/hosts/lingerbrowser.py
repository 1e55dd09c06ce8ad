#!/usr/bin/env python3
"""A browser that stays open after the logon, as a user's browser does.

    lingerbrowser.py FLAG URL

URL is the authorization URL the browser logon starts the browser with. The
browser answers the driver's loopback listener at once, through the URL's
redirect_uri and state, with the provider's refusal (error=access_denied):
the logon ends without waiting. Then it stays until the file FLAG exists (at
most 120 s) and ends: the host decides when the browser the driver started
goes away."""
import os
import sys
import time
import urllib.parse
import urllib.request


def main():
    flag, url = sys.argv[1], sys.argv[2]
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    redirect = query["redirect_uri"][0] + "?" + urllib.parse.urlencode(
        {"error": "access_denied", "state": query["state"][0]})
    try:
        urllib.request.urlopen(redirect, timeout=60).read()
    except OSError:
        pass  # the listener's answer does not matter; the logon has ended
    for _ in range(1200):
        if os.path.exists(flag):
            break
        time.sleep(0.1)


if __name__ == "__main__":
    main()
