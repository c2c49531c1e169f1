# Dependencies of the Windows build: the JSON and fmt headers from the host's Debian packages
# (fmt's compiled part is built once, as yav_fmt), GoogleTest from Debian's sources, SQLite from
# the pinned amalgamation.
set(YAV_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
set(YAV_HOST_INCLUDE ${YAV_DEPS_DIR}/host-include)
file(MAKE_DIRECTORY ${YAV_HOST_INCLUDE})
foreach(lib nlohmann fmt)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} missing: install the Debian -dev package")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${YAV_HOST_INCLUDE}/${lib} SYMBOLIC)
endforeach()

execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/fetch-sqlite.sh ${YAV_DEPS_DIR}/sqlite
  RESULT_VARIABLE fetch_rc)
if(NOT fetch_rc EQUAL 0)
  message(FATAL_ERROR "fetching the SQLite amalgamation failed")
endif()
add_library(sqlite3_amalgamation STATIC ${YAV_DEPS_DIR}/sqlite/sqlite3.c)
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC ${YAV_DEPS_DIR}/sqlite)
target_compile_definitions(sqlite3_amalgamation PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(sqlite3_amalgamation PRIVATE -O1 -w)

add_library(yav_deps INTERFACE)
target_include_directories(yav_deps SYSTEM INTERFACE ${YAV_HOST_INCLUDE})
target_compile_definitions(yav_deps INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(yav_deps INTERFACE sqlite3_amalgamation ws2_32 iphlpapi advapi32 userenv ntdll)

set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${YAV_DEPS_DIR}/googletest EXCLUDE_FROM_ALL)

# CTest runs the test binaries under wine, in a prefix of this build tree.
set(YAV_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run.sh)
# Output goes through files, not ctest's pipes: a wine service started while a test runs inherits
# its standard streams and would hold a pipe open long after the test ended.
file(WRITE ${YAV_WINE_RUN} [=[#!/bin/sh
export WINEPREFIX="$(cd "$(dirname "$0")" && pwd)/wineprefix"
export WINEDEBUG=-all
out=$(mktemp) || exit 125
err=$(mktemp) || exit 125
# A test program always prints before it can fail; a failure with no output at all is wine not
# starting it (seen about once in a thousand starts on a loaded machine), so it is started again,
# and said.
for attempt in 1 2 3; do
  wine "$@" >"$out" 2>"$err" </dev/null
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then break; fi
  echo "wine-run: $1 did not start (status $rc, no output); starting it again" >&2
done
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit $rc
]=])
file(CHMOD ${YAV_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${YAV_WINE_RUN})
