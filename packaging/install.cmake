# What "cmake --install" puts where, and the Debian package made from the same install
# ("ninja package" or "cpack -G DEB" in the build folder: gantrel_<version>_<arch>.deb). The
# binaries themselves are installed by src/CMakeLists.txt and browse/CMakeLists.txt to bin/.

# The manual pages, the README (which the page names), the changelog and the
# copyright, where Debian keeps them; all but the copyright compressed as Debian does
# (gzip -9n). Compressed when CMake runs, which an edit of any of them brings about, so that an
# install needs nothing built but the binaries.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
foreach(doc docs/gantrel.8 docs/gantrel-browse.1 README.md packaging/deb/changelog)
  get_filename_component(name ${doc} NAME)
  execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/${doc}
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${doc})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/gantrel.8.gz DESTINATION share/man/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/gantrel-browse.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.md.gz
  ${CMAKE_BINARY_DIR}/packaging/changelog.gz packaging/deb/copyright
  DESTINATION share/doc/gantrel)
# The reference the README links (docs/*.md) and the examples, beside it and uncompressed, so that
# the links of the README and of these documents lead to the installed files as they do in the
# repository. Nothing links to the README itself, which stays compressed.
file(GLOB reference CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${reference} DESTINATION share/doc/gantrel/docs)
install(DIRECTORY examples/ DESTINATION share/doc/gantrel/examples)

# The template unit, its ExecStart pointing at the binary under the prefix of this install
# (/usr/bin/gantrel in the package, /usr/local/bin/gantrel by default from source). It is
# written at install time, when the prefix is known, straight into the (DESTDIR) tree, so that
# concurrent installs into different trees share no file.
set(unit_source ${CMAKE_SOURCE_DIR}/examples/systemd/gantrel@.service)
install(CODE "
  set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  set(unit_file \"\$ENV{DESTDIR}\${unit_dir}/gantrel@.service\")
  file(READ [[${unit_source}]] unit)
  string(REPLACE /usr/bin/gantrel \"\${CMAKE_INSTALL_PREFIX}/bin/gantrel\" unit \"\${unit}\")
  message(STATUS \"Installing: \${unit_file}\")
  file(WRITE \"\${unit_file}\" \"\${unit}\")
  file(CHMOD \"\${unit_file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/gantrel@.service\")
")
install(FILES examples/systemd/gantrel.sysusers DESTINATION lib/sysusers.d RENAME gantrel.conf)

# The unit reads /etc/gantrel/NAME.env whatever the prefix; the examples there are the package's
# configuration files.
install(FILES examples/systemd/example.env DESTINATION /etc/gantrel)
install(FILES examples/nodes.yaml DESTINATION /etc/gantrel RENAME example.yaml)

# One version: the project's (CMakeLists.txt), which the binary reports (-version,
# gantrel_build_info), the package carries and the changelog's first entry must name.
file(STRINGS packaging/deb/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^gantrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog must begin with an entry for version "
    "${PROJECT_VERSION}, the project's (CMakeLists.txt)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/deb/changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
  "gantrel maintainers <maintainers@users.noreply.c-seed-b57345c0.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "OPC UA node values as Prometheus metrics
gantrel connects to one OPC UA server (opc.tcp, with or without message
security), subscribes to a list of nodes and serves each node's latest value,
or one bit of it, as a Prometheus gauge on /metrics.
.
The package holds the binary, a hardened systemd unit gantrel@.service (one
instance per OPC UA server, options in /etc/gantrel/NAME.env), the gantrel
system user, gantrel-browse (which writes a node list from the server's
address space) and their manual pages. Installing it starts and enables
nothing.")
# The shared libraries the binary links, and systemd-sysusers for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/deb/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
  ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
  ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package test builds the package from this build folder and installs it into a scratch root.
if(BUILD_TESTING AND NOT GANTREL_SANITIZE)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME package
    COMMAND ${Python3_EXECUTABLE} -m unittest -v package_test
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/package)
  set_tests_properties(package PROPERTIES
    ENVIRONMENT "GANTREL_BUILD_DIR=${CMAKE_BINARY_DIR};CPACK=${CMAKE_CPACK_COMMAND}"
    TIMEOUT 300 LABELS package)
endif()
