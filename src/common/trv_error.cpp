#include "trv_error.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#include <cstdlib>
#define TRV_HAVE_EXECINFO 1
#endif

namespace trv {

Error::Error(QString message, QString typeName)
    : message_(std::move(message)),
      typeName_(std::move(typeName)),
      trace_(captureTrace()),
      utf8_(message_.toStdString()) {}

QString Error::representation() const {
    QString quoted = message_;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return typeName_ + QStringLiteral("('") + quoted + QStringLiteral("')");
}

QString captureTrace() {
#ifdef TRV_HAVE_EXECINFO
    void *frames[64];
    const int count = backtrace(frames, 64);
    char **symbols = backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        return {};
    }
    QString out;
    // Frame 0 is this function; frame 1 the failure's constructor.
    for (int i = 1; i < count; ++i) {
        out += QString::fromLocal8Bit(symbols[i]);
        out += QLatin1Char('\n');
    }
    std::free(symbols);
    return out;
#else
    return {};
#endif
}

}  // namespace trv
