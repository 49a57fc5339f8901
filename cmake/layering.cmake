# The layering check: a module's sources include only headers of the modules it declares (its DEPS, and theirs in
# turn) and its own; a guarded header only the sources named for it; nothing in core/ or cli/ includes test support
# or the lab. Run at every build by the target `layering`; a wrong include fails the build with a message naming both
# files.

# tovra_layer(NAME DIR DEPS...): records module NAME, whose sources are in DIR (relative to the project), with the
# targets it links.
function(tovra_layer name dir)
  set_property(GLOBAL APPEND PROPERTY TOVRA_LAYER_MODULES ${name})
  set_property(GLOBAL PROPERTY TOVRA_LAYER_DIR_${name} ${dir})
  set_property(GLOBAL PROPERTY TOVRA_LAYER_DEPS_${name} ${ARGN})
endfunction()

# tovra_layer_readers(HEADER PATH...): only the sources under the given paths (files or directories, relative to the
# project) include HEADER, whatever their modules may include otherwise.
function(tovra_layer_readers header)
  set_property(GLOBAL APPEND PROPERTY TOVRA_LAYER_GUARDED ${header})
  get_property(guarded GLOBAL PROPERTY TOVRA_LAYER_GUARDED)
  list(LENGTH guarded count)
  math(EXPR index "${count} - 1")
  set_property(GLOBAL PROPERTY TOVRA_LAYER_READERS_${index} ${ARGN})
endfunction()

# The modules `name` may include: those its declared targets name, transitively.
function(tovra_layer_allowed name out)
  set(allowed "")
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo current)
    get_property(deps GLOBAL PROPERTY TOVRA_LAYER_DEPS_${current})
    foreach(dep IN LISTS deps)
      if(NOT dep MATCHES "^tovra_(cli_)?(.+)$")
        continue()
      endif()
      set(module ${CMAKE_MATCH_2})
      if(NOT module IN_LIST allowed)
        list(APPEND allowed ${module})
        list(APPEND todo ${module})
      endif()
    endforeach()
  endwhile()
  list(SORT allowed)
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# Writes the rules of every recorded module and adds the `layering` target, built with everything else.
function(tovra_layering_check)
  get_property(modules GLOBAL PROPERTY TOVRA_LAYER_MODULES)
  set(rules "set(TOVRA_LAYER_MODULES \"${modules}\")\n")
  get_property(guarded GLOBAL PROPERTY TOVRA_LAYER_GUARDED)
  string(APPEND rules "set(TOVRA_LAYER_GUARDED \"${guarded}\")\n")
  list(LENGTH guarded count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      get_property(readers GLOBAL PROPERTY TOVRA_LAYER_READERS_${i})
      string(APPEND rules "set(TOVRA_LAYER_READERS_${i} \"${readers}\")\n")
    endforeach()
  endif()
  set(sources "")
  foreach(m IN LISTS modules)
    get_property(dir GLOBAL PROPERTY TOVRA_LAYER_DIR_${m})
    tovra_layer_allowed(${m} allowed)
    string(APPEND rules "set(TOVRA_LAYER_DIR_${m} \"${dir}\")\nset(TOVRA_LAYER_ALLOWED_${m} \"${allowed}\")\n")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.hpp ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${files})
  endforeach()
  set(rules_file ${PROJECT_BINARY_DIR}/layering_rules.cmake)
  file(CONFIGURE OUTPUT ${rules_file} CONTENT "${rules}")
  set(stamp ${PROJECT_BINARY_DIR}/layering.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DRULES=${rules_file} -P
            ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources} ${rules_file} ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    COMMENT "Checking that each module includes only the modules it declares"
    VERBATIM)
  add_custom_target(layering ALL DEPENDS ${stamp})
endfunction()
