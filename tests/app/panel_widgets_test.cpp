// The panel's widgets under Qt's offscreen platform, driven by a real
// controller and session (no receiver is needed: nothing streams here).

#include <QAbstractButton>
#include <QEnterEvent>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "TrayFixture.h"
#include "app/AppIcons.h"
#include "app/CustomControls.h"
#include "app/HostRowWidget.h"
#include "app/Panel.h"
#include "app/Symbols.h"
#include "app/TrayShell.h"
#include "core/L10n.h"
#include "icon/MenuWaveIcon.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

// Adds a Panel built over the fixture's controller.
class PanelFixture : public TrayFixture {
protected:
    std::unique_ptr<Panel> panel;
    void makePanel() {
        makeController("");
        panel = std::make_unique<Panel>(controller, Panel::Placement{});
    }
    // The panel is destroyed before TrayFixture tears down, while the controller it was built on
    // is still there.
    void TearDown() override {
        panel.reset();
        TrayFixture::TearDown();
    }
    // Sends enter or leave events straight to the widget, so hover works under the offscreen
    // platform without a real pointer.
    static void hover(QWidget* w, bool in) {
        if (in) {
            QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
            QApplication::sendEvent(w, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(w, &leave);
        }
    }
};

// The Text colour (235,235,240) reappears as the plain row's background and Highlight (10,132,255)
// as the selected row's and the accent in the recolouring test.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(30, 30, 32));
    p.setColor(QPalette::WindowText, QColor(235, 235, 240));
    p.setColor(QPalette::Base, QColor(40, 40, 44));
    p.setColor(QPalette::Text, QColor(235, 235, 240));
    p.setColor(QPalette::Button, QColor(50, 50, 54));
    p.setColor(QPalette::ButtonText, QColor(235, 235, 240));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::Mid, QColor(90, 90, 96));
    return p;
}

}  // namespace

TEST_F(PanelFixture, RowsFollowTheListSelectionAndSound) {
    makePanel();
    controller->addHost("127.0.3.50", "Salon", "", true);
    controller->addHost("127.0.3.51", std::nullopt, "", false);
    auto rows = panel->rows();
    ASSERT_EQ(rows.size(), 2u);
    // Rows with sound are 78 high; the first host, added with true, is the selected one.
    EXPECT_EQ(rows[0]->height(), 78);
    EXPECT_TRUE(rows[0]->isSelected());
    EXPECT_FALSE(rows[1]->isSelected());
    EXPECT_EQ(rows[0]->nameLabel()->text(), "Salon");
    // A host without a name shows the translated "device".
    EXPECT_EQ(rows[1]->nameLabel()->text(), QString::fromStdString(L10n::tr("device")));
    ASSERT_NE(rows[0]->volumeSlider(), nullptr);
    EXPECT_EQ(rows[0]->volumeSlider()->value(), 100);
    // 348 for the rest of the panel, plus 2 * 78 for the rows, plus 6: 510.
    EXPECT_EQ(panel->height(), 348 + 2 * 78 + 6);

    // A click on a row selects it; the rows are rebuilt from the model.
    QTest::mouseClick(rows[1], Qt::LeftButton, {}, QPoint(150, 40));
    // Rows are fetched again because the click rebuilt them and the old pointers are stale.
    rows = panel->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[1]->isSelected());

    // With sound off rows shrink to 46 and lose their slider: 348 + 92 + 6 = 446.
    QTest::mouseClick(panel->audioButton(), Qt::LeftButton);
    rows = panel->rows();
    EXPECT_EQ(rows[0]->height(), 46);
    EXPECT_EQ(rows[0]->volumeSlider(), nullptr);
    EXPECT_EQ(panel->height(), 348 + 2 * 46 + 6);

    // The remove button of the first row.
    QTest::mouseClick(rows[0]->actionButton(), Qt::LeftButton);
    // Deferred deletes are flushed so the removed row's widget is gone before counting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(panel->rows().size(), 1u);
    EXPECT_EQ(panel->rows()[0]->state().host, "127.0.3.51");
}

TEST_F(PanelFixture, AReceiversNameShowsAsItsLiteralTextWithoutControlOrBidiCharacters) {
    makePanel();
    controller->addHost("127.0.3.53", "<b>Salon</b>\n\x1b[2J\xe2\x80\xae" "VT", "", true);
    const auto rows = panel->rows();
    ASSERT_EQ(rows.size(), 1u);
    // Markup stays literal while the newline, escape byte and bidi character are dropped; the
    // printable "[2J" that followed the escape remains.
    EXPECT_EQ(rows[0]->nameLabel()->text(), "<b>Salon</b>[2JVT");
    EXPECT_EQ(rows[0]->nameLabel()->textFormat(), Qt::PlainText) << "never read as markup";
    EXPECT_EQ(panel->statusLabel()->textFormat(), Qt::PlainText) << "statuses carry names too";
}

