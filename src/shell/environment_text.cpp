/*
 * Sets one process environment variable, through the wide C runtime call on Windows and through Qt
 * elsewhere.
 */
#include "environment_text.h"

#ifdef _WIN32
#include <stdlib.h>

#include <string>
#endif

namespace environment_text {

bool set(const char *name, const QString &value) {
#ifdef _WIN32
    const std::wstring wideName = QString::fromLatin1(name).toStdWString();
    const std::wstring wideValue = value.toStdWString();
    // An empty value removes the variable here.
    return _wputenv_s(wideName.c_str(), wideValue.c_str()) == 0;
#else
    return qputenv(name, value.toLocal8Bit());
#endif
}

}  // namespace environment_text
