#pragma once
// The buffer of one copy direction. Its storage exists only while data flows:
// it is taken on first use and given back whenever the direction waits for
// its peer, so an idle connection holds no copy buffer at all.

#include <cstddef>
#include <memory>
#include <span>

namespace qm {

class CopyBuffer {
 public:
  // Four full TLS records of plaintext: one read from a plain socket feeds
  // several records, and the buffer exists only while data flows.
  static constexpr size_t kSize = size_t{64} * 1024;

  std::span<char> get() {
    if (!data_) data_ = std::make_unique_for_overwrite<char[]>(kSize);
    return {data_.get(), kSize};
  }
  void release() { data_.reset(); }
  bool held() const { return data_ != nullptr; }

 private:
  std::unique_ptr<char[]> data_;
};

}  // namespace qm
