#!/usr/bin/env bash
# A client link taken down in the middle of a transfer and brought back: the hashes stay
# equal, the path on it leaves state 100 within 3 s (the log shows the change), and it is
# enabled again once the link is back. Without SCH_MODE it runs the default policy, then fast
# switching.
#   linkdown_netns.sh BIN_DIR [BYTES]
here=$(cd "$(dirname "$0")" && pwd)
for mode in ${SCH_MODE:-0 6}; do
  echo "== scheduler mode $mode"
  OUTAGE=down CHECK=disable OUTAGE_FOR=${OUTAGE_FOR:-4} SCH_MODE=$mode HOLD=${HOLD:-4s} \
    bash "$here/fastswitch_netns.sh" "$1" "${2:-12MiB}" "${3:-20mbit}" || exit $?
done
