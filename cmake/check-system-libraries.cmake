# Fails unless the Mach-O executable BINARY loads nothing but the system's own libraries
# (/usr/lib and /System/Library). A library from Homebrew or any other prefix would be looked
# up by dyld at every start: the agent stops when Homebrew moves or is removed, and
# `brew upgrade` swaps the library under it.
#   cmake -DBINARY=<file> -DLIST_TOOL=<program> "-DLIST_ARGS=<arguments>" -P check-system-libraries.cmake
# LIST_TOOL with LIST_ARGS prints the libraries a Mach-O file loads, one per line after a line
# naming the file: `otool -L` on a Mac, `llvm-objdump --macho --dylibs-used` elsewhere.
if(NOT BINARY OR NOT LIST_TOOL)
  message(FATAL_ERROR "usage: cmake -DBINARY=<file> -DLIST_TOOL=<program> -DLIST_ARGS=<arguments> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
separate_arguments(list_args UNIX_COMMAND "${LIST_ARGS}")
execute_process(COMMAND ${LIST_TOOL} ${list_args} ${BINARY} RESULT_VARIABLE status OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY}: could not list the libraries it loads (${LIST_TOOL} ${LIST_ARGS}): ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(system "")
set(foreign "")
foreach(line IN LISTS lines)
  # Each library is an indented line: its path, then its versions in parentheses.
  if(NOT line MATCHES "^[ \t]+([^ \t].*)$")
    continue()
  endif()
  string(REGEX REPLACE " \\(compatibility version .*$" "" path "${CMAKE_MATCH_1}")
  string(STRIP "${path}" path)
  if(path MATCHES "^/usr/lib/[^/]" OR path MATCHES "^/System/Library/")
    list(APPEND system "${path}")
  else()
    list(APPEND foreign "${path}")
  endif()
endforeach()

if(foreign)
  list(JOIN foreign "\n  " shown)
  message(FATAL_ERROR "${BINARY} loads libraries that are not the system's:\n  ${shown}\n"
                      "Link them statically (OpenSSL: OPENSSL_USE_STATIC_LIBS).")
endif()
# Every executable loads libSystem: a listing without it was not understood.
if(NOT system MATCHES "/usr/lib/libSystem")
  message(FATAL_ERROR "${BINARY}: no libSystem among the libraries listed; the listing was:\n${listing}")
endif()
