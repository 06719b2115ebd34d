# The program's resources: files embedded into an executable at build time
# as a table keyed by (type, id), which vrl::files::find_resource reads
# (core/process/resources.h). Each executable that embeds them also gets its version
# block, generated from the options below in the VS_VERSIONINFO layout.
#
# resources/resources.cmake lists the resources, one line each:
#   vrl_resource(XML 200 collection_plan.xml)    # a file of resources/
#   vrl_resource("#2" 301 images/logo.bmp)      # a numbered Windows type
# and vrl_embed_resources(<executable>) embeds all of them.

set(VRL_PRODUCT_ID "vorel-av" CACHE STRING
    "ProductId of the version block: the brand id, a dash and the product type code")
set(VRL_MODULE_ID "" CACHE STRING "ModuleId of the version block (may be empty)")
set(VRL_COMPANY_NAME "Vorel Software" CACHE STRING "CompanyName of the version block")

# vrl_resource(TYPE ID FILE): FILE relative to resources/.
function(vrl_resource type id file)
  get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}/resources")
  set_property(GLOBAL APPEND PROPERTY VRL_RESOURCES "${type}" "${id}" "${path}")
endfunction()

# vrl_embed_resources(TARGET [EXTRA TYPE ID FILE ...])
# Embeds the version block, every vrl_resource and the EXTRA ones (test
# fixtures) into TARGET; an EXTRA one takes the place of a vrl_resource of
# the same type and id. Call it in the folder that defines TARGET; a target
# that is not built in this configuration is passed over.
function(vrl_embed_resources target)
  if(NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  get_property(listed GLOBAL PROPERTY VRL_RESOURCES)
  set(args "")
  set(files "")
  set(extra_keys "")
  list(LENGTH ARG_EXTRA extra_count)
  if(extra_count GREATER 0)
    math(EXPR last "${extra_count} - 1")
    foreach(i RANGE 0 ${last} 3)
      math(EXPR j "${i} + 1")
      list(GET ARG_EXTRA ${i} type)
      list(GET ARG_EXTRA ${j} id)
      list(APPEND extra_keys "${type}:${id}")
    endforeach()
  endif()
  list(LENGTH listed listed_count)
  set(all ${listed} ${ARG_EXTRA})
  list(LENGTH all count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 3)
      math(EXPR j "${i} + 1")
      math(EXPR k "${i} + 2")
      list(GET all ${i} type)
      list(GET all ${j} id)
      list(GET all ${k} file)
      if(i LESS listed_count AND "${type}:${id}" IN_LIST extra_keys)
        continue()
      endif()
      get_filename_component(file "${file}" ABSOLUTE)
      list(APPEND args --resource ${type} ${id} ${file})
      list(APPEND files ${file})
    endforeach()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.resources)
  set(version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  add_custom_command(
    OUTPUT ${dir}/resources.cpp ${dir}/version.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND vrl_resource_compiler
            --output=${dir}/resources.cpp --version-block=${dir}/version.bin
            --product-id=${VRL_PRODUCT_ID} --module-id=${VRL_MODULE_ID}
            --company=${VRL_COMPANY_NAME} --product-name=Caddiwex
            "--description=Caddiwex support tool"
            "--copyright=Copyright (C) ${VRL_COMPANY_NAME}"
            --file-version=${version} --product-version=${version}
            --original-filename=$<TARGET_FILE_NAME:${target}>
            ${args}
    DEPENDS vrl_resource_compiler ${files}
    COMMENT "Embedding the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${dir}/resources.cpp)
  # Resources made at build time (the packed tools, the message catalogs)
  # come first.
  add_dependencies(${target} vrl_packed_tools vrl_catalogs)
endfunction()
