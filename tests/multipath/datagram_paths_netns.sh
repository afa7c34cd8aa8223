#!/usr/bin/env bash
# Datagram flows over two emulated links in namespaces: path choice and delay equalisation,
# redundant datagrams over lossy links, and the statistics samples (datagram_paths.py).
#   datagram_paths_netns.sh BIN_DIR [--scale X] [--case NAME]...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1
shift
bash "$root/tests/netns/netns.sh" --check || exit $?
command -v nft >/dev/null || { echo "datagram_paths_netns: skipped: needs nft" >&2; exit 77; }
exec bash "$root/tests/netns/netns.sh" --links 2 -- python3 "$here/datagram_paths.py" "$bin" "$@"
