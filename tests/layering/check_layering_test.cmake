# The layering check on small trees of its own: a clean tree passes; each wrong include fails the check with a
# line naming the including file and the included one.
# cmake -DCHECKER=<cmake/check_layering.cmake> -DWORK=<scratch directory> -P check_layering_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures 0)

# Runs the checker on a tree with the modules base (no deps), rt (base), netstack (base), masque (base, rt,
# netstack) and the command line's tun (base, rt), and base's header settings.hpp guarded (only base's
# settings.cpp and tun include it), where `file` holds `text` on top of a clean tree; `expected` is the problem
# line it must report ("" for a clean pass).
function(check case file text expected)
  set(root ${WORK}/${case})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/core/src/base/error.hpp "#pragma once\n")
  file(WRITE ${root}/core/src/base/settings.cpp "#include \"base/settings.hpp\"\n")
  file(WRITE ${root}/core/src/rt/task.hpp "#pragma once\n#include \"base/error.hpp\"\n#include <vector>\n")
  file(WRITE ${root}/core/src/rt/task.cpp "#include \"rt/task.hpp\"\n#include \"task_internal.hpp\"\n")
  file(WRITE ${root}/core/src/netstack/tcp.cpp "#include \"base/error.hpp\"\n")
  file(WRITE ${root}/core/src/masque/session.hpp "#include \"rt/task.hpp\"\n#include \"netstack/tcp.hpp\"\n")
  file(WRITE ${root}/cli/src/tun/tun_linux.cpp
       "#include \"rt/task.hpp\"\n#include \"base/settings.hpp\"\n#include <linux/if_tun.h>\n")
  if(file)
    file(APPEND ${root}/${file} "${text}\n")
  endif()
  file(WRITE ${root}/rules.cmake [=[
set(TOVRA_LAYER_MODULES "base;rt;netstack;masque;tun")
set(TOVRA_LAYER_DIR_base "core/src/base")
set(TOVRA_LAYER_ALLOWED_base "")
set(TOVRA_LAYER_DIR_rt "core/src/rt")
set(TOVRA_LAYER_ALLOWED_rt "base")
set(TOVRA_LAYER_DIR_netstack "core/src/netstack")
set(TOVRA_LAYER_ALLOWED_netstack "base")
set(TOVRA_LAYER_DIR_masque "core/src/masque")
set(TOVRA_LAYER_ALLOWED_masque "base;netstack;rt")
set(TOVRA_LAYER_DIR_tun "cli/src/tun")
set(TOVRA_LAYER_ALLOWED_tun "base;rt")
set(TOVRA_LAYER_GUARDED "base/settings.hpp")
set(TOVRA_LAYER_READERS_0 "core/src/base/settings.cpp;cli/src/tun")
]=])
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -DRULES=${root}/rules.cmake -P ${CHECKER}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${case}: a clean tree was refused:\n${out}")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "${case}: passed, expected a refusal naming: ${expected}")
  else()
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
    string(FIND "${flat}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${case}: the refusal does not say \"${expected}\":\n${out}")
    endif()
  endif()
endfunction()

check(clean "" "" "")
check(netstack_includes_masque core/src/netstack/tcp.cpp "#include \"masque/session.hpp\""
      "core/src/netstack/tcp.cpp includes core/src/masque/session.hpp: netstack may include only base")
check(base_includes_rt core/src/base/error.hpp "#  include \"rt/task.hpp\""
      "core/src/base/error.hpp includes core/src/rt/task.hpp: base may include only nothing")
check(core_includes_the_command_line core/src/rt/task.cpp "#include \"tun/tun_linux.hpp\""
      "core/src/rt/task.cpp includes cli/src/tun/tun_linux.hpp: rt may include only base")
check(core_includes_test_support core/src/masque/session.hpp "#include \"netns/netns.hpp\""
      "core/src/masque/session.hpp includes \"netns/netns.hpp\", which is no module's header")
check(cli_includes_an_undeclared_module cli/src/tun/tun_linux.cpp "#include \"netstack/tcp.hpp\""
      "cli/src/tun/tun_linux.cpp includes core/src/netstack/tcp.hpp: tun may include only base, rt")
check(module_includes_a_guarded_header core/src/masque/session.hpp "#include \"base/settings.hpp\""
      "core/src/masque/session.hpp includes core/src/base/settings.hpp: only core/src/base/settings.cpp, cli/src/tun may include it")
check(own_module_includes_a_guarded_header core/src/base/error.hpp "#include \"base/settings.hpp\""
      "core/src/base/error.hpp includes core/src/base/settings.hpp: only core/src/base/settings.cpp, cli/src/tun may include it")
