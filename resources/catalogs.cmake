# The wizard's message catalogs: resources/<language>.po, the translations of
# its English texts, compiled by msgfmt at build time and embedded as MOFILE
# 107 to 114. msgfmt fails the build when a translation's printf conversions
# or its "&" accelerator differ from the English text's, and
# vrl_accelerator_check (tools/) when two texts of one window share an
# accelerator (catalog_windows.txt lists the windows).
find_program(VRL_MSGFMT msgfmt REQUIRED)
set(vrl_catalog_windows ${CMAKE_CURRENT_LIST_DIR}/catalog_windows.txt)

set(vrl_catalog_dir ${CMAKE_BINARY_DIR}/resources/catalogs)
set(vrl_catalog_files "")
# Resource number and language, in the order of the resource numbers.
foreach(catalog 107:cs 108:de 109:fr 110:it 111:pl 112:pt_BR 113:ru 114:es)
  string(REPLACE ":" ";" catalog "${catalog}")
  list(GET catalog 0 id)
  list(GET catalog 1 language)
  set(source ${CMAKE_CURRENT_LIST_DIR}/${language}.po)
  set(mo ${vrl_catalog_dir}/${language}.mo)
  add_custom_command(
    OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vrl_catalog_dir}
    COMMAND vrl_accelerator_check ${vrl_catalog_windows} ${source}
    COMMAND ${VRL_MSGFMT} --check-format --check-header --check-domain
            --check-accelerators=& -o ${mo} ${source}
    DEPENDS ${source} ${vrl_catalog_windows} vrl_accelerator_check
    COMMENT "Compiling the ${language} message catalog"
    VERBATIM)
  vrl_resource(MOFILE ${id} ${mo})
  list(APPEND vrl_catalog_files ${mo})
endforeach()
# Executables that embed the resources depend on this target (VrlResources).
add_custom_target(vrl_catalogs DEPENDS ${vrl_catalog_files})
