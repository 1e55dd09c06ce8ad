#!/usr/bin/env bash
# Checks that calls go downward in src/: the layers of the library, the
# folders of the driver core in their order, and the one face of the core
# that the front doors use. Prints each violation and fails; silent when the
# tree keeps the rules. Usage: scripts/check-layers.sh [source root]
#
# Rules:
#  1. Layers of src/, lowest first: platform, hwquelgss, quelmarksql,
#     hubwire. A file includes headers of its own layer and of lower ones.
#  2. Folders of the driver core (src/quelmarksql/), lowest first (the
#     order of CORE_FOLDERS below). A file includes headers of its own folder
#     and of lower folders only, so no folder depends on a higher one and
#     no two folders depend on each other; every folder has its place in
#     the order. The folder graph is also searched for loops. A folder of
#     UNPLACED_FOLDERS (new subsystems that land from work in flight) is
#     tolerated without a place: includes from and to it are not ordered
#     but still enter the loop search, and the check names it on stderr
#     until it is moved into CORE_FOLDERS.
#  3. Every .cpp of the core includes its own header first: X.h for X.cpp,
#     or, for a class defined in parts, the header whose name begins the
#     file's name (QuelmarkRows.h for QuelmarkRowsCursor.cpp).
#  4. The front doors (src/hubwire/) include of the core only its face,
#     quelmarksql/api/..., and the headers of HUBWIRE_CORE_HEADERS below
#     (none today; the list only shrinks).
#  5. The face is declarations only, implemented by the core's folder that
#     owns each part: a file ApiX.cpp of any core folder implements
#     quelmarksql/api/X.h, includes it first, and may include the face.
#  6. The rooms of the ODBC driver (src/hubwire/odbc/), lowest first (the
#     order of ODBC_ROOMS below), follow rule 2's order among themselves;
#     every file of the driver sits in a room.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
src="$root/src"

# Rule 2: the core's folders, lowest first.
#   base     text, bytes, time, OS helpers, URLs, the log writer
#   errors   error descriptors, the catalogue, locale, error texts, SQLSTATE
#   wire     messages, parcels, flavors, protocol names, status parcels
#   values   typed values, value parsers, bind validation
#   codec    pure composers and decoders of request and response parcels
#   files    data-file readers and the CSV writer
#   net      addresses, resolver, sockets, TLS sockets, HTTP, proxies,
#            gateway alias discovery, TLS name tables
#   tls      server-certificate verification, revocation, certificate dump
#   idp      encrypted passwords, signing, identity-provider flows and tokens
#   session  connection parameters, configuration, message I/O and the
#            exchange, connection attempts, logon, reconnection, the session
#            object, its life cycle and commands
#   sql      escape clauses and driver directives
#   request  the rows object, orchestration, statements, results,
#            transactions, elicited data, procedures, result export
#   bulk     bulk-load and bulk-export managers (installed into the request
#            layer at start-up) and the utility sessions they open
#   driver   the registration with the database-interface layer
#   api      the face of the core for the front doors
CORE_FOLDERS=(base errors wire values codec files net tls idp session sql request bulk driver api)

# Rule 2: folders of a new subsystem that have no place in CORE_FOLDERS yet
# (none today). Give each its place above and take it off this list when it
# lands.
UNPLACED_FOLDERS=()
# More of them from the environment (space-separated), for the check's own test.
read -r -a _extra <<<"${CHECK_LAYERS_UNPLACED:-}"
UNPLACED_FOLDERS+=("${_extra[@]}")

# Rule 4: core headers the front doors may still include beside the face.
HUBWIRE_CORE_HEADERS=()

# Rule 6: the ODBC driver's rooms, lowest first.
#   types      the C types and constants, their log names, server type
#              codes, text parsers into C types
#   handles    handles and their registry, diagnostics, log lines, text
#              marshalling, the entry-point table and the exports
#   dsn        connection strings, data-source entries, the installer library
#   connect    connect and disconnect, environment and connection attributes
#   statement  preparation, execution, parameters, statement attributes
#   fetch      column binding, fetch, values into application buffers
#   metadata   column attributes, descriptors, driver information, catalogs
ODBC_ROOMS=(types handles dsn connect statement fetch metadata)

LAYERS=(platform hwquelgss quelmarksql hubwire)

# Every project include of every source: "file include" per line.
includes=$(cd "$src" && grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' \
  --include='*.h' --include='*.cpp' --include='*.c' . |
  sed -E 's|^\./||; s|:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*$| \1|')
# The first include of every .cpp of the core: "file include" per line.
firsts=$(cd "$src" && for f in $(find quelmarksql -name '*.cpp' | sort); do
  printf '%s %s\n' "$f" "$(grep -m1 -E '^[[:space:]]*#[[:space:]]*include' "$f" | sed -E 's/.*[<"]([^>"]+)[>"].*/\1/')"
done)
headers=$(cd "$src" && find quelmarksql -name '*.h' | sort)
# Every file of the ODBC driver, with or without includes (rule 6).
odbcfiles=$(cd "$src" && { [[ ! -d hubwire/odbc ]] || find hubwire/odbc -type f; } | sort)

for d in "${UNPLACED_FOLDERS[@]}"; do
  if [[ -d $src/quelmarksql/$d ]]; then
    echo "check-layers: note: src/quelmarksql/$d/ has no place in CORE_FOLDERS yet (UNPLACED_FOLDERS)" >&2
  fi
done

