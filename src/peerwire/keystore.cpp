/*
 * Seals small secrets into marked text, keeps device key files built the same way, and computes
 * retry delays. Loading a key runs from readSeed to KeyFromSeed; saving seals the seed, writes the
 * file atomically and then calls OnSave. A key is exchanged in steps: NewPending stores the new
 * seed beside the current one, LoadPending reads it back, and Promote renames it over the current
 * file, or DropPending removes it. Delay and BackoffAt stand apart from the store.
 */
#include "peerwire/keystore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "base/files.h"
#include "base/hash.h"
#include "base/statedir.h"
#include "base/text.h"
#include "peerwire/values.h"
#include "platform/seal.h"

namespace zv::peerwire {

namespace {

std::string sealKeyFile(const std::string& keyFile) {
  return keyFile.empty() ? stateFile("zorvane.seal") : keyFile;
}

// "a.key" gives ".", "/a.key" gives "/" and "/x/a.key" gives "/x". The first two cases avoid an
// empty folder name, which open(2) would refuse.
std::string dirOf(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

}  // namespace

Result<std::string> protect(std::string_view data, std::string_view entropy,
                            const std::string& keyFile) {
  return platform::MachineSealer(sealKeyFile(keyFile)).seal(data, entropy);
}

Result<std::string> unprotect(std::string_view blob, std::string_view entropy,
                              const std::string& keyFile) {
  return platform::MachineSealer(sealKeyFile(keyFile)).unseal(blob, entropy);
}

Result<std::string> Seal(std::string_view data, std::string_view entropy,
                         const std::string& keyFile) {
  Result<std::string> b = protect(data, entropy, keyFile);
  if (!b.isOk()) return b.status();
  return std::string(kSealMark) + base64Encode(*b);
}

Result<std::string> Open(std::string_view text, std::string_view entropy,
                         const std::string& keyFile) {
  // Trimming first lets text read from a file open together with its final line feed.
  std::string_view t = trimSpace(text);
  if (t.size() <= 6 || !hasPrefix(t, kSealMark)) return Status::invalidArgument("not sealed");
  Result<std::string> raw = base64Decode(t.substr(kSealMark.size()));
  if (!raw.isOk()) return Status::corruption("sealed data not readable");
  return unprotect(*raw, entropy, keyFile);
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return Status::ioError("replace " + to + ": " + std::string(std::strerror(errno)));
  // A rename changes the folder's entries, so the folder itself is synced to make the new name
  // last through a power loss. The returned status speaks for the rename alone.
  int fd = ::open(dirOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return Status::ok();
}

Result<std::string> Store::readSeed(const std::string& path) const {
  // LoadOrCreate makes a new key on exactly this kind of error, so it must mean a missing file and
  // nothing else.
  if (!pathExists(path)) return Status::notFound("device key: " + path + ": no such file");
  Result<std::string> data = readFileCapped(path, 64 * 1024);
  if (!data.isOk()) return data.status();
  std::string text(trimSpace(*data));
  // text has its own copy, so the buffer read from the file can be wiped now.
  OPENSSL_cleanse(data->data(), data->size());
  if (hasPrefix(text, kSealMark)) {
    Result<std::string> raw = base64Decode(std::string_view(text).substr(kSealMark.size()));
    if (!raw.isOk()) return Status::corruption("device key: sealed seed not readable");
    Result<std::string> seed = unprotect(*raw, Entropy, SealKeyFile);
    // The cause is wrapped in a new error instead of being passed on. Were it ever a notFound,
    // LoadOrCreate would take the seed for missing and write over it.
    if (!seed.isOk())
      return Status::error("device key: the system does not open the seed (another computer?): " +
                           seed.message());
    return seed;
  }
  // A plain seed: sealed in place when this store may write; read either way.
  ignoreError(save(path, text), "the plain seed stays as it is");
  return text;
}

Status Store::save(const std::string& path, std::string_view seed) const {
  if (!Secured) return Status::permissionDenied(std::string(kNotSecuredText));
  Result<std::string> blob = protect(seed, Entropy, SealKeyFile);
  if (!blob.isOk()) return Status::error("seal the seed: " + blob.message());
  std::string line = std::string(kSealMark) + base64Encode(*blob) + "\n";
  Status st = writeFileAtomic(path, line, 0600);
  if (!st.isOk()) return st;
  // The hook runs once the file is in place, and its status becomes the result; if it fails, the
  // new file remains.
  if (OnSave) return OnSave(path);
  return Status::ok();
}

Result<Key> Store::load(const std::string& path) const {
  Result<std::string> seed = readSeed(path);
  if (!seed.isOk()) return seed.status();
  Result<Key> k = KeyFromSeed(*seed);
  // Wiped whether or not the seed was accepted, since the Key no longer needs the text.
  OPENSSL_cleanse(seed->data(), seed->size());
  return k;
}

Result<Key> Store::Load() const {
  return load(Path);
}

Result<Store::Loaded> Store::LoadOrCreate() const {
  Result<Key> k = Load();
  if (k.isOk()) return Loaded{*k, false};
  // A file that cannot be read, opened or understood ends here, so an existing seed is not
  // replaced by a new key.
  if (!k.isNotFound()) return k.status();
  if (!Secured) return Status::permissionDenied(std::string(kNotSecuredText));
  Result<NewKeyResult> n = NewKey();
  if (!n.isOk()) return n.status();
  // The key is handed out only after its seed is stored; otherwise a caller might use a key that
  // is gone at the next start.
  Status st = save(Path, n->seed);
  OPENSSL_cleanse(n->seed.data(), n->seed.size());
  if (!st.isOk()) return st;
  return Loaded{n->key, true};
}

// The current key file is not touched. The pending file lies in the same folder, which lets
// Promote replace the current one with a single rename.
Result<Key> Store::NewPending() const {
  Result<NewKeyResult> n = NewKey();
  if (!n.isOk()) return n.status();
  Status st = save(PendingPath(), n->seed);
  OPENSSL_cleanse(n->seed.data(), n->seed.size());
  if (!st.isOk()) return st;
  return n->key;
}

Result<Key> Store::LoadPending() const {
  return load(PendingPath());
}

// The result of unlink is not looked at, so calling this without a pending file does nothing.
void Store::DropPending() const {
  ::unlink(PendingPath().c_str());
}

// Without a pending file the rename fails, the current key stays and OnSave is not called. The
// hook runs again here because NewPending called it for the pending path, not for this one.
Status Store::Promote() const {
  Status st = ReplaceFile(PendingPath(), Path);
  if (!st.isOk()) return st;
  if (OnSave) return OnSave(Path);
  return Status::ok();
}

// One generator serves all threads, hence the lock. The top 53 bits fit a double exactly, and the
// largest result is (2^53 - 1) / 2^53, still below 1.
double uniform01() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

std::chrono::nanoseconds Delay(int attempt, const Uniform& uniform) {
  using namespace std::chrono;
  int n = attempt < 0 ? 0 : attempt;
  // The ceilings are 250, 500, 1000 and 2000 ms, then 2 s for good. The test on n also keeps the
  // shift small for large attempt numbers.
  nanoseconds d = n < 4 ? milliseconds(250) * (1 << n) : nanoseconds(seconds(2));
  if (d > seconds(2)) d = seconds(2);
  double u = uniform ? uniform() : uniform01();
  // A quarter of the ceiling is fixed and the rest is random. For attempt 1 and u = 0.5 that is
  // 125 + 187.5 = 312.5 ms.
  auto part = static_cast<long long>(u * static_cast<double>((d * 3 / 4).count()));
  return d / 4 + nanoseconds(part);
}

std::chrono::nanoseconds BackoffAt(int attempt) {
  using namespace std::chrono;
  static constexpr seconds kSteps[] = {seconds(1),  seconds(2),  seconds(5),
                                       seconds(10), seconds(30), seconds(60)};
  constexpr int kCount = sizeof kSteps / sizeof kSteps[0];
  if (attempt < 0) attempt = 0;
  // Together with the line above this keeps the index inside the table: -3 gives 1 second, and 5
  // or more gives 60. The count comes from the table, so a step can be added there alone.
  if (attempt >= kCount) attempt = kCount - 1;
  return kSteps[attempt];
}

}  // namespace zv::peerwire
