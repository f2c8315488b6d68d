#include "results/removefile.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace finder {
namespace {

RemoveOutcome failure(int code)
{
    return {false, code, std::strerror(code)};
}

} // namespace

RemoveOutcome remove_file(const NativeString &path)
{
    // U+FFFD in UTF-8.
    if (path.find("\xEF\xBF\xBD") != NativeString::npos)
        return failure(EILSEQ);
    // unlink() never follows a link and refuses folders (EISDIR, EPERM).
    if (::unlink(path.c_str()) != 0)
        return failure(errno);
    return {true, 0, {}};
}

} // namespace finder
