#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: a short scripted session of `certstore` on a scratch store.
#
# Installs the missing packages that it needs (scripts/deps.sh --demo: the
# native build packages only), builds the tool, then plays the session in a
# private mount namespace in which /etc is an overlay with a throw-away upper
# folder (certutil-private-etc, the test support's entry): the store's fixed
# paths under /etc/certs/ exist only there, and the host's /etc is never
# touched.  Needs root (for the mount namespace).
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

if [ "${1:-}" != --session ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "demo: run as root: the session needs a private mount namespace" >&2
        exit 1
    fi
    scripts/deps.sh --demo
    build=${BUILD_DIR:-build}/release
    log=$(mktemp)
    echo "Building certstore in $build/ ..."
    if ! { cmake -S . -B "$build" -DCERTUTIL_WERROR=ON &&
           cmake --build "$build" -j "$(nproc)" \
               --target certstore certutil-private-etc; } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        rm -f "$log"
        echo "demo: the build failed" >&2
        exit 1
    fi
    rm -f "$log"
    exec "$build/tests/harness/certutil-private-etc" \
        bash "$script" --session "$(realpath "$build/tools/certstore/certstore")"
fi

# ---- Inside the private /etc (an empty store) -----------------------------------
certstore_bin=$2
scratch=$(mktemp -d /tmp/certstore-demo.XXXXXX)
mkdir "$scratch/pem"
trap 'rm -rf "$scratch"' EXIT

step() { printf '\n== %s\n' "$*"; }

# Shows a command line the way one would type it.
show_command() {
    local line=certstore arg
    for arg in "$@"; do
        if [[ $arg =~ ^[A-Za-z0-9._/=-]+$ ]]; then line+=" $arg"; else line+=" '$arg'"; fi
    done
    printf '$ %s\n' "$line"
}

# run [STATUS] ARGS...: runs certstore, which must end with STATUS (0).
run() {
    local want=0 status=0
    if [[ $1 =~ ^[0-9]+$ ]]; then want=$1; shift; fi
    show_command "$@"
    (cd "$scratch/pem" && "$certstore_bin" "$@") || status=$?
    if [ "$status" -ne 0 ]; then echo "(exit status $status)"; fi
    if [ "$status" -ne "$want" ]; then
        echo "demo: expected exit status $want" >&2
        exit 1
    fi
}

# A quiet openssl, for the certificates of the session.
ossl() { openssl "$@" 2>/dev/null; }

device_id=device-id

echo
echo "A scratch certificate store under /etc/certs/ (private to this session)."

step "Create the store's folders and files"
run init

step "Make three certificates with openssl"
cd "$scratch/pem"
cat >ext.cnf <<'EOF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[device]
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = clientAuth
subjectAltName = @device_names
[device_names]
DNS.1 = device-0001.example.net
# The device-ID marker: a hardware module name whose type says that the
# key lives in the secure element.
otherName.1 = 1.3.6.1.5.5.7.8.4;SEQUENCE:hardware_module
[hardware_module]
hwType = OID:1.3.6.1.4.1.47213.637093.8.1
hwSerialNum = FORMAT:HEX,OCTETSTRING:000102030405060708090A0B0C0D0E0F1011
[web]
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:web.example.net
EOF
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -subj "/C=DE/O=Example Networks/CN=Example CA" -set_serial 0x01 \
    -days 3650 -config ext.cnf -extensions ca -out ca.pem
for name in device web; do
    cn=$([ $name = device ] && echo device-0001 || echo web.example.net)
    serial=$([ $name = device ] && echo 0x1001 || echo 0x2002)
    ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout $name.key -subj "/C=DE/O=Example Networks/CN=$cn" -out $name.csr
    ossl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -set_serial $serial \
        -days 365 -extfile ext.cnf -extensions $name -out $name.pem
done
echo "device.pem  device-0001, its subjectAltName carries the device-ID marker"
echo "ca.pem      Example CA, the CA that signed the other two"
echo "web.pem     web.example.net, an ordinary server certificate"
cd - >/dev/null

step "Install them (the CA with --ca)"
run install "$device_id" device.pem
run install device-ca ca.pem --ca
run install web-server web.pem

step "List the store"
run list

step "Every property of the device certificate"
run show "$device_id"

step "Which OpenSSL engine holds each key? (e4sss: the secure element)"
run engine "$device_id"
run engine web-server
echo "(nothing printed: the key of web-server is an ordinary one)"

step "The same certificate once more, under another id"
run 8 install web-copy web.pem

step "Renew web-server in place, and let OpenSSL verify it through the CA folder"
(cd "$scratch/pem" &&
    ossl x509 -req -in web.csr -CA ca.pem -CAkey ca.key -set_serial 0x2003 \
        -days 730 -extfile ext.cnf -extensions web -out web-renewed.pem)
run replace web-server "$scratch/pem/web-renewed.pem"
openssl verify -CApath /etc/certs/mgmt/ca/ "$scratch/pem/web-renewed.pem"

step "Revoke the renewed web-server: the CA's CRL, installed and used"
(cd "$scratch/pem" &&
    printf '[ca]\ndefault_ca = demo\n[demo]\ndatabase = index.txt\ncrlnumber = crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n' >crl.cnf &&
    : >index.txt && echo 01 >crlnumber &&
    ossl ca -config crl.cnf -keyfile ca.key -cert ca.pem -revoke web-renewed.pem &&
    ossl ca -config crl.cnf -keyfile ca.key -cert ca.pem -gencrl -out ca.crl)
run crl install ca.crl
run crl show
run 5 verify web-server
run 3 check

step "Remove one, list again, check the store's health"
run remove web-server
run list
run check

echo
echo "Done.  The scratch store goes away with this session; /etc on the host is untouched."
