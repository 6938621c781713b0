# Owners and modes of the directories `cmake --install` creates or fills, run by the install
# script itself. The service runs a helper only when the helper and every directory above it,
# resolved, belong to root and no one else may write them (a sticky directory such as /tmp does
# not count as writable), and systemd runs whatever the unit names without such a check: a
# directory on those paths that someone else owns or may write lets that someone replace what
# runs as root.
#
# So the prefix and the directories below it that the install fills (it owns them) are handed to
# root with mode 0755 before anything is copied into them, whoever created them. A directory
# above the prefix, and the unit's directory when it lies outside the prefix, is shared with the
# rest of the host: when it is already there it is checked, never changed, and the install stops
# when it fails the service's rule; when it is not there the install creates it, root's and 0755.
# With DESTDIR the walk ends below the staging directory, which is not part of the host.
#
# Whoever owned the prefix before may have left files of their own in it: the install hands only
# what it puts there to root, so such a file, or a link of theirs, would keep its owner beside
# the helpers. The install stops before it copies anything and names them; what it puts there
# itself is made root's whoever had it.
#
# Expects CMAKE_INSTALL_PREFIX (as the host sees it), corvale_unit_dir (absolute, as the host
# sees it) and corvale_installed (what the install puts below the prefix, relative to it);
# defines corvale_install_prepare_dirs().

