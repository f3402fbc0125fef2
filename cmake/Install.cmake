# What `cmake --install` puts under the prefix, and the Debian package cpack makes of
# it: the tool in bin, the modules it loads in lib/brevan (where an installed tool looks
# for them), the frei0r filter where frei0r hosts look, and the tool's man page.
set(BREVAN_MODULE_DIR lib/brevan)  # the tool's InstalledModuleDirectory

if(TARGET brevan)
  install(TARGETS brevan RUNTIME DESTINATION bin COMPONENT tool)
  foreach(module Brevan brevan_formats brevan_video brevan_preview_module)
    if(TARGET ${module})
      install(TARGETS ${module} LIBRARY DESTINATION ${BREVAN_MODULE_DIR} COMPONENT tool)
    endif()
  endforeach()
  # The colour configuration used when OCIO names none.
  install(FILES ${PROJECT_SOURCE_DIR}/standalone/colour/config.ocio DESTINATION share/brevan COMPONENT tool)

  # The man page, from the tool's own help by help2man.
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(man ${CMAKE_BINARY_DIR}/man/brevan.1)
    add_custom_command(OUTPUT ${man} ${man}.gz
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:brevan> -DHELP2MAN=${HELP2MAN} -DVERSION=${PROJECT_VERSION}
              -DEXAMPLES=${CMAKE_CURRENT_LIST_DIR}/ManExamples.roff -DOUTPUT=${man} -P ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake
      # Compressed as Debian installs man pages; -n keeps the time out, so builds match.
      COMMAND gzip -9nkf ${man}
      DEPENDS brevan ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake ${CMAKE_CURRENT_LIST_DIR}/ManExamples.roff
      COMMENT "Writing the man page brevan.1")
    add_custom_target(brevan_man ALL DEPENDS ${man} ${man}.gz)
    if(TARGET Brevan)
      add_dependencies(brevan_man Brevan)
    endif()
    install(FILES ${man}.gz DESTINATION share/man/man1 COMPONENT tool)
  else()
    message(WARNING "help2man was not found: no man page is made (install the help2man package)")
  endif()
endif()

# The editors' panels for the frei0r filter, where Kdenlive and Shotcut read them.
if(TARGET brevan_editor_panels)
  install(FILES ${BREVAN_PANELS_DIR}/kdenlive/frei0r_brevan.xml DESTINATION share/kdenlive/effects COMPONENT frei0r)
  install(FILES ${BREVAN_PANELS_DIR}/shotcut/brevan/meta.qml ${BREVAN_PANELS_DIR}/shotcut/brevan/ui.qml
          DESTINATION share/shotcut/qml/filters/brevan COMPONENT frei0r)
endif()

# The package's copyright and changelog, where Debian keeps them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog)
add_custom_target(brevan_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
        DESTINATION share/doc/brevan COMPONENT tool)

set(CPACK_PACKAGE_NAME brevan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reflections of a layer across a floor line: the brevan tool and frei0r filter")
set(CPACK_PACKAGE_DESCRIPTION "Reflections of a layer across a floor line, as on a glossy floor
The reflection fades with its distance from the line, can be skewed,
tinted, made partly transparent and blurred more the farther it lies from
the line, and is combined with the layer in one of three blend styles.
The package holds the brevan command-line tool (stills, frame sequences,
video files, a live preview in the web browser and contact sheets), the
plug-in module it drives, and a frei0r filter for ffmpeg, MLT (Kdenlive,
Shotcut) and GStreamer.")
set(CPACK_PACKAGE_CONTACT "Brevan developers <developers@brevan.dev>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The libraries the binaries link, found by dpkg-shlibdeps, and what the tool needs
# besides: the font of its contact sheets.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
if(TARGET brevan_python)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${BREVAN_PYTHON_DEPENDS}")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg, melt")
include(CPack)
