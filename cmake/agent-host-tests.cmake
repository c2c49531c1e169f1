# The tests against the real agent host (Linux): the host's command line is installed once per
# build tree by the agent_host_install entry, which every realhost entry requires. All carry the
# label "realhost" (ctest -L realhost runs them, -LE realhost leaves them out).
set(YAV_AGENT_HOST_DIR ${CMAKE_BINARY_DIR}/_deps/agent-host)
target_compile_definitions(yav_test_support PRIVATE
  YAV_AGENT_HOST_DIR="${YAV_AGENT_HOST_DIR}"
  YAV_PLUGIN_DIR="${YAV_PLUGIN_DIR}"
  YAV_MODEL_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/agent_host/model_server.js")
if(WIN32)
  return()
endif()
add_test(NAME agent_host_install
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/agent_host/install.sh ${YAV_AGENT_HOST_DIR})
set_tests_properties(agent_host_install PROPERTIES FIXTURES_SETUP agent_host LABELS realhost TIMEOUT 900)
file(GLOB YAV_REALHOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/realhost/*_test.cpp)
add_executable(realhost_tests ${YAV_REALHOST_SOURCES})
target_link_libraries(realhost_tests PRIVATE yav_test_support GTest::gtest_main)
add_dependencies(realhost_tests yav plugin)
yav_discover_tests(realhost_tests realhost PROPERTIES FIXTURES_REQUIRED agent_host LABELS realhost TIMEOUT 900)
# The README's install block, run as written twice: an install, then an update to a newer build.
add_test(NAME realhost.readme_plugin_install_then_update
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/scripts/readme_plugin_update_test.sh ${CMAKE_SOURCE_DIR}/README.md
                 ${YAV_PLUGIN_DIR} ${YAV_AGENT_HOST_DIR}/node_modules/.bin/claude
                 ${CMAKE_SOURCE_DIR}/tests/support/agent_host/model_server.js)
set_tests_properties(realhost.readme_plugin_install_then_update PROPERTIES
  FIXTURES_REQUIRED agent_host LABELS realhost TIMEOUT 600 SKIP_RETURN_CODE 77)
