# cmake -DGROFF=... -DPAGES=FOLDER -DOUT=FOLDER -P ManTextScript.cmake
# Renders each manual page FOLDER/NAME.1 as plain text OUT/NAME.txt, for systems without a
# manual reader: no overstrikes or colour codes, no hyphenation (a flag is never split), left
# aligned, and CRLF line ends, which every Windows editor shows as lines.
foreach(var GROFF PAGES OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManTextScript.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUT})  # no page of a command that has gone
file(MAKE_DIRECTORY ${OUT})
file(GLOB pages ${PAGES}/*.1)
if(NOT pages)
  message(FATAL_ERROR "ManTextScript.cmake: no manual pages in ${PAGES}")
endif()
foreach(page ${pages})
  get_filename_component(name ${page} NAME_WLE)
  # ".ad l" comes first so that it holds for the whole page; the man macros never re-adjust.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo ".ad l"
    COMMAND ${GROFF} -man -Tutf8 -rHY=0 -P-cbou -ww - ${page}
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff could not render ${page} (${status}): ${errors}")
  endif()
  # groff leaves the page's top margin as blank lines, and ends with a few.
  string(REGEX REPLACE "^\n+" "" text "${text}")
  string(REGEX REPLACE "\n+$" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUT}/${name}.txt "${text}")
endforeach()
