#!/usr/bin/env bash
# The Debian package: its control data, its files, and the installed programs run from a
# scratch root (dpkg -x) with Debian's own libraries.
#   check-deb.sh SOURCE_DIR DEB_BUILD_DIR WORK_DIR
set -euo pipefail
src="$1"
debdir="$2"
work="$3"
debs=("$debdir"/vistrelo_*.deb)
deb="$(readlink -f "${debs[0]}")"
[[ -f "$deb" ]] || { echo "no package in $debdir (the packaging_deb_builds test makes it)"; exit 1; }
version="$(sed -n 's/^project(vistrelo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
changelog_version="$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Version)"
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# Control data.
[[ "$(dpkg-deb -f "$deb" Package)" == vistrelo ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "version is not $version"
[[ "$changelog_version" == "$version" ]] ||
    fail "packaging/changelog names $changelog_version, the project is $version: add an entry"
[[ "$(dpkg-deb -f "$deb" Architecture)" == "$(dpkg --print-architecture)" ]] || fail "architecture"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
# The package names in Depends, one a line.
depends_names="$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sed '/^$/d')"
depended() { grep -qxF -- "$1" <<<"$depends_names"; }
# Always linked: the C++ runtime, DNS-SD and the H.264 encoder.
for lib in libc6 libstdc++6 libavahi-client3 libx264-164; do
    depended "$lib" || fail "Depends does not name $lib"
done
if grep -q -- '-dev$' <<<"$depends_names"; then fail "Depends names a development package"; fi
grep -q avahi-daemon <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "avahi-daemon not recommended"

# Files.
root="$work/root"
rm -rf "$root"
mkdir -p "$root"
dpkg -x "$deb" "$root"
for f in usr/bin/vistrelo usr/bin/vistrelo-tv \
    usr/share/applications/vistrelo.desktop \
    usr/share/icons/hicolor/scalable/apps/vistrelo.svg \
    usr/share/man/man1/vistrelo.1.gz usr/share/man/man1/vistrelo-tv.1.gz \
    usr/lib/systemd/user/vistrelo.service \
    usr/share/locale/de/LC_MESSAGES/vistrelo.mo \
    usr/share/doc/vistrelo/copyright usr/share/doc/vistrelo/changelog.gz; do
    [[ -f "$root/$f" ]] || fail "the package has no /$f"
done
if dpkg-deb -c "$deb" | grep -vE ' \./($|usr/)'; then fail "files outside /usr"; fi
if dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -v '^root/root$'; then fail "files not owned by root"; fi

# The installed programs answer.
[[ "$("$root/usr/bin/vistrelo" --version)" == "vistrelo $version" ]] || fail "vistrelo --version"
[[ "$("$root/usr/bin/vistrelo-tv" --version)" == "vistrelo-tv $version" ]] || fail "vistrelo-tv --version"
"$root/usr/bin/vistrelo" --help | grep -q '^Usage: vistrelo' || fail "vistrelo --help"
"$root/usr/bin/vistrelo-tv" --help | grep -q '^Usage:' || fail "vistrelo-tv --help"
if readelf -S "$root/usr/bin/vistrelo" | grep -q '\.debug_info'; then fail "vistrelo is not stripped"; fi

# Every library the programs link comes from a package that Depends names.
for bin in vistrelo vistrelo-tv; do
    for so in $(readelf -d "$root/usr/bin/$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
        path="$(ldconfig -p | awk -v so="$so" '!found && $1 == so { print $NF; found = 1 }')"
        [[ -n "$path" ]] || { fail "$bin links $so, which this machine does not have"; continue; }
        owner="$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
            dpkg -S "${path#/usr}" 2>/dev/null || true)"
        pkg="$(sed -n '1s/:.*//p' <<<"$owner")"
        [[ -n "$pkg" ]] || { fail "no package owns $path ($bin links $so)"; continue; }
        depended "$pkg" || fail "$bin links $so from $pkg, which Depends does not name"
    done
done
# The launcher, its icon and program, the manual pages, the service.
desktop-file-validate "$root/usr/share/applications/vistrelo.desktop" || fail "desktop entry"
exec_name="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/usr/share/applications/vistrelo.desktop")"
icon_name="$(sed -n 's/^Icon=//p' "$root/usr/share/applications/vistrelo.desktop")"
[[ -x "$root/usr/bin/$exec_name" ]] || fail "the launcher runs '$exec_name', not in /usr/bin"
[[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon_name.svg" ]] || fail "no icon '$icon_name'"
for page in vistrelo vistrelo-tv; do
    out="$(MANWIDTH=80 man --warnings -l -Tutf8 "$root/usr/share/man/man1/$page.1.gz" 2>&1)" ||
        fail "man -l $page.1.gz"
    grep -q '^NAME' <<<"$(col -b <<<"$out")" || fail "$page.1.gz does not render"
done
unit="$root/usr/lib/systemd/user/vistrelo.service"
grep -qx 'ExecStart=/usr/bin/vistrelo --headless' "$unit" || fail "the unit does not run /usr/bin/vistrelo --headless"
# systemd checks the unit against a copy whose program is the scratch root's.
runtime="$(mktemp -d)"
sed "s|/usr/bin/vistrelo|$root/usr/bin/vistrelo|" "$unit" >"$work/vistrelo.service"
if verify="$(XDG_RUNTIME_DIR="$runtime" systemd-analyze --user --man=no verify "$work/vistrelo.service" 2>&1)"; then
    [[ -z "$verify" ]] || fail "systemd-analyze warns: $verify"
else
    fail "systemd-analyze verify: $verify"
fi
rm -rf "$runtime"

# The installed catalogue translates, and leaves a text without translation as it is.
de="$(TEXTDOMAINDIR="$root/usr/share/locale" LANG=C.UTF-8 LANGUAGE=de gettext -d vistrelo "Authorization Denied")"
[[ "$de" == "Zugriff verweigert" ]] || fail "German catalogue: '$de'"
fr="$(TEXTDOMAINDIR="$root/usr/share/locale" LANG=C.UTF-8 LANGUAGE=fr gettext -d vistrelo "Authorization Denied")"
[[ "$fr" == "Authorization Denied" ]] || fail "without a catalogue: '$fr'"

# Debian's own package checker finds neither errors nor warnings.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'root privileges' >&2) || fail "lintian"

# On a clean machine apt takes every dependency from the archive: each one must be a package
# there, not only something this machine happens to have (checked where apt has its lists).
if compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    for pkg in $depends_names; do
        [[ -n "$(apt-cache madison "$pkg" 2>/dev/null)" ]] || fail "$pkg is in no archive apt knows"
    done
fi

# apt accepts the package here: every dependency resolves from Debian's archive or is installed.
if command -v apt-get >/dev/null && [[ -d /var/lib/apt/lists ]]; then
    apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log"; fail "apt-get install --simulate"; }
    grep -q '^Inst vistrelo ' "$work/apt.log" || { cat "$work/apt.log"; fail "apt would not install vistrelo"; }
fi
exit $status
