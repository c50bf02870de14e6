// The left column of the measuring stage: five tool panels (3, 4, 5, 7, 8), each shown open or
// as its 30-pixel header, stacked from the top, then the filler p0 down to the status bar.
#include <QApplication>
#include <QStatusBar>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/platform/trace.h"
#include "gui/app/Unit1.h"
#include "gui/app/widgets.h"

using densoscan::kDeveloperPanel;
using densoscan::kMoveScalePanel;
using densoscan::kPhotometricPanel;
using densoscan::kSectionPanel;
using densoscan::kToolPanels;
using densoscan::kViewSavePanel;

int Form1::panelh(int i, bool p) const {
    switch (i) {
        case kPhotometricPanel:
            return p ? p3->height() : p3_->height();
        case kSectionPanel:
            return p ? p4->height() : p4_->height();
        case kViewSavePanel:
            return p ? p5->height() : p5_->height();
        case kDeveloperPanel:
            return p ? p7->height() : p7_->height();
        case kMoveScalePanel:
            return p ? p8->height() : p8_->height();
        default:
            break;
    }
    throw std::out_of_range("There is no tool panel " + std::to_string(i) +
                            "; the tool panels are 3, 4, 5, 7 and 8.");
}

void Form1::UpdatePanels(int curr) {
    if (state.stage != densoscan::kMeasuring) return;
    auto& open = state.panel_open;

    // Accordion: opening one of 3, 4, 5 and 7 closes the other three; panel 8 is independent.
    const bool accordion = curr == kPhotometricPanel || curr == kSectionPanel ||
                           curr == kViewSavePanel || curr == kDeveloperPanel;
    if (accordion && open[curr]) {
        for (int i : {kPhotometricPanel, kSectionPanel, kViewSavePanel, kDeveloperPanel})
            if (i != curr) open[i] = false;
    }

    const auto total_height = [&] {
        int total = 0;
        for (int i : kToolPanels) total += panelh(i, open[i]);
        return total;
    };

    // Fit: collapse 3, 4, 5 and 8, in that order, until the column fits; never panel 7 and never
    // the panel the user has just changed.
    int total = total_height();
    for (int j : {kPhotometricPanel, kSectionPanel, kViewSavePanel, kMoveScalePanel}) {
        const int available = height() - sb1->height();
        if (total <= available) break;
        if (j == curr) continue;
        densoscan::Trace("upclose " + std::to_string(j));
        open[j] = false;
        total = total_height();
    }

    const struct {
        int number;
        densoscan::gui::Panel* open_panel;
        densoscan::gui::GroupBox* open_group;
        densoscan::gui::Panel* header;
        densoscan::gui::GroupBox* header_group;
    } column[] = {{kPhotometricPanel, p3, p3g1, p3_, p3_g1},
                  {kSectionPanel, p4, p4g1, p4_, p4_g1},
                  {kViewSavePanel, p5, p5g1, p5_, p5_g1},
                  {kDeveloperPanel, p7, p7g1, p7_, p7_g1},
                  {kMoveScalePanel, p8, p8g1, p8_, p8_g1}};
    // An edit in a panel about to collapse would hand the focus on to the next control in the
    // tab order, an edit of another panel, where the next keys typed would change its value (the
    // scale edit, with its text selected). The window itself takes the focus instead; the edit
    // still gets its Exit. A panel's caption toggled from the keyboard hands the focus to the
    // caption that takes its place, so that the next Space toggles it back.
    // The rotation panel lies beneath the column from now on: its controls give the focus up too.
    QWidget* caption_to_focus = nullptr;
    if (QWidget* focused = QApplication::focusWidget()) {
        bool leaving = p2->isAncestorOf(focused);
        for (const auto& c : column) {
            if (!open[c.number] && c.open_panel->isVisible() && c.open_panel->isAncestorOf(focused))
                leaving = true;
            if (open[c.number] && c.header->isVisible() && c.header->isAncestorOf(focused))
                leaving = true;
            if (leaving && (focused == c.open_group || focused == c.header_group))
                caption_to_focus = open[c.number] ? c.open_group : c.header_group;
        }
        if (leaving) setFocus(Qt::OtherFocusReason);
    }
    int y = 0;
    for (const auto& c : column) {
        densoscan::gui::Panel* shown = open[c.number] ? c.open_panel : c.header;
        shown->move(shown->x(), y);
        y += shown->height();
        c.open_panel->setVisible(open[c.number]);
        c.header->setVisible(!open[c.number]);
    }
    if (caption_to_focus) caption_to_focus->setFocus(Qt::TabFocusReason);

    // A column taller than the window leaves the filler without visible height.
    p0->setGeometry(p0->x(), y, p0->width(), std::max(0, height() - y - sb1->height()));
}

