#!/usr/bin/env bash
# Makes a small test PKI with the openssl command: two roots, an intermediate and leaves of
# several key types, names and purposes. Usage: make_pki.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

ca_ext() {  # name
  cat > "$1.ext" <<EXT
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
EXT
}
leaf_ext() {  # name san eku
  cat > "$1.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=$3
subjectAltName=$2
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
EXT
}

for root in ca other_ca; do
  openssl ecparam -name prime256v1 -genkey -noout -out $root.key 2>/dev/null
  openssl req -x509 -new -key $root.key -subj "/CN=Test $root" -days 30 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out $root.pem 2>/dev/null
done

openssl ecparam -name prime256v1 -genkey -noout -out int.key 2>/dev/null
openssl req -new -key int.key -subj "/CN=Test intermediate" -out int.csr 2>/dev/null
ca_ext int
openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
  -extfile int.ext -out int.pem 2>/dev/null

make_leaf() {  # name keytype san eku
  case $2 in
    ec) openssl ecparam -name prime256v1 -genkey -noout -out $1.key 2>/dev/null ;;
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $1.key 2>/dev/null ;;
    ed25519) openssl genpkey -algorithm ED25519 -out $1.key 2>/dev/null ;;
  esac
  openssl req -new -key $1.key -subj "/CN=$1" -out $1.csr 2>/dev/null
  leaf_ext $1 "$3" "$4"
  openssl x509 -req -in $1.csr -CA int.pem -CAkey int.key -CAcreateserial -days 30 -sha256 \
    -extfile $1.ext -out $1.pem 2>/dev/null
  openssl x509 -in $1.pem -outform DER -out $1.der
  openssl pkey -in $1.key -pubout -out $1.pub 2>/dev/null
}

make_leaf leaf_ec ec "DNS:gw.test" serverAuth
make_leaf leaf_rsa rsa "DNS:gw.test,DNS:alt.test" serverAuth
make_leaf leaf_ed ed25519 "DNS:gw.test" serverAuth
make_leaf leaf_client ec "DNS:gw.test" clientAuth
make_leaf leaf_wild ec "DNS:*.wild.test" serverAuth
make_leaf leaf_ip ec "IP:127.0.0.1" serverAuth
for f in ca other_ca int; do openssl x509 -in $f.pem -outform DER -out $f.der; done
echo ok
