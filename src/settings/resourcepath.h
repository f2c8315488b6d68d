#pragma once

#include <QString>

// The folder the settings file lives in, joined with a relative name. For a
// build run from its tree that is the working directory, resolved anew at
// every call. For an installed build it is the user's configuration folder
// for the program, made on first use and given the shipped settings file if it
// holds none yet.
QString resource_path(const QString &relative_path);

namespace finder {

// The settings file an installed build ships, for an executable in
// executable_folder: <prefix>/share/localfinder/settings.json when that folder
// is <prefix>/bin and the file is there. Empty for a build run from its tree.
QString shipped_settings_file(const QString &executable_folder);

// The resource folder for an executable in executable_folder (see above).
QString resource_folder(const QString &executable_folder);

} // namespace finder
