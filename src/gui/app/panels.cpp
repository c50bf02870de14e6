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

namespace {

constexpr int kToolPanels[] = {3, 4, 5, 7, 8};

}  // namespace

int Form1::panelh(int i, bool p) const {
    switch (i) {
        case 3:
            return p ? p3->height() : p3_->height();
        case 4:
            return p ? p4->height() : p4_->height();
        case 5:
            return p ? p5->height() : p5_->height();
        case 7:
            return p ? p7->height() : p7_->height();
        case 8:
            return p ? p8->height() : p8_->height();
        default:
            break;
    }
    throw std::out_of_range("There is no tool panel " + std::to_string(i) +
                            "; the tool panels are 3, 4, 5, 7 and 8.");
}

void Form1::UpdatePanels(int curr) {
    if (state.stage != 2) return;
    auto& open = state.panel_open;

    // Accordion: opening one of 3, 4, 5 and 7 closes the other three; panel 8 is independent.
    const bool accordion = curr == 3 || curr == 4 || curr == 5 || curr == 7;
    if (accordion && open[curr]) {
        for (int i : {3, 4, 5, 7})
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
    for (int j = 3; j <= 8; ++j) {
        const int available = height() - sb1->height();
        if (total <= available) break;
        if (j == 6 || j == 7 || j == curr) continue;
        densoscan::Trace("upclose " + std::to_string(j));
        open[j] = false;
        total = total_height();
    }

    const struct {
        int number;
        densoscan::gui::Panel* open_panel;
        densoscan::gui::Panel* header;
    } column[] = {{3, p3, p3_}, {4, p4, p4_}, {5, p5, p5_}, {7, p7, p7_}, {8, p8, p8_}};
    // An edit in a panel about to collapse would hand the focus on to the next control in the
    // tab order, an edit of another panel, where the next keys typed would change its value (the
    // scale edit, with its text selected). The window itself takes the focus instead; the edit
    // still gets its Exit.
    // The rotation panel lies beneath the column from now on: its controls give the focus up too.
    if (QWidget* focused = QApplication::focusWidget()) {
        bool leaving = p2->isAncestorOf(focused);
        for (const auto& c : column)
            if (!open[c.number] && c.open_panel->isVisible() && c.open_panel->isAncestorOf(focused))
                leaving = true;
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

    // A column taller than the window leaves the filler without visible height.
    p0->setGeometry(p0->x(), y, p0->width(), std::max(0, height() - y - sb1->height()));
}

void Form1::FormResize(QObject*) {
    if (state.stage == 0 || state.stage == 1) {
        p0->resize(p0->width(), std::max(0, height() - p0->y() - sb1->height()));
        return;
    }
    UpdatePanels(0);
}

void Form1::p3Click(QObject*) {
    state.panel_open[3] = false;
    UpdatePanels(3);
}
void Form1::p3g1Click(QObject*) {
    state.panel_open[3] = false;
    UpdatePanels(3);
}
void Form1::p3_Click(QObject*) {
    state.panel_open[3] = true;
    UpdatePanels(3);
}
void Form1::p3_g1Click(QObject*) {
    state.panel_open[3] = true;
    UpdatePanels(3);
}

void Form1::p4Click(QObject*) {
    state.panel_open[4] = false;
    UpdatePanels(4);
}
void Form1::p4g1Click(QObject*) {
    state.panel_open[4] = false;
    UpdatePanels(4);
}
void Form1::p4_Click(QObject*) {
    state.panel_open[4] = true;
    UpdatePanels(4);
}
void Form1::p4_g1Click(QObject*) {
    state.panel_open[4] = true;
    UpdatePanels(4);
}

void Form1::p5Click(QObject*) {
    state.panel_open[5] = false;
    UpdatePanels(5);
}
void Form1::p5g1Click(QObject*) {
    state.panel_open[5] = false;
    UpdatePanels(5);
}
void Form1::p5_Click(QObject*) {
    state.panel_open[5] = true;
    UpdatePanels(5);
}
void Form1::p5_g1Click(QObject*) {
    state.panel_open[5] = true;
    UpdatePanels(5);
}

void Form1::p7Click(QObject*) {
    state.panel_open[7] = false;
    UpdatePanels(7);
}
void Form1::p7g1Click(QObject*) {
    state.panel_open[7] = false;
    UpdatePanels(7);
}
void Form1::p7_Click(QObject*) {
    state.panel_open[7] = true;
    UpdatePanels(7);
}
void Form1::p7_g1Click(QObject*) {
    state.panel_open[7] = true;
    UpdatePanels(7);
}

void Form1::p8Click(QObject*) {
    state.panel_open[8] = false;
    UpdatePanels(8);
}
void Form1::p8g1Click(QObject*) {
    state.panel_open[8] = false;
    UpdatePanels(8);
}
void Form1::p8_Click(QObject*) {
    state.panel_open[8] = true;
    UpdatePanels(8);
}
void Form1::p8_g1Click(QObject*) {
    state.panel_open[8] = true;
    UpdatePanels(8);
}
