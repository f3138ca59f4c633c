#!/usr/bin/env bash
# Fails when a kernel object defines a global symbol that the host C library
# also exports: on the hosted board such a kernel function must carry its own
# link name (__kname), or the host runtime would call the kernel's.
set -euo pipefail
libc=$(gcc -print-file-name=libc.so.6)
host=$(nm -D --defined-only "$libc" | awk '{print $3}' | sed 's/@.*//' | sort -u)
kernel=$(nm -g --defined-only "$@" 2>/dev/null | awk 'NF==3 {print $3}' | grep -v '^_Z' | sort -u)
clash=$(comm -12 <(echo "$host") <(echo "$kernel") || true)
if [ -n "$clash" ]; then
  echo "kernel symbols that the C library also defines:"
  echo "$clash"
  exit 1
fi
echo "kernel symbols: $(echo "$kernel" | wc -l) checked, none shared with the C library"
