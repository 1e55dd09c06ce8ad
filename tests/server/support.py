"""Shared helpers of the server's own tests: an in-process server per test class."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from client import Client  # noqa: E402
from quel.server import Options, Server  # noqa: E402

USER, PASSWORD = "tester", "s3cret\"pw"


class ServerCase(unittest.TestCase):
    """Starts one server (TCP and TLS, ephemeral loopback ports) for the test class."""
    server_kwargs = {}

    @classmethod
    def setUpClass(cls):
        kw = dict(tls_port=0, users={USER: PASSWORD})
        kw.update(cls.server_kwargs)
        cls.server = Server(Options(**kw)).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self, tls=False, timeout=10.0):
        c = Client("127.0.0.1", self.server.tls_port if tls else self.server.port, tls=tls,
                   cafile=self.server.cert_path, timeout=timeout)
        self.addCleanup(c.close)
        return c

    def logged_on(self, tls=False, tmode="T", **kw):
        c = self.connect(tls)
        r = c.logon(USER, PASSWORD, tmode=tmode, **kw)
        self.assertIsNone(r.first_error(), r.first_error())
        return c
