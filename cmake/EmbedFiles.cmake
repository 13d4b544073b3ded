# Builds a folder's files into the program.
#
#   corvane_embed_files(<target> DIR <folder> NAMESPACE <ns> FUNCTION <name>)
#
# makes a static library <target> whose one function
#   std::map<std::string, std::string, std::less<>> <ns>::<name>();
# gives every file under <folder> by its "/"-separated relative path. A
# missing or empty folder gives an empty map. The table is generated at
# build time and again whenever a file is added, removed or changed.
#
# Run with -P (DIR, OUT, NAMESPACE, FUNCTION set) it writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  set(files "")
  if(IS_DIRECTORY "${DIR}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${DIR}/*")
    list(SORT files)
  endif()
  set(arrays "")
  set(entries "")
  set(i 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${DIR}" "${f}")
    file(READ "${f}" hex HEX)
    file(SIZE "${f}" size)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Keep lines short for the compiler and for anyone reading the output.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
    string(REPLACE "\\" "\\\\" rel "${rel}")
    string(REPLACE "\"" "\\\"" rel "${rel}")
    # A trailing zero keeps empty files valid arrays; the size excludes it.
    string(APPEND arrays "const unsigned char f${i}[] = {\n${bytes}0};\n")
    string(APPEND entries "  m.emplace(\"${rel}\", std::string(reinterpret_cast<const char*>(f${i}), ${size}u));\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE "${OUT}"
"// Generated from ${DIR}; do not edit.
#include <functional>
#include <map>
#include <string>

namespace {
${arrays}}  // namespace

namespace ${NAMESPACE} {
std::map<std::string, std::string, std::less<>> ${FUNCTION}() {
  std::map<std::string, std::string, std::less<>> m;
${entries}  return m;
}
}  // namespace ${NAMESPACE}
")
  return()
endif()

set(CORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(corvane_embed_files target)
  cmake_parse_arguments(A "" "DIR;NAMESPACE;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${A_DIR}/*")
  list(SORT files)
  # The file list as a file of its own, rewritten only when it changes, so
  # that a removed file also regenerates the table.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.files)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${files}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${A_DIR} -DOUT=${out} -DNAMESPACE=${A_NAMESPACE} -DFUNCTION=${A_FUNCTION}
            -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS ${files} ${list_file} ${CORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${A_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out})
endfunction()
