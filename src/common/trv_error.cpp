#include "trv_error.h"

#include <QStringList>
#include <algorithm>

#if __has_include(<execinfo.h>)
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#define TRV_HAVE_EXECINFO 1
#elif defined(_WIN32) && defined(__x86_64__)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cxxabi.h>

#include <cstdlib>
#define TRV_HAVE_WIN64_UNWIND 1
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
                    quoted += QStringLiteral("\\x") + QString::number(c.unicode(), 16).rightJustified(2, QLatin1Char('0'));
                } else {
                    quoted += c;
                }
        }
    }
    return typeName + QStringLiteral("('") + quoted + QStringLiteral("')");
}

#if defined(TRV_HAVE_EXECINFO) || defined(TRV_HAVE_WIN64_UNWIND)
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
    return !name.isEmpty() && (scope == name || scope.endsWith(QStringLiteral("::") + name));
}

#ifdef TRV_HAVE_EXECINFO
// Each frame of the calling thread in backtrace_symbols' form, innermost first.
QStringList rawFrames() {
    void *frames[64];
    const int count = backtrace(frames, 64);
    char **symbols = count > 0 ? backtrace_symbols(frames, count) : nullptr;
    QStringList described;
    if (symbols == nullptr) {
        return described;
    }
    for (int i = 0; i < count; ++i) {
        described.append(describeFrame(symbols[i]));
    }
    std::free(symbols);
    return described;
}
#else
// The exported name at or nearest below `rva` in the module loaded at `base`, and how
// far past it `rva` lies; empty when the module exports nothing below it. Programs are
// linked with all their symbols exported, as -rdynamic does on Linux.
QByteArray nearestExport(const char *base, DWORD rva, DWORD &offset) {
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) {
        return {};
    }
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    const auto *names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    const auto *ordinals = reinterpret_cast<const WORD *>(base + exports->AddressOfNameOrdinals);
    const auto *functions = reinterpret_cast<const DWORD *>(base + exports->AddressOfFunctions);
    const char *best = nullptr;
    DWORD bestAt = 0;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const DWORD at = functions[ordinals[i]];
        // A forwarded export names another module's function: no code of this one.
        const bool forwarded = at >= dir.VirtualAddress && at < dir.VirtualAddress + dir.Size;
        if (!forwarded && at <= rva && (best == nullptr || at >= bestAt)) {
            best = base + names[i];
            bestAt = at;
        }
    }
    if (best == nullptr) {
        return {};
    }
    offset = rva - bestAt;
    return QByteArray(best);
}

// One frame as backtrace_symbols writes it: "module(name+0xoffset) [0xaddress]".
QString symbolOf(DWORD64 pc, DWORD64 imageBase) {
    const QString address = QStringLiteral(" [0x") + QString::number(pc, 16) + QLatin1Char(']');
    wchar_t modulePath[MAX_PATH];
    const DWORD length =
        imageBase == 0 ? 0 : GetModuleFileNameW(reinterpret_cast<HMODULE>(imageBase), modulePath, MAX_PATH);
    if (length == 0) {
        return address.mid(1);
    }
    const QString module = QString::fromWCharArray(modulePath, static_cast<qsizetype>(length));
    const auto rva = static_cast<DWORD>(pc - imageBase);
    DWORD offset = 0;
    const QByteArray name = nearestExport(reinterpret_cast<const char *>(imageBase), rva, offset);
    const QByteArray symbol = module.toLocal8Bit() + '(' + name + "+0x" +
                              QByteArray::number(name.isEmpty() ? rva : offset, 16) + ')' + address.toLatin1();
    return describeFrame(symbol.constData());
}

// Each frame of the calling thread, innermost first, walked with the unwind tables
// that every x64 module carries.
QStringList rawFrames() {
    CONTEXT context{};
    RtlCaptureContext(&context);
    QStringList described;
    for (int depth = 0; depth < 64 && context.Rip != 0; ++depth) {
        const DWORD64 pc = context.Rip;
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(pc, &imageBase, nullptr);
        described.append(symbolOf(pc, imageBase));
        if (function == nullptr) {
            if (imageBase == 0) {
                break;  // outside every module: nothing to unwind with
            }
            // A leaf function: the return address is on top of the stack.
            context.Rip = *reinterpret_cast<const DWORD64 *>(context.Rsp);
            context.Rsp += 8;
        } else {
            void *handlerData = nullptr;
            DWORD64 establisherFrame = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, pc, function, &context, &handlerData,
                             &establisherFrame, nullptr);
        }
    }
    return described;
}
#endif

}  // namespace
#endif

QString captureTrace() {
#if defined(TRV_HAVE_EXECINFO) || defined(TRV_HAVE_WIN64_UNWIND)
    QStringList described = rawFrames();
    if (described.isEmpty()) {
        return {};
    }
    // Drop this function and whatever lies below it (a sanitizer's interceptor, say),
    // then the failure's own constructors.
    const auto self = std::find_if(described.begin(), described.end(), [](const QString &frame) {
        return frame.startsWith(QStringLiteral("trv::captureTrace()"));
    });
    described.erase(described.begin(), self == described.end() ? described.begin() + 1 : self + 1);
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
