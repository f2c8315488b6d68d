#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace finder {

// The roots the drive selector offers, built once per window.
QStringList drive_roots();

// Tests and benchmarks offer roots of their own; nullopt restores the platform's.
void override_drive_roots(std::optional<QStringList> roots);

// The platform's own roots.
QStringList platform_drive_roots();

// Windows: "A:/" to "Z:/" in letter order, each kept if exists() says an
// entry is there. A drive whose state cannot be told counts as absent.
std::vector<std::string> letter_drive_roots(const std::function<bool(const std::string &)> &exists);

// Elsewhere there are no drive letters: "/" first, then the mount points of the
// other mounted, ready, real file systems, sorted, without duplicates. A walk
// stays on the file system of its root, so each of these is a root of its own.
struct MountedVolume {
    QString root;
    QByteArray type;
    bool ready = true;
};
QStringList mount_roots(const QList<MountedVolume> &volumes);

} // namespace finder
