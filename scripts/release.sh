#!/usr/bin/env bash
# Publishes a release: builds the executable of <version>, signs it with minisign and writes the
# update manifest beside it.
#
# Usage: scripts/release.sh <version> <base-url> [extra CMake arguments...]
#   <version>   semantic version of the release, e.g. 0.1.14
#   <base-url>  https:// address under which the package will be served; the manifest names
#               <base-url>/harvelo-<version>
# Environment:
#   MINISIGN_SECRET_KEY  the minisign secret-key file (required; keep it out of the repository)
#   MINISIGN_PASSWORD    its password (leave unset for a key made without one)
#   RELEASE_NOTES        the release notes (optional)
#   RELEASE_MANDATORY    "true" marks the update mandatory (optional)
#   RELEASE_DIR          output folder (default release/<version>)
#   BUILD_DIR            build folder (default build-release)
# Output in RELEASE_DIR: harvelo-<version>, harvelo-<version>.minisig and latest.json, to be
# served at <base-url>/ (latest.json at the address the application's updater endpoint names).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  sed -n '2,19p' "$0" >&2
  exit 2
fi
version=$1
base_url=${2%/}
shift 2
# A semantic version as the application reads it (semver.org 2.0.0): no leading zero in a
# number or a numeric pre-release identifier, no empty identifier, numbers below 2^64.
number='(0|[1-9][0-9]*)'
pre_id='(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)'
build_id='[0-9A-Za-z-]+'
semver="^$number\\.$number\\.$number(-$pre_id(\\.$pre_id)*)?(\\+$build_id(\\.$build_id)*)?\$"
fits_64_bits() {
  [ ${#1} -lt 20 ] || { [ ${#1} -eq 20 ] && ! [[ $1 > 18446744073709551615 ]]; }
}
core=${version%%[-+]*}
if ! [[ $version =~ $semver ]] || ! fits_64_bits "${core%%.*}" || ! fits_64_bits "$(cut -d. -f2 <<<"$core")" ||
  ! fits_64_bits "${core##*.}"; then
  echo "release: \"$version\" is not a semantic version" >&2
  exit 2
fi
if [[ $base_url != https://* ]]; then
  echo "release: the base address must be an https:// address" >&2
  exit 2
fi
: "${MINISIGN_SECRET_KEY:?release: set MINISIGN_SECRET_KEY to the minisign secret-key file}"
[ -r "$MINISIGN_SECRET_KEY" ] || { echo "release: cannot read $MINISIGN_SECRET_KEY" >&2; exit 2; }

out=${RELEASE_DIR:-release/$version}
build_dir=${BUILD_DIR:-build-release}
target="linux-$(uname -m)"
package="harvelo-$version"

echo "== building harvelo $version ($build_dir)"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARVELO_APP_VERSION="$version" \
  -DHARVELO_TESTS=OFF -DHARVELO_BENCH=OFF "$@" >/dev/null
cmake --build "$build_dir" --target harvelo -j "$(nproc)"

mkdir -p "$out"
cp "$build_dir/harvelo" "$out/$package"
chmod 0755 "$out/$package"

echo "== signing $out/$package"
rm -f "$out/$package.minisig"
# minisign reads the password from its standard input when that is not a terminal.
printf '%s\n' "${MINISIGN_PASSWORD:-}" | minisign -S -s "$MINISIGN_SECRET_KEY" -m "$out/$package" \
  -x "$out/$package.minisig" -t "harvelo $version $target" >/dev/null

echo "== writing $out/latest.json"
VERSION="$version" NOTES="${RELEASE_NOTES:-}" MANDATORY="${RELEASE_MANDATORY:-}" TARGET="$target" \
  URL="$base_url/$package" SIGNATURE="$(base64 -w0 "$out/$package.minisig")" \
  python3 - >"$out/latest.json" <<'PY'
import datetime, json, os
manifest = {
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"],
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {os.environ["TARGET"]: {"url": os.environ["URL"], "signature": os.environ["SIGNATURE"]}},
}
if os.environ["MANDATORY"] == "true":
    manifest["mandatory"] = True
print(json.dumps(manifest, indent=2))
PY
echo "release $version: $out"
