# The reference programs the shell tests compare against, sourced by them. A missing one
# skips the test (exit 77), except under CORVANE_REQUIRE_ORACLES=1 (set by the CI script),
# where it fails it: CI must not pass by running fewer checks.
#   require_program TEST NAME
require_program() {
  local test=$1 name=$2
  command -v "$name" >/dev/null && return 0
  if [ "${CORVANE_REQUIRE_ORACLES:-}" = 1 ]; then
    echo "$test: FAILED: the reference program $name is missing (not on PATH;" \
      "CORVANE_REQUIRE_ORACLES=1)" >&2
    exit 1
  fi
  echo "$test: skipped: the reference program $name is missing (not on PATH)" >&2
  exit 77
}
