/*
 * Passes each mounted volume to mount_roots, counting it ready only when Qt reports it both valid
 * and ready.
 */
#include "search/driveroots.h"

#include <QStorageInfo>

namespace finder {

QStringList platform_drive_roots()
{
    QList<MountedVolume> volumes;
    for (const QStorageInfo &info : QStorageInfo::mountedVolumes())
        volumes.append({info.rootPath(), info.fileSystemType(), info.isValid() && info.isReady()});
    return mount_roots(volumes);
}

} // namespace finder
