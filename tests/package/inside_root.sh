# Runs inside the clean root (see clean_root_test.sh): sh inside_root.sh DEB
set -eu
deb=$1
fail() {
  echo "clean_root_test: FAILED: $*" >&2
  exit 1
}
export DEBIAN_FRONTEND=noninteractive

apt-get install -y -q "$deb" >/tmp/install.log 2>&1 || { cat /tmp/install.log >&2; fail "apt-get install $deb"; }

help=$(morvane --help) || fail "morvane --help exited with $?"
case $help in
  "An example OpenID Connect client"*) ;;
  *) fail "morvane --help printed: $help" ;;
esac
echo "$help" | grep -q -- '--issuer-root-ca string' || fail "--help lists no --issuer-root-ca"
version=$(morvane --version) || fail "morvane --version exited with $?"
[ "$version" = "morvane $(dpkg-query -W -f='${Version}' morvane)" ] \
  || fail "morvane --version printed: $version"

rc=0
morvane --issuer http://127.0.0.1:9/nothing >/dev/null 2>/tmp/start.err || rc=$?
[ "$rc" -eq 2 ] || fail "a start against no issuer exited with $rc, not 2"
grep -q '^error: failed to query provider "http://127.0.0.1:9/nothing"' /tmp/start.err \
  || fail "a start against no issuer said: $(cat /tmp/start.err)"

depends=$(dpkg-query -W -f='${Depends}' morvane)
for lib in libc6 libcurl4 libssl3 libstdc++6; do
  echo "$depends" | grep -q "\\b$lib\\b" || fail "Depends lacks $lib: $depends"
done
dpkg -s morvane | grep -q '^Status: install ok installed$' || fail "dpkg -s: not installed"
grep -q '^License: Apache-2.0$' /usr/share/doc/morvane/copyright || fail "no copyright file"

apt-get install -y -q --no-install-recommends man-db >/tmp/man-db.log 2>&1 \
  || { cat /tmp/man-db.log >&2; fail "apt-get install man-db"; }
page=$(man -l /usr/share/man/man1/morvane.1.gz 2>&1) || fail "man -l: $page"
echo "$page" | grep -q 'morvane - An example OpenID Connect client' || fail "man -l rendered: $page"
for section in SYNOPSIS DESCRIPTION 'EXIT STATUS' ENVIRONMENT EXAMPLES; do
  echo "$page" | grep -q "^$section\$" || fail "the page has no $section section"
done
man morvane 2>/dev/null | grep -q -- '--issuer-root-ca' || fail "man morvane does not find the page"
echo "$page" | grep -q -- '--version' || fail "the page does not list --version"

echo "clean_root_test: morvane $(dpkg-query -W -f='${Version}' morvane) installed with Depends: $depends" >&2
