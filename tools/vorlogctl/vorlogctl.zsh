#compdef vorlogctl
# zsh completion for vorlogctl

_vorlogctl_filters() {
  filters=(
    '*--provider[only events of this provider]:provider GUID: '
    '*--event[only events of this name or id]:event name or id: '
    '(-p --priority --level)'{-p,--priority,--level}'[only events of this level or more severe, or FROM..TO]:level:(critical error warning information verbose emerg alert crit err notice info debug)'
    '(-g --grep)'{-g,--grep}'[only events whose text matches]:regular expression: '
    '*--pid[only events of this process]:process id: '
    '*--tid[only events of this thread]:thread id: '
    '*--comm[only the trace files of this program]:program name: '
    '(-S --since)'{-S,--since}'[only events at or after this time]:time:(today yesterday now)'
    '(-U --until)'{-U,--until}'[only events at or before this time]:time:(today yesterday now)'
  )
}

_vorlogctl() {
  local curcontext=$curcontext state line ret=1
  local -a commands filters
  commands=(
    'dbgview:print every tracing process'"'"'s debugger-output lines'
    'flush:ask every tracing process of this login session to flush'
    'status:show the trace directory against the quota'
    'config:show the settings as the library loads them'
    'dump:decode trace files as text or JSON Lines'
    'export:write trace files as a timeline for a trace viewer'
    'stats:summarize trace files per process, thread, provider and event'
    'ps:list the processes of this login session that trace now'
    'list:list the processes of this login session that trace now (as ps)'
  )
  _arguments -C \
    '(- *)'{-h,--help}'[print the help and exit]' \
    '(- *)--help-all[print the help of every command and exit]' \
    '(- *)--version[print the version and exit]' \
    '1:command:->command' \
    '*::argument:->argument' && ret=0
  case $state in
    command) _describe -t commands 'vorlogctl command' commands && ret=0 ;;
    argument)
      curcontext=${curcontext%:*:*}:vorlogctl-$words[1]:
      _vorlogctl_filters
      case $words[1] in
        dbgview)
          _arguments \
            '--socket[listen on this socket]:socket:_files' \
            '--count[exit after this many messages]:count: ' \
            '--timeout[exit after this many seconds]:seconds: ' \
            '*--pid[only the lines of this process]:process id: ' \
            '--no-time[leave out the time of each line]' && ret=0 ;;
        flush)
          _arguments '(-h --help)'{-h,--help}'[print the help]' \
            '(-v --verbose)'{-v,--verbose}'[name the processes with an active trace file]' && ret=0 ;;
        ps|list)
          _arguments '--json[one JSON array]' \
            '*:trace directory:_files -/' && ret=0 ;;
        status|config)
          local -a extra
          [[ $words[1] == config ]] && extra=('--check[exit code 1 when a value is refused or unknown]')
          _arguments '--json[one JSON object]' $extra && ret=0 ;;
        dump)
          _arguments $filters \
            '(-o --output)--json[JSON Lines, one object per event]' \
            '(-o --output --json)'{-o,--output}'[the form of the lines]:format:(short short-iso json)' \
            '(--utc)--local[times in local time]' \
            '(--local)--utc[times in UTC (the default)]' \
            '(-q --quiet -v --verbose)'{-q,--quiet}'[no summary on standard error]' \
            '(-q --quiet -v --verbose)'{-v,--verbose}'[a line per file on standard error]' \
            '(-f --follow -r --reverse)'{-f,--follow}'[keep reading the active file]' \
            '(-n --lines)'{-n,--lines}'[only the last N events]:number of events (or all): ' \
            '(-r --reverse -f --follow)'{-r,--reverse}'[newest first]' \
            '--delta[the time since the previous event of the same thread]' \
            '(--color --colour)'{--color,--colour}'=[colour by level]:when:(auto always never)' \
            '--no-pager[do not page the output]' \
            '*:trace file or directory:_files -g "*.etl(-.)"' && ret=0 ;;
        stats)
          _arguments $filters \
            '--json[one JSON document]' \
            '--local[times in local time]' \
            '*:trace file or directory:_files -g "*.etl(-.)"' && ret=0 ;;
        export)
          _arguments $filters \
            '--format[output format]:format:(chrome)' \
            '(-o --output)'{-o,--output}'[the file to write]:output file:_files' \
            '*:trace file or directory:_files -g "*.etl(-.)"' && ret=0 ;;
      esac ;;
  esac
  return ret
}

_vorlogctl "$@"
