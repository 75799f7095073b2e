#!/usr/bin/env bash
# The JNI descriptors of the native methods of com.brivex.crypto.pkcs11.Pkcs11,
# as javap -s shows them, against the list in Pkcs11.natives ("name descriptor",
# one a line, in byte order); also the two fields the bridge reads and writes.
#   check_descriptors.sh <javap> <class folder> <Pkcs11.natives>
set -euo pipefail
javap=$1 classes=$2 golden=$3
listing=$("$javap" -s -p -cp "$classes" com.brivex.crypto.pkcs11.Pkcs11)
natives=$(awk '/ native /{ s = $0; sub(/\(.*/, "", s); n = split(s, w, " "); name = w[n];
                           getline; sub(/^ *descriptor: /, ""); print name, $0 }' <<<"$listing" | LC_ALL=C sort)
fields=$(awk '/^  private (long|int) my/{ s = $0; sub(/;.*/, "", s); n = split(s, w, " "); name = w[n];
                                         getline; sub(/^ *descriptor: /, ""); print name, $0 }' <<<"$listing")
status=0
if ! diff -u "$golden" <(echo "$natives"); then
  echo "the native methods differ from $golden"
  status=1
fi
if [ "$fields" != $'myLibId J\nmyError I' ]; then
  echo "the fields are not 'private long myLibId; private int myError;':"
  echo "$fields"
  status=1
fi
[ $status -eq 0 ] && echo "66 natives and the two fields as listed"
exit $status
