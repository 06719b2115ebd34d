# Runs vrl_accelerator_check on the fixture catalog and wants exactly its
# three problems. cmake -DTOOL=... -DDATA=<testdata folder> -P this file
set(windows ${DATA}/windows.txt)
set(catalog ${DATA}/shared_letter.po)
execute_process(COMMAND ${TOOL} ${windows} ${catalog}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected
"${catalog}: in the window \"page\", \"< &Zpět\" and \"&Zrušit\" both use the accelerator z
${catalog}: no message \"&Help\" of the window \"dialog\" (${windows}:7)
${catalog}: in the window \"dialog\", \"&Add\" and \"&Anything && more\" both use the accelerator a
")
if(NOT code EQUAL 1)
  message(FATAL_ERROR "exit code ${code}, not 1\n${err}")
endif()
if(NOT err STREQUAL expected)
  message(FATAL_ERROR "standard error:\n${err}\nwanted:\n${expected}")
endif()
