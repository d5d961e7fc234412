#include "SystemError.h"

#include <windows.h>

namespace ostra {

QString SystemErrorText(int code)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (length == 0 || !text)
        return QStringLiteral("Unknown error %1").arg(code);
    // The system ends its words with a full stop and CR LF; a notice puts them mid-sentence.
    QString words = QString::fromWCharArray(text, int(length)).trimmed();
    LocalFree(text);
    if (words.endsWith(QLatin1Char('.')))
        words.chop(1);
    return words;
}

int LastSystemError()
{
    return int(GetLastError());
}

int NotFoundCode()
{
    return ERROR_FILE_NOT_FOUND;
}

int InvalidArgumentCode()
{
    return ERROR_INVALID_PARAMETER;
}

} // namespace ostra
