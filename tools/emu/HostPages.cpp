/*
 * Holds anonymous pages for one owner. A failed map leaves data_ null, and a move empties the
 * source, so munmap runs once per mapping.
 */
#include "HostPages.h"

#include <sys/mman.h>

namespace emu {

HostPages::HostPages(std::size_t size) : size_(size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED)
    data_ = static_cast<std::uint8_t *>(p);
}

HostPages::~HostPages() {
  if (data_ != nullptr)
    munmap(data_, size_);
}

HostPages::HostPages(HostPages &&other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

} // namespace emu
