#include "results/desktopopener.h"

#include <cerrno>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

// The desktop's command for opening a file or folder, named by the build:
// `open` on macOS, `xdg-open` on the other desktops.
#ifndef FINDER_DESKTOP_OPENER
#error "FINDER_DESKTOP_OPENER names the command"
#endif

namespace finder {

bool open_with_desktop(const NativePath &target)
{
    // Started directly, never through a shell, so blanks and quotes in the
    // target stay one argument; and from the name's bytes, which QProcess
    // could only take as text. The command shares our environment, working
    // folder and standard streams.
    char command[] = FINDER_DESKTOP_OPENER;
    std::string argument = target;
    char *argv[] = {command, argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, command, nullptr, nullptr, argv, environ) != 0)
        return false;
    // Its exit status is the desktop's business; only a failure to start is ours.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace finder
