#!/usr/bin/env bash
# Authenticode fixtures for the code-signature tests under Wine: PROGRAM signed by two
# test publishers of their own (self-signed code-signing certificates made here), and a
# signed copy with one byte changed afterwards.
#   tests/windows/make_signed_fixtures.sh PROGRAM.exe OUT_DIR
set -euo pipefail
program=$1 out=$2
mkdir -p "$out"
for who in a b; do
  case $who in
    a) subject="/CN=Kestrelynx Testherausgeber/O=Kestrelynx GmbH" ;;
    b) subject="/CN=Fremder Herausgeber/O=Anderswo" ;;
  esac
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "$subject" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -keyout "$out/$who.key" -out "$out/$who.pem" 2>/dev/null
  osslsigncode sign -certs "$out/$who.pem" -key "$out/$who.key" -h sha256 -n "Kestrelynx Pro" \
    -in "$program" -out "$out/signed_$who.exe" >/dev/null
done
cp "$program" "$out/unsigned.exe"
# One byte of the code changed after signing: the signature no longer covers the file.
cp "$out/signed_a.exe" "$out/tampered_a.exe"
printf '\x90' | dd of="$out/tampered_a.exe" bs=1 seek=4200 conv=notrunc status=none
