# The page bridge: page-side scripts, transport and the permission check in front of every call.
# Kept apart from quarn_shell: the window builder reaches it through a web-view hook.
pkg_check_modules(QUARN_BRIDGE_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
add_library(quarn_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_api.cpp)
target_link_libraries(quarn_bridge PUBLIC quarn_shell_api quarn_permissions PkgConfig::QUARN_BRIDGE_WEBKIT)
