# The agent-host plugin, assembled in <build>/plugin as the host's plugin cache holds one version
# of it: the manifest, the hook registrations, the slash commands, the Psyche's instructions and
# the changelog when the source tree has them, and the yav binary the hooks run, directly in the
# plugin's root.
set(YAV_PLUGIN_DIR ${CMAKE_BINARY_DIR}/plugin)
configure_file(${CMAKE_SOURCE_DIR}/plugin/plugin.json.in ${YAV_PLUGIN_DIR}/.claude-plugin/plugin.json @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/plugin/hooks.json ${YAV_PLUGIN_DIR}/hooks/hooks.json COPYONLY)
# Optional files: picked up when they appear in the source tree.
file(GLOB YAV_PLUGIN_EXTRAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/plugin/psyche.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
set(YAV_PLUGIN_OUTPUTS ${YAV_PLUGIN_DIR}/yav${CMAKE_EXECUTABLE_SUFFIX})
foreach(extra ${YAV_PLUGIN_EXTRAS})
  get_filename_component(name ${extra} NAME)
  add_custom_command(
    OUTPUT ${YAV_PLUGIN_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${extra} ${YAV_PLUGIN_DIR}/${name}
    DEPENDS ${extra})
  list(APPEND YAV_PLUGIN_OUTPUTS ${YAV_PLUGIN_DIR}/${name})
endforeach()
# The slash commands, as skills: the host offers a plugin's skill both as /kdt:<name> and as
# /<name>, a command file only as /kdt:<name>.
file(GLOB_RECURSE YAV_PLUGIN_SKILLS CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/plugin ${CMAKE_SOURCE_DIR}/plugin/skills/*)
foreach(skill ${YAV_PLUGIN_SKILLS})
  add_custom_command(
    OUTPUT ${YAV_PLUGIN_DIR}/${skill}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/plugin/${skill} ${YAV_PLUGIN_DIR}/${skill}
    DEPENDS ${CMAKE_SOURCE_DIR}/plugin/${skill})
  list(APPEND YAV_PLUGIN_OUTPUTS ${YAV_PLUGIN_DIR}/${skill})
endforeach()
add_custom_command(
  OUTPUT ${YAV_PLUGIN_DIR}/yav${CMAKE_EXECUTABLE_SUFFIX}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:yav> ${YAV_PLUGIN_DIR}/yav${CMAKE_EXECUTABLE_SUFFIX}
  DEPENDS yav
  COMMENT "Assembling the plugin directory")
add_custom_target(plugin ALL DEPENDS ${YAV_PLUGIN_OUTPUTS})
