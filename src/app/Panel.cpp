/*
 * Builds the fixed-width control panel (header, status line, start and update buttons, a
 * display/pointer/sound toolbar and a list of host rows) and forwards every button press to the
 * shared AppController. The controller is registered as the view at the end of construction and
 * cleared in the destructor, and it sends PanelState snapshots back through render. render skips a
 * state equal to the last one, updates texts, enabled flags and colours, rebuilds host rows only
 * when rowsGeneration changes, then sets the height, animated or at once. Optional placement
 * callbacks decide how the panel is shown, closed and placed again after its height changes.
 */
#include "app/Panel.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/AppIcons.h"
#include "app/CustomControls.h"
#include "app/HostRowWidget.h"
#include "app/PanelDialogs.h"
#include "app/Symbols.h"
#include "core/L10n.h"
#include "icon/MenuWaveIcon.h"

namespace telvoria {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString text(const char* key) { return q(L10n::tr(key)); }

// The 44 matches the 22 px left and right margins set on the main column in the constructor.
constexpr int kContentWidth = PanelMetrics::kWidth - 44;  // 276
constexpr int kToolbarSymbol = 17;

// Only the WindowText role of the widget's own palette changes; the colour comes from resolving
// the tint against the palette passed in.
void setTextColour(QWidget* widget, Tint tint, const QPalette& palette) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, tintColour(tint, palette));
    widget->setPalette(p);
}

QLabel* label(const QString& text, int sizePx, QFont::Weight weight, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    // Statuses carry receivers' names: plain text, never markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(panelFont(sizePx, weight));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// Toolbar buttons take their tip through setQuickTip, while iconButton below uses the standard
// tooltip; render keeps the same split when it updates tips.
QuickTipButton* toolbarButton(const QString& accessibility, const QString& tip, QWidget* parent) {
    auto* b = new QuickTipButton(parent);
    b->setFixedSize(36, 30);
    b->setIconSize(QSize(kToolbarSymbol + 3, kToolbarSymbol + 3));
    b->setAccessibleName(accessibility);
    b->setQuickTip(tip);
    return b;
}

QuickTipButton* iconButton(const QString& accessibility, const QString& tip, QWidget* parent) {
    auto* b = new QuickTipButton(parent);
    b->setFixedSize(28, 28);
    b->setIconSize(QSize(15, 15));
    b->setAccessibleName(accessibility);
    b->setToolTip(tip);
    return b;
}

}  // namespace

Panel::Panel(std::shared_ptr<AppController> controller, Placement placement, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)), placement_(std::move(placement)) {
    setWindowTitle("Telvoria");
    setFixedWidth(PanelMetrics::kWidth);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 26, 22, 16);
    column->setSpacing(0);
    column->addWidget(buildHeader(), 0, Qt::AlignHCenter);
    column->addSpacing(10);
    statusLabel_ = label(text("ready"), 12, QFont::Medium, this);
    statusLabel_->setWordWrap(true);
    statusLabel_->setFixedWidth(kContentWidth);
    // Caps the label at two wrapped lines: with a line spacing of 16 px the limit is 34 px, and
    // any further text is clipped.
    statusLabel_->setMaximumHeight(QFontMetrics(statusLabel_->font()).lineSpacing() * 2 + 2);
    column->addWidget(statusLabel_, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    column->addWidget(buildStartBlock(), 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(buildDisplaySoundBox(), 0, Qt::AlignHCenter);
    column->addSpacing(14);
    column->addWidget(buildDestinations(), 0, Qt::AlignHCenter);
    column->addStretch(1);

    // Placed by absolute geometry outside the layout, 10 px from the right edge and 8 px from the
    // top, so it floats over the header.
    closeButton_ = new QuickTipButton(this);
    closeButton_->setGeometry(PanelMetrics::kWidth - 10 - 20, 8, 20, 20);
    closeButton_->setIconSize(QSize(11, 11));
    closeButton_->setToolTip(text("close"));
    closeButton_->setAccessibleName(text("close"));
    connect(closeButton_, &QToolButton::clicked, this, [this] { controller_->closePanel(); });

    // Both the main Return key and the keypad Enter key do what the start button does.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] { controller_->toggleStream(); });
    }
    heightAnimation_.setDuration(kHeightAnimationMs);
    heightAnimation_.setEasingCurve(QEasingCurve::OutCubic);
    // Each animation frame fixes the height to the interpolated value, so the layout follows the
    // animation.
    connect(&heightAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setFixedHeight(value.toInt()); });
    // A panel over a bottom tray is placed again once it has its new height.
    connect(&heightAnimation_, &QVariantAnimation::finished, this, [this] {
        if (isVisible() && placement_.show) placement_.show(*this);
    });
    // Registration comes last because render dereferences every widget built above.
    controller_->setView(this);
}

