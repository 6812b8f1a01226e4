// The persons signed in on this PC: account id, display name and sign-in
// token, kept in "persons.json" in the state folder. The file holds the JSON
// list of the records in ascending account id, sealed to the machine
// ("dpapi1:" + base64 of platform::MachineSealer's blob under the entropy
// personsEntropy), written atomically with mode 0600. Tokens never reach a
// log line.
//
// A state folder that is not secured never gets the file: save refuses and
// the change stays in memory for this run.
//
// Thread-safety: every member may be called from any thread; mu_ guards the
// table and is never held while the file is sealed or written. saveMu_ keeps
// two saves apart from the table's copy to the file's write, so that an older
// copy (a heartbeat's) never replaces a newer one (a sign-in's).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zv::platformlink {

// The seal's entropy of the persons file (20 bytes; never changes).
inline constexpr std::string_view personsEntropy = "zorvane-persons-seal";

struct pfPerson {
  long long AccountID = 0;
  std::string Name, Token, ExpiresAt;
};

struct pfToken {
  long long AccountID = 0;
  std::string Token;
};

class pfPersons {
 public:
  pfPersons() = default;
  pfPersons(std::string path, std::string sealKeyFile, bool secured);
  pfPersons(pfPersons&& o) noexcept;
  pfPersons& operator=(pfPersons&& o) noexcept;

  // Errors: "persons.json: not secured" when the folder is not secured, the
  // seal's and the write's errors; the file is unchanged then.
  Status save() const;
  // One pair per person, ascending account id (the heartbeat's list).
  std::vector<pfToken> tokens() const;
  // A valid person takes a non-empty renewed token; one no longer valid is
  // removed; an unknown id changes nothing.
  void update(long long accountID, bool valid, const std::string& token);
  std::optional<pfPerson> get(long long accountID) const;
  void put(pfPerson p);
  // Every person, ascending account id.
  std::vector<pfPerson> list() const;

  const std::string& path() const { return path_; }

 private:
  friend Result<pfPersons> loadPFPersons(const std::string& dir, bool secured);
  std::string path_, sealKeyFile_;
  bool secured_ = true;
  mutable std::mutex mu_;
  mutable std::mutex saveMu_;
  std::map<long long, pfPerson> m_;  // guarded by mu_
};

// No file: an empty set. Errors: the read error; "persons.json: the system
// does not open it (another computer?)"; "persons.json: not readable".
Result<pfPersons> loadPFPersons(const std::string& dir, bool secured = true);

}  // namespace zv::platformlink
