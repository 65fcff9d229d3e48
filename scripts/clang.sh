#!/bin/sh
# Prints the clang++ that the sanitizer and fuzz builds use, by its full path. On macOS that is
# Homebrew llvm's: Apple's clang has no libFuzzer, and which clang++ comes first on PATH, or
# what CXX says, is not ours to count on.
set -eu
if [ "$(uname -s)" = "Darwin" ]; then
    llvm=$(brew --prefix llvm)
    [ -x "$llvm/bin/clang++" ] || { echo "no clang++ in $llvm/bin: brew install llvm" >&2; exit 1; }
    echo "$llvm/bin/clang++"
else
    command -v clang++ || { echo "clang++ not found (Debian's clang)" >&2; exit 1; }
fi
