#!/usr/bin/env bash
# build-packages.sh BUILD_DIR OUT_DIR
#
# The Debian binary packages from a built tree's install target:
#   tarvo           components runtime and tools (libraries, plug-ins, the
#                   daemon and its unit, headers, translations, the tools)
#   tarvo-emulator  component emulator (zboard-emu, its firmware images,
#                   descriptors and example configurations)
# Each is staged with `cmake --install`, stripped, and built with dpkg-deb;
# its run-time dependencies come from dpkg-shlibdeps over every binary it
# holds, plus the programs it runs. Writes OUT_DIR/<package>_<version>_<arch>.deb.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
maintainer="Tarvo maintainers <maintainers@tarvo.example>"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch

# dpkg-shlibdeps looks for the packages' own libraries in debian/<package>/.
work=$out/work
rm -rf "$work"
mkdir -p "$work/debian"

# Run-time dependencies beyond what the binaries link: the programs the
# tools run.
declare -A extra_depends=([tarvo]="dialog" [tarvo-emulator]="")
declare -A components=([tarvo]="runtime tools" [tarvo-emulator]="emulator")
packages=(tarvo tarvo-emulator)

is_elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }

stage() {  # package
  local pkg=$1 root=$work/debian/$1 c
  for c in ${components[$pkg]}; do
    DESTDIR=$root cmake --install "$build" --component "$c" >/dev/null
  done
  # Only the shipped binaries: no symbols, no build notes.
  local f
  while IFS= read -r -d '' f; do
    is_elf "$f" || continue
    if [[ $f == *.so ]]; then
      strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
    else
      strip --remove-section=.comment --remove-section=.note "$f"
    fi
  done < <(find "$root" -type f -print0)

  local doc=$root/usr/share/doc/$pkg
  mkdir -p "$doc"
  install -m 0644 "$here/debian/copyright" "$doc/copyright"
  sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" \
      -e "s/@DATE@/$(date -R -u -d "@$epoch")/" "$here/debian/changelog" |
    gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
  if [ -f "$here/debian/$pkg.lintian-overrides" ]; then
    mkdir -p "$root/usr/share/lintian/overrides"
    install -m 0644 "$here/debian/$pkg.lintian-overrides" "$root/usr/share/lintian/overrides/$pkg"
  fi
  find "$root" -type d -exec chmod 0755 {} +
}

control() {  # package
  local pkg=$1 root=$work/debian/$1
  mkdir -p "$root/DEBIAN"
  local elfs=() f
  while IFS= read -r -d '' f; do
    is_elf "$f" && elfs+=("$f")
  done < <(find "$root" -type f -print0 | sort -z)
  local shlibs=""
  if [ ${#elfs[@]} -gt 0 ]; then
    (cd "$work" && dpkg-shlibdeps -x"$pkg" -T"debian/$pkg.substvars" "${elfs[@]}" 2>"$work/$pkg.shlibdeps.log") || {
      cat "$work/$pkg.shlibdeps.log" >&2
      return 1
    }
    shlibs=$(sed -n 's/^shlibs:Depends=//p' "$work/debian/$pkg.substvars")
  fi
  local depends=$shlibs
  [ -n "${extra_depends[$pkg]}" ] && depends="${depends:+$depends, }${extra_depends[$pkg]}"
  local size
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  {
    echo "Package: $pkg"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    [ -n "$depends" ] && echo "Depends: $depends"
    grep -v '^Package:' "$here/debian/control.$pkg"
  } >"$root/DEBIAN/control"

  # Files under /etc are the administrator's once installed.
  (cd "$root" && find etc -type f 2>/dev/null | sort | sed 's|^|/|') >"$root/DEBIAN/conffiles"
  [ -s "$root/DEBIAN/conffiles" ] || rm "$root/DEBIAN/conffiles"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"
  local script
  for script in postinst prerm postrm; do
    [ -f "$here/debian/$pkg.$script" ] && install -m 0755 "$here/debian/$pkg.$script" "$root/DEBIAN/$script"
  done
  # Libraries with a SONAME lie in the linker's path: its cache is rebuilt.
  if find "$root/usr/lib" -maxdepth 1 -name '*.so' -type f 2>/dev/null | grep -q .; then
    echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
  fi
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums" "$root"/DEBIAN/conffiles "$root"/DEBIAN/triggers \
    2>/dev/null || true
}

# The control file dpkg-shlibdeps reads.
{
  echo "Source: tarvo"
  for pkg in "${packages[@]}"; do
    printf '\nPackage: %s\nArchitecture: any\n' "$pkg"
  done
} >"$work/debian/control"

for pkg in "${packages[@]}"; do
  stage "$pkg"
  control "$pkg"
  deb=$out/${pkg}_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$work/debian/$pkg" "$deb" >/dev/null
  echo "$deb"
done
rm -rf "$work"
