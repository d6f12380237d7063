// The one-time update notice: a short poll of the update outcome that start-up
// publishes in the environment, and the modal box that tells the user about it.

#include <QMessageBox>
#include <QTimer>

#include "app_main.h"
#include "ui.h"
#include "ui_actions.h"

namespace ui {

namespace {

constexpr int UPDATE_NOTICE_POLL_MS = 250;
constexpr int UPDATE_NOTICE_DEADLINE_MS = 10000;

QString outcomeText(const char *name) {
    return qEnvironmentVariable(name).trimmed();
}

void stopQuietly(QTimer *timer) noexcept {
    if (timer != nullptr) {
        timer->stop();
    }
}

}  // namespace

void TrevaloWindow::_start_update_notice_poll() {
    _update_notice_deadline_ms = UPDATE_NOTICE_DEADLINE_MS;
    _update_notice_elapsed_ms = 0;
    _update_notice_shown = false;
    _update_notice_timer = new QTimer(this);
    _update_notice_timer->setInterval(UPDATE_NOTICE_POLL_MS);
    connect(_update_notice_timer, &QTimer::timeout, this,
            [this] { _run_guarded([this] { _poll_update_notice(); }); });
    _update_notice_timer->start();
    // The first poll does not wait for the first tick.
    QTimer::singleShot(0, this, [this] { _run_guarded([this] { _poll_update_notice(); }); });
}

void TrevaloWindow::_poll_update_notice() {
    if (_update_notice_shown) {
        stopQuietly(_update_notice_timer);
        return;
    }
    try {
        if (outcomeText("TRV_UPDATE_AVAILABLE") != u"1") {
            // The deadline counts polls, not the time that really passed.
            _update_notice_elapsed_ms += UPDATE_NOTICE_POLL_MS;
            if (_update_notice_elapsed_ms >= _update_notice_deadline_ms) {
                stopQuietly(_update_notice_timer);
            }
            return;
        }
        QString version = outcomeText("TRV_UPDATE_LATEST_VERSION");
        QString url = outcomeText("TRV_UPDATE_URL");
        if (version.isEmpty()) {
            version = QStringLiteral("nova versão");
        }
        if (url.isEmpty()) {
            url = app_main::default_download_page();
        }
        _update_notice_shown = true;
        stopQuietly(_update_notice_timer);
        _show_update_notice_modal(version, url);
    } catch (const std::exception &error) {
        log_event(_LOGGER, QStringLiteral("UI_UPDATE_NOTICE_ERROR"), QStringLiteral("warning"),
                  ui_actions::_failure_message(&error), std::nullopt);
        _update_notice_elapsed_ms += UPDATE_NOTICE_POLL_MS;
    }
}

void TrevaloWindow::_show_update_notice_modal(const QString &latest_version, const QString &download_url) {
    try {
        // Disabled before the box exists: a box made afterwards still takes input,
        // while disabling the window later would disable the box with it.
        setEnabled(false);
        try {
            QMessageBox box(this);
            box.setIcon(QMessageBox::Information);
            box.setWindowTitle(QStringLiteral("Atualização disponível"));
            box.setText(QStringLiteral("Existe uma nova versão do Trevalo disponível: ") + latest_version);
            box.setInformativeText(QStringLiteral("Baixe quando puder em:\n") + download_url +
                                   QStringLiteral("\n\nClique em 'Ok' para continuar."));
            box.setStandardButtons(QMessageBox::Ok);
            box.setDefaultButton(QMessageBox::Ok);
            box.setWindowModality(Qt::ApplicationModal);
            box.exec();
        } catch (...) {
            setEnabled(true);
            throw;
        }
        setEnabled(true);
    } catch (const std::exception &error) {
        log_event(_LOGGER, QStringLiteral("UI_UPDATE_NOTICE_ERROR"), QStringLiteral("warning"),
                  ui_actions::_failure_message(&error), std::nullopt);
    }
}

}  // namespace ui
