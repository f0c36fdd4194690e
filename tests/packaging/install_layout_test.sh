#!/usr/bin/env bash
# `cmake --install` of a build into an empty root under /usr, checked the way
# an operator meets it: exactly the expected files; a manual page that man
# renders without warnings, with a whatis line and every option of --help;
# bash completion found by bash-completion's own loader in its standard
# folder and completing an option through the installed binary; the zsh
# function autoloaded from its folder doing the same.
#   install_layout_test.sh <build folder>
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() {
  echo "install_layout_test: $*" >&2
  exit 1
}

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

expected=(
  usr/bin/tablerow_exporter
  usr/share/man/man1/tablerow_exporter.1.gz
  usr/share/bash-completion/completions/tablerow_exporter
  usr/share/zsh/vendor-completions/_tablerow_exporter
  usr/share/doc/tablerow-exporter/README.md
  usr/share/doc/tablerow-exporter/operations.md
  usr/share/doc/tablerow-exporter/configuration.md
  usr/share/doc/tablerow-exporter/performance.md
  usr/share/doc/tablerow-exporter/kubernetes.md
  usr/share/doc/tablerow-exporter/RESULTS.md
  usr/share/doc/tablerow-exporter/tablerow-exporter.yaml
  usr/share/doc/tablerow-exporter/tablerow-alerts.yml
  usr/share/doc/tablerow-exporter/tablerow-alerts_test.yml
  usr/share/doc/tablerow-exporter/prometheus.yml
  usr/share/doc/tablerow-exporter/dashboard.json
)
if ! diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . -type f -printf '%P\n' | sort); then
  fail "the installed files differ from the expected ones (< expected, > installed)"
fi
[ -x "$root/usr/bin/tablerow_exporter" ] || fail "the binary is not executable"

# Every relative link of the installed documents leads to an installed file.
doc=$root/usr/share/doc/tablerow-exporter
for page in "$doc"/*.md; do
  while read -r target; do
    [ -e "$doc/${target%%#*}" ] || fail "$(basename "$page") links to $target, which is not installed"
  done < <(grep -oE '\]\([^)#:]+(#[^)]*)?\)' "$page" | sed -E 's/^\]\((.*)\)$/\1/')
done

# The manual page.
page=$root/usr/share/man/man1/tablerow_exporter.1.gz
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
[ -z "$warnings" ] || fail "man warns: $warnings"
whatis=$(lexgrog "$page") || fail "no whatis line: $whatis"
[[ "$whatis" == *'"tablerow_exporter - '?*'"' ]] || fail "whatis line: $whatis"
[ "$(MANPATH=$root/usr/share/man man -w tablerow_exporter)" = "$page" ] ||
  fail "man does not find the page in its folder"
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
options=$("$root/usr/bin/tablerow_exporter" --help 2>&1 | grep -oE -- '--[a-z][a-z_.-]*' | sort -u)
[ -n "$options" ] || fail "--help lists no options"
for option in $options; do
  grep -qF -- "$option" <<<"$text" || fail "the manual page lacks $option"
done

# bash: the loader finds the script by the command's name in the folders of
# XDG_DATA_DIRS, as it finds /usr/share/bash-completion/completions.
bash_out=$(PATH="$root/usr/bin:$PATH" XDG_DATA_DIRS="$root/usr/share" bash -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion tablerow_exporter || exit 1
  COMP_WORDS=(tablerow_exporter --use_ratelimit --con)
  COMP_CWORD=2
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  function=$(complete -p tablerow_exporter | grep -oE -- "-F [^ ]+" | cut -c4-)
  "$function" tablerow_exporter --con --use_ratelimit
  printf "%s\n" "${COMPREPLY[@]}"')
[ "$bash_out" = "--config" ] || fail "bash completes --con as: $bash_out"

# zsh: the file autoloaded as the function _tablerow_exporter, with compadd
# (which keeps the candidates that begin with the word typed, PREFIX) and
# _files standing in for the completion system's own.
zsh_out=$(PATH="$root/usr/bin:$PATH" zsh -f -c '
  fpath=("$1" $fpath)
  autoload -Uz _tablerow_exporter
  compadd() { [[ $1 == -a ]] && print -rl -- ${(M)${(P)2}:#${PREFIX}*}; }
  _files() { print FILES; }
  words=(tablerow_exporter --con)
  CURRENT=2
  PREFIX=--con
  _tablerow_exporter' zsh "$root/usr/share/zsh/vendor-completions")
[ "$zsh_out" = "--config" ] || fail "zsh completes --con as: $zsh_out"

echo "install layout: ${#expected[@]} files, manual page and completions work"
