/*
 * Keeps a user's master key, team keys and personal organization keys in one binary file,
 * encrypted with a key derived from the machine. A change goes through updateTeamKeys, which
 * reads, opens and decodes the file, applies the change, then encodes, seals and atomically
 * replaces it, holding teamKeysMu() from the read to the write so that concurrent changes in the
 * process cannot overwrite each other. The status code steers recovery: corruption lets a writer
 * set the file aside and start empty, while another read error stops the write. Derived machine
 * keys are cached in machine state, since deriving them is slow.
 */
#include "team/keystore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/machineid.h"
#include "base/machinestate.h"
#include "base/statedir.h"
#include "platform/errtext.h"
#include "platform/rename.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "team/labels.h"
#include "team/runtime.h"

namespace zv::team {

namespace {

constexpr std::string_view kMagic = "QMVK";
// decodeKeyStore also accepts format 1, but writing uses this one. Raising it needs a decoder that
// accepts the new number first, or stores just written would be refused on the next read.
constexpr uint8_t kFormatWritten = 2;
// The largest value a two-byte length or count can hold. The encoder compares against it before
// each narrowing cast; without that, 65536 entries would be written as a count of 0.
constexpr size_t kMaxCount = 65535;
// 16 shifted by 20 is 16,777,216 bytes, the cap handed to readFileCapped.
constexpr size_t kMaxSealedFile = 16u << 20;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void putU8(std::string& b, uint8_t v) {
  b.push_back(static_cast<char>(v));
}
// Integers go out high byte first, the order KeyStoreReader::uint rebuilds: 258 is written as 01
// 02.
void putU16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
void putU32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<char>(v >> s));
}
void putU64(std::string& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8)
    b.push_back(static_cast<char>(v >> s));
}

Status corrupt(std::string msg) {
  return Status::corruption(std::move(msg));
}

