#pragma once

#include <QFile>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace finder {

#ifndef _WIN32
// Opens the file of this exact name for reading if it is a regular file,
// links followed. Asked first so that no device is opened at all; opened
// without blocking, so a FIFO put in the file's place meanwhile cannot hold
// the window, and asked again of what was opened.
inline bool open_regular_by_name(QFile &file, const char *name)
{
    struct stat status {};
    if (::stat(name, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
#endif

} // namespace finder
