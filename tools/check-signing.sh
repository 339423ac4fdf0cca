#!/bin/sh
# Checks release signing (tools/sign.sh) on the 32-bit Setup.exe and Quenby.ocx of <build> (default
# build/i686), with a throwaway self-signed code-signing certificate made here, in <build>/signing:
#   - each signed file verifies against that certificate (osslsigncode verify -CAfile);
#   - removing the signature gives back the unsigned image byte for byte;
#   - one changed byte in the signed image breaks the verification;
#   - the password appears in no command line of osslsigncode and in no output;
#   - a wrong password signs nothing and leaves the file as it was.
#   tools/check-signing.sh [build dir]
# Prints one line per check; exits 1 when any fails. The key never leaves the build tree.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/i686}
work="$build/signing"
rm -rf "$work"
mkdir -p "$work/bin"
chmod 700 "$work"

failed=0
fail() { echo "FAIL  $1"; failed=1; }
pass() { echo "ok    $1"; }

# A password with blanks and shell characters: it must pass through untouched.
password='throwaway pass; $HOME "x"'
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj '/CN=Quenby Setup throwaway test signer' \
    -addext 'keyUsage=critical,digitalSignature' -addext 'extendedKeyUsage=codeSigning' \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf '%s' "$password" | openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" \
    -out "$work/cert.p12" -passout stdin
rm -f "$work/key.pem"

# osslsigncode behind a stand-in that notes every command line it is given.
real=$(command -v osslsigncode)
cat >"$work/bin/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/command-lines"
exec "$real" "\$@"
EOF
chmod +x "$work/bin/osslsigncode"

for name in Setup.exe Quenby.ocx; do
    unsigned="$work/$name.unsigned"
    file="$work/$name"
    cp "$build/sample-product/$name" "$unsigned"
    cp "$unsigned" "$file"
    output=$(PATH="$work/bin:$PATH" SETUP_SIGN_PKCS12="$work/cert.p12" SETUP_SIGN_PASSWORD="$password" \
        tools/sign.sh "$file" 2>&1) || fail "$name: sign.sh failed: $output"

    if osslsigncode verify -CAfile "$work/cert.pem" -in "$file" >"$work/verify.log" 2>&1; then
        pass "$name signed (SHA-256) and verified against the throwaway certificate"
    else
        fail "$name does not verify:"; sed 's/^/  /' "$work/verify.log"
    fi
    grep -q 'Message digest algorithm *: SHA256' "$work/verify.log" &&
        pass "$name digest is SHA-256" || fail "$name digest is not SHA-256"

    rm -f "$work/stripped"
    if ! osslsigncode remove-signature -in "$file" -out "$work/stripped" >"$work/remove.log" 2>&1; then
        fail "$name: the signature cannot be removed:"; sed 's/^/  /' "$work/remove.log"
    elif cmp -s "$work/stripped" "$unsigned"; then
        pass "$name without its signature is the unsigned image byte for byte"
    else
        fail "$name without its signature differs from the unsigned image"
    fi

    # One byte of the code (in the first section, past the headers) changed.
    cp "$file" "$work/tampered"
    offset=1100
    byte=$(od -An -tu1 -j $offset -N1 "$work/tampered" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
        dd of="$work/tampered" bs=1 seek=$offset conv=notrunc 2>/dev/null
    if cmp -s "$work/tampered" "$file"; then
        fail "$name: the byte at $offset was not changed"
    elif osslsigncode verify -CAfile "$work/cert.pem" -in "$work/tampered" >/dev/null 2>&1; then
        fail "$name with a changed byte still verifies"
    else
        pass "$name with a changed byte fails the verification"
    fi

    case "$output" in *"$password"*) fail "$name: sign.sh printed the password" ;; esac
done

if [ ! -s "$work/command-lines" ]; then
    fail "osslsigncode was not called"
elif grep -qF "$password" "$work/command-lines"; then
    fail "the password is on osslsigncode's command line"
else
    pass "the password is on no command line of osslsigncode"
fi

# A wrong password: an error that says so, and the file as it was.
cp "$build/sample-product/Setup.exe" "$work/wrong.exe"
if SETUP_SIGN_PKCS12="$work/cert.p12" SETUP_SIGN_PASSWORD="not the password" tools/sign.sh "$work/wrong.exe" \
    >"$work/wrong.log" 2>&1; then
    fail "sign.sh succeeded with a wrong password"
elif ! cmp -s "$work/wrong.exe" "$build/sample-product/Setup.exe" || [ -e "$work/wrong.exe.signed.tmp" ]; then
    fail "a failed signing changed the file or left a partial one"
elif ! grep -q 'cannot sign' "$work/wrong.log"; then
    fail "a failed signing gave no clear error: $(cat "$work/wrong.log")"
else
    pass "a wrong password signs nothing, says so and leaves the file as it was"
fi

rm -f "$work/cert.p12"
exit $failed