// A reader over the bytes with a sticky error: the first failure wins and
// every later read gives zeros.
class KeyStoreReader {
 public:
  // Holds a view, not a copy, so the bytes must outlive the reader.
  explicit KeyStoreReader(std::string_view b) : b_(b) {}
  bool ok() const { return err_.isOk(); }
  const Status& error() const { return err_; }
  void fail(std::string msg) {
    if (err_.isOk()) err_ = corrupt(std::move(msg));
  }
  bool atEnd() const { return pos_ == b_.size(); }
  // Builds a big-endian number from n bytes, n being at most 8: 01 02 gives 1, then 1 * 256 + 2 =
  // 258. A failed read also gives 0, so check ok() before taking a zero as stored data.
  uint64_t uint(size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v = (v << 8) | static_cast<unsigned char>(b_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::string raw(size_t n) {
    if (!need(n)) return {};
    std::string out(b_.substr(pos_, n));
    pos_ += n;
    return out;
  }
  // If reading the length fails, it becomes 0 and the sticky error makes raw return an empty
  // string, so the two steps need no check in between.
  std::string str() { return raw(static_cast<size_t>(uint(2))); }

 private:
  bool need(size_t n) {
    if (!ok()) return false;
    // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (b_.size() - pos_ < n) {
      fail("key store truncated");
      return false;
    }
    return true;
  }
  std::string_view b_;
  size_t pos_ = 0;
  Status err_;
};

// The pointers refer into v, which must stay alive and unchanged while they are used. Sorting
// pointers leaves the caller's vector in its own order and avoids copying key bytes.
template <class T, class Key>
std::vector<const T*> sortedBy(const std::vector<T>& v, Key key) {
  std::vector<const T*> out;
  out.reserve(v.size());
  for (const T& x : v)
    out.push_back(&x);
  std::stable_sort(out.begin(), out.end(),
                   [&](const T* a, const T* b) { return key(*a) < key(*b); });
  return out;
}

// The machine keys of the current machine state, one per salt.
struct MachineKeys {
  std::mutex mu;
  std::map<std::string, SecretBytes> keys;  // "<fingerprint text>|<salt>" → key; guarded by mu
  int derivations = 0;                      // guarded by mu
  // Held while a key is derived, so parallel first uses derive it once.
  std::mutex deriveMu;
};

// Hands out a copy, so the caller keeps nothing that points into the map once mu is released.
std::optional<SecretBytes> cachedKey(MachineKeys& mk, const std::string& cacheKey) {
  std::lock_guard lk(mk.mu);
  if (auto it = mk.keys.find(cacheKey); it != mk.keys.end())
    return SecretBytes::copyOf(it->second.view());
  return std::nullopt;
}

// The fingerprint is part of the cache key, so a changed fingerprint leads to a new derivation
// instead of a stale key. Failures are not cached, and the next call tries again.
Result<SecretBytes> saltedMachineKey(std::string_view salt) {
  MachineKeys& mk = machineState().state<MachineKeys>();
  const std::string cacheKey = fingerprintText() + "|" + std::string(salt);
  if (std::optional<SecretBytes> k = cachedKey(mk, cacheKey)) return std::move(*k);
  std::lock_guard derive(mk.deriveMu);
  // Looks again because another thread may have stored the key while this one waited for deriveMu.
  if (std::optional<SecretBytes> k = cachedKey(mk, cacheKey)) return std::move(*k);
  Result<std::string> password = machineSealPassword();
  if (!password) return password.status();
  SecretBytes pw(std::move(password.value()));
  Result<std::string> key = pbkdf2Sha256(pw.view(), salt, kMachineSealIterations, kKeyBytes);
  if (!key) return key.status();
  SecretBytes k(std::move(key.value()));
  // mu is taken after the slow derivation, so lookups of cached keys are not held up by it. The
  // lock order is deriveMu, then mu.
  std::lock_guard lk(mk.mu);
  ++mk.derivations;
  mk.keys[cacheKey] = SecretBytes::copyOf(k.view());
  return k;
}

struct TeamKeysState {
  std::mutex mu;
  // Separate from mu because keyStorePath takes it while updateTeamKeys already holds mu, and
  // locking a std::mutex twice on one thread is undefined behaviour.
  std::mutex noteMu;
  std::string notedUser;  // the last store user text logged as unusable; guarded by noteMu
};

TeamKeysState& keysState() {
  return projects::services().state<TeamKeysState>();
}

void logCriticalLine(const std::string& line) {
  // The serious-error log too: a service's standard error may reach nobody.
  logCritical(line);
}

}  // namespace

KeyStore::~KeyStore() {
  zeroBytes(master);
  for (KeyStoreTeam& t : teams)
    for (KeyStoreKey& k : t.keys)
      zeroBytes(k.key);
  for (KeyStoreOrg& o : orgs)
    zeroBytes(o.key);
}

// The pointer leads into the vector, so adding or removing organizations can invalidate it. An
// unknown id gives null.
KeyStoreOrg* KeyStore::org(std::string_view id) {
  for (KeyStoreOrg& o : orgs)
    if (o.orgID == id) return &o;
  return nullptr;
}
const KeyStoreOrg* KeyStore::org(std::string_view id) const {
  return const_cast<KeyStore*>(this)->org(id);
}
KeyStoreTeam* KeyStore::team(std::string_view id) {
  for (KeyStoreTeam& t : teams)
    if (t.teamID == id) return &t;
  return nullptr;
}
const KeyStoreTeam* KeyStore::team(std::string_view id) const {
  return const_cast<KeyStore*>(this)->team(id);
}

// Writes a two-byte length in bytes, then the text: "ab" becomes 00 02 61 62. Text that is too
// long is refused before buf is touched.
Status putStr16(std::string& buf, std::string_view text) {
  if (text.size() > kMaxCount)
    return Status::invalidArgument(
        fmt::format("string too long for the key store ({} bytes)", text.size()));
  putU16(buf, static_cast<uint16_t>(text.size()));
  buf.append(text);
  return Status::ok();
}

