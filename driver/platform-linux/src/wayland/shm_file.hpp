// An anonymous shared-memory file for pixel buffers (wl_shm pools and
// received frames): created sealed to its size, mapped shared, and released
// exactly once by its owner.
#pragma once

#include <cstddef>
#include <string>

#include "kiv/contract/expected.hpp"

namespace kiv::platform::wayland {

class ShmFile {
 public:
  ShmFile() = default;
  ~ShmFile() { release(); }
  ShmFile(ShmFile&& o) noexcept { *this = std::move(o); }
  ShmFile& operator=(ShmFile&& o) noexcept;
  ShmFile(const ShmFile&) = delete;
  ShmFile& operator=(const ShmFile&) = delete;

  int fd() const { return fd_; }
  void* data() const { return map_; }
  std::size_t size() const { return size_; }
  void release();

 private:
  friend Expected<ShmFile, std::string> create_shm_file(const char* name, std::size_t size);
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

// "memfd_create failed: {}", "ftruncate failed: {}", "mmap failed: {}".
Expected<ShmFile, std::string> create_shm_file(const char* name, std::size_t size);

}  // namespace kiv::platform::wayland
