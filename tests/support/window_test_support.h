#pragma once

// Window-test helpers: the application object on the offscreen platform with the
// user's folders sandboxed, and a watcher that records every message box that opens and closes it again, so
// that a test can drive code that blocks in QMessageBox::exec().

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace test_support {

// A folder for the whole test process that stands in for the user's data folder,
// settings document and log folder, so that no test touches the real ones.
inline const QString &sandboxFolder() {
    static QTemporaryDir *dir = [] {
        auto *made = new QTemporaryDir();  // lives until the process ends
        qputenv("LOCALAPPDATA", QFile::encodeName(made->filePath(QStringLiteral("appdata"))));
        qputenv("TRV_STATE_PATH", QFile::encodeName(made->filePath(QStringLiteral("settings.json"))));
        qputenv("TRV_LOG_DIR", QFile::encodeName(made->filePath(QStringLiteral("logs"))));
        return made;
    }();
    static const QString path = dir->path();
    return path;
}

// The one application object of a window test executable.
inline QApplication &testApplication() {
    static int argc = 1;
    static char name[] = "trevalo-test";
    static char *argv[] = {name, nullptr};
    static QApplication *app = [] {
        sandboxFolder();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);  // lives until the process ends
    }();
    return *app;
}

struct SeenBox {
    QString title;
    QString text;
    QString informativeText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    Qt::WindowModality modality = Qt::NonModal;
    QWidget *parent = nullptr;
    bool parentEnabled = true;  // the parent window's state while the box was open
    bool boxEnabled = true;
};

// Polls for an open message box every few milliseconds, records it, calls `onOpen`
// while it is still open, and presses its default button (else its first button).
class MessageBoxWatcher {
public:
    MessageBoxWatcher() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }

    QList<SeenBox> boxes;
    std::function<void(QMessageBox *)> onOpen;

    // The box on screen now, if any.
    static QMessageBox *openBox() {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(widget); box != nullptr && box->isVisible()) {
                return box;
            }
        }
        return nullptr;
    }

private:
    void poll() {
        QMessageBox *box = openBox();
        if (box == nullptr) {
            return;
        }
        if (box != current_) {
            current_ = box;
            SeenBox seen;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.informativeText = box->informativeText();
            seen.icon = box->icon();
            for (QAbstractButton *button : box->buttons()) {
                seen.buttons.append(box->standardButton(button));
            }
            seen.defaultButton = box->defaultButton() != nullptr ? box->standardButton(box->defaultButton())
                                                                 : QMessageBox::NoButton;
            seen.modality = box->windowModality();
            seen.parent = box->parentWidget();
            seen.parentEnabled = box->parentWidget() == nullptr || box->parentWidget()->isEnabled();
            seen.boxEnabled = box->isEnabled();
            boxes.append(seen);
            if (onOpen) {
                onOpen(box);
            }
        }
        QAbstractButton *press = box->defaultButton();
        if (press == nullptr && !box->buttons().isEmpty()) {
            press = box->buttons().first();
        }
        if (press != nullptr) {
            press->click();
        } else {
            box->reject();
        }
    }

    QTimer timer_;
    QPointer<QMessageBox> current_;
};

}  // namespace test_support