Result<SecretBytes> encodeKeyStore(const KeyStore& s) {
  std::string b;
  b.reserve(64 + s.teams.size() * 128 + s.orgs.size() * 128);
  // Every way out wipes what was written so far.
  struct Wipe {
    std::string& b;
    bool keep = false;
    ~Wipe() {
      if (!keep) zeroBytes(b);
    }
  } wipe{b};
  auto bad = [](std::string msg) { return Status::invalidArgument(std::move(msg)); };
  b.append(kMagic);
  putU8(b, kFormatWritten);
  ZV_RETURN_IF_ERROR(putStr16(b, s.account));
  // The master key is either absent or exactly kKeyBytes long. The flag byte tells the decoder
  // whether a key and its time follow.
  if (s.master.size() == kKeyBytes) {
    putU8(b, 1);
    b.append(s.master);
    putU64(b, static_cast<uint64_t>(s.masterAt));
  } else if (s.master.empty()) {
    putU8(b, 0);
  } else {
    return bad(fmt::format("master key must be {} bytes", kKeyBytes));
  }
  if (s.teams.size() > kMaxCount) return bad("too many teams for the key store");
  // Sorting by id makes the plaintext independent of the order in which teams were added. Ids must
  // be unique, because decodeKeyStore refuses a second record with the same one.
  auto teams =
      sortedBy(s.teams, [](const KeyStoreTeam& t) -> const std::string& { return t.teamID; });
  putU16(b, static_cast<uint16_t>(teams.size()));
  for (const KeyStoreTeam* t : teams) {
    if (t->teamID.empty()) return bad("a team in the key store has no id");
    ZV_RETURN_IF_ERROR(putStr16(b, t->teamID));
    ZV_RETURN_IF_ERROR(putStr16(b, t->name));
    // Zero is allowed here, unlike for the versions of stored keys, which start at 1.
    if (t->current < 0 || t->current > kMaxKeyVersion) return bad("team key version out of range");
    putU32(b, static_cast<uint32_t>(t->current));
    if (t->keys.size() > kMaxCount) return bad("too many key versions for one team");
    auto keys = sortedBy(t->keys, [](const KeyStoreKey& k) { return k.version; });
    putU16(b, static_cast<uint16_t>(keys.size()));
    for (const KeyStoreKey* k : keys) {
      if (k->version < 1 || k->version > kMaxKeyVersion || k->key.size() != kKeyBytes)
        return bad(fmt::format("team {}: malformed key v{}", t->teamID, k->version));
      putU32(b, static_cast<uint32_t>(k->version));
      b.append(k->key);
      putU64(b, static_cast<uint64_t>(k->at));
    }
  }
  if (s.orgs.size() > kMaxCount) return bad("too many organizations for the key store");
  auto orgs = sortedBy(s.orgs, [](const KeyStoreOrg& o) -> const std::string& { return o.orgID; });
  putU16(b, static_cast<uint16_t>(orgs.size()));
  for (const KeyStoreOrg* o : orgs) {
    if (o->orgID.empty() || o->key.size() != kKeyBytes || o->gen < 1 || o->gen > kMaxKeyVersion)
      return bad(fmt::format("organization {}: malformed personal key", o->orgID));
    ZV_RETURN_IF_ERROR(putStr16(b, o->orgID));
    ZV_RETURN_IF_ERROR(putStr16(b, o->memberRef));
    putU32(b, static_cast<uint32_t>(o->gen));
    b.append(o->key);
    putU64(b, static_cast<uint64_t>(o->envSeq));
    putU64(b, static_cast<uint64_t>(o->at));
  }
  // The buffer now passes to the result, so Wipe must leave it alone.
  wipe.keep = true;
  return SecretBytes(std::move(b));
}

