// The window's one-time update notice, on the offscreen platform.

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>
#include <memory>

#include "app_main.h"
#include "env_guard.h"
#include "ui.h"
#include "window_test_support.h"

using namespace test_support;

namespace {

// Shared setup for the notice tests. Members are built in declaration order, so the application
// object exists before the message box watcher and before a test creates its window. A window made
// in a test body is destroyed before all three.
class UpdateNoticeTest : public ::testing::Test {
protected:
    // Clears the variables so that values inherited from the shell cannot announce a version in a
    // test that leaves them alone.
    void SetUp() override {
        env.unset("TRV_UPDATE_AVAILABLE");
        env.unset("TRV_UPDATE_LATEST_VERSION");
        env.unset("TRV_UPDATE_URL");
    }

    // A shown window whose first poll has run (and whose notice, if one was decided,
    // has been closed again).
    std::unique_ptr<ui::TrevaloWindow> startedWindow() {
        auto window = std::make_unique<ui::TrevaloWindow>();
        window->show();
        // Runs the event loop until one of two outcomes: a poll found nothing and counted its 250,
        // or the notice was shown, recorded and closed, which the window being enabled again
        // tells. A timeout is recorded with EXPECT, so the window is still returned.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return window->_update_notice_elapsed_ms >= 250 ||
                       (window->_update_notice_shown && !boxes.boxes.isEmpty() && window->isEnabled());
            },
            5000));
        return window;
    }

    QApplication &app = testApplication();
    EnvGuard env;
    MessageBoxWatcher boxes;
};

TEST_F(UpdateNoticeTest, AnnouncedVersionIsShownOnceWithTheWindowDisabledMeanwhile) {
    env.set("TRV_UPDATE_AVAILABLE", " 1 \t");
    env.set("TRV_UPDATE_LATEST_VERSION", " 2.3.4 ");
    env.set("TRV_UPDATE_URL", " https://downloads.example/trevalo ");
    // Both flags start with the value the test rejects, so a hook that never ran fails the checks
    // below.
    bool windowEnabledWhileOpen = true;
    bool timerActiveWhileOpen = true;
    // The hook is installed before the window exists, so it captures this pointer by reference. It
    // must be set before show(), since the hook dereferences it.
    ui::TrevaloWindow *shown = nullptr;
    boxes.onOpen = [&](QMessageBox *) {
        windowEnabledWhileOpen = shown->isEnabled();
        timerActiveWhileOpen = shown->_update_notice_timer->isActive();
    };
    auto window = std::make_unique<ui::TrevaloWindow>();
    shown = window.get();
    window->show();
    // Waiting for the enabled window as well as the box puts the checks after the close.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.boxes.isEmpty() && window->isEnabled(); }, 5000));

    ASSERT_EQ(boxes.boxes.size(), 1);
    const SeenBox &box = boxes.boxes[0];
    EXPECT_EQ(box.title, QStringLiteral("Atualização disponível"));
    // The padding set around the values is gone here, and the padded " 1 \t" still counted as an
    // announcement.
    EXPECT_EQ(box.text, QStringLiteral("Existe uma nova versão do Trevalo disponível: 2.3.4"));
    EXPECT_EQ(box.informativeText,
              QStringLiteral("Baixe quando puder em:\nhttps://downloads.example/trevalo\n\n"
                             "Clique em 'Ok' para continuar."));
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    EXPECT_EQ(box.defaultButton, QMessageBox::Ok);
    EXPECT_EQ(box.modality, Qt::ApplicationModal);
    EXPECT_EQ(box.parent, window.get());
    EXPECT_FALSE(box.parentEnabled);
    EXPECT_FALSE(windowEnabledWhileOpen);
    EXPECT_TRUE(box.boxEnabled);
    EXPECT_FALSE(timerActiveWhileOpen);
    // The watcher pressed Ok: the box is gone and the window takes input again.
    EXPECT_EQ(MessageBoxWatcher::openBox(), nullptr);
    EXPECT_TRUE(window->isEnabled());

    // The variables stay set, yet nothing more is shown.
    QTest::qWait(600);
    // Called directly, so the stopped timer plays no part: the poll itself must refuse a second
    // box.
    window->_poll_update_notice();
    EXPECT_EQ(boxes.boxes.size(), 1);
    EXPECT_TRUE(window->_update_notice_shown);
}

TEST_F(UpdateNoticeTest, BlankVersionAndAddressFallBackToTheirDefaults) {
    env.set("TRV_UPDATE_AVAILABLE", "1");
    // Covers two ways of having no value: the version is only spaces, while the address stays
    // unset from SetUp.
    env.set("TRV_UPDATE_LATEST_VERSION", "   ");
    auto window = startedWindow();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].text,
              QStringLiteral("Existe uma nova versão do Trevalo disponível: nova versão"));
    EXPECT_EQ(boxes.boxes[0].informativeText, QStringLiteral("Baixe quando puder em:\n") +
                                                  app_main::default_download_page() +
                                                  QStringLiteral("\n\nClique em 'Ok' para continuar."));
    EXPECT_TRUE(window->isEnabled());
}

TEST_F(UpdateNoticeTest, OnlyTheTextOneAnnouncesAVersion) {
    // "01" and "1.0" equal one as numbers, so they show that the text is compared and not parsed.
    // The last value is a lower-case letter L.
    for (const char *value : {"", "yes", "true", "01", "1.0", "l"}) {
        SCOPED_TRACE(value);
        env.set("TRV_UPDATE_AVAILABLE", value);
        auto window = startedWindow();
        EXPECT_TRUE(boxes.boxes.isEmpty());
        EXPECT_TRUE(window->_update_notice_timer->isActive());
        EXPECT_FALSE(window->_update_notice_shown);
    }
}

TEST_F(UpdateNoticeTest, PollStopsAfterFortyCountedPollsAndNeverLooksAgain) {
    auto window = startedWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_update_notice_elapsed_ms >= 250; }, 5000));
    // Each poll counts 250 whatever time passed; drive the rest by hand, without
    // letting the timer tick in between.
    const int pollsSoFar = window->_update_notice_elapsed_ms / 250;
    ASSERT_LT(pollsSoFar, 39);
    // With one poll counted so far, this makes 38 calls: 250 + 38 * 250 = 9750. The call after the
    // loop is the fortieth; it reaches 10000 and stops the timer.
    for (int poll = pollsSoFar + 1; poll < 40; ++poll) {
        window->_poll_update_notice();
    }
    EXPECT_EQ(window->_update_notice_elapsed_ms, 9750);
    EXPECT_TRUE(window->_update_notice_timer->isActive());
    window->_poll_update_notice();
    EXPECT_EQ(window->_update_notice_elapsed_ms, 10000);
    EXPECT_FALSE(window->_update_notice_timer->isActive());

    // An announcement made after the limit goes unseen, because no poll runs any more to read it.
    env.set("TRV_UPDATE_AVAILABLE", "1");
    QTest::qWait(600);
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

}  // namespace
