# The Inter faces of the plot renderer: instanced from the variable fonts of the
# fontpkg-inter package with fontTools, checked against the metrics the text layout
# relies on, and linked into kr_viz_render as constant data. Nothing is committed.
set(KR_FONT_DIR "${CMAKE_CURRENT_BINARY_DIR}/inter_fonts")
set(KR_FONT_SOURCE "${KR_FONT_DIR}/font_data.cpp")
add_custom_command(
  OUTPUT "${KR_FONT_SOURCE}"
  COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_inter_fonts.py" "${KR_FONT_DIR}"
          "${KR_FONT_SOURCE}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_inter_fonts.py"
  COMMENT "Instancing the Inter faces"
  VERBATIM)
target_sources(kr_viz_render PRIVATE "${KR_FONT_SOURCE}")
