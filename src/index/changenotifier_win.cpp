#include "index/changewatcher.h"

#include <QWinEventNotifier>

#include <windows.h>

namespace finder {

std::unique_ptr<QObject> notify_changes(ChangeWatcher &watcher, std::function<void()> ready)
{
    auto notifier = std::make_unique<QWinEventNotifier>(reinterpret_cast<HANDLE>(watcher.handle()));
    QObject::connect(notifier.get(), &QWinEventNotifier::activated, notifier.get(), std::move(ready));
    return notifier;
}

// A volume mounted into a folder is a junction to the lister, and a root
// with a junction is walked, so there is no table to follow here.
std::unique_ptr<QObject> notify_mount_changes(std::function<void()>)
{
    return nullptr;
}

} // namespace finder
