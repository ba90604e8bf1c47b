/*
 * Builds the completion scripts for bash, zsh, fish and PowerShell as text. Each public function
 * passes a template to fill, which puts in the program's name and an identifier that ident derives
 * from it. In all four, the script sends the words typed so far to the program, drops lines
 * starting with a colon and hands the rest to the shell.
 */
#include <fmt/format.h>

#include <cctype>
#include <string>

#include "platform/command/command.h"

// Each script asks the program itself (`PROG __complete WORDS... CURRENT`) for candidates:
// one per line, "value" or "value<TAB>description", then a ":N" directive line.

namespace zarn::platform::command {

namespace {

std::string ident(const std::string& prog) {
  std::string out;
  // The cast is needed because isalnum is undefined for negative values, which a plain char above
  // 0x7F can be.
  for (char c : prog) out.push_back((isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_');
  return out;
}

// For my-tool, @ID@ becomes my_tool, giving the function __my_tool_complete, while @PROG@ keeps
// the name as typed in the shell.
std::string fill(std::string tmpl, const std::string& prog) {
  const std::string id = ident(prog);
  for (auto p = tmpl.find("@ID@"); p != std::string::npos; p = tmpl.find("@ID@", p)) tmpl.replace(p, 4, id);
  for (auto p = tmpl.find("@PROG@"); p != std::string::npos; p = tmpl.find("@PROG@", p)) tmpl.replace(p, 6, prog);
  return tmpl;
}

}  // namespace

// The slice of COMP_WORDS includes the current word: for `prog a b` with the cursor on b,
// COMP_CWORD is 2 and a, b are sent. Default file completion applies only when nothing matched and
// the word is not an option.
std::string BashCompletion(const std::string& prog) {
  return fill(R"(# bash completion for @PROG@
__@ID@_complete() {
    local cur words=("${COMP_WORDS[@]:1:COMP_CWORD}")
    cur="${COMP_WORDS[COMP_CWORD]}"
    local out
    out=$("${COMP_WORDS[0]}" __complete "${words[@]}" 2>/dev/null) || return
    local line values=()
    while IFS='' read -r line; do
        [[ $line == :* ]] && continue
        values+=("${line%%$'\t'*}")
    done <<< "$out"
    COMPREPLY=()
    local v
    for v in "${values[@]}"; do
        [[ -n $v && $v == "$cur"* ]] && COMPREPLY+=("$v")
    done
    if ((${#COMPREPLY[@]} == 0)) && [[ $cur != -* ]]; then
        compopt -o default 2>/dev/null
    fi
}
complete -o nosort -F __@ID@_complete @PROG@ 2>/dev/null || complete -F __@ID@_complete @PROG@
)",
              prog);
}

// _describe separates value and description at a colon, so colons inside a value are escaped: a:b
// described as x becomes a\:b:x.
std::string ZshCompletion(const std::string& prog) {
  return fill(R"(#compdef @PROG@
# zsh completion for @PROG@
__@ID@_complete() {
    local -a words_before candidates
    words_before=("${(@)words[2,CURRENT-1]}")
    local out line
    out=$("${words[1]}" __complete "${words_before[@]}" "${words[CURRENT]}" 2>/dev/null) || return
    for line in "${(@f)out}"; do
        [[ $line == :* ]] && continue
        [[ -z $line ]] && continue
        local value=${line%%$'\t'*} desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        value=${value//:/\\:}
        if [[ -n $desc ]]; then candidates+=("$value:$desc"); else candidates+=("$value"); fi
    done
    if (( ${#candidates} )); then
        _describe -t values 'values' candidates
    else
        _files
    fi
}
compdef __@ID@_complete @PROG@
)",
              prog);
}

// Fish reads "value<TAB>description" itself, so lines pass through unsplit; -f turns file
// completion off.
std::string FishCompletion(const std::string& prog) {
  return fill(R"(# fish completion for @PROG@
function __@ID@_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l cur (commandline -ct)
    @PROG@ __complete $words "$cur" 2>/dev/null | string match -v -r '^:'
end
complete -c @PROG@ -f -a '(__@ID@_complete)'
)",
              prog);
}

// A non-empty current word is also the last command element, so it is dropped from $words and sent
// separately. The value stands in for a missing description because CompletionResult rejects an
// empty tooltip.
std::string PowerShellCompletion(const std::string& prog) {
  return fill(R"(# powershell completion for @PROG@
Register-ArgumentCompleter -CommandName '@PROG@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $words.Count -gt 0) { $words = $words[0..($words.Count - 2)] }
    $program = $commandAst.CommandElements[0].ToString()
    $out = & $program __complete @words $wordToComplete 2>$null
    foreach ($line in $out) {
        if ($line.StartsWith(':')) { continue }
        $parts = $line -split "`t", 2
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $parts[0] }
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $desc)
    }
}
)",
              prog);
}

}  // namespace zarn::platform::command
