# Run by CPack on the staged files before it packs them: the folders were made
# under the builder's umask, and dpkg creates them on the user's machine with
# the modes they have in the package. A umask of 077 would otherwise ship a
# program folder that only root can enter.
file(GLOB_RECURSE qm_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(qm_path IN LISTS qm_staged ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  if(IS_DIRECTORY "${qm_path}" AND NOT IS_SYMLINK "${qm_path}")
    file(CHMOD "${qm_path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
