#compdef vorlogctl
# zsh completion for vorlogctl

_vorlogctl_filters() {
  filters=(
    '--provider[only events of this provider]:provider GUID: '
    '--event[only events of this name or id]:event name or id: '
    '--level[only events of this level or more severe]:level:(critical error warning information verbose)'
    '--pid[only events of this process]:process id: '
    '--tid[only events of this thread]:thread id: '
    '--since[only events at or after this time]:time (ISO 8601 or -10m): '
    '--until[only events at or before this time]:time (ISO 8601 or -10m): '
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
        flush) _arguments '(-h --help)'{-h,--help}'[print the help]' && ret=0 ;;
        status|config)
          local -a extra
          [[ $words[1] == config ]] && extra=('--check[exit code 1 when a value is refused or unknown]')
          _arguments '--json[one JSON object]' $extra && ret=0 ;;
        dump)
          _arguments $filters \
            '--json[JSON Lines, one object per event]' \
            '--local[times in local time]' \
            '(-f --follow)'{-f,--follow}'[keep reading the active file]' \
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
