#include "index/changewatcher.h"

#include <QSocketNotifier>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace finder {

std::unique_ptr<QObject> notify_changes(ChangeWatcher &watcher, std::function<void()> ready)
{
    auto notifier =
        std::make_unique<QSocketNotifier>(static_cast<qintptr>(watcher.handle()), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), std::move(ready));
    return notifier;
}

#ifdef __linux__

namespace {

// Linux marks /proc/self/mountinfo exceptional whenever the table changes.
class MountTableNotifier : public QSocketNotifier {
public:
    explicit MountTableNotifier(int fd) : QSocketNotifier(fd, QSocketNotifier::Exception), fd_(fd) {}
    ~MountTableNotifier() override
    {
        setEnabled(false);
        ::close(fd_);
    }

private:
    int fd_;
};

} // namespace

std::unique_ptr<QObject> notify_mount_changes(std::function<void()> changed)
{
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto notifier = std::make_unique<MountTableNotifier>(fd);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), std::move(changed));
    return notifier;
}

#else

std::unique_ptr<QObject> notify_mount_changes(std::function<void()>)
{
    return nullptr;
}

#endif

} // namespace finder
