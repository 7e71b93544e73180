#!/usr/bin/env bash
# Peak memory of `mivo tokens` and `mivo ast` on a generated 16 MB source of ordinary code (the
# units of bench/parser_bench.cpp), against the file's size. Not part of the tests.
#
#   bench/frontend_memory.sh MIVO [MEGABYTES]
set -euo pipefail
mivo=$1
mb=${2:-16}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/big.mivo" "$mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
def unit(k):
    return f'''// An item of the store.
pub obj Item{k}: Priced {{
    name: str = "" // shown to people
    weight: float = 0.0
    tags: {{str}} = {{"new"}}
    fn price(): float => this.weight * 2.5 + 1.0
    fn label(): str {{
        return "${{this.name}} (${{this.weight}} kg)"
    }}
}}

fn total{k}(items: [Item{k}], scale: float): (float, int) {{
    sum: float = 0.0
    count: int = 0
    items.walk(item) {{
        if item.weight >= 100.0 && !item.tags.has("skip") {{
            sum = sum + item.price() * scale / 2.5e3
        }} else if item.weight > 0.0 {{
            sum = sum + (item.weight % 7.0)
        }} else {{
            skip
        }}
        count = count + 1
    }}
    counts: {{str: int}} = {{"a": 1, "b": 0x1F, "c": len(items) ?? 3}}
    match count % 3 {{
        0 {{ print("none") }}
        1, 2 {{ print("some: ${{counts["a"]}}") }}
        else {{ stop }}
    }}
    assert sum >= 0.0, "negative total"
    return sum, count
}}

'''
out, k, size = [], 0, 0
while size < mb << 20:
    u = unit(k)
    out.append(u)
    size += len(u)
    k += 1
open(path, "w").write("".join(out))
PY
size=$(stat -c %s "$work/big.mivo")
for cmd in tokens ast; do
  start=$(date +%s%N)
  kb=$( { /usr/bin/time -f %M "$mivo" "$cmd" "$work/big.mivo" >/dev/null; } 2>&1 | tail -1)
  end=$(date +%s%N)
  awk -v c="$cmd" -v kb="$kb" -v s="$size" -v ms=$(((end - start) / 1000000)) \
    'BEGIN { printf "mivo %-6s on %.1f MB: peak %.0f MB, %.1f times the file, %d ms\n", c, s / 1048576, kb / 1024, kb * 1024 / s, ms }'
done
