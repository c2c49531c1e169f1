# The Psyche's instructions (plugin/psyche.md), compiled into the library so that a bare binary can
# prime a Psyche session. The generated source changes only when the text does.
set(YAV_PSYCHE_MD ${CMAKE_SOURCE_DIR}/plugin/psyche.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${YAV_PSYCHE_MD})
file(READ ${YAV_PSYCHE_MD} YAV_PSYCHE_MD_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," YAV_PSYCHE_MD_BYTES "${YAV_PSYCHE_MD_HEX}")
set(YAV_PSYCHE_CPP ${CMAKE_BINARY_DIR}/generated/psyche_instructions.cpp)
file(WRITE ${YAV_PSYCHE_CPP}.in
"// Generated from plugin/psyche.md.
#include \"live/wrapper/claude.hpp\"

namespace live::wrapper::claude {
namespace {
constexpr unsigned char kText[] = {${YAV_PSYCHE_MD_BYTES}};
}  // namespace
std::string_view psyche_instructions() { return {reinterpret_cast<const char*>(kText), sizeof kText}; }
}  // namespace live::wrapper::claude
")
configure_file(${YAV_PSYCHE_CPP}.in ${YAV_PSYCHE_CPP} COPYONLY)
target_sources(yavcore PRIVATE ${YAV_PSYCHE_CPP})
