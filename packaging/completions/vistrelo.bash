# bash completion for vistrelo, the camera program                    -*- shell-script -*-

_vistrelo() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--mic=pu" arrives as "--mic" "=" "pu" (= breaks words): complete the value.
    if [[ $cur == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]} cur=""
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    case $prev in
        --camera)
            local devices="" d
            for d in /dev/video*; do [[ -e $d ]] && devices+=" v4l2:$d"; done
            COMPREPLY=($(compgen -W "synthetic$devices" -- "$cur"))
            return
            ;;
        --mic)
            COMPREPLY=($(compgen -W "synthetic pulse none" -- "$cur"))
            return
            ;;
        --orientation)
            COMPREPLY=($(compgen -W "1 2 3 4" -- "$cur"))
            return
            ;;
        --config)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
    esac
    local word words=() i
    for ((i = 1; i < COMP_CWORD; i++)); do words+=("${COMP_WORDS[i]}"); done
    if [[ " ${words[*]} " == *" passcode "* ]]; then
        [[ $prev == passcode ]] && COMPREPLY=($(compgen -W "set clear" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--headless --camera= --mic= --orientation= --rtsp --config= \
            --version --help -V -h" -- "$cur"))
        [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    COMPREPLY=($(compgen -W "passcode" -- "$cur"))
}
complete -F _vistrelo vistrelo
