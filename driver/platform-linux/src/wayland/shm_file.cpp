#include "wayland/shm_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::platform::wayland {

ShmFile& ShmFile::operator=(ShmFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    map_ = o.map_;
    size_ = o.size_;
    o.fd_ = -1;
    o.map_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void ShmFile::release() {
  if (map_ && size_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

Expected<ShmFile, std::string> create_shm_file(const char* name, std::size_t size) {
  ShmFile f;
  f.fd_ = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (f.fd_ < 0) return unexpected(std::string("memfd_create failed: ") + std::strerror(errno));
  if (::ftruncate(f.fd_, static_cast<off_t>(size)) != 0)
    return unexpected(std::string("ftruncate failed: ") + std::strerror(errno));
  // The peer may not shrink the file under our mapping.
  ::fcntl(f.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd_, 0);
  if (map == MAP_FAILED) return unexpected(std::string("mmap failed: ") + std::strerror(errno));
  f.map_ = map;
  f.size_ = size;
  return f;
}

}  // namespace kiv::platform::wayland
