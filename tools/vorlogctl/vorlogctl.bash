# bash completion for vorlogctl
_vorlogctl() {
    local cur prev cmd i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    cmd=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) cmd=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "dbgview flush status config dump export stats ps list --help --help-all --version" -- "$cur"))
        return
    fi
    case $cmd in
        dbgview)
            case $prev in
                --socket) COMPREPLY=($(compgen -f -- "$cur")); return ;;
                --count|--timeout|--pid) return ;;
            esac
            COMPREPLY=($(compgen -W "--socket --count --timeout --pid --no-time --help" -- "$cur")) ;;
        flush) COMPREPLY=($(compgen -W "-v --verbose --help" -- "$cur")) ;;
        ps|list)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--json --help" -- "$cur"))
            else
                COMPREPLY=($(compgen -d -- "$cur"))
            fi ;;
        status) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
        config) COMPREPLY=($(compgen -W "--json --check --help" -- "$cur")) ;;
        dump|export|stats)
            local opts="--provider --event -p --priority --level -g --grep --pid --tid --comm -S --since -U --until --help"
            case $cmd in
                dump) opts="--json -o --output --local --utc -q --quiet -v --verbose -f --follow -n --lines -r --reverse --delta --color --colour --no-pager $opts" ;;
                stats) opts="--json --local $opts" ;;
                *) opts="--format --output -o $opts" ;;
            esac
            case $prev in
                --color|--colour) COMPREPLY=($(compgen -W "auto always never" -- "$cur")); return ;;
                -S|--since|-U|--until) COMPREPLY=($(compgen -W "today yesterday now" -- "$cur")); return ;;
                -n|--lines) return ;;
                -p|--priority|--level) COMPREPLY=($(compgen -W "critical error warning information verbose emerg alert crit err notice info debug" -- "$cur")); return ;;
                --format) COMPREPLY=($(compgen -W "chrome" -- "$cur")); return ;;
                -o|--output)
                    if [[ $cmd == dump ]]; then
                        COMPREPLY=($(compgen -W "short short-iso json" -- "$cur"))
                    else
                        COMPREPLY=($(compgen -f -- "$cur"))
                    fi
                    return ;;
                --provider|--event|--pid|--tid|--comm|-g|--grep) return ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$opts" -- "$cur"))
            else
                COMPREPLY=($(compgen -f -X '!*.etl' -- "$cur") $(compgen -d -- "$cur"))
            fi ;;
    esac
}
complete -F _vorlogctl vorlogctl
