# cmake -DSOURCE_DIR=<project> -DRULES=<rules file> -P check_layering.cmake
# Fails, listing every offending include with both files, when a module's source includes a header of a module
# it does not declare, or a header of no module at all (test support, the lab). Quoted includes without a
# directory are the including file's neighbours and always allowed.
cmake_minimum_required(VERSION 3.25)
include(${RULES})

set(problems "")
foreach(module IN LISTS TOVRA_LAYER_MODULES)
  set(dir ${TOVRA_LAYER_DIR_${module}})
  set(allowed ${TOVRA_LAYER_ALLOWED_${module}})
  if(allowed)
    string(REPLACE ";" ", " allowed_text "${allowed}")
  else()
    set(allowed_text "nothing")
  endif()
  file(GLOB_RECURSE files ${SOURCE_DIR}/${dir}/*.hpp ${SOURCE_DIR}/${dir}/*.cpp)
  list(SORT files)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH source ${SOURCE_DIR} ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      string(REGEX REPLACE "/.*$" "" target "${header}")
      if(target STREQUAL module OR target IN_LIST allowed)
        continue()
      endif()
      if(target IN_LIST TOVRA_LAYER_MODULES)
        string(REGEX REPLACE "/[^/]+$" "" target_root "${TOVRA_LAYER_DIR_${target}}")
        string(APPEND problems
               "  ${source} includes ${target_root}/${header}: ${module} may include only ${allowed_text}\n")
      else()
        string(APPEND problems "  ${source} includes \"${header}\", which is no module's header\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "layering: includes across the module map (architecture note, root CMakeLists.txt):\n"
                      "${problems}")
endif()
