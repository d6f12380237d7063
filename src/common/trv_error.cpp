/*
 * Builds failures that remember where they were made, and the text forms used to record them.
 * Constructing an Error captures the stack at once, so the trace shows the place of construction
 * even if the object is thrown or read later. The raw frames are turned into readable names,
 * trimmed at both ends and reversed into reading order. Without execinfo.h the trace is empty and
 * the rest works the same.
 */
#include "trv_error.h"

#include <QStringList>
#include <algorithm>

#if __has_include(<execinfo.h>)
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#define TRV_HAVE_EXECINFO 1
#endif

namespace trv {

// Members are initialised in their declared order, so utf8_ converts message_ after the text has
// been moved in. It is stored because what() returns a pointer into it, which must live as long as
// the failure.
Error::Error(QString message, QString typeName)
    : message_(std::move(message)),
      typeName_(std::move(typeName)),
      trace_(captureTrace()),
      utf8_(message_.toStdString()) {}

QString Error::representation() const { return trv::representation(typeName_, message_); }

QString representation(const QString &typeName, const QString &message) {
    // Escaped so that the result always stays on one line.
    QString quoted;
    quoted.reserve(message.size() + 2);
    for (const QChar c : message) {
        switch (c.unicode()) {
            case '\\': quoted += QStringLiteral("\\\\"); break;
            case '\'': quoted += QStringLiteral("\\'"); break;
            case '\n': quoted += QStringLiteral("\\n"); break;
            case '\r': quoted += QStringLiteral("\\r"); break;
            case '\t': quoted += QStringLiteral("\\t"); break;
            default:
                if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
                    // Two digits at least: code 7 becomes \x07 and 0x1b becomes \x1b.
                    quoted += QStringLiteral("\\x") + QString::number(c.unicode(), 16).rightJustified(2, QLatin1Char('0'));
                } else {
                    quoted += c;
                }
        }
    }
    return typeName + QStringLiteral("('") + quoted + QStringLiteral("')");
}

#ifdef TRV_HAVE_EXECINFO
namespace {

// "binary(_ZN3foo3barEv+0x1c) [0x...]" -> "foo::bar() in binary"; other forms unchanged.
QString describeFrame(const char *symbol) {
    const QByteArray text(symbol);
    const qsizetype open = text.indexOf('(');
    const qsizetype plus = text.indexOf('+', open);
    const qsizetype close = text.indexOf(')', open);
    // A frame without a symbol name, such as "app(+0x1c)", has its plus right after the
    // parenthesis and is kept as it stands.
    if (open < 0 || close < 0 || plus < 0 || plus > close || plus == open + 1) {
        return QString::fromLocal8Bit(text);
    }
    // For "app(_Z1fv+0x1c)", open is 3 and plus is 9, so five characters from index 4 give
    // "_Z1fv", shown as "f() in app".
    const QByteArray mangled = text.mid(open + 1, plus - open - 1);
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
    const QString function =
        status == 0 && demangled != nullptr ? QString::fromUtf8(demangled) : QString::fromLocal8Bit(mangled);
    std::free(demangled);
    return function + QStringLiteral(" in ") + QString::fromLocal8Bit(text.left(open));
}

// A constructor's name ends in "X::X(...)"; the failure's own constructors are skipped.
bool isConstructor(const QString &frame) {
    const qsizetype paren = frame.indexOf(QLatin1Char('('));
    if (paren < 0) {
        return false;
    }
    const QString qualified = frame.left(paren);
    const qsizetype last = qualified.lastIndexOf(QStringLiteral("::"));
    if (last < 0) {
        return false;
    }
    const QString name = qualified.mid(last + 2);
    const QString scope = qualified.left(last);
    // "trv::Error::Error(" splits into the scope "trv::Error" and the name "Error"; the scope ends
    // in "::Error", so it matches.
    return !name.isEmpty() && (scope == name || scope.endsWith(QStringLiteral("::") + name));
}

}  // namespace
#endif

QString captureTrace() {
#ifdef TRV_HAVE_EXECINFO
    void *frames[64];
    const int count = backtrace(frames, 64);
    char **symbols = count > 0 ? backtrace_symbols(frames, count) : nullptr;
    if (symbols == nullptr) {
        return {};
    }
    QStringList described;
    for (int i = 0; i < count; ++i) {
        described.append(describeFrame(symbols[i]));
    }
    // One block holds the array and its strings, so a single free is enough; describeFrame has
    // already copied the text.
    std::free(symbols);
    // Drop this function and whatever lies below it (a sanitizer's interceptor, say),
    // then the failure's own constructors.
    const auto self = std::find_if(described.begin(), described.end(), [](const QString &frame) {
        return frame.startsWith(QStringLiteral("trv::captureTrace()"));
    });
    described.erase(described.begin(), self == described.end() ? described.begin() + 1 : self + 1);
    // A derived kind adds one constructor frame per level, hence a loop.
    while (!described.isEmpty() && isConstructor(described.first())) {
        described.removeFirst();
    }
    // Outermost call first, the throw site last; the C runtime's start-up frames
    // above main say nothing.
    std::reverse(described.begin(), described.end());
    const auto isMain = [](const QString &frame) { return frame.startsWith(QStringLiteral("main in ")); };
    if (const auto mainFrame = std::find_if(described.begin(), described.end(), isMain);
        mainFrame != described.end()) {
        described.erase(described.begin(), mainFrame);
    }
    return described.join(QLatin1Char('\n'));
#else
    return {};
#endif
}

}  // namespace trv
