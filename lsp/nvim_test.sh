#!/usr/bin/env bash
# neovim's built-in LSP client against mivo lsp: diagnostics, hover and a jump to a definition.
# Usage: nvim_test.sh path/to/mivo
set -euo pipefail
mivo=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
if ! command -v nvim >/dev/null; then
  echo "nvim_test: neovim is not installed (tools/setup installs it)"
  exit 77
fi
if [ "$(nvim --headless -u NONE -c 'lua io.stdout:write(vim.lsp and vim.lsp.start_client and "yes" or "no")' -c 'qa!' 2>/dev/null)" != yes ]; then
  echo "nvim_test: this neovim has no built-in LSP client"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib" "$work/home"
printf '// The area of a rectangle.\npub fn area(w: int, h: int): int {\n    return w * h\n}\n' >"$work/lib/geo.mivo"
printf 'import "lib/geo"\nsize: int = geo.area(2, 3)\nprint("é😀 ${size}")\nprint(missing)\n' >"$work/main.mivo"

cd "$work"
HOME="$work/home" XDG_CONFIG_HOME="$work/home" XDG_DATA_HOME="$work/home" XDG_STATE_HOME="$work/home" \
  MIVO="$mivo" WORK="$work" OUT="$work/out.txt" \
  timeout 60 nvim --headless -u NONE -i NONE -n -c "luafile $here/nvim_test.lua" >/dev/null 2>&1 || true

want='diagnostic 3:6-3:13 undefined variable missing
hover ```mivo | size: int | ```
definition geo.mivo 2:7'
got=$(cat "$work/out.txt" 2>/dev/null || echo "(nothing written)")
if [ "$got" != "$want" ]; then
  echo "nvim_test: neovim saw"
  echo "$got"
  echo "nvim_test: wanted"
  echo "$want"
  exit 1
fi
echo "nvim_test: ok"
