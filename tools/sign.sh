#!/bin/sh
# Signs Windows executables and DLLs in place with Authenticode (osslsigncode, SHA-256), with the
# certificate and password given through the environment:
#   SETUP_SIGN_PKCS12         the PKCS#12 file (.p12/.pfx) with the certificate, its chain and key
#   SETUP_SIGN_PASSWORD       its password
#   SETUP_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server, so that the signature stays
#                             valid after the certificate expires
#   tools/sign.sh <file> [...]
# The password reaches osslsigncode through a pipe (-readpass -), never through its command line,
# where any user could read it in ps, nor through a file. The signature is appended to the image:
# removing it gives back the unsigned file byte for byte. A file that cannot be signed is left as
# it was; the exit code is then 1.
set -eu
[ $# -gt 0 ] || { echo "usage: $0 <file> [...]" >&2; exit 2; }
pkcs12=${SETUP_SIGN_PKCS12:-}
[ -n "$pkcs12" ] || { echo "sign.sh: SETUP_SIGN_PKCS12 is not set" >&2; exit 2; }
[ -r "$pkcs12" ] || { echo "sign.sh: cannot read the certificate file $pkcs12" >&2; exit 2; }
[ "${SETUP_SIGN_PASSWORD+set}" = set ] || { echo "sign.sh: SETUP_SIGN_PASSWORD is not set" >&2; exit 2; }
command -v osslsigncode >/dev/null || { echo "sign.sh: osslsigncode is not installed" >&2; exit 2; }

timestamp=""
[ -z "${SETUP_SIGN_TIMESTAMP_URL:-}" ] || timestamp="-ts $SETUP_SIGN_TIMESTAMP_URL"

status=0
for file in "$@"; do
    signed="$file.signed.tmp"
    rm -f "$signed"
    # printf is a builtin of the shell: the password is in no process's arguments.
    # shellcheck disable=SC2086
    if printf '%s' "$SETUP_SIGN_PASSWORD" |
        osslsigncode sign -pkcs12 "$pkcs12" -readpass - -h sha256 -n "Zorvik.Quennix Setup" $timestamp \
            -in "$file" -out "$signed" >"$signed.log" 2>&1; then
        mv -f "$signed" "$file"
        echo "signed $file (SHA-256$([ -n "$timestamp" ] && echo ", time stamp from $SETUP_SIGN_TIMESTAMP_URL" ||
            echo ", no time stamp"))"
    else
        echo "sign.sh: cannot sign $file; it is left unsigned. osslsigncode said:" >&2
        sed 's/^/  /' "$signed.log" >&2
        rm -f "$signed"
        status=1
    fi
    rm -f "$signed.log"
done
exit $status
