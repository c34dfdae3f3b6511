#!/usr/bin/env bash
# Each manual page renders without a warning, has the sections a reader looks for, names the
# program's version, and lists exactly the options (and, for the receiver, the commands) that
# the program's --help lists.
#   check-manuals.sh SOURCE_DIR VISTRELO VISTRELO_TV
set -euo pipefail
src="$1"
declare -A program=([vistrelo]="$2" [vistrelo-tv]="$3")
status=0
fail() {
    echo "$*"
    status=1
}
options() { grep -oE -- '(^|[^[:alnum:]-])--?[a-zA-Z][a-zA-Z-]*' | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*' | sort -u; }

for name in vistrelo vistrelo-tv; do
    page="$src/man/$name.1"
    rendered="$(mktemp)"
    warnings="$(MANWIDTH=100 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >"$rendered")" ||
        fail "$name.1: man failed"
    [[ -z "$warnings" ]] || fail "$name.1: warnings while rendering:"$'\n'"$warnings"
    text="$(col -b <"$rendered")"
    rm -f "$rendered"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -qx "$section" <<<"$text" || fail "$name.1: no $section section"
    done

    version="$("${program[$name]}" --version)"
    grep -q "^\.TH .*\"${version/#$name /vistrelo }\"" "$page" ||
        fail "$name.1: the title line does not name '$version'"

    help="$("${program[$name]}" --help)"
    from_help="$(options <<<"$help")"
    # The OPTIONS section, up to the next section heading.
    from_page="$(awk '/^OPTIONS$/ { on = 1; next } on && /^[A-Z][A-Z ]*$/ { on = 0 } on' <<<"$text" | options)"
    missing="$(comm -23 <(echo "$from_help") <(echo "$from_page"))"
    extra="$(comm -13 <(echo "$from_help") <(echo "$from_page"))"
    # The receiver also takes -h and -V, which its --help leaves out; the page names them.
    [[ "$name" == vistrelo-tv ]] && extra="$(grep -vx -e '-V' -e '-h' <<<"$extra" || true)"
    [[ -z "$missing" ]] || fail "$name.1: options in --help but not in the page:"$'\n'"$missing"
    [[ -z "$extra" ]] || fail "$name.1: options in the page but not in --help:"$'\n'"$extra"

    if [[ "$name" == vistrelo ]]; then
        for sub in "passcode set" "passcode clear"; do
            grep -q "$sub" <<<"$help" || fail "--help does not name '$sub'"
            grep -q "$sub" <<<"$text" || fail "$name.1 does not name '$sub'"
        done
        # Every key of the configuration file is documented.
        for key in camera mic orientation rtsp rtsp-port headless; do
            grep -qE "^ +$key = " <<<"$text" || fail "$name.1: config key '$key' not documented"
        done
    else
        # The command table: "  name  key  help" lines after "Commands".
        commands="$(sed -n '/^Commands/,$p' <<<"$help" | awk 'NR > 1 && NF { print $1 }' | sort -u)"
        [[ -n "$commands" ]] || fail "vistrelo-tv --help lists no commands"
        section="$(sed -n '/^COMMANDS$/,/^FILES$/p' <<<"$text")"
        for c in $commands; do
            line="$(grep -E "^ +$c([ =[]|$)" <<<"$section" | head -1 || true)"
            [[ -n "$line" ]] || { fail "$name.1: command '$c' not in COMMANDS"; continue; }
            # The key is the character after the 16-column name (printed as "  %-16s %c  ...").
            key="$(sed -n '/^Commands/,$p' <<<"$help" | awk -v c="$c" '$1 == c' | cut -c20)"
            if [[ -n "${key// /}" && "$line" != *"(key $key)"* ]]; then
                fail "$name.1: '$c' is not given its key '$key': $line"
            fi
        done
    fi
done
exit $status