// Clearing the view stops the controller from calling into a destroyed panel.
Panel::~Panel() { controller_->setView(nullptr); }

QWidget* Panel::buildHeader() {
    auto* header = new QWidget(this);
    auto* stack = new QVBoxLayout(header);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    logo_ = new QLabel(header);
    logo_->setFixedSize(56, 56);
    // Rendered at the screen's device pixel ratio so the 56 px logo stays sharp on high-density
    // displays.
    logo_->setPixmap(panelLogo(56, devicePixelRatioF()));
    stack->addWidget(logo_, 0, Qt::AlignHCenter);
    stack->addSpacing(12);
    auto* title = label("Telvoria", 22, QFont::DemiBold, header);
    stack->addWidget(title, 0, Qt::AlignHCenter);
    stack->addSpacing(2);
    auto* tagline = label(text("tagline"), 12, QFont::Medium, header);
    // applyTints finds widgets by object name (tagline, sectionHeader, devicesHeader, divider);
    // renaming one drops its colouring.
    tagline->setObjectName("tagline");
    stack->addWidget(tagline, 0, Qt::AlignHCenter);
    return header;
}

QWidget* Panel::buildStartBlock() {
    auto* block = new QWidget(this);
    auto* stack = new QVBoxLayout(block);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    startButton_ = new QPushButton(text("start"), block);
    startButton_->setFixedSize(kContentWidth, 34);
    startButton_->setFont(panelFont(13, QFont::DemiBold));
    startButton_->setCursor(Qt::PointingHandCursor);
    connect(startButton_, &QPushButton::clicked, this, [this] { controller_->toggleStream(); });
    stack->addWidget(startButton_, 0, Qt::AlignHCenter);
    updateButton_ = new UpdateAvailableButton(block);
    updateButton_->setText(text("update_available"));
    updateButton_->setFont(panelFont(11, QFont::DemiBold));
    updateButton_->setToolTip(text("check_for_updates"));
    // Stays hidden until a rendered state sets updateHintVisible.
    updateButton_->hide();
    connect(updateButton_, &QPushButton::clicked, this, [this] { controller_->openAvailableUpdate(); });
    stack->addWidget(updateButton_, 0, Qt::AlignHCenter);
    return block;
}

