/*
 * Probes the drive letters with drive_root_exists and converts the roots found to QString, in
 * order.
 */
#include "search/driveroots.h"

#include "search/drivetest_win.h"

namespace finder {

QStringList platform_drive_roots()
{
    QStringList roots;
    for (const std::string &root : letter_drive_roots(&drive_root_exists))
        roots.append(QString::fromStdString(root));
    return roots;
}

} // namespace finder
