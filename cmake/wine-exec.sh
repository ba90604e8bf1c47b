#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the Wine prefix the Windows scripts share.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zarn-wine}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine64 "$@"
