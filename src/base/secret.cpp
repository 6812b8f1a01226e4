/*
 * Wipes strings in place and keeps SecretBytes from leaving old copies behind when it moves,
 * shrinks or grows. Growth goes through grow(), so std::string does not reallocate by itself and
 * free an unwiped buffer.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace zv {

void zeroBytes(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void zeroBytes(std::string& s) {
  // Capacity is used instead of size because bytes of earlier, longer contents can lie past the
  // end.
  zeroBytes(s.data(), s.capacity());
  s.clear();
}

SecretBytes::SecretBytes(std::string&& s) : b_(std::move(s)) {
  // Moving a short string copies it out of its inline buffer, so the source may still hold the
  // bytes.
  zeroBytes(s);
}

SecretBytes SecretBytes::copyOf(std::string_view v) {
  SecretBytes out;
  out.append(v);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {
  zeroBytes(o.b_);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this test a self-move would wipe the only copy.
  if (this != &o) {
    wipe();
    b_ = std::move(o.b_);
    zeroBytes(o.b_);
  }
  return *this;
}

void SecretBytes::wipe() {
  zeroBytes(b_);
}

void SecretBytes::grow(size_t need) {
  if (need <= b_.capacity()) return;
  std::string bigger;
  // Doubling keeps copies rare: a need of 10 reserves 64, a need of 65 reserves 130.
  bigger.reserve(need < 64 ? 64 : need * 2);
  bigger.append(b_);
  wipe();
  b_ = std::move(bigger);
}

void SecretBytes::resize(size_t n) {
  if (n < b_.size()) {
    // std::string::resize only moves the end, so the cut bytes would stay in the buffer.
    zeroBytes(b_.data() + n, b_.size() - n);
  } else {
    grow(n);
  }
  b_.resize(n);
}

void SecretBytes::append(std::string_view v) {
  grow(b_.size() + v.size());
  b_.append(v);
}

void SecretBytes::push_back(char c) {
  grow(b_.size() + 1);
  b_.push_back(c);
}

}  // namespace zv
