# embed_file(<target> <symbol> <input> [BROTLI]): compiles <input> into <target> as a constant byte
# array `<symbol>` with `<symbol>_size`, brotli-compressed at build time when BROTLI is given.
add_executable(doravik_embed ${CMAKE_CURRENT_LIST_DIR}/embed.cpp)
target_link_libraries(doravik_embed PRIVATE PkgConfig::BROTLI)
set_target_properties(doravik_embed PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")

function(embed_file target symbol input)
  cmake_parse_arguments(EMBED "BROTLI" "" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  set(mode raw)
  if(EMBED_BROTLI)
    set(mode brotli)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
    COMMAND doravik_embed ${mode} ${symbol} ${input} ${out}
    DEPENDS doravik_embed ${input}
    COMMENT "Embedding ${input}")
  target_sources(${target} PRIVATE ${out})
endfunction()
