# cmake -DEXPORTER=<binary> -DSECTIONS=<roff file> -DOUT=<folder> -P GenerateDocs.cmake
#
# Writes what the binary prints for its hidden options: OUT/tablerow_exporter.1.gz
# (the page of --help-man, completed below), OUT/bash/tablerow_exporter and
# OUT/zsh/_tablerow_exporter. The start-up's version line goes to standard
# error and is dropped.
function(capture option file)
  execute_process(COMMAND ${EXPORTER} ${option} OUTPUT_FILE ${file} ERROR_VARIABLE err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EXPORTER} ${option} failed (${rc}): ${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${OUT}/bash ${OUT}/zsh)
capture(--completion-script-bash ${OUT}/bash/tablerow_exporter)
capture(--completion-script-zsh ${OUT}/zsh/_tablerow_exporter)
capture(--help-man ${OUT}/tablerow_exporter.1.generated)

# The page gets a one-line description after the name (what whatis and
# apropos show), a DESCRIPTION section before the options, and the sections of
# SECTIONS that follow it after them.
file(READ ${OUT}/tablerow_exporter.1.generated page)
file(READ ${SECTIONS} sections)
set(name ".SH \"NAME\"\ntablerow_exporter\n")
set(options ".SH \"OPTIONS\"\n")
string(FIND "${page}" "${name}" name_at)
string(FIND "${page}" "${options}" options_at)
string(FIND "${sections}" ".SH \"FILES\"" files_at)
if(name_at EQUAL -1 OR options_at EQUAL -1 OR files_at EQUAL -1)
  message(FATAL_ERROR "${EXPORTER} --help-man: not the manual page expected")
endif()
string(SUBSTRING "${sections}" 0 ${files_at} description)
string(SUBSTRING "${sections}" ${files_at} -1 rest)
string(REPLACE "${name}"
  ".SH \"NAME\"\ntablerow_exporter \\- Prometheus exporter of the row counts of MySQL tables\n"
  page "${page}")
string(REPLACE "${options}" "${description}${options}" page "${page}")
file(WRITE ${OUT}/tablerow_exporter.1 "${page}${rest}")
file(REMOVE ${OUT}/tablerow_exporter.1.generated)
# -n: no name or time stamp in the gzip header, so the file is reproducible.
execute_process(COMMAND gzip -9nf ${OUT}/tablerow_exporter.1 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${OUT}/tablerow_exporter.1 failed")
endif()
