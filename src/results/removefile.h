#pragma once

#include <string>

// Permanent removal of one file. Plain C++, so the Windows side builds without Qt.
namespace finder {

// Paths and system messages in the platform's own form: bytes on POSIX,
// UTF-16 on Windows.
#ifdef _WIN32
using NativeString = std::wstring;
#else
using NativeString = std::string;
#endif

struct RemoveOutcome {
    bool removed = false;
    // errno on POSIX, GetLastError() on Windows; 0 when removed.
    int error_code = 0;
    // The system's own text for error_code, in the system's language.
    NativeString message;
};

// Removes exactly the file at path, with no recycle bin. A folder is refused
// (with the system's own error); a link is removed, never what it points to.
RemoveOutcome remove_file(const NativeString &path);

// The refusal for a file whose name has no form the program can hand to the
// system (bytes that are not UTF-8 on Linux): the system's own error for an
// unrepresentable character.
RemoveOutcome refuse_unrepresentable_name();

} // namespace finder
