# The program's resources, one vrl_resource(TYPE ID FILE) line each, FILE
# relative to this folder (see cmake/VrlResources.cmake). The version block
# is generated and needs no line here.
# The autostart lister, packed at build time (tools/CMakeLists.txt).
vrl_resource(BIN 210 ${CMAKE_BINARY_DIR}/tools/runvale.lzma)

vrl_resource(XML 200 collection_plan.xml)  # the collection plan

# The wizard's drawings (images/draw_bitmaps.py), white their mask colour:
# the page logo, the copy icon and the program icon, which is kept as a
# bitmap too.
vrl_resource("#2" 103 images/logo.bmp)
vrl_resource("#2" 106 images/copy.bmp)
vrl_resource("#3" 100 images/program_icon.bmp)

# The wizard's message catalogs, MOFILE 107 to 114, compiled at build time.
include(${CMAKE_CURRENT_LIST_DIR}/catalogs.cmake)