QWidget* Panel::buildDisplaySoundBox() {
    auto* box = new AppearanceFillView(AppearanceFillView::FillStyle::chrome, this);
    box->setCornerRadius(10);
    box->setFixedWidth(kContentWidth);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);
    // Each section stacks a header label over a horizontal row of the given controls.
    auto section = [&](const char* headerKey, const std::vector<QWidget*>& controls) {
        auto* s = new QWidget(box);
        auto* v = new QVBoxLayout(s);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(4);
        auto* h = label(text(headerKey), 11, QFont::DemiBold, s);
        h->setObjectName("sectionHeader");
        v->addWidget(h);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        for (auto* c : controls) line->addWidget(c);
        v->addLayout(line);
        return s;
    };
    auto divider = [&] {
        auto* d = new QWidget(box);
        d->setObjectName("divider");
        d->setFixedSize(1, 40);
        d->setAutoFillBackground(true);
        return d;
    };
    // Table order fixes the index of each mode in fitButtons_, fitTips_, fitButton() and the
    // symbol list in applyTints, so all four must keep the same order.
    const struct {
        const char* text;
        const char* tip;
        DisplayFitMode mode;
    } fits[] = {{"fit_default", "fit_default_tip", DisplayFitMode::fit},
                {"fit_zoom", "fit_zoom_tip", DisplayFitMode::fill},
                {"fit_stretch", "fit_stretch_tip", DisplayFitMode::stretch}};
    std::vector<QWidget*> fitControls;
    for (int i = 0; i < 3; ++i) {
        // Each default tip is kept so render can fall back to it when the state gives no tip.
        fitTips_[i] = text(fits[i].tip);
        fitButtons_[i] = toolbarButton(text(fits[i].text), fitTips_[i], box);
        const DisplayFitMode mode = fits[i].mode;
        // The mode is copied into the lambda, so each button keeps its own mode after the loop
        // ends.
        connect(fitButtons_[i], &QToolButton::clicked, this, [this, mode] { controller_->setFitMode(mode); });
        fitControls.push_back(fitButtons_[i]);
    }
    pointerButton_ = toolbarButton(text("pointer_size"), text("pointer_size_tip"), box);
    // The pointer button opens its popover here instead of going through the controller.
    connect(pointerButton_, &QToolButton::clicked, this, [this] { toggleCursorScalePopover(); });
    audioButton_ = toolbarButton(text("sound"), text("sound_tip"), box);
    connect(audioButton_, &QToolButton::clicked, this, [this] { controller_->audioToggled(); });
    row->addWidget(section("display", fitControls));
    row->addWidget(divider());
    row->addWidget(section("pointer", {pointerButton_}));
    row->addWidget(divider());
    row->addWidget(section("sound", {audioButton_}));
    return box;
}

