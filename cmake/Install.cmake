# The install layout: the binary, a manual page and shell completions that the
# binary itself generates at build time, and the operator documentation. With
# TABLEROW_INSTALL_SERVICE also the systemd unit, its options file and the
# settings file, at their absolute system paths (the Debian package does this;
# a developer's `cmake --install` leaves /etc and /lib alone).
include(GNUInstallDirs)

option(TABLEROW_INSTALL_SERVICE "Install the systemd unit and the files under /etc" OFF)
set(TABLEROW_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit goes")
set(TABLEROW_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tablerow-exporter" CACHE PATH
  "Where the operator documentation and examples go")

set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(generated_files ${generated}/tablerow_exporter.1.gz ${generated}/bash/tablerow_exporter
  ${generated}/zsh/_tablerow_exporter)
add_custom_command(
  OUTPUT ${generated_files}
  COMMAND ${CMAKE_COMMAND} -DEXPORTER=$<TARGET_FILE:tablerow_exporter>
    -DSECTIONS=${PROJECT_SOURCE_DIR}/packaging/tablerow_exporter.1.sections -DOUT=${generated}
    -P ${PROJECT_SOURCE_DIR}/cmake/GenerateDocs.cmake
  DEPENDS tablerow_exporter ${PROJECT_SOURCE_DIR}/packaging/tablerow_exporter.1.sections
    ${PROJECT_SOURCE_DIR}/cmake/GenerateDocs.cmake
  COMMENT "Generating the manual page and the shell completions"
  VERBATIM)
add_custom_target(tablerow_exporter_docs ALL DEPENDS ${generated_files})

install(TARGETS tablerow_exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${generated}/tablerow_exporter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/bash/tablerow_exporter
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${generated}/zsh/_tablerow_exporter
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
# The documents go into one folder, so their links are rewritten to point
# beside them: README's into docs/, and every one to bench/RESULTS.md (which
# goes along, as the figures' source). Copied again whenever one changes.
set(installed_docs)
foreach(doc README.md docs/operations.md docs/configuration.md docs/performance.md
    docs/kubernetes.md bench/RESULTS.md)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${doc})
  file(READ ${PROJECT_SOURCE_DIR}/${doc} text)
  string(REPLACE "](docs/" "](" text "${text}")
  string(REPLACE "](../bench/RESULTS.md" "](RESULTS.md" text "${text}")
  string(REPLACE "](bench/RESULTS.md" "](RESULTS.md" text "${text}")
  get_filename_component(name ${doc} NAME)
  file(WRITE ${generated}/doc/${name} "${text}")
  list(APPEND installed_docs ${generated}/doc/${name})
endforeach()
install(FILES ${installed_docs} DESTINATION ${TABLEROW_DOC_DIR})
install(FILES
    examples/tablerow-exporter.yaml examples/tablerow-alerts.yml examples/tablerow-alerts_test.yml
    examples/prometheus.yml examples/dashboard.json
  DESTINATION ${TABLEROW_DOC_DIR})

if(TABLEROW_INSTALL_SERVICE)
  install(FILES packaging/tablerow-exporter.service packaging/tablerow-exporter@.service
    DESTINATION ${TABLEROW_SYSTEMD_UNIT_DIR})
  install(FILES packaging/tablerow-exporter.default DESTINATION /etc/default
    RENAME tablerow-exporter)
  # It will hold the database password: never readable by others.
  install(FILES examples/tablerow-exporter.yaml DESTINATION /etc/velmo-exporter
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
