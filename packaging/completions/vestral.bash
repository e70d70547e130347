# bash completion for vestral and vestral-server.

_vestral() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "setup connect routes install-tun genkey version help" -- "$cur"))
    return
  fi
  if [[ $prev == -c ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  case ${COMP_WORDS[1]} in
    connect) COMPREPLY=($(compgen -W "-c --proxy --tun --no-fallback --route" -- "$cur")) ;;
    routes) COMPREPLY=($(compgen -W "-c --ping --check" -- "$cur")) ;;
  esac
}

_vestral_server() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "uri genuser check -c --help" -- "$cur"))
    return
  fi
  case $prev in
    -c) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --fp) COMPREPLY=($(compgen -W "chrome firefox safari edge random" -- "$cur")); return ;;
    --transport) COMPREPLY=($(compgen -W "h2 raw" -- "$cur")); return ;;
    --host) COMPREPLY=($(compgen -A hostname -- "$cur")); return ;;
  esac
  case ${COMP_WORDS[1]} in
    uri|genuser) COMPREPLY=($(compgen -W "-c --host --fp --transport" -- "$cur")) ;;
    check) COMPREPLY=($(compgen -W "-c --host" -- "$cur")) ;;
  esac
}

complete -F _vestral vestral
complete -F _vestral_server vestral-server