report=$(awk -v layers="${LAYERS[*]}" -v folders="${CORE_FOLDERS[*]}" -v rooms="${ODBC_ROOMS[*]}" -v unplaced="${UNPLACED_FOLDERS[*]}" -v hubwire="${HUBWIRE_CORE_HEADERS[*]}" \
  -v firsts="$firsts" -v headers="$headers" -v odbcfiles="$odbcfiles" '
function rank(name, list,   a, n, i) {
  n = split(list, a, " ")
  for (i = 1; i <= n; i++) if (a[i] == name) return i
  return 0
}
BEGIN {
  n = split(hubwire, hw, " ")
  for (i = 1; i <= n; i++) allowed[hw[i]] = 1
}
{
  file = $1; inc = $2
  split(file, fp, "/"); split(inc, ip, "/")
  rf = rank(fp[1], layers); ri = rank(ip[1], layers)
  if (ri == 0) next  # a header of the same folder by its own name, or of a library
  if (rf == 0) { print "src/" file ": layer " fp[1] " has no place in LAYERS"; next }
  if (ri > rf) { print "src/" file " includes " inc ": " fp[1] " is below " ip[1]; next }
  if (fp[1] == "quelmarksql" && ip[1] == "quelmarksql") {
    ff = rank(fp[2], folders); fi = rank(ip[2], folders)
    fstem = file; sub(/^.*\//, "", fstem)
    if (ip[2] == "api" && fstem ~ /^Api/) next  # an implementation of the face (rule 5)
    if (rank(fp[2], unplaced) || rank(ip[2], unplaced)) ;  # no order yet; the loop search still sees it
    else if (ff == 0) print "src/" file ": folder " fp[2] " has no place in CORE_FOLDERS"
    else if (fi == 0) print "src/" file " includes " inc ": folder " ip[2] " has no place in CORE_FOLDERS"
    else if (fi > ff) print "src/" file " includes " inc ": " fp[2] " is below " ip[2]
    if (fp[2] != ip[2]) edge[fp[2] " " ip[2]] = 1
  }
  if (fp[1] == "hubwire" && fp[2] == "odbc" && ip[1] == "hubwire" && ip[2] == "odbc") {
    fr = rank(fp[3], rooms); ir = rank(ip[3], rooms)
    if (fr && ir && ir > fr) print "src/" file " includes " inc ": ODBC room " fp[3] " is below " ip[3]
    else if (fr && ip[4] == "") print "src/" file " includes " inc ": ODBC room (none) has no place in ODBC_ROOMS"
  }
  if (fp[1] == "hubwire" && ip[1] == "quelmarksql" && ip[2] != "api" && !(inc in allowed))
    print "src/" file " includes " inc ": the front doors use the core\047s face (quelmarksql/api/)"
}
END {
  # Rule 6: every file of the driver sits in a room.
  no = split(odbcfiles, O, "\n")
  for (i = 1; i <= no; i++) {
    if (O[i] == "") continue
    split(O[i], op, "/")
    if (rank(op[3], rooms) == 0 || op[4] == "") print "src/" O[i] ": ODBC room " (op[4] == "" ? "(none)" : op[3]) " has no place in ODBC_ROOMS"
  }
  # Loops between folders: none can remain while every include goes downward.
  for (e in edge) { split(e, ab, " "); out[ab[1]] = out[ab[1]] " " ab[2]; node[ab[1]] = 1; node[ab[2]] = 1 }
  for (v in node) if (!(v in state) && loop(v)) { print "the include graph of the core\047s folders has a loop through " v; break }
  # Rule 3.
  nh = split(headers, H, "\n")
  nf = split(firsts, F, "\n")
  for (i = 1; i <= nf; i++) {
    if (F[i] == "") continue
    split(F[i], pair, " "); cpp = pair[1]; first = pair[2]
    dir = cpp; sub(/\/[^\/]*$/, "", dir)
    stem = cpp; sub(/^.*\//, "", stem); sub(/\.cpp$/, "", stem)
    own = ""
    for (k = 1; k <= nh; k++) {
      h = H[k]; hd = h; sub(/\/[^\/]*$/, "", hd)
      if (hd != dir) continue
      name = h; sub(/^.*\//, "", name); sub(/\.h$/, "", name)
      if (index(stem, name) == 1 && length(name) > length(own)) own = name
    }
    if (stem ~ /^Api/) {  # rule 5
      face = "quelmarksql/api/" substr(stem, 4) ".h"
      for (k = 1; k <= nh; k++) if (H[k] == face) own = "face"
      if (own == "") print "src/" cpp ": implements no header of the face (" face ")"
      else if (first != face) print "src/" cpp ": includes " (first == "" ? "nothing" : first) " first, not its header " face
      continue
    }
    if (own == "") print "src/" cpp ": no header of its own"
    else if (first != dir "/" own ".h") print "src/" cpp ": includes " (first == "" ? "nothing" : first) " first, not its header " dir "/" own ".h"
  }
}
function loop(v,   n, a, i) {
  state[v] = 1
  n = split(out[v], a, " ")
  for (i = 1; i <= n; i++) {
    if (a[i] in state) { if (state[a[i]] == 1) return 1; continue }
    if (loop(a[i])) return 1
  }
  state[v] = 2
  return 0
}' <<<"$includes")

if [[ -n $report ]]; then
  echo "$report"
  echo "check-layers: $(wc -l <<<"$report") violation(s)"
  exit 1
fi
