// The settings in force: the record of config/settings_values.hpp with its compiled-in defaults, which one
// JSON file named by TOVRA_SETTINGS may override (how the tests and the lab point the client at their own
// hosts). Only the engine facade, the command line, the lab and tests read them; the modules below take the
// values they need from their caller (the build's layering check holds them to it).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "config/settings_values.hpp"

namespace tovra {

// Whose settings file is taken. The settings pick what root runs and reads (the host tools' directory, the
// CA bundle), so a process running as root takes only a file that only root can have written.
enum class SettingsTrust {
  any_owner,
  // The file itself, not a symlink at its name, a regular file owned by root and writable by neither group
  // nor others, checked on the opened file. Otherwise the error "untrusted settings file {path}" saying why.
  root_only,
};

// The largest settings file read; a bigger one is the error "read settings file {path}: larger than {size} bytes".
inline constexpr size_t kMaxSettingsFileSize = size_t{1} << 20;

// Reads a settings file: a JSON object whose keys are the field names of Settings (nested objects for
// "trace" and "bootstrap"). Missing keys keep their defaults; unknown keys, wrong types, an `edge_prefix`
// that is not a strict IPv4 prefix and a `tool_dir` that is neither empty nor absolute are errors. Only a
// regular file of at most kMaxSettingsFileSize bytes is read (base/read_file.hpp).
Result<Settings> load_settings_file(const std::string& path, SettingsTrust trust = SettingsTrust::any_owner);
// The defaults, overridden by the file named in TOVRA_SETTINGS when that variable is set; with the effective
// user root, only a root_only file.
Result<Settings> load_settings_from_env();

// The settings in force. The first call loads them from the environment; a bad settings file
// is reported on stderr and ends the process, so front ends call init_settings() first to report it nicely.
const Settings& settings();
Status init_settings();
// Replaces the settings in force (tests). Not safe while other threads read them.
void replace_settings(Settings s);

// The built-in inner TLS server name sent to the exit server: settings().inner_sni.
std::string default_inner_sni();

}  // namespace tovra
