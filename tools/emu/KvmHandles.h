// Owners of what the KVM engine takes from the kernel besides guest memory
// (HostPages): file descriptors for the KVM device, the VM and the vCPU, and
// the vCPU's shared run area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace emu {

class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor &operator=(FileDescriptor &&other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor() { Close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  void Close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

class SharedMapping {
public:
  SharedMapping() = default;
  // A shared view of `size` bytes of what `fd` offers at offset 0.
  static SharedMapping Shared(int fd, std::size_t size) {
    void *at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? SharedMapping() : SharedMapping(at, size);
  }

  SharedMapping(SharedMapping &&other) noexcept
      : at_(std::exchange(other.at_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SharedMapping &operator=(SharedMapping &&other) noexcept {
    if (this != &other) {
      Unmap();
      at_ = std::exchange(other.at_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  SharedMapping(const SharedMapping &) = delete;
  SharedMapping &operator=(const SharedMapping &) = delete;
  ~SharedMapping() { Unmap(); }

  explicit operator bool() const { return at_ != nullptr; }
  template <typename T> T *as() const { return static_cast<T *>(at_); }

private:
  SharedMapping(void *at, std::size_t size) : at_(at), size_(size) {}
  void Unmap() {
    if (at_ != nullptr)
      ::munmap(at_, size_);
    at_ = nullptr;
    size_ = 0;
  }
  void *at_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace emu
