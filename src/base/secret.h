// Key material held for one step: a byte buffer that overwrites its bytes
// with zeros (OPENSSL_cleanse) on every way out — destruction, assignment,
// clear, and the source of a move — so a derived key, a decrypted file or an
// envelope's plaintext never outlives the step that needed it.
//
// zeroBytes wipes a plain std::string (or bytes of a buffer) in place for the
// values that must travel as std::string (a returned key the caller keeps).
//
// Thread-safety: a SecretBytes is a plain value: one owner at a time;
// zeroBytes touches only its argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

// Overwrites every byte of the string (up to its capacity) with zeros and
// leaves it empty.
void zeroBytes(std::string& s);
void zeroBytes(void* p, size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n, '\0') {}
  // Takes the bytes over; the source is wiped and left empty.
  explicit SecretBytes(std::string&& s);
  // Copies the bytes (the source is the caller's to wipe).
  static SecretBytes copyOf(std::string_view v);
  ~SecretBytes() { wipe(); }

  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  char* data() { return b_.data(); }
  const char* data() const { return b_.data(); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(b_.data()); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::string_view view() const { return b_; }
  // Grows or shrinks; bytes cut off are wiped first.
  void resize(size_t n);
  void append(std::string_view v);
  void push_back(char c);
  // Wipes and empties.
  void clear() { wipe(); }
  // A plain copy for a caller that keeps the bytes as std::string (and wipes them).
  std::string copy() const { return b_; }

 private:
  void wipe();
  // Reserving ahead keeps append from reallocating (a reallocation would
  // leave the old bytes behind): growth goes through grow(), which wipes.
  void grow(size_t need);
  std::string b_;
};

}  // namespace zv
