# Writes the tool's man page with help2man: the tool's --help, then the help of its
# commands and the list of the effect's parameters, each kept as the tool prints it.
# Called with TOOL, HELP2MAN, VERSION and OUTPUT.
set(include ${OUTPUT}.include)
file(WRITE ${include} "")
foreach(section "RENDER OPTIONS|render;--help" "SHEET OPTIONS|sheet;--help" "EFFECT PARAMETERS|params")
  string(REPLACE "|" ";" parts "${section}")
  list(GET parts 0 title)
  list(SUBLIST parts 1 -1 arguments)
  execute_process(COMMAND ${TOOL} ${arguments} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${TOOL} ${arguments} failed")
  endif()
  # roff: backslashes escaped, and no line may start a request.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  file(APPEND ${include} "[${title}]\n.nf\n${text}\n.fi\n")
endforeach()
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${directory})
execute_process(
  COMMAND ${HELP2MAN} --no-info --version-string=${VERSION} --include=${include}
          --name=draw\ a\ layer's\ reflection\ across\ a\ floor\ line --output=${OUTPUT} ${TOOL}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man failed on ${TOOL}")
endif()
