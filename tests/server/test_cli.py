"""The command line: start-up line, signals, with_server.sh, replay mode, bad arguments."""
import os
import signal
import subprocess
import sys
import unittest

from support import ServerCase
import client as cl

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SERVER = os.path.join(HERE, "quelserver.py")


def start(*args):
    p = subprocess.Popen([PY, SERVER, "--port", "0"] + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    return p, line


class CommandLineTest(unittest.TestCase):
    def test_listening_line_and_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            p, line = start("--tls-port", "0", "--users", "a:b", "c:d", "--set", "DefaultTransactionSemantics=A",
                            "--fault", "slice=100")
            try:
                fields = dict(kv.split("=", 1) for kv in line.split()[1:])
                self.assertTrue(line.startswith("LISTENING tcp="), line)
                self.assertTrue(os.path.exists(fields["cert"]))
                c = cl.Client("127.0.0.1", int(fields["tcp"]))
                self.assertIsNone(c.logon("c", "d", tmode="D").first_error())
                r = c.start("CREATE TABLE x (a INTEGER)")
                self.assertEqual(r.header["flags"] & 1, 1)   # ANSI by configuration: transaction stays open
                c.close()
                t = cl.Client("127.0.0.1", int(fields["tls"]), tls=True, cafile=fields["cert"])
                self.assertIsNone(t.logon("a", "b").first_error())
                t.close()
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=30), 0)
                self.assertFalse(os.path.exists(fields["cert"]))  # the temporary directory is removed
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdout.close()
                p.stderr.close()

    def test_bad_arguments(self):
        for args in (["--fault", "nosuch"], ["--set", "NoSuchField=1"], ["--users", "nocolon"],
                     ["--fault", "slice"]):
            r = subprocess.run([PY, SERVER, "--port", "0"] + args, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("error", r.stderr)

    def test_with_server_script(self):
        script = os.path.join(HERE, "with_server.sh")
        probe = ("import os,sys; sys.path.insert(0, %r); import client as cl; "
                 "c = cl.Client(os.environ['QM_SERVER_HOST'], int(os.environ['QM_SERVER_TLS_PORT']), tls=True, "
                 "cafile=os.environ['QM_SERVER_CA']); "
                 "r = c.logon(os.environ['QM_SERVER_USER'], os.environ['QM_SERVER_PASSWORD']); "
                 "sys.exit(3 if r.first_error() is None else 1)" % HERE)
        r = subprocess.run([script, PY, "-c", probe], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 3, r.stderr)
        r = subprocess.run([script, "sh", "-c", 'test -n "$QM_SERVER_PORT" && exit 7'], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 7)


class ReplayTest(ServerCase):
    server_kwargs = {"replay_rows": 1000}

    def test_fast_records_match_the_generic_encoder(self):
        from quel import datatypes as ty
        from quel import replay
        from quel import wire
        for i in (0, 1, 99, 3651, 123456, 10 ** 7):
            self.assertEqual(replay._fast_record(i),
                             wire.parcel(wire.PCLRECORD, ty.encode_record(replay.SCHEMA, replay.row(i))), i)

    def test_replayed_rows(self):
        c = self.logged_on()
        r = c.start("SELECT * FROM anything", limit=4096)
        self.assertLessEqual(len(r.msg) - 52, 4096)
        got = cl.statements(c.fetch_all(r, 4096))
        self.assertEqual(len(got[0]["columns"]), 10)
        rows = got[0]["rows"]
        self.assertEqual(len(rows), 1000)
        self.assertEqual(rows[7][:3], [7, 7000021, 7])
        self.assertEqual(rows[7][5:8], ["name-7", "C7        ", "2020-01-08"])
        self.assertEqual(rows[999][0], 999)
        # other requests still run on SQLite
        res, err = c.query("CREATE TABLE r (a INTEGER)")
        self.assertIsNone(err)


if __name__ == "__main__":
    unittest.main()
