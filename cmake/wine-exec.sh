#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the Wine prefix the Windows scripts share.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zarn-wine}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Debian's wine64 keeps its loader in /usr/lib/wine; the `wine` package would add wrappers.
exec "$(command -v wine64 || echo /usr/lib/wine/wine64)" "$@"
