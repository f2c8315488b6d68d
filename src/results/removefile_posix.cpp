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
    // unlink() never follows a link and refuses folders (EISDIR, EPERM).
    if (::unlink(path.c_str()) != 0)
        return failure(errno);
    return {true, 0, {}};
}

RemoveOutcome refuse_unrepresentable_name()
{
    return failure(EILSEQ);
}

} // namespace finder
