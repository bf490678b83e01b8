#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR and checks it without installing
# it on this machine (tests/systemd_boot_test installs it in a booted
# container): lintian finds no error, and it holds every file README names
# and the maintainer scripts that stop the timer on removal.
# Usage: check_package.sh SOURCE_DIR BUILD_DIR. Exits 77 (skipped) without
# dpkg-deb or lintian, except under CI.
set -euo pipefail
src="$1" build="$2"
if ! command -v dpkg-deb >/dev/null || ! command -v lintian >/dev/null; then
  [[ -n "${CI:-}" ]] && { echo "dpkg-deb or lintian missing: run scripts/install-deps"; exit 1; }
  echo "skipped: needs dpkg-deb and lintian (scripts/install-deps)"; exit 77
fi
deb=$("$src/scripts/package" "$build")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Errors fail; the warnings kept are listed, with their reasons, in
# docs/development.md. lintian leaves a file of its own in TMPDIR.
report=$(TMPDIR="$work" lintian --no-tag-display-limit "$deb" 2>&1 || true)
echo "$report"
if grep -q '^E: ' <<<"$report"; then echo "lintian reports errors"; exit 1; fi
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/escheck ./usr/share/man/man1/escheck.1.gz ./usr/lib/systemd/system/escheck.service \
         ./usr/lib/systemd/system/escheck.timer ./usr/lib/systemd/system/escheck-check-setup.service \
         ./usr/lib/tmpfiles.d/escheck.conf \
         ./usr/share/doc/escheck/escheck.toml.example ./usr/share/doc/escheck/escheck-alerts.yml \
         ./usr/share/doc/escheck/copyright ./usr/share/doc/escheck/changelog.gz; do
  grep -q " $f\$" <<<"$contents" || { echo "missing from the package: $f"; exit 1; }
done
control="$work/control"
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [[ -x "$control/$script" ]] || { echo "missing maintainer script: $script"; exit 1; }
done
grep -q 'timers.target.wants/escheck.timer' "$control/prerm"
dpkg-deb -x "$deb" "$control/root"
grep -q '^ExecStart=/usr/bin/escheck --catch-up ' "$control/root/usr/lib/systemd/system/escheck.service"
grep -q '^ExecStart=/usr/bin/escheck --check-setup --catch-up ' \
  "$control/root/usr/lib/systemd/system/escheck-check-setup.service"
echo "the package is complete and lintian finds no error"
