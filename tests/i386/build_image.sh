#!/usr/bin/env bash
# Builds the i386 image (the i386 preset, build/i386/halvern.elf) and its
# root image (build/i386/root.iso) for the image and boot tests. Without a 32-bit toolchain it builds nothing and
# says so; the tests then skip.
set -euo pipefail
cd "$1"
cxx=${CXX:-c++}
if ! echo 'int f(void) { return 0; }' | "$cxx" -m32 -x c++ -c -o /dev/null - 2>/dev/null ||
   [ ! -f "$("$cxx" -m32 -print-libgcc-file-name)" ]; then
  echo "i386 image: no 32-bit toolchain ($cxx -m32); not built"
  exit 0
fi
if [ ! -f build/i386/build.ninja ]; then
  cmake --preset i386 >/dev/null
fi
cmake --build --preset i386
