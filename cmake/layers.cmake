cmake_minimum_required(VERSION 3.20)
# Checks that no file of src/FOLDER includes a header of a folder that
# FOLDER may not use (ALLOWED, separated by "|"); touches STAMP when none
# does. Run by the build (cmake -P) before the folder's library is built.
#
# Only the platform layer knows that the system is not DOS: outside
# src/platform, and in the platform headers the layers above include (all
# but at_calls.h, the platform's own), no file includes a POSIX header.
# scripts/cross-check proves the rest for the reader's layers (all but view
# and host): what reaches them through a header compiles for Windows.
file(GLOB files "${SRC}/${FOLDER}/*.h" "${SRC}/${FOLDER}/*.cpp")
string(REPLACE "|" ";" allowed "${ALLOWED}")
set(include_line "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/")
set(bad "")
foreach(f ${files})
  file(STRINGS "${f}" lines REGEX "${include_line}")
  foreach(line ${lines})
    string(REGEX MATCH "${include_line}" found "${line}")
    set(used "${CMAKE_MATCH_1}")
    if(NOT used IN_LIST allowed)
      file(RELATIVE_PATH shown "${SRC}/.." "${f}")
      string(APPEND bad "  ${shown}: ${line}\n")
    endif()
  endforeach()
endforeach()
set(posix_line "^[ \t]*#[ \t]*include[ \t]*<(unistd|fcntl|stdio_ext|pwd|grp|dirent|signal|spawn|poll|termios|strings|libgen|fnmatch|glob|wordexp|dlfcn|pthread|sched|semaphore|syslog|utmp|utmpx|netdb|aio|mqueue|ftw|regex|iconv|langinfo|nl_types|sys/[a-z_/]+|arpa/[a-z_]+|netinet/[a-z_]+|net/[a-z_]+)\\.h>")
set(posix_bad "")
foreach(f ${files})
  get_filename_component(base "${f}" NAME)
  if(FOLDER STREQUAL "platform" AND (base MATCHES "\\.cpp$" OR base STREQUAL "at_calls.h"))
    continue()
  endif()
  file(STRINGS "${f}" lines REGEX "${posix_line}")
  foreach(line ${lines})
    file(RELATIVE_PATH shown "${SRC}/.." "${f}")
    string(APPEND posix_bad "  ${shown}: ${line}\n")
  endforeach()
endforeach()
if(posix_bad)
  message(FATAL_ERROR "only the platform's own files may include POSIX headers; these do:\n${posix_bad}")
endif()
if(bad)
  string(REPLACE ";" ", " shown_allowed "${allowed}")
  message(FATAL_ERROR "src/${FOLDER} may include only ${shown_allowed}; these reach further:\n${bad}")
endif()
file(WRITE "${STAMP}" "")
