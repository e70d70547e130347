#!/bin/sh
# Packaging checks on the built tree: packaging_test.sh <check> <build-dir> <source-dir>
# A check whose outside tool is missing exits 77, which CTest reports as skipped.
set -eu
check=$1
build=$2
source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

need() {
  command -v "$1" >/dev/null 2>&1 || { echo "skipped: $1 is not installed"; exit 77; }
}

# What an installation with the prefix /usr holds, files only, sorted.
expected_files() {
  cat <<'LIST'
/etc/vestral/server.json.example
/usr/bin/vestral
/usr/bin/vestral-server
/usr/lib/systemd/system/vestral-server.service
/usr/lib/sysusers.d/vestral.conf
/usr/share/bash-completion/completions/vestral
/usr/share/bash-completion/completions/vestral-server
/usr/share/fish/vendor_completions.d/vestral-server.fish
/usr/share/fish/vendor_completions.d/vestral.fish
/usr/share/man/man1/vestral.1
/usr/share/man/man8/vestral-server.8
/usr/share/zsh/site-functions/_vestral
LIST
}

stage() {
  DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
}

case $check in
install)
  stage
  (cd "$work/stage" && find . -type f | sed 's/^\.//' | LC_ALL=C sort) >"$work/got"
  expected_files | LC_ALL=C sort >"$work/want"
  diff -u "$work/want" "$work/got"
  test -x "$work/stage/usr/bin/vestral" && test -x "$work/stage/usr/bin/vestral-server"
  unit="$work/stage/usr/lib/systemd/system/vestral-server.service"
  grep -qx 'ExecStart=/usr/bin/vestral-server -c /etc/vestral/server.json' "$unit"
  # Another prefix moves the unit's paths along with the files.
  DESTDIR="$work/other" cmake --install "$build" --prefix /opt/vestral >/dev/null
  grep -qx 'ExecStart=/opt/vestral/bin/vestral-server -c /opt/vestral/etc/vestral/server.json' \
    "$work/other/opt/vestral/lib/systemd/system/vestral-server.service"
  test -f "$work/other/opt/vestral/etc/vestral/server.json.example"
  ;;
man)
  need mandoc
  # -W style: every message mandoc has, not only errors. Run beside the pages, so that their
  # references to each other are found.
  out=$(cd "$source/packaging/man" && mandoc -T lint -W style vestral.1 vestral-server.8 2>&1 |
        grep -v 'outdated mandoc.db' || true)
  if [ -n "$out" ]; then echo "$out"; exit 1; fi
  ;;
unit)
  need systemd-analyze
  stage
  unit="$work/stage/usr/lib/systemd/system/vestral-server.service"
  for line in User=vestral AmbientCapabilities=CAP_NET_BIND_SERVICE ProtectSystem=strict \
      ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes Restart=on-failure; do
    grep -qx "$line" "$unit" || { echo "missing: $line"; exit 1; }
  done
  # verify wants the programs the unit starts to exist; point it at the staged one.
  sed "s#/usr/bin/vestral-server#$work/stage/usr/bin/vestral-server#" "$unit" \
    >"$work/vestral-server.service"
  out=$(systemd-analyze verify --man=no "$work/vestral-server.service" 2>&1) ||
    { echo "$out"; exit 1; }
  # Warnings (an unknown key, a bad value) do not change the exit status.
  if [ -n "$out" ]; then echo "$out"; exit 1; fi
  ;;
deb)
  need dpkg-deb
  need cpack
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
  deb=$(ls "$work"/deb/vestral_*.deb)
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's/^\.//' | LC_ALL=C sort >"$work/got"
  expected_files | LC_ALL=C sort >"$work/want"
  diff -u "$work/want" "$work/got"
  dpkg-deb -I "$deb" conffiles | grep -qx /etc/vestral/server.json.example
  dpkg-deb -f "$deb" Depends | grep -q libssl3
  # The packaged server runs: the example lists no user yet, which check reports.
  dpkg-deb -x "$deb" "$work/root"
  set +e
  out=$("$work/root/usr/bin/vestral-server" check -c "$work/root/etc/vestral/server.json.example" 2>&1)
  status=$?
  set -e
  test "$status" = 1 || { echo "check exited $status: $out"; exit 1; }
  echo "$out" | grep -q '"users": must be a non-empty list' || { echo "$out"; exit 1; }
  "$work/root/usr/bin/vestral" --version | grep -Eq '^vestral [0-9a-zA-Z.+~-]+$'
  ;;
completions)
  bash -n "$source/packaging/completions/vestral.bash"
  if command -v zsh >/dev/null 2>&1; then zsh -n "$source/packaging/completions/_vestral"; fi
  if command -v fish >/dev/null 2>&1; then
    fish -n "$source/packaging/completions/vestral.fish"
    fish -n "$source/packaging/completions/vestral-server.fish"
  fi
  # bash: the words a user gets after "vestral " and "vestral-server uri -c x --fp ".
  got=$(bash -c '. "$1"; COMP_WORDS=(vestral ""); COMP_CWORD=1; _vestral; echo "${COMPREPLY[*]}"' \
    sh "$source/packaging/completions/vestral.bash")
  test "$got" = "setup connect routes install-tun genkey version help" || { echo "$got"; exit 1; }
  got=$(bash -c '. "$1"; COMP_WORDS=(vestral-server uri -c x --fp ""); COMP_CWORD=5; _vestral_server; echo "${COMPREPLY[*]}"' \
    sh "$source/packaging/completions/vestral.bash")
  test "$got" = "chrome firefox safari edge random" || { echo "$got"; exit 1; }
  ;;
homebrew)
  need ruby
  ruby -c "$source/packaging/homebrew/vestral.rb" >/dev/null
  ;;
*)
  echo "unknown check $check"
  exit 2
  ;;
esac
