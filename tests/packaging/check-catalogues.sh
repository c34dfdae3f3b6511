#!/usr/bin/env bash
# The template holds every text the code looks up, and the German catalogue translates each
# one of them, without fuzzy entries, and compiles cleanly.
#   check-catalogues.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src="$1"
work="$2"
mkdir -p "$work"
fresh="$work/fresh.pot"
"$src/po/extract" "$fresh"
[[ $(grep -c '^msgid ' "$fresh") -gt 1 ]] || { echo "no texts were extracted from the code"; exit 1; }
# Every text in the code is in the committed template (run po/extract when this fails) ...
msgcmp --use-untranslated "$src/po/vistrelo.pot" "$fresh"
# ... and the template has no texts that the code no longer uses.
msgcmp --use-untranslated "$fresh" "$src/po/vistrelo.pot"
for po in "$src"/po/*.po; do
    # Every text of the code has a translation in this catalogue.
    msgcmp "$po" "$fresh"
    stats="$(msgfmt --check --statistics -o /dev/null "$po" 2>&1)"
    echo "$(basename "$po"): $stats"
    if grep -qE 'fuzzy|untranslated' <<<"$stats"; then
        echo "$(basename "$po") has fuzzy or untranslated entries"
        exit 1
    fi
done
