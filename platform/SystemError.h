#pragma once
// The system's error numbers and its words for them: errno on POSIX, GetLastError() on Windows.

#include <QString>

namespace ostra {

// A refusal: the system's number and words, or, with code 0, words of our own (a directory where a
// file was wanted).
struct SystemError {
    int code = 0;
    QString reason;
};

// The system's words for one of its numbers.
QString SystemErrorText(int code);

// The number the last failed system call left on this thread; read it right after the call.
int LastSystemError();

// The system's numbers for refusals of our own making, so that they read as its own would: no such
// file or device (ENOENT, ERROR_FILE_NOT_FOUND), an invalid argument (EINVAL,
// ERROR_INVALID_PARAMETER).
int NotFoundCode();
int InvalidArgumentCode();

// The last failure as a SystemError.
inline SystemError LastError()
{
    const int code = LastSystemError();
    return SystemError{code, SystemErrorText(code)};
}

} // namespace ostra
