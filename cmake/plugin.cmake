# The agent-host plugin, assembled in <build>/plugin: its manifest, the hook registrations and the
# yav binary they run.
set(YAV_PLUGIN_DIR ${CMAKE_BINARY_DIR}/plugin)
configure_file(${CMAKE_SOURCE_DIR}/plugin/plugin.json.in ${YAV_PLUGIN_DIR}/.claude-plugin/plugin.json @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/plugin/hooks.json ${YAV_PLUGIN_DIR}/hooks/hooks.json COPYONLY)
add_custom_command(
  OUTPUT ${YAV_PLUGIN_DIR}/yav${CMAKE_EXECUTABLE_SUFFIX}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:yav> ${YAV_PLUGIN_DIR}/yav${CMAKE_EXECUTABLE_SUFFIX}
  DEPENDS yav
  COMMENT "Assembling the plugin directory")
add_custom_target(plugin ALL DEPENDS ${YAV_PLUGIN_DIR}/yav${CMAKE_EXECUTABLE_SUFFIX})