QWidget* Panel::buildDestinations() {
    auto* section = new QWidget(this);
    section->setFixedWidth(kContentWidth);
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    auto* title = new QLabel(text("devices"), section);
    title->setObjectName("devicesHeader");
    title->setFont(panelFont(12, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch(1);
    // Default tips for the scan and add buttons; render restores them whenever the state's tip is
    // empty.
    scanTip_ = text("scan_tooltip");
    scanButton_ = iconButton(text("scan_network"), scanTip_, section);
    connect(scanButton_, &QToolButton::clicked, this, [this] { controller_->scanNetwork(); });
    addTip_ = text("add_ip_tooltip");
    addButton_ = iconButton(text("add_ip"), addTip_, section);
    connect(addButton_, &QToolButton::clicked, this, [this] { controller_->promptAddHost(); });
    header->addWidget(scanButton_);
    header->addWidget(addButton_);
    stack->addLayout(header);
    // rowsLayout_ holds only host rows; rows() reads them back from it.
    rowsBox_ = new QWidget(section);
    rowsLayout_ = new QVBoxLayout(rowsBox_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(PanelMetrics::kRowSpacing);
    stack->addWidget(rowsBox_);
    return section;
}

void Panel::render(const PanelState& state, bool animateHeight) {
    // The refresh renders every half second; an unchanged state costs nothing.
    if (rendered_ && state == shown_) return;
    statusLabel_->setText(q(state.status));
    startButton_->setText(q(state.startTitle));
    startButton_->setEnabled(state.start.enabled);
    updateButton_->setVisible(state.updateHintVisible);
    if (state.updateHintVisible) updateButton_->setText(q(state.updateHintTitle));
    for (int i = 0; i < 3; ++i) {
        fitButtons_[i]->setEnabled(state.fit.enabled);
        // An empty state tip gives each button its own default; a non-empty one puts the same tip
        // on all three.
        fitButtons_[i]->setQuickTip(state.fit.tip.empty() ? fitTips_[i] : q(state.fit.tip));
    }
    audioButton_->setEnabled(state.audio.enabled);
    audioButton_->setQuickTip(q(state.audioTip));
    pointerButton_->setQuickTip(q(state.pointerTip));
    addButton_->setEnabled(state.addHost.enabled);
    addButton_->setToolTip(state.addHost.tip.empty() ? addTip_ : q(state.addHost.tip));
    scanButton_->setEnabled(state.scan.enabled);
    scanButton_->setToolTip(state.scan.tip.empty() ? scanTip_ : q(state.scan.tip));
    // shown_ is stored before rows are rebuilt because a rebuild deferred until a slider release
    // reads shown_.
    shown_ = state;
    rendered_ = true;
    applyTints(state);
    // Rows are recreated only for a new generation, so a status-only change leaves existing rows
    // and their controls untouched.
    if (state.rowsGeneration != rowsGeneration_) rebuildRows(state);
    // Height changes animate only when the caller asks and the panel is visible; a hidden panel
    // takes the new height at once.
    applyHeight(state.heightPt, animateHeight && isVisible());
}

void Panel::applyHeight(int heightPt, bool animated) {
    // A running animation toward the same target is left alone; toward another target it stops,
    // and a new animation starts from the current height, e.g. 340 px on the way to 400 px, then
    // heading to 350 px.
    if (heightAnimation_.state() == QAbstractAnimation::Running) {
        if (heightAnimation_.endValue().toInt() == heightPt) return;
        heightAnimation_.stop();
    }
    // Equal height means no resize and no re-placement.
    if (height() == heightPt) return;
    if (!animated) {
        setFixedHeight(heightPt);
        // A panel over a bottom tray grows upwards: place it again.
        if (isVisible() && placement_.show) placement_.show(*this);
        return;
    }
    // When animated, the finished handler connected in the constructor places the panel again.
    heightAnimation_.setStartValue(height());
    heightAnimation_.setEndValue(heightPt);
    heightAnimation_.start();
}

void Panel::applyTints(const PanelState& state) {
    const QPalette& p = palette();
    const QColor start = tintColour(state.start.tint, p);
    // A tertiary start tint gets secondary-coloured text; every other tint gets white text.
    const QColor startText = state.start.tint == Tint::tertiary ? tintColour(Tint::secondary, p) : QColor(Qt::white);
    const QString startStyle = QString("QPushButton { background-color: %1; color: %2; border: none; border-radius: 8px; }")
                                   .arg(start.name(QColor::HexArgb), startText.name(QColor::HexArgb));
    // The stylesheet is set only when its text differs, since setting one makes Qt re-polish the
    // button on every render.
    if (startButton_->styleSheet() != startStyle) startButton_->setStyleSheet(startStyle);
    setTextColour(statusLabel_, Tint::tertiary, p);
    for (auto* l : findChildren<QLabel*>("sectionHeader")) setTextColour(l, Tint::secondary, p);
    for (auto* l : findChildren<QLabel*>("devicesHeader")) setTextColour(l, Tint::secondary, p);
    for (auto* l : findChildren<QLabel*>("tagline")) setTextColour(l, Tint::secondary, p);
    for (auto* d : findChildren<QWidget*>("divider")) {
        QPalette dp = d->palette();
        dp.setColor(QPalette::Window, tintColour(Tint::quaternary, p));
        d->setPalette(dp);
    }
    QPalette up = updateButton_->palette();
    up.setColor(QPalette::ButtonText, tintColour(Tint::accent, p));
    updateButton_->setPalette(up);
    closeButton_->setIcon(symbolIcon("xmark", tintColour(Tint::secondary, p), 11));
    // Same order as the fits table; each fit button takes its tint from its own state entry (fit,
    // zoom, stretch).
    const char* fitSymbols[] = {"rectangle.inset.filled", "plus.magnifyingglass", "arrow.up.left.and.arrow.down.right"};
    const Tint fitTints[] = {state.fit.tint, state.zoom.tint, state.stretch.tint};
    for (int i = 0; i < 3; ++i) fitButtons_[i]->setIcon(symbolIcon(fitSymbols[i], tintColour(fitTints[i], p), kToolbarSymbol));
    pointerButton_->setIcon(symbolIcon("cursorarrow", tintColour(state.pointer.tint, p), kToolbarSymbol, true));
    audioButton_->setIcon(symbolIcon(state.audioEnabled ? "speaker.wave.2.fill" : "speaker.slash.fill",
                                     tintColour(state.audio.tint, p), kToolbarSymbol));
    scanButton_->setIcon(symbolIcon("dot.radiowaves.left.and.right", tintColour(state.scan.tint, p), 15));
    addButton_->setIcon(symbolIcon("plus", tintColour(state.addHost.tint, p), 15));
}

void Panel::rebuildRows(const PanelState& state) {
    for (auto* row : rows()) {
        // While a volume slider is being dragged, rebuilding would delete the slider under the
        // cursor, so the rebuild waits for its release.
        if (row->volumeSlider() && row->volumeSlider()->isSliderDown()) {
            // The flag keeps repeated renders during one drag from connecting the release handler
            // again.
            if (!rebuildAfterDrag_) {
                rebuildAfterDrag_ = true;
                // Queued so the rebuild runs after the slider's release handling ends; it uses the
                // latest shown_ and sets the height directly, without animation.
                connect(row->volumeSlider(), &QSlider::sliderReleased, this, [this] {
                    rebuildAfterDrag_ = false;
                    rebuildRows(shown_);
                    setFixedHeight(shown_.heightPt);
                }, Qt::QueuedConnection);
            }
            return;
        }
    }
    // The generation is recorded only when the rebuild actually happens, so a deferred rebuild is
    // retried.
    rowsGeneration_ = state.rowsGeneration;
    // Later, not now: the click that caused the rebuild may still be
    // running inside one of these rows.
    for (auto* row : rows()) {
        // Removed from the layout now so rows() and the new rows no longer see them; hidden so
        // they vanish at once.
        rowsLayout_->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    // Rows hold only a weak pointer; an action fired after the controller is gone does nothing.
    std::weak_ptr<AppController> weak = controller_;
    // Wraps a member-function pointer into a callable that forwards any arguments to the live
    // controller.
    auto call = [weak](auto f) {
        return [weak, f](auto... args) {
            if (auto c = weak.lock()) (c.get()->*f)(args...);
        };
    };
    HostRowWidget::Actions actions{call(&AppController::hostRowClicked), call(&AppController::removeHost),
                                   call(&AppController::extendDisplayToggled), call(&AppController::muteToggled),
                                   call(&AppController::volumeChanged)};
    // One row per entry in state.rows, in order; an empty list leaves the box empty.
    for (const auto& rowState : state.rows) rowsLayout_->addWidget(new HostRowWidget(rowState, actions, rowsBox_));
}

std::vector<HostRowWidget*> Panel::rows() const {
    std::vector<HostRowWidget*> out;
    for (int i = 0; i < rowsLayout_->count(); ++i) {
        // Only HostRowWidget items are returned; any other layout item is skipped.
        if (auto* row = qobject_cast<HostRowWidget*>(rowsLayout_->itemAt(i)->widget())) out.push_back(row);
    }
    return out;
}

QuickTipButton* Panel::fitButton(DisplayFitMode mode) const {
    // Any mode other than fit or fill maps to index 2, the stretch button.
    return fitButtons_[mode == DisplayFitMode::fit ? 0 : mode == DisplayFitMode::fill ? 1 : 2];
}

void Panel::changeEvent(QEvent* event) {
    // A palette change, such as a theme switch, recolours from the last shown state; before the
    // first render there is nothing to recolour.
    if (event->type() == QEvent::PaletteChange && rendered_) applyTints(shown_);
    QWidget::changeEvent(event);
}

void Panel::showPanel() {
    if (placement_.show) {
        placement_.show(*this);
    } else {
        show();
    }
}

void Panel::closePanel() {
    // Any open pointer popover is closed together with the panel.
    if (cursorPopover_) cursorPopover_->close();
    if (placement_.close) {
        placement_.close(*this);
    } else {
        hide();
    }
}

std::optional<std::string> Panel::askForAddress(const AddressCheck& check) {
    const bool wasShown = isVisible();
    auto typed = AddHostDialog::ask(this, check);
    // If the panel was visible before the dialog and is hidden after it, it is shown again through
    // the normal path.
    if (wasShown && !isVisible()) showPanel();
    return typed;
}

void Panel::toggleCursorScalePopover() {
    // A second click on the pointer button closes an open popover instead of opening another.
    if (cursorPopover_ && cursorPopover_->isVisible()) {
        cursorPopover_->close();
        return;
    }
    std::weak_ptr<AppController> weak = controller_;
    // The slider starts at the controller's current scale, and each change goes back through a
    // weak pointer.
    cursorPopover_ = CursorScalePopover::open(pointerButton_, controller_->cursorScale(), [weak](float scale) {
        if (auto c = weak.lock()) c->cursorScaleChanged(scale);
    });
}

}  // namespace telvoria
