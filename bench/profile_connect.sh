#!/bin/sh
# The client's cost of one connect, plain and TLS, counted rather than timed
# (instruction counts and syscalls do not move with the machine's load).
#   bench/profile_connect.sh [build-dir] [count]   (default build/main; builds qm_connect_bench there)
# For each kind, qm_connect_bench opens whole sessions (QM_CONNECT_ONLY) under
# callgrind, counting the whole client process (the connect runs partly on a
# thread of its own: the TLS handshake does), once with one session and once
# with 1 + count: the difference over count is the steady cost of one
# session, opened and closed (the process's start and the first connect's
# one-time work drop out). strace -c
# gives the syscalls of the same runs; the callgrind files stay in the output
# folder for callgrind_annotate.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/main}
count=${2:-5}
. "$here/profile_build.sh"
profile_build "$build" "" qm_connect_bench
bin=$(cd "$build" && pwd)/bench/qm_connect_bench
out=${QM_PROFILE_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/qm-profile-connect.XXXXXX")}
mkdir -p "$out"
run() {  # kind n tool...
    kind=$1
    N=$2
    export N
    shift 2
    QM_CONNECT_ONLY=$kind "$root/tests/server/with_server.sh" sh -c \
        'exec "$@" "$QM_SERVER_HOST" "$QM_SERVER_PORT" "$QM_SERVER_TLS_PORT" "$QM_SERVER_CA" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$N"' \
        sh "$@" "$bin" >/dev/null
}
ir() {  # callgrind file -> total instructions collected
    sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$1"
}
for kind in plain tls; do
    for n in 1 $((count + 1)); do
        run "$kind" "$n" valgrind --tool=callgrind --quiet \
            --callgrind-out-file="$out/callgrind.$kind.$n" 2>/dev/null
    done
    one=$(ir "$out/callgrind.$kind.1")
    many=$(ir "$out/callgrind.$kind.$((count + 1))")
    echo "$kind: process with one session $one instructions, each later session $(( (many - one) / count ))"
    for n in 1 $((count + 1)); do
        run "$kind" "$n" strace -f -c -o "$out/strace.$kind.$n"
    done
    s1=$(awk '$NF=="total"{print $4}' "$out/strace.$kind.1")
    sn=$(awk '$NF=="total"{print $4}' "$out/strace.$kind.$((count + 1))")
    echo "$kind: syscalls per later connect (the client process) $(( (sn - s1) / count ))"
done
echo "profiles in $out (callgrind_annotate $out/callgrind.tls.$((count + 1)))"
