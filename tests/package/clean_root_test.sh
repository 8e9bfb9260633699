#!/usr/bin/env bash
# Installs the Debian package into a clean Debian root and checks it there:
#   - the root is Debian's apt variant (essential packages and apt only), made
#     by mmdebstrap from the Debian archive;
#   - the package goes in with apt-get, so only what it declares comes along;
#   - there, morvane --help runs, --version prints the package's version, a start against an issuer that is not there
#     fails as it should (libcurl and OpenSSL load and set up), dpkg -s lists
#     the dependencies, the copyright file is in place, and, once man-db is
#     added, man -l renders the installed page and man morvane finds it.
#
#   tests/package/clean_root_test.sh PACKAGE.deb [SUITE]   (SUITE: bookworm)
#
# Needs root (mmdebstrap's root mode; through sudo otherwise) and the archive.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
suite=${2:-bookworm}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi

echo "clean_root_test: installing $(basename "$deb") into a clean $suite root" >&2
"${sudo[@]}" mmdebstrap --quiet --variant=apt \
  --customize-hook="copy-in $deb $here/inside_root.sh /tmp" \
  --customize-hook="chroot \"\$1\" sh /tmp/inside_root.sh /tmp/$(basename "$deb")" \
  "$suite" "$work/root.tar"
echo "clean_root_test: passed" >&2
