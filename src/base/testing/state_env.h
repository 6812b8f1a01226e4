// Test helpers for the configuration layer: reading a whole file
// (base/testing/files.h), a temporary folder removed at the end of the scope,
// an environment variable restored at the end of the scope, and StateEnv,
// which points "ProgramData", HOME and XDG_* at a temporary folder and
// installs a machine state of its own (base/machinestate.h), so the next
// stateDir() decides again, the machine key is derived again and nobody is
// signed in (nothing is written under /var/lib or the real home folder).
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/machinestate.h"
#include "base/statedir.h"
#include "base/testing/files.h"

namespace zv::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvstate-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::string(p) : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = std::string(old);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class StateEnv {
 public:
  StateEnv()
      : programData_("ProgramData", tmp_.sub("programdata")),
        home_("HOME", tmp_.sub("home")),
        state_("XDG_STATE_HOME", tmp_.sub("home/.local/state")),
        config_("XDG_CONFIG_HOME", tmp_.sub("home/.config")),
        data_("XDG_DATA_HOME", tmp_.sub("home/.local/share")) {}
  const TempDir& tmp() const { return tmp_; }
  std::string programData() const { return tmp_.sub("programdata"); }
  std::string home() const { return tmp_.sub("home"); }
  std::string userState() const { return tmp_.sub("home/.local/state"); }
  std::string userConfig() const { return tmp_.sub("home/.config"); }

 private:
  TempDir tmp_;
  ScopedEnv programData_, home_, state_, config_, data_;
  // After the variables: ended before they are restored.
  zv::MachineState machine_;
  zv::MachineState::Install installed_{machine_};
};

}  // namespace zv::testing
