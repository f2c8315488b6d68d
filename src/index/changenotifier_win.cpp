/*
 * Runs a callback from Qt's event loop when the watcher's event handle is signalled.
 */
#include "index/changewatcher.h"

#include <QWinEventNotifier>

#include <windows.h>

namespace finder {

std::unique_ptr<QObject> notify_changes(ChangeWatcher &watcher, std::function<void()> ready)
{
    // watch_root() creates the event, so it must have run before this.
    auto notifier = std::make_unique<QWinEventNotifier>(reinterpret_cast<HANDLE>(watcher.handle()));
    QObject::connect(notifier.get(), &QWinEventNotifier::activated, notifier.get(), std::move(ready));
    return notifier;
}

} // namespace finder
