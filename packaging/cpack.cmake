# The Debian package of the three tools: `cpack -G DEB` in a build tree
# (see packaging/check_package.sh, which also runs lintian on it).

set(KRD_DEB_MAINTAINER "korandi maintainers <maintainers@korandi.example>" CACHE STRING
    "Maintainer field of the Debian package")
set(KRD_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")

# What Debian's dpkg-buildflags gives every package, for the installed
# programs: fortified libc calls, a stack protector, read-only relocations
# bound at start-up, and no build directory in the binaries, so that two
# builds of the same source give the same bytes wherever they ran. The
# sanitizer tree keeps its own flags; fortification needs optimisation.
if(NOT KRD_SANITIZE)
  foreach(krd_target slotcommon slotbind slotunbind handover)
    if(TARGET ${krd_target})
      target_compile_options(${krd_target} PRIVATE
        -fstack-protector-strong
        -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
        -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
      target_compile_definitions(${krd_target} PRIVATE
        $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
      target_link_options(${krd_target} PRIVATE LINKER:-z,relro LINKER:-z,now)
    endif()
  endforeach()
endif()

# Files every Debian package carries: copyright, changelog, and the lintian
# overrides, each with the reason for it.
set(krd_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/korandi-tools)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9 -n -f -k changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
  VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${krd_doc_dir})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME korandi-tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korandi-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR korandi)
set(CPACK_PACKAGE_CONTACT "${KRD_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "privileged housekeeping tools of the korandi product")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "slotbind binds a directory to a numbered slot of the product's file store
through a systemd mount unit that it enables and starts; slotunbind
releases the slot again. handover, installed set-user-ID root, lets a
member of krdgroup give the product's files to another product user.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KRD_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KRD_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Finishes the staged files: strips what dh_strip strips and gives handover
# its mode, so that the package carries it and no maintainer script has to
# set it after unpacking.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/staged_files.cmake)
set(CPACK_KRD_OBJCOPY "${CMAKE_OBJCOPY}")

include(CPack)
