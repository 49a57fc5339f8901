#include <cstdio>
#include <string_view>

#include "config/settings.hpp"

namespace {

constexpr std::string_view kVersion = "0.1.0";

}  // namespace

int main(int argc, char** argv) {
  if (auto st = tovra::init_settings(); !st) {
    std::fprintf(stderr, "%s\n", st.error().report().c_str());
    return 1;
  }
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "-V" || cmd == "--version") {
    std::printf("tovra-client %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "usage: tovra-client version\n");
  return 2;
}