# Why the existing `path` fails the service's rule, or empty when it passes; `path` is not
# resolved here.
function(_corvale_untrusted_reason path out)
  execute_process(COMMAND ls -ldn -- "${path}" OUTPUT_VARIABLE line RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(STRIP "${err}" err)
    set(${out} "${path} cannot be examined: ${err}" PARENT_SCOPE)
    return()
  endif()
  # e.g. "drwxrwxrwt 12 0 0 4096 ..."; the mode may be followed by '.', '+' or '@'.
  if(NOT line MATCHES "^.(...)(...)(...)[^ ]*[ ]+[0-9]+[ ]+([0-9]+)[ ]")
    set(${out} "${path} cannot be examined: unexpected listing '${line}'" PARENT_SCOPE)
    return()
  endif()
  set(group "${CMAKE_MATCH_2}")
  set(other "${CMAKE_MATCH_3}")
  set(uid "${CMAKE_MATCH_4}")
  if(NOT uid STREQUAL "0")
    set(${out} "${path} is not owned by root" PARENT_SCOPE)
  elseif((group MATCHES "^.w" OR other MATCHES "^.w") AND NOT (line MATCHES "^d" AND other MATCHES "[tT]$"))
    set(${out} "${path} is writable by group or others" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Stops the install unless the existing `path`, resolved, and every directory above it up to the
# staging directory (or up to / without one) pass the service's rule.
function(_corvale_require_trusted path why)
  file(REAL_PATH "${path}" at)
  set(stop "/")
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    file(REAL_PATH "$ENV{DESTDIR}" stage)
    string(FIND "${at}/" "${stage}/" pos)
    if(pos EQUAL 0)
      set(stop "${stage}")
    endif()
  endif()
  while(NOT at STREQUAL stop)
    _corvale_untrusted_reason("${at}" reason)
    if(reason)
      message(FATAL_ERROR
        "${reason}: ${why}. The service runs its helpers, and systemd the unit's commands, as "
        "root only from directories that root owns and no one else may write. Correct it, or "
        "install elsewhere.")
    endif()
    get_filename_component(at "${at}" DIRECTORY)
  endwhile()
  if(stop STREQUAL "/")
    _corvale_untrusted_reason("/" reason)
    if(reason)
      message(FATAL_ERROR "${reason}: ${why}.")
    endif()
  endif()
endfunction()

# Makes the directory root's with mode 0755, creating it when missing; mkdir -m so that it is
# never, even briefly, as open as the installer's umask would make it.
function(_corvale_own_dir path)
  if(NOT IS_DIRECTORY "${path}")
    execute_process(COMMAND mkdir -m 0755 -- "${path}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND chown 0:0 -- "${path}" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endfunction()

# The host directory `dir` (a directory of the host shared with the rest of it) and the ones
# above it: the existing ones are checked, the missing ones created from the top down.
function(_corvale_prepare_shared dir)
  set(missing "")
  set(at "${dir}")
  while(NOT IS_DIRECTORY "$ENV{DESTDIR}${at}")
    if(at STREQUAL "" OR at STREQUAL "/")
      message(FATAL_ERROR "Cannot install into ${dir}: no directory above it to start from")
    endif()
    list(PREPEND missing "${at}")
    get_filename_component(at "${at}" DIRECTORY)
  endwhile()
  if(at STREQUAL dir)
    set(why "the install fills ${dir}")
  else()
    set(why "it lies above ${dir}, which the install fills")
  endif()
  _corvale_require_trusted("$ENV{DESTDIR}${at}" "${why}")
  foreach(d IN LISTS missing)
    _corvale_own_dir("$ENV{DESTDIR}${d}")
  endforeach()
endfunction()

function(corvale_install_prepare_dirs)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uid STREQUAL "0")
    if("$ENV{DESTDIR}" STREQUAL "")
      message(FATAL_ERROR
        "Installing onto this host needs root: the service runs its helpers only when root owns "
        "them and every directory above them (DESTDIR=DIR stages the layout below DIR instead).")
    endif()
    message(STATUS "Not root: owners below $ENV{DESTDIR} are left to whoever installs the staged "
                   "layout on a host")
    return()
  endif()
  if(NOT "$ENV{DESTDIR}" STREQUAL "" AND NOT IS_DIRECTORY "$ENV{DESTDIR}")
    _corvale_own_dir("$ENV{DESTDIR}")
  endif()

  set(prefix "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  get_filename_component(above "${prefix}" DIRECTORY)
  _corvale_prepare_shared("${above}")
  # A prefix that is a link is taken over where it leads, and only when what is above that passes.
  if(IS_DIRECTORY "$ENV{DESTDIR}${prefix}")
    file(REAL_PATH "$ENV{DESTDIR}${prefix}" real)
    get_filename_component(real_above "${real}" DIRECTORY)
    _corvale_require_trusted("${real_above}" "it lies above ${prefix}, which the install fills")
  endif()
  # What the install fills below the prefix is its own; a unit directory there too.
  set(own "${prefix}" "${prefix}/osx")
  string(FIND "${corvale_unit_dir}/" "${prefix}/" pos)
  if(pos EQUAL 0)
    file(RELATIVE_PATH rel "${prefix}" "${corvale_unit_dir}")
    set(at "${prefix}")
    string(REPLACE "/" ";" parts "${rel}")
    foreach(part IN LISTS parts)
      set(at "${at}/${part}")
      list(APPEND own "${at}")
    endforeach()
  else()
    _corvale_prepare_shared("${corvale_unit_dir}")
  endif()
  foreach(d IN LISTS own)
    _corvale_own_dir("$ENV{DESTDIR}${d}")
  endforeach()
  # A link among them (made before the prefix was root's) could lead anywhere: what the service
  # and systemd will resolve must pass the rule as a whole.
  foreach(d IN LISTS own ITEMS "${corvale_unit_dir}")
    _corvale_require_trusted("$ENV{DESTDIR}${d}" "the install fills ${d}")
  endforeach()
  set(installed ${corvale_installed})
  if(pos EQUAL 0)
    list(APPEND installed "${rel}/corvaledriver.service")
  endif()
  _corvale_refuse_planted("${prefix}" "${own}" "${installed}")
endfunction()

# Stops the install when something below the prefix that it does not put there is another's or
# open to others (a link of another's even where the install puts a file: the copy would go
# where it leads). The install's own directories were settled already.
function(_corvale_refuse_planted prefix own installed)
  set(top "$ENV{DESTDIR}${prefix}")
  execute_process(COMMAND find "${top}" -mindepth 1 "(" ! -user 0 -o ! -type l -perm /022 ")"
                          -printf "%y %P\n"
                  OUTPUT_VARIABLE found RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${prefix} cannot be examined: ${err}")
  endif()
  set(planted "")
  string(REPLACE "\n" ";" lines "${found}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(SUBSTRING "${line}" 0 1 type)
    string(SUBSTRING "${line}" 2 -1 path)
    # (list(FIND): the install script runs without the policies that give if() IN_LIST.)
    list(FIND own "${prefix}/${path}" own_at)
    list(FIND installed "${path}" installed_at)
    if(NOT own_at EQUAL -1 OR (NOT installed_at EQUAL -1 AND NOT type STREQUAL "l"))
      continue()
    endif()
    list(APPEND planted "${prefix}/${path}")
  endforeach()
  if(planted)
    list(JOIN planted ", " names)
    message(FATAL_ERROR
      "${names}: not put there by the install, and another's or open to others. The service "
      "runs its helpers as root from ${prefix}: remove what is not yours to keep there, or "
      "install elsewhere.")
  endif()
endfunction()
