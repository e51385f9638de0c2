// kiv-driver: the driver's command line.
#include <cstdio>
#include <string_view>

#include "kiv/contract/registry.hpp"

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "records") {
    for (const auto* desc : kiv::contract::all_records()) std::printf("%s\n", desc->name.c_str());
    return 0;
  }
  std::printf("kiv-driver %s\n", KIV_VERSION);
  std::printf("contract records: %zu\n", kiv::contract::all_records().size());
  for (const auto* desc : kiv::contract::all_records()) std::printf("  %s\n", desc->name.c_str());
  return 0;
}
