#!/usr/bin/env bash
# Checks the shipped alert rules and runs their unit tests with promtool
# (scripts/install-deps unpacks it into the cache). Skipped (77) without
# promtool, except under CI, where it must run.
source "$(dirname "$0")/../scripts/lib/common.sh"
promtool="${ESCHECK_PROMTOOL:-$CACHE/prometheus/usr/bin/promtool}"
if [[ ! -x "$promtool" ]]; then
  [[ -n "${CI:-}" ]] && die "promtool is missing: run scripts/install-deps"
  echo "skipped: promtool is not installed (scripts/install-deps unpacks it)"
  exit 77
fi
"$promtool" check rules "$ROOT/packaging/escheck-alerts.yml"
cd "$ROOT/tests/alerts"
"$promtool" test rules escheck-alerts.test.yml
