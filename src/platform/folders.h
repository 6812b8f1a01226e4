// Well-known folders of the machine and of the current account, and the
// location of the running program.
//
//   machineDataRoot  "ProgramData" env when set and non-empty, else "/var/lib"
//                    (writable by root only; other accounts fall to the next
//                    candidate of the caller's search).
//   userStateRoot    $XDG_STATE_HOME when set and absolute, else ~/.local/state
//   userConfigRoot   $XDG_CONFIG_HOME when set and absolute, else ~/.config
//   homeDir          $HOME when set and non-empty, else the passwd entry of the
//                    effective user, else "" (never throws).
//
// Every result uses "/" separators and carries no trailing "/".
//
// Thread-safety: safe from any thread; reads the environment at each call
// (callers must not modify the environment concurrently).
#pragma once

#include <string>
#include <string_view>

namespace zv::platform {

std::string machineDataRoot();
std::string userStateRoot();
std::string userConfigRoot();
std::string homeDir();

// The home folder of the named account from the passwd database ("" when
// unknown). Used for "SUDO_USER".
std::string homeDirOf(const std::string& account);
// The home folder of the account with that uid ("" when unknown).
std::string homeDirOfUid(unsigned uid);

// Name of the effective user ("" when unknown).
std::string currentUserName();

// Absolute path of the running executable (/proc/self/exe), "" when unknown.
std::string executablePath();
// Folder of the running executable, "" when unknown.
std::string executableDir();
// The program file people and services start: `frontName` in the running
// executable's folder when the running file is named `fullName` and a
// regular file `frontName` lies beside it; else executablePath().
std::string launcherPath(std::string_view fullName, std::string_view frontName);
// Same for a given running file (tests).
std::string launcherPathFor(const std::string& exe, std::string_view fullName,
                            std::string_view frontName);

}  // namespace zv::platform
