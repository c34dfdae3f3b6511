# bash completion for vistrelo-tv, the receiver                      -*- shell-script -*-

_vistrelo_tv() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $cur == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]} cur=""
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    local commands="swap rotate torch torch-on torch-off mirror focus zoom-in zoom-out key-frame
        photo video-mode photo-mode res-high res-720 res-480 show-controls hide-controls
        allow-auto-lock record-start record-stop duration wait help quit"
    case $prev in
        -o | --output)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --command)
            # A comma-separated list: complete its last item.
            local head="" last=$cur
            if [[ $cur == *,* ]]; then head=${cur%,*}, last=${cur##*,}; fi
            COMPREPLY=($(compgen -P "$head" -W "$commands" -- "$last"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --v4l2-sink)
            COMPREPLY=($(compgen -W "$(ls /dev/video* 2>/dev/null)" -- "$cur"))
            return
            ;;
        --seconds | --give-up | --timeout)
            return
            ;;
    esac
    local subcommand="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            list | record | control) subcommand=${COMP_WORDS[i]} && break ;;
        esac
    done
    if [[ -z $subcommand ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version -h -V" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "list record control" -- "$cur"))
        fi
        return
    fi
    [[ $cur == -* ]] || return  # CAMERA: a name that 'list' shows, or HOST:PORT
    case $subcommand in
        list) COMPREPLY=($(compgen -W "--timeout --parsable --json" -- "$cur")) ;;
        record | control)
            COMPREPLY=($(compgen -W "-o --output --seconds --command --passcode-stdin
                --no-reconnect --wait --give-up --timeout --pipewire --v4l2-sink" -- "$cur"))
            ;;
    esac
}
complete -F _vistrelo_tv vistrelo-tv
