# Installs the files whose place or contents depend on the final prefix, which is known only when
# installing: `cmake --install --prefix DIR` chooses it then, and CPack installs with /usr.
# Included by the install script with these set:
#   CORVANE_SOURCE_DIR   this folder
#   CORVANE_BINARY_DIR   its build folder, for the configured unit
#   CORVANE_SBINDIR, CORVANE_SYSCONFDIR, CORVANE_DOCDIR, CORVANE_UNITDIR
#                        the install folders, relative to the prefix or absolute

# An install folder as it will be on the installed system (without DESTDIR).
function(corvane_full_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

corvane_full_dir(sbindir "${CORVANE_SBINDIR}")
corvane_full_dir(docdir "${CORVANE_DOCDIR}")
corvane_full_dir(unitdir "${CORVANE_UNITDIR}")
# Configuration of a system-wide install goes to /etc, not /usr/etc (as GNUInstallDirs decides
# for a prefix of /usr, but for the prefix given at install time).
if(NOT IS_ABSOLUTE "${CORVANE_SYSCONFDIR}" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  corvane_full_dir(sysconfdir "${CORVANE_SYSCONFDIR}")
endif()

# The unit names the installed corvane-sc, quoted for systemd as the program of a command line (a
# prefix may hold blanks, and '%' would be read as a specifier; the program itself is not subject
# to variable expansion), and the documentation as file URIs.
function(corvane_unit_program var path)
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(REPLACE "%" "%%" path "${path}")
  set(${var} "\"${path}\"" PARENT_SCOPE)
endfunction()
function(corvane_unit_file_uri var path)
  set(uri "file:")
  string(LENGTH "${path}" length)
  if(length GREATER 0)
    math(EXPR last "${length} - 1")
    foreach(i RANGE ${last})
      string(SUBSTRING "${path}" ${i} 1 c)
      if(c MATCHES "^[A-Za-z0-9/._~-]$")
        string(APPEND uri "${c}")
      else()
        string(HEX "${c}" hex)
        string(TOUPPER "${hex}" hex)
        string(REGEX REPLACE "(..)" "%%\\1" hex "${hex}")
        string(APPEND uri "${hex}")
      endif()
    endforeach()
  endif()
  set(${var} "${uri}" PARENT_SCOPE)
endfunction()
corvane_unit_program(CORVANE_SC "${sbindir}/corvane-sc")
corvane_unit_file_uri(CORVANE_DOC_README "${docdir}/README.md")
corvane_unit_file_uri(CORVANE_DOC_PLATFORM "${docdir}/platform.md")
# Configured in a folder of this install's own, so that two installs from one build folder at
# once do not share a file.
string(MD5 stage "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(unit "${CORVANE_BINARY_DIR}/configured-${stage}/corvane-services.service")
configure_file("${CORVANE_SOURCE_DIR}/corvane-services.service.in" "${unit}" @ONLY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${unit}")
file(REMOVE_RECURSE "${CORVANE_BINARY_DIR}/configured-${stage}")

# An example of the cloud settings, without keys: the service reads cloud-settings.json (mode
# 0600) beside it, which the administrator writes.
file(INSTALL DESTINATION "${sysconfdir}/corvane" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${CORVANE_SOURCE_DIR}/cloud-settings.json.example")
