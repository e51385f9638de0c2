#include "kiv/core/random_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "text.hpp"

namespace kiv::core {

Uuid random_uuid_v4() {
  Uuid id{};
  std::size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing safe to hand out
    }
    got += static_cast<std::size_t>(n);
  }
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string uuid_text(const Uuid& id) {
  std::string hex = text::hex_lower(id.data(), id.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string random_uuid_text() { return uuid_text(random_uuid_v4()); }

}  // namespace kiv::core
