#!/bin/sh
# Signs vestral releases for self-update. The release key is an Ed25519 key in a PEM file; the
# program is built with its public key (-DVESTRAL_RELEASE_PUBLIC_KEY=...) and installs only builds
# whose statement of version, architecture, size and SHA-256 that key signed.
#
#   scripts/sign-release.sh new-key KEY.pem
#       makes a release key (mode 0600) and prints its public key
#   scripts/sign-release.sh public-key KEY.pem
#       prints the base64 public key to build with
#   scripts/sign-release.sh manifest KEY.pem VERSION ARCH FILE URL [ARCH FILE URL]
#       prints version.json for the update endpoint: ARCH is amd64 or arm64, FILE the program
#       built for it, URL the https address it is served from
set -eu

die() { echo "sign-release: $*" >&2; exit 1; }

public_key() {
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | openssl base64 -A
  echo
}

case "${1:-}" in
new-key)
  [ $# -eq 2 ] || die "usage: $0 new-key KEY.pem"
  [ ! -e "$2" ] || die "$2 exists; not overwriting a release key"
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
  public_key "$2"
  ;;
public-key)
  [ $# -eq 2 ] || die "usage: $0 public-key KEY.pem"
  public_key "$2"
  ;;
manifest)
  [ $# -eq 6 ] || [ $# -eq 9 ] || die "usage: $0 manifest KEY.pem VERSION ARCH FILE URL [ARCH FILE URL]"
  key=$2 version=$3
  shift 3
  # The client orders release versions as dot-separated numbers and refuses anything else.
  echo "$version" | grep -Eqx 'v?[0-9]+(\.[0-9]+){0,3}' || die "version $version is not like v1.4.0"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  members="\"version\":\"$version\""
  while [ $# -gt 0 ]; do
    arch=$1 file=$2 url=$3
    shift 3
    case $arch in amd64 | arm64) ;; *) die "architecture $arch is neither amd64 nor arm64" ;; esac
    [ -f "$file" ] || die "$file is not a file"
    printf '%s' "$url" | grep -Eqx 'https://[^"\\[:space:][:cntrl:]]+' || die "$url is not a plain https address"
    size=$(wc -c <"$file" | tr -d ' ')
    sha=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
    printf 'vestral release\nversion %s\narch %s\nsize %s\nsha256 %s\n' \
      "$version" "$arch" "$size" "$sha" >"$tmp/statement"
    openssl pkeyutl -sign -inkey "$key" -rawin -in "$tmp/statement" -out "$tmp/sig"
    sig=$(openssl base64 -A <"$tmp/sig")
    members="$members,\"url_$arch\":\"$url\",\"size_$arch\":$size,\"sha256_$arch\":\"$sha\",\"sig_$arch\":\"$sig\""
  done
  echo "{$members}"
  ;;
*)
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 1
  ;;
esac
