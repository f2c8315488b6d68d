#include "paths/nativepath.h"

#include "paths/utf8.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace finder {

std::optional<NativePath> native_path(const QString &path)
{
    // A name is bytes here; the walk's text gives them back exactly.
    const std::optional<QByteArray> bytes = encode_path(path);
    if (!bytes)
        return std::nullopt;
    return bytes->toStdString();
}

bool open_regular_file(QFile &file, const QString &path)
{
    const std::optional<NativePath> native = native_path(path);
    if (!native)
        return false;
    // Asked first so that no device is opened at all; opened without
    // blocking, so a FIFO put in the file's place meanwhile cannot hold the
    // window, and asked again of what was opened.
    struct stat status {};
    if (::stat(native->c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    int fd;
    do {
        fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

std::optional<QUrl> local_file_url(const QString &path)
{
    if (is_reachable_path(path))
        return QUrl::fromLocalFile(path);
    // Bytes that are not UTF-8 travel percent-encoded as they are, which QUrl
    // keeps as written; its text form would re-encode them as UTF-8 and name
    // another file.
    const std::optional<QByteArray> bytes = encode_path(path);
    if (!bytes)
        return std::nullopt;
    return QUrl::fromEncoded("file://" + bytes->toPercentEncoding("/"), QUrl::StrictMode);
}

} // namespace finder
