#!/usr/bin/env bash
# The Debian package: its control data, its files, the installed programs run from a scratch
# root (dpkg -x) with Debian's own libraries, the hardening of the programs, the debug symbols
# package, the source package, the AppStream metadata and the shell completions.
#   check-deb.sh SOURCE_DIR DEB_BUILD_DIR WORK_DIR
set -euo pipefail
src="$1"
debdir="$2"
work="$3"
debs=("$debdir"/vistrelo_*.deb)
deb="$(readlink -f "${debs[0]}")"
[[ -f "$deb" ]] || { echo "no package in $debdir (the packaging_deb_builds test makes it)"; exit 1; }
version="$(sed -n 's/^project(vistrelo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
changelog_version="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)"
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# Control data.
[[ "$(dpkg-deb -f "$deb" Package)" == vistrelo ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "version is not $version"
[[ "$changelog_version" == "$version" ]] ||
    fail "debian/changelog names $changelog_version, the project is $version: add an entry"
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
    usr/share/doc/vistrelo/copyright usr/share/doc/vistrelo/changelog.gz \
    usr/share/metainfo/example.c_seed_d9654da1.vistrelo.metainfo.xml \
    usr/share/bash-completion/completions/vistrelo \
    usr/share/bash-completion/completions/vistrelo-tv \
    usr/share/zsh/vendor-completions/_vistrelo usr/share/zsh/vendor-completions/_vistrelo-tv; do
    [[ -f "$root/$f" ]] || fail "the package has no /$f"
done
if dpkg-deb -c "$deb" | grep -vE ' \./($|usr/)'; then fail "files outside /usr"; fi
if dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -v '^root/root$'; then fail "files not owned by root"; fi

# The installed programs answer.
[[ "$("$root/usr/bin/vistrelo" --version)" == "vistrelo $version" ]] || fail "vistrelo --version"
[[ "$("$root/usr/bin/vistrelo-tv" --version)" == "vistrelo-tv $version" ]] || fail "vistrelo-tv --version"
# grep reads the whole help (no -q): a grep that leaves early would end the program with
# SIGPIPE, which pipefail takes for the pipeline's failure.
"$root/usr/bin/vistrelo" --help | grep '^Usage: vistrelo' >/dev/null || fail "vistrelo --help"
"$root/usr/bin/vistrelo-tv" --help | grep '^Usage:' >/dev/null || fail "vistrelo-tv --help"
if readelf -S "$root/usr/bin/vistrelo" | grep '\.debug_info' >/dev/null; then fail "vistrelo is not stripped"; fi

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
# A configuration failure is not restarted: the unit names the status the program exits with
# for a bad argument or setting, and repeated failures hit a start limit.
prevent="$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")"
usage_status=0
"$root/usr/bin/vistrelo" --no-such-option >/dev/null 2>&1 || usage_status=$?
[[ -n "$prevent" && " $prevent " == *" $usage_status "* ]] ||
    fail "a usage error exits $usage_status, the unit prevents restarts for '$prevent'"
grep -qE '^StartLimitBurst=[0-9]+' "$unit" || fail "the unit has no start limit"

# The installed catalogue translates, and leaves a text without translation as it is.
de="$(TEXTDOMAINDIR="$root/usr/share/locale" LANG=C.UTF-8 LANGUAGE=de gettext -d vistrelo "Authorization Denied")"
[[ "$de" == "Zugriff verweigert" ]] || fail "German catalogue: '$de'"
fr="$(TEXTDOMAINDIR="$root/usr/share/locale" LANG=C.UTF-8 LANGUAGE=fr gettext -d vistrelo "Authorization Denied")"
[[ "$fr" == "Authorization Denied" ]] || fail "without a catalogue: '$fr'"

# Debian's own package checker finds neither errors nor warnings, and no hardening tag (those
# are only informational, so they are looked for by name).
lintian_out="$(lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v 'root privileges' >&2))" ||
    { echo "$lintian_out"; fail "lintian"; }
if grep -E 'hardening-' <<<"$lintian_out"; then fail "lintian reports missing hardening"; fi

# Built with Debian's hardening flags: bound at start with read-only relocations, position
# independent, fortified string functions and the stack protector.
for bin in vistrelo vistrelo-tv; do
    elf="$root/usr/bin/$bin"
    readelf -d "$elf" | grep -E 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' >/dev/null || fail "$bin is not linked with -z now"
    readelf -lW "$elf" 2>/dev/null | grep GNU_RELRO >/dev/null || fail "$bin has no RELRO segment"
    readelf -h "$elf" 2>/dev/null | grep 'DYN (' >/dev/null || fail "$bin is not position independent"
    symbols="$(readelf --dyn-syms -W "$elf")"
    grep -qE '__[a-z0-9_]+_chk(@|$| )' <<<"$symbols" || fail "$bin calls no fortified function"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$bin has no stack protector"
done

# The debug symbols: a -dbgsym package whose files are the programs' build ids.
dbgsyms=("$debdir"/vistrelo-dbgsym_*.deb)
if [[ -f "${dbgsyms[0]}" ]]; then
    dbg="$work/dbgsym"
    rm -rf "$dbg" && mkdir -p "$dbg" && dpkg -x "${dbgsyms[0]}" "$dbg"
    for bin in vistrelo vistrelo-tv; do
        id="$(readelf -n "$root/usr/bin/$bin" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')"
        [[ -n "$id" ]] || { fail "$bin has no build id"; continue; }
        debug="$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
        [[ -f "$debug" ]] || { fail "vistrelo-dbgsym has no debug file for $bin"; continue; }
        readelf -S "$debug" | grep '\.debug_info' >/dev/null || fail "the debug file of $bin has no .debug_info"
    done
else
    fail "no vistrelo-dbgsym package in $debdir"
fi

# The source package: a .dsc naming the build dependencies, and its tarball; lintian is content
# with it too.
dscs=("$debdir"/vistrelo_*.dsc)
if [[ -f "${dscs[0]}" ]]; then
    lintian --fail-on error,warning "${dscs[0]}" 2> >(grep -v 'root privileges' >&2) ||
        fail "lintian on the source package"
    grep -q '^Build-Depends:.*debhelper-compat' "${dscs[0]}" || fail "the .dsc names no Build-Depends"
    compgen -G "$debdir/vistrelo_*.tar.*" >/dev/null || fail "no source tarball"
else
    fail "no source package (.dsc) in $debdir"
fi

# AppStream metadata: valid, and naming the launcher the package installs.
metainfo="$root/usr/share/metainfo/example.c_seed_d9654da1.vistrelo.metainfo.xml"
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net --pedantic "$metainfo" >"$work/appstream.log" 2>&1 ||
        { cat "$work/appstream.log"; fail "appstreamcli validate"; }
    # Only the note that the id's domain is no known top-level domain may remain.
    if grep -E '^[EWIP]:' "$work/appstream.log" | grep -v 'cid-maybe-not-rdns'; then
        fail "appstreamcli has more to say"
    fi
else
    fail "appstreamcli is not installed (package appstream)"
fi
launchable="$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")"
[[ -f "$root/usr/share/applications/$launchable" ]] || fail "the metadata launches '$launchable'"

