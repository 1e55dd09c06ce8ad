"""A Kerberos realm of its own on loopback for the tests: an MIT KDC in a temporary directory.

Driven over stdin/stdout, one command a line:

    START                   -> OK <directory>        (or SKIP <why> when the Kerberos programs are missing)
    ADDPRINC <name> <pw>    -> OK                    a user principal with that password
    KINIT <name> <pw>       -> OK                    a ticket in the directory's credential cache
    KDESTROY                -> OK                    the credential cache removed
    QUIT                                             (also on end of input) the KDC stops, the directory goes

START makes the realm QUELMARK.TEST with its own krb5.conf and kdc.conf, the database, the service
principal QUELMARK/localhost with a keytab (service.keytab) and the user principal kuser (password
given by KUSER_PASSWORD below), and starts krb5kdc on a free loopback port (TCP and UDP).  The caller
points the library at the realm with the environment:

    KRB5_CONFIG=<dir>/krb5.conf  KRB5CCNAME=FILE:<dir>/ccache  KRB5_KTNAME=FILE:<dir>/service.keytab
    KRB5RCACHEDIR=<dir>

Nothing outside the directory is read or written, apart from the programs themselves.
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REALM = "QUELMARK.TEST"
SERVICE = "QUELMARK/localhost"
KUSER, KUSER_PASSWORD = "kuser", "Kerb-pw!7secret"
SBIN = ["/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def tool(name):
    return shutil.which(name, path=os.pathsep.join([os.environ.get("PATH", "")] + SBIN))


class Realm:
    def __init__(self):
        self.dir = None
        self.kdc = None
        self.env = None

    def start(self):
        missing = [n for n in ("krb5kdc", "kdb5_util", "kadmin.local", "kinit") if not tool(n)]
        if missing:
            return "SKIP the Kerberos programs %s are not installed (packages krb5-kdc, krb5-admin-server, " \
                   "krb5-user)" % ", ".join(missing)
        self.dir = tempfile.mkdtemp(prefix="qmkrb5-")
        d = self.dir
        self.env = dict(os.environ, KRB5_CONFIG=d + "/krb5.conf", KRB5_KDC_PROFILE=d + "/kdc.conf",
                        KRB5CCNAME="FILE:" + d + "/ccache", KRB5_KTNAME="FILE:" + d + "/service.keytab",
                        KRB5RCACHEDIR=d)
        for attempt in range(5):
            port = free_port()
            self.write_config(port)
            if attempt == 0:
                self.run(tool("kdb5_util"), "create", "-s", "-r", REALM, "-P", "master-" + str(os.getpid()))
                self.kadmin("addprinc -randkey %s" % SERVICE)
                self.kadmin("ktadd -k %s/service.keytab %s" % (d, SERVICE))
                self.kadmin("addprinc -pw %s %s" % (KUSER_PASSWORD, KUSER))
            if self.start_kdc(port):
                return "OK " + d
        raise RuntimeError("krb5kdc did not start")

    def write_config(self, port):
        d = self.dir
        with open(d + "/krb5.conf", "w") as f:
            f.write("""[libdefaults]
  default_realm = %(realm)s
  dns_lookup_kdc = false
  dns_lookup_realm = false
  rdns = false
  dns_canonicalize_hostname = false
  udp_preference_limit = 1
  forwardable = true
[realms]
  %(realm)s = {
    kdc = 127.0.0.1:%(port)d
  }
""" % {"realm": REALM, "port": port})
        with open(d + "/kdc.conf", "w") as f:
            f.write("""[kdcdefaults]
  kdc_listen = 127.0.0.1:%(port)d
  kdc_tcp_listen = 127.0.0.1:%(port)d
[realms]
  %(realm)s = {
    database_name = %(d)s/principal
    key_stash_file = %(d)s/stash
    acl_file = %(d)s/kadm5.acl
    max_life = 2h
  }
[logging]
  kdc = FILE:%(d)s/kdc.log
""" % {"realm": REALM, "port": port, "d": d})

    def run(self, *argv, stdin=None):
        p = subprocess.run(argv, env=self.env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=60)
        if p.returncode != 0:
            raise RuntimeError("%s failed: %s" % (os.path.basename(argv[0]), p.stdout.decode(errors="replace")))

    def kadmin(self, query):
        self.run(tool("kadmin.local"), "-q", query)

    def start_kdc(self, port):
        libc = ctypes.CDLL(None)

        def die_with_parent():
            libc.prctl(1, signal.SIGTERM)   # PR_SET_PDEATHSIG: no KDC outlives this helper

        out = open(self.dir + "/kdc.out", "wb")
        self.kdc = subprocess.Popen([tool("krb5kdc"), "-n"], env=self.env, stdout=out, stderr=out,
                                    preexec_fn=die_with_parent)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.kdc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        self.stop_kdc()
        return False

    def stop_kdc(self):
        if self.kdc is not None and self.kdc.poll() is None:
            self.kdc.terminate()
            try:
                self.kdc.wait(5)
            except subprocess.TimeoutExpired:
                self.kdc.kill()
                self.kdc.wait()
        self.kdc = None

    def stop(self):
        self.stop_kdc()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def free_port():
    """A loopback port free for both TCP and UDP at this moment."""
    while True:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()


def main():
    realm = Realm()
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            cmd, args = words[0], words[1:]
            try:
                if cmd == "QUIT":
                    break
                if cmd == "START":
                    out = realm.start()
                elif cmd == "ADDPRINC":
                    realm.kadmin("addprinc -pw %s %s" % (args[1], args[0]))
                    out = "OK"
                elif cmd == "KINIT":
                    realm.run(tool("kinit"), args[0], stdin=(args[1] + "\n").encode())
                    out = "OK"
                elif cmd == "KDESTROY":
                    if os.path.exists(realm.dir + "/ccache"):
                        os.remove(realm.dir + "/ccache")
                    out = "OK"
                else:
                    out = "ERR unknown command %s" % cmd
            except Exception as e:  # reported to the test, which fails with the text
                out = "ERR " + " ".join(str(e).split())
            sys.stdout.write(out + "\n")
            sys.stdout.flush()
    finally:
        realm.stop()


if __name__ == "__main__":
    main()
