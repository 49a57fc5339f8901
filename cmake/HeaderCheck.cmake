# Every header under core/src and cli/src compiles on its own: one generated translation unit per header
# includes it (twice, so a missing include guard shows too) without the precompiled header, which would
# otherwise supply what the header forgot to include. Headers are found afresh at every build, so a new
# header is checked from its first build on; like their sources, headers named *_macos.hpp are checked for
# macOS only and *_linux.hpp for Linux only. The units are compiled without optimisation or debug information:
# only whether they compile matters.

function(tovra_header_check)
  set(roots ${PROJECT_SOURCE_DIR}/core/src ${PROJECT_SOURCE_DIR}/cli/src)
  set(units)
  foreach(root ${roots})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${root}/*.hpp)
    tovra_platform_files(headers hpp)
    foreach(header ${headers})
      file(RELATIVE_PATH name ${root} ${header})
      file(RELATIVE_PATH place ${PROJECT_SOURCE_DIR} ${header})
      set(unit ${PROJECT_BINARY_DIR}/header_check/${place}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${name}\"\n#include \"${name}\"\n" @ONLY)
      list(APPEND units ${unit})
    endforeach()
  endforeach()
  add_library(tovra_header_check OBJECT ${units})
  target_include_directories(tovra_header_check PRIVATE ${roots})
  target_link_libraries(tovra_header_check PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto ${tovra_fmt}
                        nlohmann_json::nlohmann_json PkgConfig::NGHTTP2 Threads::Threads)
  target_compile_options(tovra_header_check PRIVATE -O0 -g0)
endfunction()

tovra_header_check()
