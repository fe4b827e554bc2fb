# The Debian package, built by CPack ("make package", or cpack -G DEB in the
# build directory). It holds what "make install" installs: quentor and
# quentor-tree in bin, their manual pages in share/man/man1, the README and the
# guides in share/doc/quentor, all under /usr.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quentor")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the quentor developers")
set(CPACK_PACKAGE_CONTACT "the quentor developers <quentor@localhost>")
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

include(CPack)
