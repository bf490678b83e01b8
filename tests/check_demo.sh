#!/usr/bin/env bash
# The demo as README gives it, on each engine its --engine names: the peers
# it starts are that engine's, the first run requests every missing
# document of the seeded day and the stand-in indexes each, and the second
# run finds nothing missing, whatever a shell kept of the suite's peers. An
# engine it does not know is refused.
#
#   tests/check_demo.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
export ESCHECK_DEMO_BUILD="$2"
# What a shell may keep from the suite's peers of the other engine: the
# demo's own peers must be the only ones it uses.
export ESCHECK_TEST_ES_WRITER_USER=not-the-demos ESCHECK_TEST_ES_WRITER_PASSWORD=wrong \
  ESCHECK_TEST_ES_CA_FILE=/nonexistent/ca.pem
fail() { echo "FAIL: $*" >&2; exit 1; }

for engine in opensearch elasticsearch; do
  out="$("$src/scripts/demo" --engine "$engine" 2>&1)" || fail "scripts/demo --engine $engine: status $?
$out"
  case "$engine" in
    opensearch) want="starting the search node (OpenSearch)" ;;
    elasticsearch) want="starting the search node (Elasticsearch, security on, HTTPS)" ;;
  esac
  grep -qF "$want" <<<"$out" || fail "--engine $engine did not start that engine:
$out"
  # The seeded day holds 7 missing documents: requested once each, then none.
  [[ "$(grep -c ' over 7$' <<<"$out")" == 1 && "$(grep -c ' over 0$' <<<"$out")" == 1 ]] ||
    fail "--engine $engine: the two runs did not find 7 and then 0 missing:
$out"
  [[ "$(grep -c -- '-> ok$' <<<"$out")" == 7 ]] || fail "--engine $engine: the stand-in did not index 7:
$out"
  grep -q "warning" <<<"$out" && fail "--engine $engine: a healthy demo run warned:
$out"
  echo "--engine $engine: ok"
done

if out="$("$src/scripts/demo" --engine solr 2>&1)"; then
  fail "--engine solr was taken"
fi
grep -qF -- "--engine must be opensearch or elasticsearch, not 'solr'" <<<"$out" ||
  fail "--engine solr: $out"
echo "--engine solr: refused"
