# Run at install time, after the desktop entry is copied: its Exec names the
# window by its full path unless the prefix's bin is one every desktop
# session has on its PATH. Started by name from any other prefix, the entry
# would not be found by a session whose PATH lacks that bin (a login begun
# before an install into ~/.local or /opt), and the file manager would open
# the photo in another program without a word.
#
# Needs zandrith_entry: the entry's path under the prefix.
cmake_policy(VERSION 3.25)
cmake_path(NORMAL_PATH CMAKE_INSTALL_PREFIX OUTPUT_VARIABLE prefix)
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
set(program "${prefix}/bin/zandrith-quillmark")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(program zandrith-quillmark)
endif()

# A line break or another control character would end the Exec line and
# could add keys of its own; no quoting carries one.
foreach(code RANGE 1 127)
  if(code GREATER 31 AND code LESS 127)
    continue()
  endif()
  string(ASCII ${code} c)
  string(FIND "${program}" "${c}" at)
  if(at GREATER -1)
    message(FATAL_ERROR "the install prefix \"${CMAKE_INSTALL_PREFIX}\" holds a control character, "
                        "which the desktop entry cannot name")
  endif()
endforeach()

# The entry's own quoting: an argument with a reserved character goes in
# double quotes, within which ", ` and $ take a backslash (a prefix holds
# no backslash: CMake takes one for a separator); % is doubled as the field
# codes' escape. The value's string escape then doubles every backslash.
string(REGEX MATCH "[ \"'><~|&;$*?#()`]" reserved "${program}")
if(reserved)
  string(REPLACE "\"" "\\\"" program "${program}")
  string(REPLACE "`" "\\`" program "${program}")
  string(REPLACE "$" "\\$" program "${program}")
  set(program "\"${program}\"")
endif()
string(FIND "${program}" "%" percent)
if(percent GREATER -1)
  # GLib looks for the program under its name before the field codes are
  # expanded, "%%" and all, so it never finds it.
  message(WARNING "the desktop cannot start ${prefix}/bin/zandrith-quillmark from its entry: "
                  "GLib's file managers find no program whose path holds \"%\"")
endif()
string(REPLACE "%" "%%" program "${program}")
string(REPLACE "\\" "\\\\" program "${program}")

set(entry "$ENV{DESTDIR}${zandrith_entry}")
file(READ "${entry}" text)
string(REPLACE "\nExec=zandrith-quillmark " "\nExec=${program} " text "${text}")
file(WRITE "${entry}" "${text}")