Result<KeyStore> decodeKeyStore(std::string_view bytes) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic)
    return corrupt("not a Zorvane key store");
  KeyStoreReader r(bytes.substr(kMagic.size()));
  KeyStore s;
  const uint64_t format = r.uint(1);
  // Checked before the format is compared, so a file that ends after the magic is reported as
  // truncated and not as format 0.
  if (!r.ok()) return r.error();
  if (format != 1 && format != 2)
    return corrupt(fmt::format("key store format {} is not supported", format));
  s.account = r.str();
  const uint64_t flag = r.uint(1);
  // A failed read also yields flag 0, so ok() is tested too. The error stays in the reader and is
  // returned at the end.
  if (r.ok() && flag == 1) {
    s.master = r.raw(kKeyBytes);
    s.masterAt = static_cast<int64_t>(r.uint(8));
  } else if (r.ok() && flag != 0) {
    r.fail("key store: bad master flag");
  }
  const uint64_t teamCount = r.uint(2);
  std::set<std::string> teamIDs;
  // The loop also stops at the first error, so a count of 5 over bytes for two teams ends during
  // the third instead of adding empty records.
  for (uint64_t i = 0; r.ok() && i < teamCount; ++i) {
    KeyStoreTeam t;
    t.teamID = r.str();
    t.name = r.str();
    t.current = static_cast<int64_t>(r.uint(4));
    const uint64_t keyCount = r.uint(2);
    if (r.ok() && (t.teamID.empty() || !teamIDs.insert(t.teamID).second)) {
      r.fail("key store: bad or duplicate team record");
      break;
    }
    std::set<int64_t> versions;
    for (uint64_t k = 0; r.ok() && k < keyCount; ++k) {
      KeyStoreKey key;
      key.version = static_cast<int64_t>(r.uint(4));
      key.key = r.raw(kKeyBytes);
      key.at = static_cast<int64_t>(r.uint(8));
      if (r.ok() && (key.version == 0 || !versions.insert(key.version).second))
        r.fail("key store: bad or duplicate key version");
      t.keys.push_back(std::move(key));
    }
    // Format 1 keys are still read, to reach the next record, but then wiped and dropped. The
    // team's id, name and current version remain, and fromV1 tells the caller.
    if (format == 1) {
      for (KeyStoreKey& k : t.keys)
        zeroBytes(k.key);
      t.keys.clear();
    }
    s.teams.push_back(std::move(t));
  }
  // Format 1 has no organization section, so reading a count here would run past its end.
  if (format == 1) {
    s.fromV1 = true;
  } else {
    const uint64_t orgCount = r.uint(2);
    std::set<std::string> orgIDs;
    for (uint64_t i = 0; r.ok() && i < orgCount; ++i) {
      KeyStoreOrg o;
      o.orgID = r.str();
      o.memberRef = r.str();
      o.gen = static_cast<int64_t>(r.uint(4));
      o.key = r.raw(kKeyBytes);
      o.envSeq = static_cast<int64_t>(r.uint(8));
      o.at = static_cast<int64_t>(r.uint(8));
      if (r.ok() && (o.orgID.empty() || o.gen == 0 || !orgIDs.insert(o.orgID).second))
        r.fail("key store: bad or duplicate organization record");
      s.orgs.push_back(std::move(o));
    }
  }
  // The records must use up the input exactly; leftover bytes mean that the counts and the
  // contents disagree.
  if (r.ok() && !r.atEnd()) r.fail("key store: trailing bytes");
  if (!r.ok()) return r.error();
  return s;
}

// Each call draws a fresh nonce, because the key is cached and reused, and AES-GCM loses its
// protection when a nonce repeats under one key.
Result<std::string> sealToMachine(std::string_view salt, std::string_view plain) {
  Result<SecretBytes> key = saltedMachineKey(salt);
  if (!key) return key.status();
  Result<std::string> nonce = teamRandom(kGcmNonceBytes);
  if (!nonce) return nonce.status().wrap("seal");
  return aesGcmSealNonce(key->view(), *nonce, plain);
}

