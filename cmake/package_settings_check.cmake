# Read by cpack before it builds a package: a package needs a maintainer, set
# at configure time with -DQUENTOR_PACKAGE_MAINTAINER="Name <address>".
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR
    "The package has no maintainer (\"${CPACK_DEBIAN_PACKAGE_MAINTAINER}\"): configure the build with "
    "-DQUENTOR_PACKAGE_MAINTAINER=\"Name <address>\", e.g. "
    "make package CMAKE_FLAGS='-DQUENTOR_PACKAGE_MAINTAINER=\"Ann Sysop <ann@example.org>\"'")
endif()
