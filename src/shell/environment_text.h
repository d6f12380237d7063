#pragma once

// Writes text into the process environment so that qEnvironmentVariable() reads it
// back unchanged. On Windows the narrow C environment is converted through the ANSI
// code page, which would garble a path such as C:\Users\João; the wide one is not.

#include <QString>

namespace environment_text {

// Sets `name` (ASCII) to `value`; false when the system refuses. Call it before other
// threads exist: on Windows it bypasses Qt's own environment lock.
bool set(const char *name, const QString &value);

}  // namespace environment_text