// A short or unopenable input becomes corruption, while a failure to get the key passes through
// unchanged. readTeamKeys relies on that difference.
Result<SecretBytes> openFromMachine(std::string_view salt, std::string_view sealed) {
  if (sealed.size() < kGcmNonceBytes) return corrupt("sealed file too short");
  Result<SecretBytes> key = saltedMachineKey(salt);
  if (!key) return key.status();
  Result<std::string> plain = aesGcmOpen(key->view(), sealed);
  if (!plain) return corrupt("sealed file did not open on this machine");
  return SecretBytes(std::move(plain.value()));
}

// Counts successful derivations only; cache hits and failures leave it unchanged.
int machineSealDerivations() {
  MachineKeys& mk = machineState().state<MachineKeys>();
  std::lock_guard lk(mk.mu);
  return mk.derivations;
}

// Only digits get through, so the name cannot contain a path separator. User "1000" gives the slug
// followed by ".keys-u1000"; an empty user or "0" gives no name.
std::optional<std::string> keyStoreFileName(std::string_view user) {
  if (user.empty() || user == "0") return std::nullopt;
  for (char c : user)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(brand::kSlug) + ".keys-u" + std::string(user);
}

std::optional<std::string> keyStorePath() {
  const TeamTransport& t = teamTransport();
  const std::string user = t.keyStoreUser ? t.keyStoreUser() : std::string(kNoAccountUser);
  std::optional<std::string> name = keyStoreFileName(user);
  if (!name) {
    if (!user.empty() && user != "0") {
      TeamKeysState& ks = keysState();
      std::lock_guard lk(ks.noteMu);
      // Logs when the text differs from the last one noted, so repeated calls with the same
      // unusable user add one line.
      if (ks.notedUser != user) {
        ks.notedUser = user;
        logLine("team keys: the key store user is not a decimal account id; no key store is used");
      }
    }
    return std::nullopt;
  }
  return stateFile(*name);
}

bool isKeyStoreUnreadable(const Status& st) {
  return !st.isOk() && st.isCorruption();
}

std::mutex& teamKeysMu() {
  return keysState().mu;
}

// Call this before taking teamKeysMu(), so the slow derivation fills the cache without blocking
// others. A reader with no file on disk has nothing to open and skips it.
void warmTeamKeysKey(bool forWrite) {
  std::optional<std::string> path = keyStorePath();
  if (!path || (!forWrite && !pathExists(*path))) return;
  // A failure shows again, with its step, at the read or write under the lock.
  Result<SecretBytes> k = saltedMachineKey(kKeyStoreSalt);
  ignoreError(k.status(), "reported by the read or write that follows");
}

// Having no usable account and having no file yet both give an empty store, so a writer must check
// keyStorePath() itself.
Result<KeyStore> readTeamKeys() {
  std::optional<std::string> path = keyStorePath();
  if (!path) return KeyStore{};
  Result<std::string> sealed = readFileCapped(*path, kMaxSealedFile);
  if (!sealed) {
    if (sealed.status().isNotFound()) return KeyStore{};
    return sealed.status();
  }
  // Keeps the corruption code, which isKeyStoreUnreadable tests, and puts the marker before the
  // cause.
  auto marker = [](const Status& cause) {
    return Status::corruption(std::string(kUnreadableMarker) + ": " + cause.message());
  };
  Result<SecretBytes> plain = openFromMachine(kKeyStoreSalt, *sealed);
  if (!plain) {
    // No machine key (an unsecured state folder) is no sign of a bad file.
    if (!plain.status().isCorruption()) return plain.status();
    return marker(plain.status());
  }
  Result<KeyStore> s = decodeKeyStore(plain->view());
  if (!s) return marker(s.status());
  return s;
}

