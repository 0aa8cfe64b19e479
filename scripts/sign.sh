#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode (SHA-256) and verifies
# the signature.
#   KORVANE_SIGN_PKCS12     the PKCS#12 file with the certificate and its key
#   KORVANE_SIGN_PASSWORD   its password; it only ever passes through a pipe,
#                           never a command line, and is never printed
#   KORVANE_SIGN_TIMESTAMP  an RFC 3161 timestamp server's URL; without it
#                           the signature carries no timestamp and no
#                           network is used
# The check: the signature is intact and matches the file, it was made with
# the PKCS#12 file's own certificate, and that certificate chains to one of
# the PKCS#12 file's certificates or of the system's CA list.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 FILE.exe" >&2
  exit 2
fi
file=$1
"$(dirname "$0")/install-missing.sh" osslsigncode openssl

p12=${KORVANE_SIGN_PKCS12:?KORVANE_SIGN_PKCS12 names no PKCS#12 file}
if [ ! -r "$p12" ]; then
  echo "Cannot read the PKCS#12 file $p12" >&2
  exit 1
fi
cas=/etc/ssl/certs/ca-certificates.crt

work=$(mktemp -d)  # only this user may enter it
trap 'rm -rf "$work"' EXIT

password() { printf '%s' "${KORVANE_SIGN_PASSWORD-}"; }

# The PKCS#12 file's certificates, read with the password from a pipe
# (OpenSSL 3 needs -legacy for files made with older algorithms).
certificates() {
  local out=$1
  shift
  password | openssl pkcs12 -in "$p12" -passin stdin -nokeys "$@" -out "$out" \
    2>/dev/null ||
    password | openssl pkcs12 -legacy -in "$p12" -passin stdin -nokeys "$@" \
      -out "$out" 2>/dev/null
}
if ! certificates "$work/chain.pem" || ! certificates "$work/leaf.pem" -clcerts; then
  echo "Cannot read the certificates of $p12 (wrong password?)" >&2
  exit 1
fi
leaf=$(openssl x509 -in "$work/leaf.pem" -outform DER | sha256sum | cut -d' ' -f1)
cp "$work/chain.pem" "$work/trusted.pem"
if [ -r "$cas" ]; then cat "$cas" >>"$work/trusted.pem"; fi

sign=(sign -pkcs12 "$p12" -readpass - -h sha256 -n korvane
  -in "$file" -out "$work/signed.exe")
verify=(verify -in "$work/signed.exe" -CAfile "$work/trusted.pem"
  -require-leaf-hash "sha256:$leaf" -ignore-crl)
if [ -n "${KORVANE_SIGN_TIMESTAMP:-}" ]; then
  sign+=(-ts "$KORVANE_SIGN_TIMESTAMP")
  verify+=(-TSA-CAfile "$cas")
fi
if ! password | osslsigncode "${sign[@]}" >"$work/sign.log" 2>&1; then
  cat "$work/sign.log" >&2
  echo "Signing $file failed" >&2
  exit 1
fi
if ! osslsigncode "${verify[@]}" >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  echo "The signature of $file does not verify" >&2
  exit 1
fi
grep -qx 'Message digest algorithm *: SHA256' "$work/verify.log" || {
  cat "$work/verify.log" >&2
  echo "The signature of $file is not SHA-256" >&2
  exit 1
}
mv "$work/signed.exe" "$file"
echo "Signed $file; osslsigncode verify:"
sed -e "s|$work/signed.exe|$file|" \
  -e "s|^CAfile: .*|CAfile: the certificates of $p12 and $cas|" "$work/verify.log"
