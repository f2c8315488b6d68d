#include "results/removefile.h"

#include <windows.h>

namespace finder {
namespace {

NativeString system_message(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    NativeString message;
    if (length > 0 && buffer)
        message.assign(buffer, length);
    if (buffer)
        LocalFree(buffer);
    // The system ends its messages with a full stop and a line break; ours go
    // on with ": path".
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
            message.back() == L'.' || message.back() == L'\x3002'))
        message.pop_back();
    return message;
}

RemoveOutcome failure(DWORD code)
{
    return {false, static_cast<int>(code), system_message(code)};
}

} // namespace

RemoveOutcome remove_file(const NativeString &path)
{
    // DeleteFileW refuses folders and removes a link to a file, not its target.
    if (!DeleteFileW(path.c_str()))
        return failure(GetLastError());
    return {true, 0, {}};
}

RemoveOutcome refuse_unrepresentable_name()
{
    return failure(ERROR_NO_UNICODE_TRANSLATION);
}

} // namespace finder
