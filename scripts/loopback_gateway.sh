# Sourced by the loopback session scripts: makes a test PKI in a temporary folder, starts the
# test gateway in echo mode on a free loopback port, and stops it and removes the folder on exit.
# Needs `bin` set; sets `work` and `addr`; `gw_client ARGS...` runs mpq-client against it.
# GW_ARGS, if set, adds options to the gateway's command line.
source "$root/scripts/loopback_pki.sh"
"$bin/mpq-gateway" --quiet --listen 127.0.0.1:0 --cert "$work/chain.pem" --key "$work/pki/leaf_ec.key" \
  ${GW_ARGS:-} > "$work/gw.out" 2> "$work/gw.err" &
gw_pid=$!
for _ in $(seq 50); do [ -s "$work/gw.out" ] && break; sleep 0.1; done
addr=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["addrs"][0])' "$work/gw.out")
gw_client() { "$bin/mpq-client" --quiet --gw "$addr" --server-name gw.test --ca "$work/pki/ca.pem" "$@"; }
