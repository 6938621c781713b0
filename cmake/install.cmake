# What `cmake --install` puts on the host, as root: the executable with its helper scripts in
# "osx" beside it under the prefix (/opt/corvale by default), and the systemd unit. The service
# runs a helper only when the helper and every directory above it belong to root and no one else
# may write them, so every mode here is explicit rather than taken from the umask or from the
# checkout: directories 0755 (the install's own ones also when they were there before, see
# install-owners.cmake), the executable and the helpers 0755, what the helpers only read (files
# with an extension: sourced shell, awk programs) and the README 0644, the unit 0644.
set(CORVALE_DIR_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
set(CORVALE_PROGRAM_MODE ${CORVALE_DIR_MODE})
set(CORVALE_DATA_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CORVALE_DIR_MODE})

# What the install puts below the prefix, relative to it (the unit, when it lies there too, is
# added by install-owners.cmake).
file(GLOB corvale_osx_files RELATIVE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/osx/*")

# Before anything is copied: the directories the install fills are root's, and nothing else in
# them is another's, or it stops (see install-owners.cmake). The unit's directory, as the host
# sees it, is settled here once.
install(CODE "
  set(corvale_installed \"corvaledriver;README.md;${corvale_osx_files}\")
  set(corvale_unit_dir \"${CORVALE_SYSTEMD_UNIT_DIR}\")
  if(NOT IS_ABSOLUTE \"\${corvale_unit_dir}\")
    set(corvale_unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${corvale_unit_dir}\")
  endif()
  include(\"${PROJECT_SOURCE_DIR}/cmake/install-owners.cmake\")
  corvale_install_prepare_dirs()")

install(TARGETS corvaledriver RUNTIME DESTINATION . PERMISSIONS ${CORVALE_PROGRAM_MODE})
# The unit's Documentation= names the README beside the executable.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . PERMISSIONS ${CORVALE_DATA_MODE})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/osx DESTINATION .
        DIRECTORY_PERMISSIONS ${CORVALE_DIR_MODE}
        FILE_PERMISSIONS ${CORVALE_PROGRAM_MODE}
        PATTERN "*.*" PERMISSIONS ${CORVALE_DATA_MODE})

# The unit names the executable and the helpers by their place under the default prefix; an
# install elsewhere (also --prefix at install time) gets a unit that names that place.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/systemd/corvaledriver.service\" unit)
  string(REPLACE \"/opt/corvale/\" \"\${CMAKE_INSTALL_PREFIX}/\" unit \"\${unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/systemd/corvaledriver.service\" \"\${unit}\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/systemd/corvaledriver.service\"
       DESTINATION \"\${corvale_unit_dir}\" PERMISSIONS ${CORVALE_DATA_MODE})")

# A file that is up to date is not copied again and keeps its owner: as root, hand every file
# installed to root (the directories were settled before the copy).
install(CODE "
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL \"0\")
    set(paths \"\")
    foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      list(APPEND paths \"\$ENV{DESTDIR}\${f}\")
    endforeach()
    execute_process(COMMAND chown 0:0 \${paths} COMMAND_ERROR_IS_FATAL ANY)
  endif()")
