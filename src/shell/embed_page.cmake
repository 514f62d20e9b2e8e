# tallyfern_embed_page_files(<target> DIST_DIR <dir> FUNCTION <name> [DEPENDS <files>...])
#
# Defines the static library <target> holding every file of DIST_DIR Brotli-compressed,
# reached through `const tallyfern::EmbeddedPage& tallyfern::<name>()`. The source is
# regenerated when a dependency changes, and replaced only when its content differs.
function(tallyfern_embed_page_files target)
  cmake_parse_arguments(ARG "" "DIST_DIR;FUNCTION" "DEPENDS" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND tallyfern_embed_page ${ARG_DIST_DIR} ${output} ${ARG_FUNCTION}
    DEPENDS tallyfern_embed_page ${ARG_DEPENDS}
    COMMENT "Embedding the page files of ${ARG_DIST_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${output})
  target_link_libraries(${target} PUBLIC tallyfern_shell_core)
endfunction()
