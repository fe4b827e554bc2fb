# The Debian package, built by CPack ("make package", or cpack -G DEB in the
# build directory). It holds what "make install" installs: quentor and
# quentor-tree in bin, their manual pages in share/man/man1, the README, the
# guides, the copyright file and the Debian changelog in share/doc/quentor,
# all under /usr.
include(GNUInstallDirs)

# Whoever builds the package is its maintainer and names himself; packaging
# (cpack, make package) refuses the default.
set(QUENTOR_PACKAGE_MAINTAINER_UNSET "unset <set QUENTOR_PACKAGE_MAINTAINER>")
set(QUENTOR_PACKAGE_MAINTAINER "${QUENTOR_PACKAGE_MAINTAINER_UNSET}" CACHE STRING
    "Maintainer of the Debian package: \"Name <address>\"")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quentor")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The Debian revision: the package's version is the program's plus "-1".
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(QUENTOR_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_PACKAGE_VENDOR "The quentor developers")
set(CPACK_PACKAGE_CONTACT "${QUENTOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUENTOR_PACKAGE_MAINTAINER}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/package_settings_check.cmake")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reply linker for Squish, JAM and *.MSG message bases")
# The extended description, one line per element and no blank in front:
# CPack puts exactly one blank before every line and turns an empty element
# into " ." (a line that already begins with a blank would come out with two,
# which Debian shows as preformatted text). .ci/package-check.sh checks the
# result.
set(QUENTOR_DEB_DESCRIPTION
  "quentor links the replies of FidoNet echomail and netmail areas kept in"
  "Squish, JAM and *.MSG message bases: it matches the REPLY and MSGID"
  "control lines of"
  "each area and writes the links into the message headers, so that message"
  "readers show threads. It is run after every toss, on the areas named in"
  "the tosser's import log, and reads the areas of a fidoconfig, squish.cfg"
  "or GoldED+ configuration."
  ""
  "quentor-tree shows an area's threads as a tree and checks their links.")
string(REPLACE ";" "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${QUENTOR_DEB_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)

# Dependencies from the binaries themselves when dpkg-shlibdeps (dpkg-dev) is
# there; otherwise the C and C++ runtime by name.
find_program(QUENTOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUENTOR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# The copyright file, in Debian's machine-readable format, made from LICENSE:
# its copyright line, and the licence text (MIT, which Debian calls Expat).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE QUENTOR_LICENCE)
string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]+)\n" QUENTOR_COPYRIGHT_LINE "${QUENTOR_LICENCE}")
if(NOT QUENTOR_COPYRIGHT_LINE)
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) <years> <holder>\"")
endif()
set(QUENTOR_COPYRIGHT "${CMAKE_MATCH_1}")
# The licence text: everything after the copyright line.
string(REGEX REPLACE "^.*\nCopyright \\(c\\) [^\n]+\n" "" QUENTOR_LICENCE_TEXT "${QUENTOR_LICENCE}")
string(STRIP "${QUENTOR_LICENCE_TEXT}" QUENTOR_LICENCE_TEXT)
# Every line behind one blank, an empty line as " .".
string(REGEX REPLACE "\n\n+" "\n.\n" QUENTOR_LICENCE_TEXT "${QUENTOR_LICENCE_TEXT}")
string(REPLACE "\n" "\n " QUENTOR_LICENCE_TEXT "${QUENTOR_LICENCE_TEXT}")
file(WRITE ${PROJECT_BINARY_DIR}/package/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: quentor\n"
  "\n"
  "Files: *\n"
  "Copyright: ${QUENTOR_COPYRIGHT}\n"
  "License: Expat\n"
  " ${QUENTOR_LICENCE_TEXT}\n")
install(FILES ${PROJECT_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian changelog, its latest entry of this version, signed by the
# maintainer; installed only once a maintainer is set.
find_program(QUENTOR_GZIP gzip)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${PROJECT_BINARY_DIR}/package/changelog.Debian
               @ONLY)
execute_process(COMMAND ${QUENTOR_GZIP} -9n -c ${PROJECT_BINARY_DIR}/package/changelog.Debian
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/package/changelog.Debian.gz
                RESULT_VARIABLE QUENTOR_GZIP_FAILED)
if(QUENTOR_GZIP_FAILED)
  message(FATAL_ERROR "gzip could not compress the Debian changelog")
endif()
if(NOT QUENTOR_PACKAGE_MAINTAINER STREQUAL QUENTOR_PACKAGE_MAINTAINER_UNSET)
  install(FILES ${PROJECT_BINARY_DIR}/package/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(CPack)
