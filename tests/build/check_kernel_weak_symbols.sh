#!/usr/bin/env bash
# Fails when a kernel object defines a global symbol weakly that another
# kernel object defines strongly. Such a weak definition is a stand-in that
# outlived its layer: the real routine is what links, the stand-in is dead
# code, and nothing keeps its declaration in step with the real one's.
set -euo pipefail
defs=$(nm -g --defined-only "$@" 2>/dev/null | awk 'NF==3 {print $2, $3}')
weak=$(echo "$defs" | awk '$1=="W" || $1=="V" {print $2}' | sort -u)
strong=$(echo "$defs" | awk '$1!="W" && $1!="V" && $1!="w" && $1!="v" {print $2}' | sort -u)
both=$(comm -12 <(echo "$weak") <(echo "$strong") || true)
if [ -n "$both" ]; then
  echo "kernel symbols defined both weakly and strongly (remove the weak stand-in):"
  for s in $both; do
    echo "  $s"
    nm -A -g --defined-only "$@" 2>/dev/null | awk -v s="$s" '$NF==s {print "    " $0}'
  done
  exit 1
fi
echo "kernel symbols: $(echo "$weak" | wc -l) weak definitions checked, none also defined strongly"
