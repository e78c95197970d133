# The Debian package of the four tools: `cpack -G DEB` in a build tree
# (see packaging/check_package.sh, which also runs lintian on it). The
# version is KRD_VERSION (top-level CMakeLists.txt), the revision
# KRD_DEB_RELEASE; README.md has the release steps.

# One contact for the whole package: the control file's Maintainer, the
# changelog entry's trailer and the copyright file's Upstream-Contact.
set(KRD_DEB_MAINTAINER "korandi maintainers <maintainers@korandi.example>" CACHE STRING
    "Maintainer and contact of the Debian package: NAME <ADDRESS>")
set(KRD_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")
if(NOT KRD_DEB_MAINTAINER MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<> ]+>$")
  message(FATAL_ERROR "KRD_DEB_MAINTAINER \"${KRD_DEB_MAINTAINER}\" is not of the form NAME <ADDRESS>")
endif()
if(NOT KRD_DEB_RELEASE MATCHES "^[A-Za-z0-9.+~]+$")
  message(FATAL_ERROR "KRD_DEB_RELEASE \"${KRD_DEB_RELEASE}\" is not a package revision: only "
                      "letters, digits, '.', '+' and '~'")
endif()
if(DEFINED CACHE{CPACK_DEBIAN_PACKAGE_VERSION})
  message(WARNING "CPACK_DEBIAN_PACKAGE_VERSION is ignored: the package version is "
                  "KRD_VERSION, which the changelog and the manual pages name as well")
endif()

# What Debian's dpkg-buildflags gives every package, for the installed
# programs: fortified libc calls, a stack protector, read-only relocations
# bound at start-up, and no build directory in the binaries, so that two
# builds of the same source give the same bytes wherever they ran. The
# sanitizer tree keeps its own flags; fortification needs optimisation.
# Every program, and every library built from the programs' own sources
# (handover is linked from one per part of its run), gets them; tests and
# preloaded helpers do not.
if(NOT KRD_SANITIZE)
  foreach(krd_dir slotbind handover)
    get_property(krd_dir_targets DIRECTORY ${CMAKE_SOURCE_DIR}/${krd_dir}
                 PROPERTY BUILDSYSTEM_TARGETS)
    foreach(krd_target IN LISTS krd_dir_targets)
      get_target_property(krd_type ${krd_target} TYPE)
      get_target_property(krd_sources ${krd_target} SOURCES)
      list(FILTER krd_sources EXCLUDE REGEX "^src/")
      if(NOT krd_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR krd_sources)
        continue()
      endif()
      target_compile_options(${krd_target} PRIVATE
        -fstack-protector-strong
        -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
        -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
      target_compile_definitions(${krd_target} PRIVATE
        $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
      target_link_options(${krd_target} PRIVATE LINKER:-z,relro LINKER:-z,now)
    endforeach()
  endforeach()
endif()

# Files every Debian package carries: copyright, changelog, and the lintian
# overrides, each with the reason for it.
set(krd_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/korandi-tools)

# The changelog entry's date is SOURCE_DATE_EPOCH when the build sets it,
# else the time of the last commit, so that two builds of one commit write
# the same entry. An unpacked source archive has no commit to ask (and git
# must not answer for a checkout that merely contains it); `git archive`
# gives every file the commit's time, so the top-level CMakeLists.txt's
# time stands in.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(krd_release_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(krd_release_epoch_from "SOURCE_DATE_EPOCH")
else()
  find_package(Git QUIET)
  set(krd_release_epoch "")
  if(GIT_FOUND)
    cmake_path(GET CMAKE_SOURCE_DIR PARENT_PATH krd_source_parent)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env GIT_CEILING_DIRECTORIES=${krd_source_parent}
              ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE krd_release_epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(krd_release_epoch_from "the last commit")
  if(krd_release_epoch STREQUAL "")
    file(TIMESTAMP ${CMAKE_SOURCE_DIR}/CMakeLists.txt krd_release_epoch "%s" UTC)
    set(krd_release_epoch_from "the time of CMakeLists.txt (not a git checkout)")
  endif()
endif()
if(NOT krd_release_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH \"${krd_release_epoch}\" is not a number of seconds")
endif()
# date -R writes the changelog's date format, in English whatever the locale.
execute_process(COMMAND date -u -R -d @${krd_release_epoch}
                OUTPUT_VARIABLE KRD_DEB_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Package ${KRD_VERSION}-${KRD_DEB_RELEASE}, changelog dated ${KRD_DEB_CHANGELOG_DATE}, "
               "from ${krd_release_epoch_from}")

# The entry's distribution, korandi, says that the package is the product's
# own and not an upload to Debian (unstable would claim one, UNRELEASED that
# the build is not a release). lintian checks distribution names only in
# .changes files of uploads, which a product package never has.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9 -n -f -k changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
  VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)

# lintian wants the first upload of a package to Debian to close its ITP
# bug: it asks that of every package whose changelog holds a single entry of
# revision 1. Ours always holds a single entry, so every revision-1 release
# needs the override and no other may carry it: lintian reports an override
# that it did not use.
set(krd_override_files ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides)
if(KRD_DEB_RELEASE STREQUAL "1")
  list(APPEND krd_override_files ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides.revision-1)
endif()
set(krd_overrides "")
foreach(f IN LISTS krd_override_files)
  file(READ ${f} krd_override_text)
  string(APPEND krd_overrides "${krd_override_text}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${krd_override_files})
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/lintian-overrides CONTENT "${krd_overrides}" @ONLY)

# These describe the package, so they go into the package only: a plain
# `cmake --install` leaves them out (EXCLUDE_FROM_ALL), and CPack installs
# their component besides everything else.
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${krd_doc_dir}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_BINARY_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME korandi-tools
        COMPONENT debian EXCLUDE_FROM_ALL)
# What the package holds, so that a tree made only to package (the release
# gate's) builds that and not the tests.
add_custom_target(krd_package_content)
add_dependencies(krd_package_content slotbind slotunbind slotlist handover man_pages deb_changelog)

set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korandi-tools)
set(CPACK_PACKAGE_VERSION ${KRD_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${KRD_VERSION})
set(CPACK_PACKAGE_VENDOR korandi)
set(CPACK_PACKAGE_CONTACT "${KRD_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "privileged housekeeping tools of the korandi product")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "slotbind binds a directory to a numbered slot of the product's file store
through a systemd mount unit that it enables and starts; slotunbind
releases the slot again; slotlist, for any user, shows every slot and
names each way in which it drifts from what slotbind set up. handover,
installed set-user-ID root, lets a member of krdgroup give the product's
files to another product user.
.
The slot tools do their work through the systemd service manager, which
they reach over the system D-Bus; hence the package recommends systemd and
the D-Bus system message bus. handover needs neither. The package creates
no accounts: the groups krdgroup and dudaviz and the product's users are
the administrator's to create. Bash completion comes with all four.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KRD_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KRD_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, dbus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Finishes the staged files: strips what dh_strip strips and gives handover
# its mode, so that the package carries it and no maintainer script has to
# set it after unpacking.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/staged_files.cmake)
set(CPACK_KRD_OBJCOPY "${CMAKE_OBJCOPY}")

include(CPack)
