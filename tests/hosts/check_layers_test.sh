#!/usr/bin/env bash
# check_layers_test.sh <check-layers.sh>: the layer check run on small made-up
# trees, so that a check which quietly passes everything is caught. Each case
# writes a few files into a fresh src/ and says whether the check must pass
# and, when it must fail, a text its report must hold.
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# put <path under src/> <include>...: a source whose includes are given
# (a .cpp gets its own header first when one is named as the first include).
put() {
  local f=$work/src/$1; shift
  mkdir -p "$(dirname "$f")"
  : >"$f"
  for inc in "$@"; do printf '#include "%s"\n' "$inc" >>"$f"; done
}

# A tree that keeps the rules: every core folder in order, each .cpp with its
# header first and one include of a lower folder; the layers of src/; a front
# door on the face.
base_tree() {
  rm -rf "$work/src"
  put platform/Error.h
  put hwquelgss/Gss.h platform/Error.h
  put quelmarksql/base/Log.h platform/Error.h
  put quelmarksql/base/Log.cpp quelmarksql/base/Log.h
  put quelmarksql/errors/ErrorUtil.h quelmarksql/base/Log.h
  put quelmarksql/net/Socket.h quelmarksql/errors/ErrorUtil.h
  put quelmarksql/session/NetworkIO.h quelmarksql/net/Socket.h hwquelgss/Gss.h
  put quelmarksql/session/NetworkIO.cpp quelmarksql/session/NetworkIO.h quelmarksql/base/Log.h
  put quelmarksql/request/QuelmarkRows.h quelmarksql/session/NetworkIO.h
  put quelmarksql/request/QuelmarkRowsCursor.cpp quelmarksql/request/QuelmarkRows.h
  put quelmarksql/api/Face.h quelmarksql/request/QuelmarkRows.h
  put hubwire/c/hubwire.cpp quelmarksql/api/Face.h platform/Error.h
}

# expect <name> pass|fail [text]: runs the check on the current tree.
expect() {
  local name=$1 want=$2 text=${3:-} out rc
  out=$("$check" "$work" 2>&1); rc=$?
  if [[ $want == pass && $rc -ne 0 ]]; then
    echo "FAIL $name: the check failed on a tree that keeps the rules:"; echo "$out"; failures=$((failures + 1))
  elif [[ $want == fail && $rc -eq 0 ]]; then
    echo "FAIL $name: the check passed a tree that breaks a rule"; failures=$((failures + 1))
  elif [[ -n $text && $out != *"$text"* ]]; then
    echo "FAIL $name: the report lacks \"$text\":"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

base_tree
expect clean-tree pass

base_tree; put quelmarksql/base/Log.h quelmarksql/session/NetworkIO.h
expect lower-folder-includes-upper fail "quelmarksql/base/Log.h includes quelmarksql/session/NetworkIO.h: base is below session"

base_tree; put platform/Error.h quelmarksql/base/Log.h
expect platform-includes-core fail "platform is below quelmarksql"

base_tree; put quelmarksql/errors/ErrorUtil.h hubwire/c/hubwire.h
expect core-includes-front-door fail "quelmarksql is below hubwire"

base_tree; put hubwire/c/hubwire.cpp quelmarksql/request/QuelmarkStatement.h
expect front-door-past-the-face fail "the front doors use the core's face"

base_tree; put hubwire/c/hubwire.cpp quelmarksql/errors/ErrorUtil.h
expect front-door-core-header fail "the front doors use the core's face"

# The face is implemented by the folder that owns each part: ApiX.cpp
# includes api/X.h first and may include the face ...
base_tree; put quelmarksql/request/ApiFace.cpp quelmarksql/api/Face.h quelmarksql/request/QuelmarkRows.h
expect face-implemented-below pass

# ... but only its own part first.
base_tree; put quelmarksql/request/ApiFace.cpp quelmarksql/request/QuelmarkRows.h quelmarksql/api/Face.h
expect face-implementation-header-not-first fail "not its header quelmarksql/api/Face.h"

base_tree; put quelmarksql/session/NetworkIO.cpp quelmarksql/base/Log.h quelmarksql/session/NetworkIO.h
expect own-header-not-first fail "includes quelmarksql/base/Log.h first, not its header quelmarksql/session/NetworkIO.h"

base_tree; put quelmarksql/net/Orphan.cpp quelmarksql/net/Socket.h
expect cpp-without-header fail "src/quelmarksql/net/Orphan.cpp: no header of its own"

base_tree; put quelmarksql/attic/Old.h quelmarksql/base/Log.h
expect folder-without-place fail "folder attic has no place in CORE_FOLDERS"

# A folder still waiting for its place may sit between others ...
export CHECK_LAYERS_UNPLACED=inflight
base_tree
put quelmarksql/inflight/Flow.h quelmarksql/net/Socket.h
put quelmarksql/session/Logon.h quelmarksql/inflight/Flow.h
expect unplaced-folder-tolerated pass "src/quelmarksql/inflight/ has no place in CORE_FOLDERS yet"

# ... but not in a loop.
put quelmarksql/inflight/Flow.h quelmarksql/session/Logon.h
expect unplaced-folder-in-a-loop fail "has a loop through"
unset CHECK_LAYERS_UNPLACED

# The ODBC driver's rooms: a lower room includes no higher one, and every
# file of the driver sits in a room.
base_tree
put hubwire/odbc/types/OdbcTypes.h
put hubwire/odbc/handles/OdbcHandles.h hubwire/odbc/types/OdbcTypes.h quelmarksql/api/Face.h
put hubwire/odbc/fetch/OdbcFetch.cpp hubwire/odbc/handles/OdbcHandles.h
expect odbc-rooms-in-order pass
put hubwire/odbc/handles/OdbcHandles.h hubwire/odbc/fetch/OdbcFetch.h
expect odbc-lower-room-includes-upper fail "ODBC room handles is below fetch"
base_tree; put hubwire/odbc/OdbcLoose.cpp platform/Error.h
expect odbc-file-outside-a-room fail "src/hubwire/odbc/OdbcLoose.cpp: ODBC room (none) has no place in ODBC_ROOMS"
base_tree; put hubwire/odbc/attic/OdbcOld.cpp platform/Error.h
expect odbc-room-without-place fail "ODBC room attic has no place in ODBC_ROOMS"
# A file of the driver without a project include (none, or only a system
# header) is placed all the same.
for case in "OdbcBare.cpp (none)" "attic/OdbcBare.h attic"; do
  read -r path room <<<"$case"
  base_tree; put "hubwire/odbc/$path"; echo '#include <string>' >"$work/src/hubwire/odbc/$path"
  expect "odbc-file-without-project-include:$path" fail "src/hubwire/odbc/$path: ODBC room $room has no place in ODBC_ROOMS"
done

if ((failures > 0)); then
  echo "check_layers_test: $failures case(s) failed"
  exit 1
fi