// Tries "<path>.corrupt-50", then "-50-2", "-50-3" and so on up to "-50-999" while the name is
// taken, so an earlier set-aside file is never replaced. Another error ends the search at once and
// is returned in err.
MovedAside moveAsideCorrupt(const std::string& path) {
  const std::string base = fmt::format("{}.corrupt-{}", path, nowUnix());
  MovedAside out;
  for (int n = 1; n < 1000; ++n) {
    out.name = n == 1 ? base : fmt::format("{}-{}", base, n);
    out.err = platform::renameNoReplace(path, out.name);
    if (out.err != EEXIST) return out;
  }
  return out;
}

Status quarantineTeamKeysLocked(const Status& cause) {
  std::optional<std::string> path = keyStorePath();
  if (!path) return Status::error(std::string(kSignInFirst));
  MovedAside m = moveAsideCorrupt(*path);
  if (m.err == 0) {
    logCriticalLine(fmt::format(
        "CRITICAL: team key store was unreadable ({}). It has been KEPT, untouched, as {}, and a "
        "fresh empty store will be created. Import your keys file (owner) or paste your personal "
        "key again (members).",
        cause.message(), m.name));
    return Status::ok();
  }
  // The file is already gone, so nothing can be lost and the caller may start with an empty store.
  if (m.err == ENOENT) return Status::ok();
  const std::string why = platform::errnoText(m.err);
  logCriticalLine(fmt::format(
      "CRITICAL: team key store is unreadable ({}) AND cannot be set aside ({}) \xE2\x80\x94 "
      "refusing every write to it so nothing is destroyed. Fix the permissions on {} and restart.",
      cause.message(), why, *path));
  return Status::ioError("team key store is unreadable and cannot be quarantined: " + why);
}

Result<KeyStore> prepareTeamKeysForWriteLocked() {
  // Must come first: without an account readTeamKeys returns an empty store, which would look
  // ready to be changed.
  if (!keyStorePath()) return Status::error(std::string(kSignInFirst));
  Result<KeyStore> s = readTeamKeys();
  if (s) return s;
  if (isKeyStoreUnreadable(s.status())) {
    ZV_RETURN_IF_ERROR(quarantineTeamKeysLocked(s.status()));
    return KeyStore{};
  }
  // The file may be intact and only unreachable for now, so it stays in place and the write is
  // refused with the original code.
  return Status::error(s.status().code(), "team key store cannot be read (" + s.status().message() +
                                              ") \xE2\x80\x94 refusing to write over it");
}

Status writeTeamKeys(const KeyStore& s) {
  std::optional<std::string> path = keyStorePath();
  if (!path) return Status::error(std::string(kSignInFirst));
  Result<SecretBytes> plain = [&]() -> Result<SecretBytes> {
    if (!s.account.empty()) return encodeKeyStore(s);
    // The account is filled in on a copy, since the caller's store is const. The copy wipes its
    // keys when the lambda returns.
    KeyStore named = s;
    named.account = projects::teamAuthorIdentity();
    return encodeKeyStore(named);
  }();
  if (!plain) return plain.status();
  Result<std::string> sealed = sealToMachine(kKeyStoreSalt, plain->view());
  // The plaintext is dropped as soon as sealing ends, before the error check and the disk write.
  plain->clear();
  if (!sealed) return sealed.status();
  return writeFileAtomic(*path, *sealed, 0600);
}

// The change runs under teamKeysMu(), so it must not call updateTeamKeys or lock that mutex
// itself. If it returns an error, nothing is written, though an unreadable file may already have
// been set aside.
Status updateTeamKeys(const std::function<Status(KeyStore&)>& change) {
  warmTeamKeysKey(true);
  std::lock_guard lk(teamKeysMu());
  Result<KeyStore> s = prepareTeamKeysForWriteLocked();
  if (!s) return s.status();
  ZV_RETURN_IF_ERROR(change(*s));
  return writeTeamKeys(*s);
}

}  // namespace zv::team
