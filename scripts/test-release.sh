#!/usr/bin/env bash
# Tests the release step with a throw-away code-signing certificate, made
# anew on each run: a signed release (korvane.exe and korvane-selftest.exe)
# built from a copy of the commit, its signatures verified (and refused
# once a byte of the file is changed), the password never printed, and two
# unsigned builds compared with each other and with the signed one
# (scripts/check-reproducible.sh).
#
#   scripts/test-release.sh OUT
#
# Leaves in OUT korvane.exe and korvane-selftest.exe (the signed 32-bit
# release) and korvane64.exe and korvane-selftest64.exe (build-win64's
# programs signed the same way) for the PE checks and the runs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 1 ]; then
  echo "usage: $0 OUT" >&2
  exit 2
fi
scripts/install-missing.sh git openssl osslsigncode
for program in korvane.exe korvane-selftest.exe; do
  if [ ! -f "build-win64/$program" ]; then
    echo "build-win64/$program is missing: run scripts/build-windows.sh" >&2
    exit 1
  fi
done
rm -rf "$1"
mkdir -p "$1/cert" "$1/tree"
out=$(cd "$1" && pwd)
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The certificate: self-signed, for code signing, in a PKCS#12 file with a
# random password.
KORVANE_SIGN_PASSWORD=$(openssl rand -hex 16)
export KORVANE_SIGN_PASSWORD
export KORVANE_SIGN_PKCS12=$out/cert/signer.p12
unset KORVANE_SIGN_TIMESTAMP
openssl req -x509 -newkey rsa:3072 -nodes -days 7 \
  -subj "/CN=korvane test signer (throw-away)" \
  -addext keyUsage=critical,digitalSignature \
  -addext extendedKeyUsage=codeSigning \
  -keyout "$out/cert/key.pem" -out "$out/cert/cert.pem" 2>/dev/null
openssl pkcs12 -export -in "$out/cert/cert.pem" -inkey "$out/cert/key.pem" \
  -passout env:KORVANE_SIGN_PASSWORD -out "$KORVANE_SIGN_PKCS12"

# The signed release, built as a vendor would: from the commit, with the
# certificate in the environment.
commit=$(git rev-parse HEAD)
git archive "$commit" | tar -x -C "$out/tree"
(
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
  export SOURCE_DATE_EPOCH
  cd "$out/tree"
  scripts/release.sh
) >"$out/release.log" 2>&1 || {
  cat "$out/release.log"
  fail "the signed release build"
}
sed -n '/^Signed /,/^Succeeded$/p' "$out/release.log"
if grep -qF "$KORVANE_SIGN_PASSWORD" "$out/release.log"; then
  fail "the release build printed the password"
fi
[ "$(grep -c '^Signature verification: ok$' "$out/release.log")" = 2 ] ||
  fail "the release build did not verify both signatures"

# dist/ holds the two programs and their sums, named with the version.
version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
listing=$(cd "$out/tree/dist" && LC_ALL=C ls)
[ "$listing" = "korvane-$version.SHA256SUMS"$'\n'"korvane-selftest.exe"$'\n'"korvane.exe" ] ||
  fail "dist/ holds: $listing"
(cd "$out/tree/dist" && sha256sum --strict -c "korvane-$version.SHA256SUMS") ||
  fail "the sums do not match"
[ "$(cut -d' ' -f3 "$out/tree/dist/korvane-$version.SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')" = "korvane-selftest.exe korvane.exe " ] ||
  fail "the sums do not name both programs"
cp "$out/tree/dist/korvane.exe" "$out/korvane.exe"
cp "$out/tree/dist/korvane-selftest.exe" "$out/korvane-selftest.exe"

# Checked again with the certificate alone as the trusted one; a copy with
# one byte changed in its code must fail the same check.
osslsigncode verify -in "$out/korvane.exe" -CAfile "$out/cert/cert.pem" \
  -ignore-crl >"$out/verify.log" 2>&1 || {
  cat "$out/verify.log"
  fail "the signed release does not verify"
}
grep -q '^Message digest algorithm *: SHA256' "$out/verify.log" ||
  fail "the signature's digest is not SHA-256"
cp "$out/korvane.exe" "$out/tampered.exe"
printf 'X' | dd of="$out/tampered.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
cmp -s "$out/korvane.exe" "$out/tampered.exe" && fail "the byte did not change"
if osslsigncode verify -in "$out/tampered.exe" -CAfile "$out/cert/cert.pem" \
  -ignore-crl >"$out/tampered.log" 2>&1; then
  fail "a changed file passed the signature check"
fi
grep -q 'MISMATCH' "$out/tampered.log" ||
  fail "the changed file failed for another reason: $(cat "$out/tampered.log")"
osslsigncode verify -in "$out/korvane-selftest.exe" -CAfile "$out/cert/cert.pem" \
  -ignore-crl >"$out/verify-selftest.log" 2>&1 || {
  cat "$out/verify-selftest.log"
  fail "the signed korvane-selftest.exe does not verify"
}

# The x86_64 build, signed the same way, for the runs under Wine.
for program in korvane korvane-selftest; do
  cp "build-win64/$program.exe" "$out/${program}64.exe"
  scripts/sign.sh "$out/${program}64.exe" >"$out/sign64.log" 2>&1 || {
    cat "$out/sign64.log"
    fail "signing the x86_64 $program.exe"
  }
done

# Two unsigned builds: identical, each saying in one line that it is
# unsigned, and equal to the signed release without its signature.
scripts/check-reproducible.sh "$out/korvane.exe" | tee "$out/reproducible.log"
[ "$(grep -c '^No certificate given' "$out/reproducible.log")" = 2 ] ||
  fail "an unsigned build did not say that it is unsigned"
echo "Release step: passed"
