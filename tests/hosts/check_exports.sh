#!/usr/bin/env bash
# check_exports.sh <library> <version script>: the library's defined dynamic
# symbols are exactly the names of the version script's global block.
set -euo pipefail
lib=$1 map=$2
want=$(sed -e '/\/\*/,/\*\//d' "$map" | sed -n '/global:/,/local:/p' \
       | sed -e 's/global://' -e 's/local:.*//' | tr ';' '\n' | tr -d ' \t' | sed '/^$/d' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | { grep -v '^QUELMARKSQL_' || true; } | sed '/^$/d' | sort -u)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
# The Kerberos mechanism's C layer: nine wrappers, the symbol loader and
# three OID helpers are functions; the three sizes (8 bytes) and two status
# codes (4 bytes) are read-only data; the nine function pointers (8 bytes)
# are writable data.
krb_want=$(
  for f in acquire_cred release_cred import_name release_name wrap unwrap init_sec_context delete_sec_context \
           release_buffer; do
    echo "qmgss_${f}_wrapper T"
    echo "fp_gss_${f} B 8"
  done
  for f in set get free; do echo "helper_qmgss_OID_desc_${f}_elements T"; done
  echo "initialize_function_pointers T"
  for f in qmgss_OID_size qmgss_OID_set_size qmgss_buffer_size; do echo "$f R 8"; done
  for f in QMGSS_GSS_S_UNAVAILABLE QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH; do echo "$f R 4"; done
)
krb_have=$(nm -D --defined-only -S "$lib" | awk 'NF == 4 { sub(/@.*/, "", $4); print $4, $3, $2 }')
while read -r name kind size; do
  line=$(awk -v n="$name" '$1 == n' <<<"$krb_have")
  [ -n "$line" ] || { echo "Kerberos C layer: $name is not exported"; exit 1; }
  read -r _ have_kind have_size <<<"$line"
  case "$kind" in
    T) [ "$have_kind" = T ] || { echo "Kerberos C layer: $name is not a function ($have_kind)"; exit 1; } ;;
    R) [ "$have_kind" = R ] && [ $((16#$have_size)) -eq "$size" ] ||
         { echo "Kerberos C layer: $name is not $size bytes of read-only data ($have_kind $have_size)"; exit 1; } ;;
    B) { [ "$have_kind" = B ] || [ "$have_kind" = D ]; } && [ $((16#$have_size)) -eq "$size" ] ||
         { echo "Kerberos C layer: $name is not a $size-byte pointer ($have_kind $have_size)"; exit 1; } ;;
  esac
done <<<"$krb_want"
soname=$(objdump -p "$lib" | awk '/SONAME/{print $2}')
[ "$soname" = "libquelmarksql.so.20" ] || { echo "unexpected SONAME $soname"; exit 1; }
echo "exports ok: $(echo "$have" | sed '/^$/d' | wc -l) names, SONAME $soname"
