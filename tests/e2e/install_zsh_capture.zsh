#!/usr/bin/env zsh
# install_zsh_capture.zsh FPATH_DIR LINE: prints, one a line, the completions that an
# interactive zsh with FPATH_DIR in its fpath offers when Tab is pressed after LINE.
# Drives a real zsh on a pseudo-terminal and catches what the completion system adds.
zmodload zsh/zpty || exit 3
fdir=$1
line=$2
zpty z zsh -f -i
zpty -w z "PROMPT='' RPROMPT=''"
zpty -w z "fpath=(${(q)fdir} \$fpath)"
zpty -w z "autoload -U compinit && compinit -u -D"
zpty -w z "zstyle ':completion:*' list-grouped false"
zpty -w z "zstyle ':completion:*' insert-tab false"
# Every candidate is printed as it is added. The markers are split in the source so
# the terminal's echo of these definitions cannot be mistaken for output.
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  typeset -a __hits
  builtin compadd -A __hits "$@"
  local h; for h in $__hits; do print -r -- "H""IT:$h"; done
}'
zpty -w z "_end_capture() { print -r -- 'END:OF:'CAPTURE }"
zpty -w z "comppostfuncs=(_end_capture)"
zpty -w z "bindkey '^I' complete-word"
zpty -w z "bindkey '^M' undefined-key"
zpty -n -w z "$line"$'\t'
integer reads=0
while zpty -r z out; do
  [[ $out == *END:OF:CAPTURE* ]] && break
  [[ $out == *HIT:* ]] && print -r -- "${${out#*HIT:}%%$'\r'*}"
  (( ++reads > 5000 )) && break
done
zpty -d z