TEST_F(PanelFixture, AShownPanelGrowsToItsNewHeightAnimated) {
    makePanel();
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    const int before = panel->height();
    controller->addHost("127.0.3.56", std::nullopt, "", true);
    controller->addHost("127.0.3.57", std::nullopt, "", false);
    const int target = 348 + 2 * 78 + 6;
    // Right after the rows are added the height is still between the old value and 510, so it
    // grows over time rather than jumping.
    EXPECT_LT(panel->height(), target) << "not at once";
    EXPECT_GE(panel->height(), before);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->height() == target; }, 2000));
}

TEST_F(PanelFixture, StartButtonAndReturnKeyRefuseAnEmptySelection) {
    makePanel();
    EXPECT_FALSE(panel->startButton()->isEnabled());
    EXPECT_EQ(panel->startButton()->text(), QString::fromStdString(L10n::tr("start")));
    panel->show();
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    // Return with nothing selected only shows the "select_device" status and starts nothing.
    QTest::keyClick(panel.get(), Qt::Key_Return);
    EXPECT_EQ(panel->statusLabel()->text(), QString::fromStdString(L10n::tr("select_device")));
    EXPECT_FALSE(running());
    controller->addHost("127.0.3.52", std::nullopt, "", true);
    EXPECT_TRUE(panel->startButton()->isEnabled());
}

TEST_F(PanelFixture, HoveringANameShowsItsAddress) {
    HostNameIPLabel label;
    label.setNames("Salon", "10.0.0.5");
    EXPECT_EQ(label.text(), "Salon");
    PanelFixture::hover(&label, true);
    EXPECT_EQ(label.text(), "10.0.0.5");
    PanelFixture::hover(&label, false);
    EXPECT_EQ(label.text(), "Salon");
    label.setNames("Salon", "");
    PanelFixture::hover(&label, true);
    EXPECT_EQ(label.text(), "Salon") << "no address: the name stays";
}

TEST_F(PanelFixture, QuickTipShowsOnlyAfterItsDelayAndAClickRemovesIt) {
    QWidget window;
    auto* button = new QuickTipButton(&window);
    button->setQuickTip("Zoom");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    hover(button, true);
    hover(button, false);  // left within the delay
    // Waiting twice the delay shows that leaving within it cancelled the tip.
    QTest::qWait(QuickTipButton::kShowDelayMs * 2);
    EXPECT_EQ(button->tipPanel(), nullptr);

    hover(button, true);
    // On entering, the tip is not shown at once, only after its delay.
    EXPECT_EQ(button->tipPanel(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->tipPanel() != nullptr; }, 1000));
    EXPECT_TRUE(button->tipPanel()->isVisible());
    // Pressing removes the tip; the release just completes the click.
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_EQ(button->tipPanel(), nullptr);
    QTest::mouseRelease(button, Qt::LeftButton);
}

TEST_F(PanelFixture, DarkPaletteRecoloursRowsAndBoxWithoutRebuilding) {
    makePanel();
    controller->addHost("127.0.3.53", "Salon", "", true);
    controller->addHost("127.0.3.54", "Bureau", "", false);
    auto* selected = panel->rows()[0];
    auto* plain = panel->rows()[1];
    const QColor lightPlain = plain->backgroundColour();
    // 0.4 * 255 + 0.5 = 102.5, truncated to 102: a 40% border alpha, rounded.
    EXPECT_EQ(selected->borderColour().alpha(), int(0.4 * 255 + 0.5));

    panel->setPalette(darkPalette());
    EXPECT_EQ(panel->rows()[1], plain) << "the same row widget, recoloured";
    EXPECT_NE(plain->backgroundColour(), lightPlain);
    // rgb() ignores alpha, so the plain row's fill is the palette's Text colour whatever its
    // opacity.
    EXPECT_EQ(plain->backgroundColour().rgb(), QColor(235, 235, 240).rgb());
    EXPECT_EQ(selected->backgroundColour().rgb(), QColor(10, 132, 255).rgb());
    EXPECT_TRUE(isDarkPalette(panel->palette()));
    EXPECT_EQ(tintColour(Tint::accent, panel->palette()), QColor(10, 132, 255));
}

