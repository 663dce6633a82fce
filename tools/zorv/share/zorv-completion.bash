# bash completion for zorv: commands, each command's options, cd's modes and
# file names.
_zorv() {
    local cur prev command
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=${COMP_WORDS[1]}
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "describe info decode stream cd help --help --version" -- "$cur"))
        return
    fi
    local options=""
    case $command in
        describe) options="--verbose -v --help -h --version" ;;
        info) options="--json --proxy --timeout --ca-file --verbose -v --help -h --version" ;;
        decode) options="--out -o --raw --start --frames --duration --quiet -q --proxy --timeout --ca-file --read-ahead --cpu --verbose -v --help -h --version" ;;
        stream) options="--out -o --seconds --reconnect --no-reconnect --proxy --timeout --ca-file --json --quiet -q --read-ahead --cpu --verbose -v --help -h --version" ;;
        cd)
            if [ "$COMP_CWORD" -eq 2 ]; then
                COMPREPLY=($(compgen -W "list toc rip --help" -- "$cur"))
                return
            fi
            options="--out -o --all --no-jitter --retries --offset --skip-errors --quiet -q --read-ahead --cpu --verbose -v --help -h --version"
            ;;
        help)
            COMPREPLY=($(compgen -W "describe info decode stream cd help" -- "$cur"))
            return
            ;;
    esac
    case $prev in
        --start|--frames|--duration|--seconds|--timeout|--read-ahead|--proxy|--retries|--offset|--reconnect) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _zorv zorv
