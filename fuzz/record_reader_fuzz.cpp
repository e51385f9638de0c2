// Feeds arbitrary JSON to every contract record reader. A record that reads
// must write back to a value that reads again to the same JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/contract/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = kiv::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  for (const kiv::contract::RecordDesc* desc : kiv::contract::all_records()) {
    auto record = desc->make();
    if (desc->read(*value, record.get())) continue;
    kiv::Json written;
    desc->write(record.get(), written);
    (void)kiv::to_text(written);
    auto again = desc->make();
    if (auto err = desc->read(written, again.get())) {
      // A record that read must read back from its own written form.
      std::abort();
    }
    kiv::Json rewritten;
    desc->write(again.get(), rewritten);
    if (!kiv::json_equal(written, rewritten)) std::abort();
  }
  return 0;
}
