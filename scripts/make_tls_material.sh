#!/usr/bin/env bash
# Makes throw-away TLS material for the tests and scripts/run.sh in DIR (created), with the
# openssl command:
#   ca.pem, ca.key                a certificate authority
#   other-ca.pem, other-ca.key    another one, that vouches for nothing here
#   server.pem, server.key        the service's certificate from ca, for localhost, 127.0.0.1 and
#                                 reports.test
#   client.pem, client.key        a client certificate from ca
# Keys are EC P-256 (quick to make), mode 0600; certificates last two days.
set -euo pipefail
DIR=$1
mkdir -p "$DIR"
cd "$DIR"
umask 077
EC=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
for ca in ca other-ca; do
  openssl req -x509 "${EC[@]}" -keyout "$ca.key" -out "$ca.pem" -days 2 \
    -subj "/CN=pin-node test $ca" 2>/dev/null
done
# issue <name> <serial> <extensions>: a certificate from ca.
issue() {
  openssl req "${EC[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$2" -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
issue server 1 "subjectAltName=DNS:localhost,DNS:reports.test,IP:127.0.0.1
extendedKeyUsage=serverAuth"
issue client 2 "extendedKeyUsage=clientAuth"
chmod 0644 ./*.pem
