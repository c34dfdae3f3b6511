#!/usr/bin/env bash
# The camera program's headless screen in the locale's language: once the service is
# published, the message label reads "Kameraname: ..." with LANGUAGE=de and the English key
# with a language that has no catalogue. Needs avahi-daemon (scripts/avahi-test start).
#   check-program-language.sh VISTRELO LOCALEDIR WORK_DIR
set -euo pipefail
program="$1"
localedir="$2"
work="$3"
skip=77
status=0
for case in "de|Screen: labelMessage: Kameraname: " "eo|Screen: labelMessage: Camera name: " \
    "fr:de|Screen: labelMessage: Kameraname: "; do
    language="${case%%|*}"
    want="${case#*|}"
    home="$work/$language"
    rm -rf "$home"
    mkdir -p "$home"
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
        LANG=C.UTF-8 LC_ALL= LC_MESSAGES= LANGUAGE="$language" VISTRELO_LOCALEDIR="$localedir" \
        "$program" --headless >"$home/log" 2>&1 &
    pid=$!
    outcome=""
    for _ in $(seq 1 300); do  # up to 30 s for the publication
        if grep -qaF "$want" "$home/log"; then outcome=found; break; fi
        if grep -qa 'Failed to Publish Service' "$home/log"; then outcome=unpublished; break; fi
        kill -0 "$pid" 2>/dev/null || { outcome=ended; break; }
        sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    case "$outcome" in
        found) echo "LANGUAGE=$language: $(grep -aF "$want" "$home/log" | head -1 | cut -c1-120)" ;;
        unpublished)
            echo "the service was not published: this test needs avahi-daemon (scripts/avahi-test start)"
            exit $skip ;;
        *)
            echo "LANGUAGE=$language: no line with '$want' ($outcome); the log:"
            cat "$home/log"
            status=1 ;;
    esac
done
exit $status