TEST_F(PanelFixture, PointerPopoverChangesTheScaleAndClosesOnSecondClick) {
    makePanel();
    panel->show();
    panel->toggleCursorScalePopover();
    QWidget* popover = panel->cursorScalePopover();
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->size(), QSize(220, 72));
    auto* slider = popover->findChild<QSlider*>("cursorScaleSlider");
    ASSERT_NE(slider, nullptr);
    // Slider value 150 is read as scale 1.5, which the status shows as "1.5".
    slider->setValue(150);
    EXPECT_FLOAT_EQ(controller->cursorScale(), 1.5f);
    EXPECT_EQ(panel->statusLabel()->text(), QString::fromStdString(L10n::format("pointer_tv_scale", {"1.5"})));
    // A second toggle hides the same popover.
    panel->toggleCursorScalePopover();
    EXPECT_FALSE(popover->isVisible());
}

TEST_F(PanelFixture, DraggingAVolumeSliderIsNotCutShortByTheRowsRebuild) {
    makePanel();
    controller->addHost("127.0.3.55", "Salon", "", true);
    auto* row = panel->rows().at(0);
    auto* slider = row->volumeSlider();
    ASSERT_NE(slider, nullptr);
    // Holding the slider down keeps the rows from being rebuilt; the wait passes
    // kVolumeRebuildDelay by 200 ms.
    slider->setSliderDown(true);
    slider->setValue(40);
    QTest::qWait(int(std::chrono::duration_cast<std::chrono::milliseconds>(AppController::kVolumeRebuildDelay).count()) + 200);
    EXPECT_EQ(panel->rows().at(0), row) << "still the slider the user holds";
    slider->setSliderDown(false);
    // Once released, the postponed rebuild replaces the row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->rows().at(0) != row; }, 2000));
}

// Where there is no tray, closing the panel's window asks whether to quit.
TEST_F(PanelFixture, ClosingTheWindowWithoutATrayAsksWhetherToQuit) {
    makeController("");
    TrayShell shell(controller, TrayShell::Mode::window);
    QSignalSpy quits(controller.get(), &AppController::quitRequested);
    shell.panel().show();
    auto answer = [](const char* key) {
        // Scheduled before close() because the question is modal: the timer clicks the button
        // whose text matches the translated key while the box is open.
        QTimer::singleShot(50, [key] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            for (auto* button : box->buttons()) {
                if (button->text() == QString::fromStdString(L10n::tr(key))) button->click();
            }
        });
    };
    answer("keep_open");
    shell.panel().close();
    // "keep_open" leaves the window shown and emits no quit; "quit" emits quitRequested once.
    EXPECT_TRUE(shell.panel().isVisible());
    EXPECT_EQ(quits.count(), 0);
    answer("quit");
    shell.panel().close();
    EXPECT_EQ(quits.count(), 1);
}

TEST(TrayShellPlacement, PanelGoesUnderATopIconAndOverABottomOneInsideTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize panel(320, 426);
    // The icon's centre 612 minus half the width 160 gives x 452; below a top icon y is 24 + 2 =
    // 26.
    EXPECT_EQ(TrayShell::panelPosition(QRect(600, 0, 24, 24), panel, screen), QPoint(452, 26));
    // 1268 - 160 + 320 passes 1280, so x is clamped to 1280 - 320 = 960; y is 2 + 24 + 2 = 28.
    EXPECT_EQ(TrayShell::panelPosition(QRect(1256, 2, 24, 24), panel, screen), QPoint(960, 28));
    EXPECT_EQ(TrayShell::panelPosition(QRect(600, 776, 24, 24), panel, screen), QPoint(452, 776 - 426 - 2));
    // A bottom icon puts the panel above it at 776 - 426 - 2 = 348; x -148 is clamped to 0.
    EXPECT_EQ(TrayShell::panelPosition(QRect(0, 776, 24, 24), panel, screen), QPoint(0, 348));
}

TEST(TrayIcon, TemplateIsDrawnInTheDesktopTextColourAtTraySizes) {
    const QIcon icon = trayIcon(QColor(250, 250, 250));
    const QImage image = icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(22, 22));
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Only nearly opaque pixels are checked, as edge pixels blend towards transparent.
            if (c.alpha() < 200) continue;
            ++opaque;
            EXPECT_GE(c.red(), 240) << x << "," << y;
        }
    }
    // More than 20 opaque pixels ensure the colour check did not pass on an empty image.
    EXPECT_GT(opaque, 20);
}