void Form1::FormResize(QObject*) {
    if (state.stage == densoscan::kNoScan || state.stage == densoscan::kStraightening) {
        p0->resize(p0->width(), std::max(0, height() - p0->y() - sb1->height()));
        return;
    }
    UpdatePanels(0);
}

void Form1::p3Click(QObject*) {
    state.panel_open[kPhotometricPanel] = false;
    UpdatePanels(kPhotometricPanel);
}
void Form1::p3g1Click(QObject*) {
    state.panel_open[kPhotometricPanel] = false;
    UpdatePanels(kPhotometricPanel);
}
void Form1::p3_Click(QObject*) {
    state.panel_open[kPhotometricPanel] = true;
    UpdatePanels(kPhotometricPanel);
}
void Form1::p3_g1Click(QObject*) {
    state.panel_open[kPhotometricPanel] = true;
    UpdatePanels(kPhotometricPanel);
}

void Form1::p4Click(QObject*) {
    state.panel_open[kSectionPanel] = false;
    UpdatePanels(kSectionPanel);
}
void Form1::p4g1Click(QObject*) {
    state.panel_open[kSectionPanel] = false;
    UpdatePanels(kSectionPanel);
}
void Form1::p4_Click(QObject*) {
    state.panel_open[kSectionPanel] = true;
    UpdatePanels(kSectionPanel);
}
void Form1::p4_g1Click(QObject*) {
    state.panel_open[kSectionPanel] = true;
    UpdatePanels(kSectionPanel);
}

void Form1::p5Click(QObject*) {
    state.panel_open[kViewSavePanel] = false;
    UpdatePanels(kViewSavePanel);
}
void Form1::p5g1Click(QObject*) {
    state.panel_open[kViewSavePanel] = false;
    UpdatePanels(kViewSavePanel);
}
void Form1::p5_Click(QObject*) {
    state.panel_open[kViewSavePanel] = true;
    UpdatePanels(kViewSavePanel);
}
void Form1::p5_g1Click(QObject*) {
    state.panel_open[kViewSavePanel] = true;
    UpdatePanels(kViewSavePanel);
}

void Form1::p7Click(QObject*) {
    state.panel_open[kDeveloperPanel] = false;
    UpdatePanels(kDeveloperPanel);
}
void Form1::p7g1Click(QObject*) {
    state.panel_open[kDeveloperPanel] = false;
    UpdatePanels(kDeveloperPanel);
}
void Form1::p7_Click(QObject*) {
    state.panel_open[kDeveloperPanel] = true;
    UpdatePanels(kDeveloperPanel);
}
void Form1::p7_g1Click(QObject*) {
    state.panel_open[kDeveloperPanel] = true;
    UpdatePanels(kDeveloperPanel);
}

void Form1::p8Click(QObject*) {
    state.panel_open[kMoveScalePanel] = false;
    UpdatePanels(kMoveScalePanel);
}
void Form1::p8g1Click(QObject*) {
    state.panel_open[kMoveScalePanel] = false;
    UpdatePanels(kMoveScalePanel);
}
void Form1::p8_Click(QObject*) {
    state.panel_open[kMoveScalePanel] = true;
    UpdatePanels(kMoveScalePanel);
}
void Form1::p8_g1Click(QObject*) {
    state.panel_open[kMoveScalePanel] = true;
    UpdatePanels(kMoveScalePanel);
}
