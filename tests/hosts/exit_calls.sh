#!/bin/sh
# Runs `exithost loop KIND [MS]` against a simulated server of its own that
# offers every mechanism; for jwt, with a key made for the run (the server
# trusts its public half) and a token signed with it in QM_JWT_TOKEN; for
# krb5, with a Kerberos realm of its own. The status is exithost's; given
# moments (MS...), one trial at each, against the same server.
#   tests/hosts/exit_calls.sh <exithost> KIND [MS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
host=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-exit.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
args="--set Mechanisms=QM2,LDAP,JWT,KRB5,QMNEGO"
if [ "$1" = krb5 ]; then
  # An MIT KDC of its own (krb5_realm.py): the service's keytab for the
  # server, a ticket of kuser for the driver.
  mkfifo "$dir/in"
  "${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/../hwquelgss/krb5_realm.py" <"$dir/in" >"$dir/realm" &
  realm=$!
  exec 3>"$dir/in"
  trap 'echo QUIT >&3; wait $realm; rm -rf "$dir"' EXIT
  # answer N: the N-th line of the realm's answers, waited for (60 s at most).
  answer() {
    i=0
    while [ "$(wc -l <"$dir/realm")" -lt "$1" ] && [ $i -lt 600 ] && kill -0 $realm 2>/dev/null; do
      i=$((i + 1))
      sleep 0.1
    done
    sed -n "$1p" "$dir/realm"
  }
  echo START >&3
  started=$(answer 1)
  case $started in
  "SKIP "*)
    "$here/missing_peer.sh" "${started#SKIP }"
    exit $?
    ;;
  "OK "*) krb=${started#OK } ;;
  *)
    echo "FAIL: the Kerberos realm did not start: $started" >&2
    exit 1
    ;;
  esac
  echo "KINIT kuser Kerb-pw!7secret" >&3
  if [ "$(answer 2)" != OK ]; then
    echo "FAIL: kinit failed" >&2
    exit 1
  fi
  KRB5_CONFIG=$krb/krb5.conf KRB5CCNAME=FILE:$krb/ccache KRB5_KTNAME=FILE:$krb/service.keytab KRB5RCACHEDIR=$krb
  export KRB5_CONFIG KRB5CCNAME KRB5_KTNAME KRB5RCACHEDIR
fi
if [ "$1" = jwt ]; then
  token=$("${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/../server/make_jwt.py" "$dir" jwt.user | sed -n 's/^valid //p')
  if [ -z "$token" ]; then
    echo "FAIL: make_jwt.py made no token" >&2
    exit 1
  fi
  args="$args --jwt-public-key $dir/jwt_public.pem"
  QM_JWT_TOKEN=$token
  export QM_JWT_TOKEN
fi
# The held kinds: answers in slices, held by faults armed before each call.
case $1 in
held-*) args="$args --fault step-faults=20000 --fault slice=300" ;;
esac
kind=$1
shift
if [ $# -eq 0 ]; then
  QM_SERVER_ARGS="$args ${QM_SERVER_ARGS:-}" "$here/../server/with_server.sh" "$host" loop "$kind" >"$dir/out"
  status=$?
  cat "$dir/out"
  # The certain moment's last exit handler says that it ran: a process
  # that ended before it (its status 0 all the same) proved nothing.
  if [ $status -eq 0 ] && ! grep -q "ran after every exit handler" "$dir/out"; then
    echo "FAIL: $kind: the exit's last handler did not run" >&2
    exit 1
  fi
  exit $status
fi
# The sweep's form: one trial per MS against the one server, each told as
#   trial MS: ok | failed S | crash S | hang | tsan-library | tsan-other
# (a ThreadSanitizer report, status 66, that names a frame of the driver's
# library, or names none: the racing thread's stack may be lost), then the
# first line of what went wrong.
QM_SERVER_ARGS="$args ${QM_SERVER_ARGS:-}" "$here/../server/with_server.sh" sh -c '
  host=$1 kind=$2 dir=$3
  shift 3
  for ms in "$@"; do
    timeout -k 5 120 "$host" loop "$kind" "$ms" >/dev/null 2>"$dir/err"
    s=$?
    if [ $s -eq 0 ]; then
      echo "trial $ms: ok"
      continue
    elif [ $s -eq 124 ]; then
      echo "trial $ms: hang"
    elif [ $s -eq 66 ] && grep -q "(libquelmarksql" "$dir/err"; then
      echo "trial $ms: tsan-library"
    elif [ $s -eq 66 ]; then
      echo "trial $ms: tsan-other"
    elif [ $s -gt 128 ]; then
      echo "trial $ms: crash $s"
    else
      echo "trial $ms: failed $s"
    fi
    grep -m1 -e "^SUMMARY" -e "^FAIL" "$dir/err" | cut -c1-200
  done' - "$host" "$kind" "$dir" "$@"
