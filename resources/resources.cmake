# The program's resources, one vrl_resource(TYPE ID FILE) line each, FILE
# relative to this folder (see cmake/VrlResources.cmake). The version block
# is generated and needs no line here.

vrl_resource(XML 200 collection_plan.xml)  # the collection plan
