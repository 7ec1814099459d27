#!/usr/bin/env bash
# Fetches what the Linux hand-off tests boot: Debian's kernel (only the
# vmlinuz of linux-image-amd64's current package) and Debian's static busybox,
# downloaded with apt-get and unpacked into the build folder, so nothing is
# installed on the host and the host's own boot is not touched.
#
#   tools/fetch-linux-guest.sh [DIRECTORY]    (default build/linux-guest)
#
# Leaves DIRECTORY/vmlinuz, DIRECTORY/busybox and DIRECTORY/VERSIONS; does
# nothing when they are there already. Without the package lists or the
# network it says so and exits 1; the tests that need these files then skip.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=${1:-build/linux-guest}
if [ -s "$dest/vmlinuz" ] && [ -s "$dest/busybox" ] && [ -s "$dest/VERSIONS" ]; then
  exit 0
fi
kernel_meta=linux-image-amd64
kernel=$(apt-cache depends "$kernel_meta" 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
if [ -z "$kernel" ]; then
  echo "fetch-linux-guest: apt-cache knows no $kernel_meta (run apt-get update first)" >&2
  exit 1
fi
mkdir -p "$dest"
work=$(mktemp -d "$dest/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt-get download drops its privileges to _apt when it runs as root.
chmod 0777 "$work"
if ! (cd "$work" && apt-get download -q=2 "$kernel" busybox-static); then
  echo "fetch-linux-guest: apt-get download $kernel busybox-static failed" >&2
  exit 1
fi
dpkg-deb --fsys-tarfile "$work"/linux-image-*.deb | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
dpkg-deb --fsys-tarfile "$work"/busybox-static_*.deb | tar -x -C "$work" ./bin/busybox
mv "$work"/boot/vmlinuz-* "$dest/vmlinuz"
mv "$work/bin/busybox" "$dest/busybox"
for deb in "$work"/*.deb; do
  dpkg-deb --show --showformat='${Package} ${Version}\n' "$deb"
done >"$dest/VERSIONS"
echo "fetch-linux-guest: $(tr '\n' ' ' <"$dest/VERSIONS")into $dest"
