/*
 * Runs a callback from Qt's event loop while the watcher's descriptor is readable.
 */
#include "index/changewatcher.h"

#include <QSocketNotifier>

namespace finder {

std::unique_ptr<QObject> notify_changes(ChangeWatcher &watcher, std::function<void()> ready)
{
    auto notifier =
        std::make_unique<QSocketNotifier>(static_cast<qintptr>(watcher.handle()), QSocketNotifier::Read);
    // The signal repeats until ready drains the descriptor through read().
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), std::move(ready));
    return notifier;
}

} // namespace finder
