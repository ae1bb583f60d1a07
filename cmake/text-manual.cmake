# Renders the manual page IN as plain text into OUT, with CR LF line ends for
# Windows' editors: no bold, underline or other overstriking.
#   cmake -DGROFF=groff -DIN=facetor.1 -DOUT=facetor.txt -P text-manual.cmake
execute_process(COMMAND ${GROFF} -man -rHY=0 -Tascii -P-c -P-b -P-o -P-u ${IN}
                OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff could not render ${IN}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
