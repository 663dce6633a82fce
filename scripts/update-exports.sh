#!/usr/bin/env bash
# Rewrites src/zorvaiff.exports from a built library, for a deliberate change of
# what the library exports (a new operation, a removed one). Review the diff:
# every line added is a promise to every host.
#   scripts/update-exports.sh
# The library is built for this in build-exports/ without the version script,
# so that what the sources mark for export shows, new names included.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-exports -DZORV_PIN_EXPORTS=OFF -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF >/dev/null
cmake --build build-exports --target zorvaiff -j "$(nproc)" >/dev/null
library=build-exports/lib/libzorvaiff.so
list=src/zorvaiff.exports
names=$(nm -D --defined-only "$library" | awk '{print $3}')
{
  sed -n '/^#/p' "$list"
  paste -d' ' <(printf '%s\n' "$names") <(printf '%s\n' "$names" | c++filt) |
    LC_ALL=C sort -t' ' -k2 |
    awk '{ mangled = $1; $1 = ""; printf "%-64s %s\n", mangled, substr($0, 2) }'
} > "$list.new"
mv "$list.new" "$list"
echo "$list: $(grep -vc '^#' "$list") symbols"
