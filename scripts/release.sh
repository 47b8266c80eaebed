#!/usr/bin/env bash
# Makes a release: builds the program with the release public key, and writes into OUT_DIR
# what the release service publishes under BASE_URL:
#   velmora_<version>_<arch>.deb            the Debian package (scripts/package.sh)
#   velmora-<version>-linux-<arch>          the update package: the program itself
#   changelog.json                          release notes ({"items":[{version, changelog}]})
#   v1/version                              the manifest the update check reads
#   v1/version.sig                          "<key id> <base64 Ed25519 signature>" of v1/version
# Served as static files at BASE_URL, the folder answers the update check as it is.
#
# Usage: scripts/release.sh VERSION BASE_URL OUT_DIR --key KEY.pem [--notes FILE]
#          [--channel stable] [--min-supported 1.0.0] [--binary PATH] [--no-deb]
#   --key      the Ed25519 private key (PEM) that signs the manifest; its public half is
#              built into the program, beside packaging/release-keys/*.pem
#   --binary   use this program instead of building one (tests), --no-deb: no Debian package
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 3 ] || usage
version=$1 base=$2 out=$3
shift 3
key="" notes="" channel=stable min_supported=1.0.0 binary="" deb=1
while [ $# -gt 0 ]; do
  case $1 in
    --key) key=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --channel) channel=$2; shift 2 ;;
    --min-supported) min_supported=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --no-deb) deb=0; shift ;;
    *) usage ;;
  esac
done
semver='^[0-9]+\.[0-9]+\.[0-9]+$'
[[ $version =~ $semver ]] || { echo "release: VERSION must be MAJOR.MINOR.PATCH" >&2; exit 2; }
[[ $min_supported =~ $semver ]] || { echo "release: --min-supported must be MAJOR.MINOR.PATCH" >&2; exit 2; }
url_re='^https?://[][A-Za-z0-9.:-]+(/[A-Za-z0-9._~/-]*)?$'
[[ $base =~ $url_re && $base != */ ]] ||
  { echo "release: BASE_URL must be http(s)://host[/path] without a trailing /" >&2; exit 2; }
[[ $channel =~ ^[a-z]+$ ]] || { echo "release: --channel must be a lower-case word" >&2; exit 2; }
[ -n "$key" ] && [ -r "$key" ] || { echo "release: --key KEY.pem (Ed25519 private key) is required" >&2; exit 2; }
[ -z "$notes" ] || [ -r "$notes" ] || { echo "release: cannot read $notes" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl pkey -in "$key" -pubout -out "$work/release-key.pub.pem" 2>/dev/null ||
  { echo "release: $key is not a private key openssl can read" >&2; exit 2; }
openssl pkey -pubin -in "$work/release-key.pub.pem" -noout -text 2>/dev/null | grep -q ED25519 ||
  { echo "release: $key is not an Ed25519 key" >&2; exit 2; }

if [ -z "$binary" ]; then
  build=build/release-dist
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  mkdir -p "$build"
  cp "$work/release-key.pub.pem" "$build/release-key.pub.pem"
  cmake --preset release -B "$build" -DVELMORA_BUILD_VERSION="$version" \
    -DVELMORA_RELEASE_KEYS="$PWD/$build/release-key.pub.pem" >/dev/null
  cmake --build "$build" -j "${VELMORA_JOBS:-$(nproc)}" --target velmora
  binary=$build/src/velmora
fi
[ -x "$binary" ] || { echo "release: $binary is not an executable" >&2; exit 2; }

arch=$(dpkg --print-architecture)
mkdir -p "$out/v1"
out=$(realpath "$out")
[ $deb -eq 0 ] || scripts/package.sh "$out" "$binary" >/dev/null
asset=velmora-$version-linux-$arch
install -m 0755 "$binary" "$out/$asset"
size=$(stat -c %s "$out/$asset")
sha=$(sha256sum "$out/$asset" | cut -d' ' -f1)

python3 - "$out" "$version" "$channel" "$min_supported" "$base" "$asset" "$size" "$sha" "$notes" <<'PY'
import json, sys, time
out, version, channel, min_supported, base, asset, size, sha, notes = sys.argv[1:]
text = open(notes, encoding="utf-8").read().strip() if notes else ""
with open(f"{out}/changelog.json", "w", encoding="utf-8") as f:
    json.dump({"items": [{"version": version, "changelog": text}]}, f, ensure_ascii=False)
manifest = {
    "latest": {
        "version": version,
        "channel": channel,
        "released_at": int(time.time()),
        "min_supported": min_supported,
        "asset": {"url": f"{base}/{asset}", "size": int(size), "sha256": sha, "kind": "executable"},
        "changelog_url": f"{base}/changelog.json",
    },
    "upgrade_required": False,
    "deprecation_notice": "",
}
with open(f"{out}/v1/version", "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=2)
PY

# The signature covers the manifest's exact bytes; the key id is the first 16 hex digits of
# the SHA-256 of the raw public key (the last 32 bytes of its DER form).
id=$(openssl pkey -pubin -in "$work/release-key.pub.pem" -outform DER | tail -c 32 | sha256sum | cut -c1-16)
openssl pkeyutl -sign -rawin -inkey "$key" -in "$out/v1/version" -out "$work/sig.bin"
openssl pkeyutl -verify -rawin -pubin -inkey "$work/release-key.pub.pem" -in "$out/v1/version" \
  -sigfile "$work/sig.bin" >/dev/null
printf '%s %s\n' "$id" "$(base64 -w0 "$work/sig.bin")" >"$out/v1/version.sig"
echo "release: $version for $arch in $out (manifest signed by key $id)"
