# Sourced by the loopback scripts: checks both binaries in `bin`, makes a test PKI and chain in a
# temporary folder `work`, and on exit stops the gateway whose pid is in `gw_pid` and removes the
# folder.
for t in mpq-gateway mpq-client; do
  [ -x "$bin/$t" ] || { echo "$(basename "$0"): $bin/$t is missing; build it first" >&2; exit 2; }
done
work=$(mktemp -d)
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
bash "$root/tests/crypto/make_pki.sh" "$work/pki" >/dev/null
cat "$work/pki/leaf_ec.pem" "$work/pki/int.pem" > "$work/chain.pem"
