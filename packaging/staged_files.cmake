# Runs in CPack after the install into the staging directory and before the
# archive is made.

# The install strips the programs but keeps the compiler's .comment notes,
# which Debian's dh_strip removes as well.
file(GLOB krd_staged_programs LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/*" "${CPACK_TEMPORARY_DIRECTORY}/usr/sbin/*")
foreach(f IN LISTS krd_staged_programs)
  execute_process(COMMAND "${CPACK_KRD_OBJCOPY}" --remove-section=.comment "${f}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${f}")
  endif()
endforeach()

# The install rule makes handover set-user-ID only when the install runs as
# root; the package must carry mode 4755 whoever builds it (the archive
# records root as the owner of every file).
set(krd_staged_handover "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/handover")
if(NOT EXISTS "${krd_staged_handover}")
  message(FATAL_ERROR "handover is missing from the staged package: ${krd_staged_handover}")
endif()
file(CHMOD "${krd_staged_handover}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE SETUID)
