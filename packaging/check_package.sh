#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR, installs it with dpkg, runs the
# installed escheck --version, and removes the package again.
# Usage: check_package.sh SOURCE_DIR BUILD_DIR. Exits 77 (skipped) where it
# cannot install packages or where escheck is already installed.
set -euo pipefail
src="$1" build="$2"
if [[ $(id -u) -ne 0 ]] || ! command -v dpkg >/dev/null; then
  echo "skipped: needs root and dpkg"; exit 77
fi
if dpkg-query -W escheck >/dev/null 2>&1 || [[ -e /usr/bin/escheck ]]; then
  echo "skipped: escheck is already installed on this machine"; exit 77
fi
deb=$("$src/scripts/package" "$build")
# What the package's tmpfiles entry creates is not the package's to remove;
# this test leaves the machine as it found it.
leftovers=()
[[ -e /etc/escheck ]] || leftovers+=(/etc/escheck)
[[ -e /run/lock/escheck.lock ]] || leftovers+=(/run/lock/escheck.lock)
cleanup() { dpkg -r escheck >/dev/null 2>&1 || true; rm -rf "${leftovers[@]}"; }
trap cleanup EXIT
dpkg -i "$deb"
version=$(/usr/bin/escheck --version)
echo "$version"
[[ "$version" =~ ^escheck\ [0-9.]+\ \(commit\ [0-9a-f]+(-modified)?\)$ ]] || {
  echo "unexpected --version: $version"; exit 1; }
for f in /usr/share/man/man1/escheck.1 /usr/lib/systemd/system/escheck.service \
         /usr/lib/systemd/system/escheck.timer /usr/lib/tmpfiles.d/escheck.conf \
         /usr/share/doc/escheck/escheck.toml.example; do
  [[ -e "$f" ]] || { echo "missing after dpkg -i: $f"; exit 1; }
done
grep -q '^ExecStart=/usr/bin/escheck --catch-up ' /usr/lib/systemd/system/escheck.service
[[ -d /etc/escheck && -e /run/lock/escheck.lock ]] || { echo "tmpfiles entry not applied"; exit 1; }
dpkg -r escheck
[[ ! -e /usr/bin/escheck ]] || { echo "escheck left behind by dpkg -r"; exit 1; }
echo "package installs, runs and removes cleanly"
