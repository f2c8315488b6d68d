#include "results/desktopopener.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The desktop's command for opening a file or folder, named by the build:
// `open` on macOS, `xdg-open` on the other desktops.
#ifndef FINDER_DESKTOP_OPENER
#error "FINDER_DESKTOP_OPENER names the command"
#endif

namespace finder {
namespace {

// The command as the first absolute folder of PATH holds it. An empty or
// relative entry would name the working folder, where anybody's file of that
// name could be run instead.
std::optional<std::string> find_command(std::string_view name)
{
    const char *path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/')
            continue;
        std::string candidate(folder);
        candidate += '/';
        candidate += name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

} // namespace

bool open_with_desktop(const NativePath &target)
{
    // Started directly, never through a shell, so blanks and quotes in the
    // target stay one argument; and from the name's bytes, which QProcess
    // could only take as text. The command shares our environment, working
    // folder and standard streams.
    char command[] = FINDER_DESKTOP_OPENER;
    const std::optional<std::string> program = find_command(command);
    if (!program)
        return false;
    std::string argument = target;
    char *argv[] = {command, argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    // Its exit status is the desktop's business; only a failure to start is ours.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace finder
