#pragma once

#include <QString>

// The folder the settings file lives in, joined with a relative name. For a
// build run from its tree that is the working directory, resolved anew at
// every call.
QString resource_path(const QString &relative_path);
