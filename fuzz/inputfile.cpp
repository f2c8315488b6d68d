/*
 * Puts each input on disk for readers that take a path: the constructor makes a fresh folder,
 * write refills one file in it, and the destructor removes both.
 */
#include "inputfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

InputFile::InputFile(const char *suffix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::snprintf(m_folder, sizeof m_folder, "%s/fuzz-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(m_folder)) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::snprintf(m_file, sizeof m_file, "%s/%s", m_folder, suffix);
    m_path = QString::fromLocal8Bit(m_file);
}

InputFile::~InputFile()
{
    unlink(m_file);
    // rmdir takes only an empty folder, so the file goes first.
    rmdir(m_folder);
}

const QString &InputFile::write(const uint8_t *data, size_t size)
{
    // Without O_TRUNC a shorter input would keep the tail of a longer one before it.
    const int fd = open(m_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        done += size_t(n);
    }
    close(fd);
    return m_path;
}