# The completions: bash offers the options and values of each program; zsh reads its files.
complete_words() {  # PROGRAM WORD... : what bash completes for the last word
    bash -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        compopt() { :; }
        func="$(complete -p "$1" | sed "s/.*-F \([^ ]*\).*/\1/")"
        "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' complete "$root/usr/share/bash-completion/completions/$1" "$@" | sort | tr '\n' ' '
}
expect_completion() {  # EXPECTED PROGRAM WORD...
    local expected="$1"
    shift
    local got
    got="$(complete_words "$@")"
    [[ "$got" == "$expected" ]] || fail "bash completes '$*' as '$got', not '$expected'"
}
expect_completion "--camera= --config= " vistrelo --c
expect_completion "none pulse synthetic " vistrelo --mic ""
expect_completion "pulse " vistrelo --mic = p
expect_completion "1 2 3 4 " vistrelo --orientation ""
expect_completion "clear set " vistrelo passcode ""
expect_completion "--rtsp " vistrelo --headless --r
expect_completion "control list record " vistrelo-tv ""
expect_completion "--no-reconnect " vistrelo-tv record cam --no
expect_completion "photo,torch photo,torch-off photo,torch-on " vistrelo-tv control cam --command photo,to
if command -v zsh >/dev/null; then
    for f in _vistrelo _vistrelo-tv; do
        zsh -n "$root/usr/share/zsh/vendor-completions/$f" || fail "zsh cannot read $f"
        head -1 "$root/usr/share/zsh/vendor-completions/$f" | grep "^#compdef ${f#_}$" >/dev/null ||
            fail "$f does not name its program"
    done
fi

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
