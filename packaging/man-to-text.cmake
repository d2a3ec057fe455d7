# A man page as a plain text page for Notepad: ASCII, no overstriking or escapes, ragged right
# without hyphenation (so that a search finds every word), lines ended by CR LF.
#   cmake -DGROFF=groff -DPAGE=FILE.1 -DOUTPUT=FILE.txt -P man-to-text.cmake
file(READ ${PAGE} page)
file(WRITE ${OUTPUT}.roff ".ad l\n${page}")
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -rHY=0 ${OUTPUT}.roff
  OUTPUT_VARIABLE text ERROR_VARIABLE problems RESULT_VARIABLE failed)
file(REMOVE ${OUTPUT}.roff)
if(failed OR NOT problems STREQUAL "")
  message(FATAL_ERROR "groff could not render ${PAGE}: ${failed}\n${problems}")
endif()
string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
string(REGEX REPLACE "^\n+" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT}.part "${text}")
file(RENAME ${OUTPUT}.part ${OUTPUT})
