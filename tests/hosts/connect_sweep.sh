#!/bin/sh
# By hand, not in CTest: the waits and the files of a connect, and the log
# lines of threads connecting at once, swept `rounds` times each through the
# generic C family (tests/hosts/connhost.py), each part against a simulated
# server of its own; prints the counts per case.
#   - every step of the connect against a peer that accepts and stays
#     silent, under logon_timeout: TCP, TLS in every sslmode that tries it,
#     a proxy's CONNECT, an OCSP responder and a CRL distribution point
#     (named by the server's certificate, made here); a connect_timeout
#     shorter than what is left ends each attempt;
#   - every file-path parameter (sslca, sslcapath, jws_private_key,
#     jws_cert, the encrypted-password files, code_append_file) given a FIFO,
#     a device, a folder, a symbolic link and a NUL byte;
#   - 8 threads logging hex dumps to a slow pipe.
#   tests/hosts/connect_sweep.sh <library> [rounds]
set -u
lib=$1 rounds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../server/with_server.sh
py=${QM_SYSTEM_PYTHON:-/usr/bin/python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-connect-sweep.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
status=0

# A CA and a server certificate for 127.0.0.1 that names a revocation
# responder on a port where connhost.py's silent peer listens.
port=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'subjectAltName=IP:127.0.0.1\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:%s/\ncrlDistributionPoints=URI:http://127.0.0.1:%s/ca.crl\n' \
  "$port" "$port" >"$work/ext.cnf"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -subj /CN=SweepCA -days 2 \
  >/dev/null 2>&1 &&
  openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=127.0.0.1 \
    >/dev/null 2>&1 &&
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext.cnf" -out "$work/server.pem" >/dev/null 2>&1 || { echo "openssl failed"; exit 1; }

QM_RESPONDER_PORT=$port QM_RESPONDER_CA=$work/ca.pem \
  QM_SERVER_ARGS="--cert $work/server.pem --key $work/server.key" \
  "$server" "$py" "$here/connhost.py" "$lib" sweep-steps "$rounds" || status=1
QM_SERVER_ARGS="--set Mechanisms=QM2,JWT --set IdentityProviderURL=https://127.0.0.1:9 --set IdentityProviderClientID=c" \
  "$server" "$py" "$here/connhost.py" "$lib" sweep-files "$rounds" || status=1
QM_SERVER_ARGS= "$server" "$py" "$here/connhost.py" "$lib" sweep-log "$rounds" || status=1
exit $status
