/*
 * Lays out serial ports by card and shows what a port test found on them, as a drawing and as a
 * sentence for screen readers. SetPorts replaces the whole state, works out each port's row and
 * column, refreshes the spoken description and asks for a repaint. Paint then works only from that
 * stored state: card headings first, then the links, then the port boxes on top. Drawing and text
 * both rely on Found to decide whether a result proves any wiring, so the two agree on which ports
 * have a link.
 */
#include "wiringpicture.h"

#include <algorithm>
#include <cstdlib>

namespace {

using porttest::Outcome;

constexpr int kMargin = 6;
constexpr int kHeader = 14; // the card's line of text
constexpr int kGap = 6;     // between two port boxes

// TColor holds blue in the high byte and red in the low one, so 0xC8C8FF is a light red. The order
// of the checks matters: result starts out as pass, so an unfinished port must be caught before
// the switch or it would look passed.
TColor FillOf(const TWiringPort& port)
{
    if (!port.tested)
        return clWhite;
    if (!port.finished)
        return 0xF0F0F0;
    switch (port.result) {
    case Outcome::pass: return 0xC8F0C8;
    case Outcome::fail: return 0xC8C8FF;
    case Outcome::clockMismatch: return 0xA0D2FF; // an orange: the wire works, the clock does not
    case Outcome::noAnswer: return 0xB4F0FF;
    case Outcome::busy:
    case Outcome::noAccess:
    case Outcome::noSuchPort:
    case Outcome::badRate:
    case Outcome::stopped:
    case Outcome::error: return 0xDCDCDC;
    }
    return 0xDCDCDC;
}

// Shortens a node to fit the narrow box: "/dev/ttyS4" becomes "S4", and an empty node stays empty.
std::string ShortNode(const std::string& node)
{
    const std::size_t slash = node.rfind('/');
    std::string name = slash == std::string::npos ? node : node.substr(slash + 1);
    if (name.rfind("tty", 0) == 0)
        name.erase(0, 3);
    return name;
}

// The port's result says where its bytes went.
bool Found(const TWiringPort& port)
{
    // An unfinished port still carries the default result, pass, so finished has to be checked
    // before the result counts for anything.
    if (!port.finished || port.peer.empty())
        return false;
    switch (port.result) {
    case Outcome::pass:
    case Outcome::fail:
    case Outcome::clockMismatch: return true;
    case Outcome::noAnswer:
    case Outcome::busy:
    case Outcome::noAccess:
    case Outcome::noSuchPort:
    case Outcome::badRate:
    case Outcome::stopped:
    case Outcome::error: return false;
    }
    return false;
}

std::string Who(const TWiringPort& port)
{
    return port.letter + " (" + (port.node.empty() ? std::string("no node") : port.node) + ")";
}

} // namespace

std::string WiringPortWord(const TWiringPort& port)
{
    if (!port.tested)
        return "";
    // The cast cuts rather than rounds, so 0.999 shows as 99% and 100% does not appear early.
    if (!port.finished)
        return std::to_string(static_cast<int>(port.done * 100)) + "%";
    switch (port.result) {
    case Outcome::pass: return "pass";
    case Outcome::fail: return "FAIL";
    case Outcome::clockMismatch: return "CLK";
    case Outcome::noAnswer: return "none";
    case Outcome::busy: return "busy";
    case Outcome::stopped: return "stop";
    case Outcome::noAccess:
    case Outcome::noSuchPort:
    case Outcome::badRate:
    case Outcome::error: return "n/a";
    }
    return "n/a";
}

TWiringPicture::TWiringPicture(TComponent* AOwner) : TCustomControl(AOwner)
{
    FTabStop = true; // a keyboard user reaches it, and a screen reader reads its description
    SetAccessibleName("Wiring found");
    SetColor(clWhite);
    SetBounds(0, 0, 372, 166);
}

// FRow and FColumn run parallel to FPorts and are rebuilt with it; PortRect and the painting index
// all three with the same number.
void TWiringPicture::SetPorts(std::vector<TWiringPort> ports)
{
    FPorts = std::move(ports);
    FCards.clear();
    FRow.assign(FPorts.size(), 0);
    FColumn.assign(FPorts.size(), 0);
    std::vector<int> used;
    for (std::size_t i = 0; i < FPorts.size(); ++i) {
        // Cards take rows in order of first appearance, and ports take columns in list order
        // within their card. Cards X, Y, X give rows 0, 1, 0 and columns 0, 0, 1.
        auto it = std::find(FCards.begin(), FCards.end(), FPorts[i].card);
        if (it == FCards.end()) {
            FCards.push_back(FPorts[i].card);
            used.push_back(0);
            // push_back may have invalidated the iterator, so it is taken afresh.
            it = FCards.end() - 1;
        }
        const auto row = static_cast<std::size_t>(it - FCards.begin());
        FRow[i] = static_cast<int>(row);
        FColumn[i] = used[row]++;
    }
    const std::string text = WiringText();
    // A running port reads "testing" without a percentage, so progress updates leave the text
    // alone and listeners are not notified at each step. The repaint below happens regardless,
    // since the bars do move.
    if (text != AccessibleDescription()) {
        SetAccessibleDescription(text);
        AccessibleNameChanged(this);
    }
    Invalidate();
}

// The 24 pixels between heading and box leave room for loops, which rise 16 above the box, and
// same-row cables, which rise at most 17. Row 1, column 2 gives left 6 + 2 * 44 = 94 and top 6 +
// 80 + 14 + 24 = 124. An index out of range throws, through at().
TRect TWiringPicture::PortRect(std::size_t index) const
{
    const int left = kMargin + FColumn.at(index) * (kBoxWidth + kGap);
    const int top = kMargin + FRow.at(index) * kRowHeight + kHeader + 24;
    return TRect{left, top, left + kBoxWidth, top + kBoxHeight};
}

std::string TWiringPicture::WiringText() const
{
    std::string text;
    // Returns null for a node that is not in the list; the text then gives the bare node name
    // instead of a port letter.
    auto find = [this](const std::string& node) -> const TWiringPort* {
        for (const TWiringPort& p : FPorts)
            if (!node.empty() && p.node == node)
                return &p;
        return nullptr;
    };
    for (const TWiringPort& p : FPorts) {
        if (!p.tested)
            continue;
        text += Who(p) + ": ";
        if (!p.finished)
            text += "testing";
        else if (!Found(p))
            text += porttest::OutcomeName(p.result);
        else if (p.peer == p.node)
            text += std::string("looped, ") + porttest::OutcomeName(p.result);
        else if (const TWiringPort* other = find(p.peer))
            text += "cable to " + Who(*other) + ", " + porttest::OutcomeName(p.result);
        else
            text += "cable to " + p.peer + ", " + porttest::OutcomeName(p.result);
        text += ". ";
    }
    // Drops the space after the last sentence.
    if (!text.empty())
        text.pop_back();
    return text.empty() ? "No test has run yet." : text;
}

void TWiringPicture::Paint()
{
    TCanvas* canvas = Canvas();
    canvas->Brush()->SetStyle(bsSolid);
    canvas->Brush()->SetColor(clWhite);
    canvas->FillRect(TRect{0, 0, Width(), Height()});
    canvas->Pen()->SetColor(clGray);
    canvas->Pen()->SetWidth(1);
    canvas->Brush()->SetStyle(bsClear);
    canvas->Rectangle(0, 0, Width(), Height());
    canvas->Font()->SetColor(clBlack);
    if (FPorts.empty()) {
        canvas->TextOut(kMargin, kMargin, "No card of the family on this PCI bus.");
        return;
    }
    for (std::size_t row = 0; row < FCards.size(); ++row) {
        std::string model;
        for (std::size_t i = 0; i < FPorts.size(); ++i)
            if (FRow[i] == static_cast<int>(row))
                model = FPorts[i].model;
        canvas->Brush()->SetStyle(bsClear);
        canvas->TextOut(kMargin, kMargin + static_cast<int>(row) * kRowHeight, FCards[row] + "  " + model);
    }
    // Links go before boxes, so a box covers the foot of the loop that dips into it.
    PaintLinks();
    for (std::size_t i = 0; i < FPorts.size(); ++i)
        PaintPort(i);
}

void TWiringPicture::PaintPort(std::size_t index)
{
    TCanvas* canvas = Canvas();
    const TWiringPort& port = FPorts[index];
    const TRect r = PortRect(index);
    canvas->Brush()->SetStyle(bsSolid);
    canvas->Brush()->SetColor(FillOf(port));
    canvas->Pen()->SetColor(clBlack);
    canvas->Pen()->SetWidth(1);
    canvas->Rectangle(r.Left, r.Top, r.Right, r.Bottom);
    // The port's progress along its bottom edge, a bar of its own for every port.
    if (port.tested && !port.finished && port.done > 0) {
        canvas->Brush()->SetColor(kCableColor);
        // The clamp keeps the bar within the box's 34 inner pixels; 0.5 gives 17.
        const int width = static_cast<int>((kBoxWidth - 4) * std::clamp(port.done, 0.0, 1.0));
        canvas->FillRect(TRect{r.Left + 2, r.Bottom - 5, r.Left + 2 + width, r.Bottom - 2});
    }
    canvas->Brush()->SetStyle(bsClear);
    canvas->Font()->SetColor(clBlack);
    // Without a hyphen, find returns npos, and npos + 1 wraps to 0, so the whole letter text is
    // kept; "COM-A" gives "A".
    const std::string letter = port.letter.substr(port.letter.find('-') + 1) + " " + ShortNode(port.node);
    canvas->TextOut(r.Left + 3, r.Top + 1, letter);
    canvas->TextOut(r.Left + 3, r.Top + 13, WiringPortWord(port));
}

void TWiringPicture::PaintLinks()
{
    TCanvas* canvas = Canvas();
    canvas->Pen()->SetWidth(2);
    canvas->Brush()->SetStyle(bsClear);
    std::vector<bool> drawn(FPorts.size(), false);
    int below = 0; // cables between cards, one level each
    for (std::size_t i = 0; i < FPorts.size(); ++i) {
        const TWiringPort& p = FPorts[i];
        // Only what the test found on the wire: a stopped or refused port proves no wiring.
        if (!Found(p) || drawn[i])
            continue;
        const TRect a = PortRect(i);
        const int ax = (a.Left + a.Right) / 2;
        if (p.peer == p.node) {
            // A loop: the bytes leave the port and come straight back.
            canvas->Pen()->SetColor(kLoopColor);
            canvas->Ellipse(ax - 8, a.Top - 16, ax + 8, a.Top + 1);
            drawn[i] = true;
            continue;
        }
        std::size_t j = 0;
        while (j < FPorts.size() && FPorts[j].node != p.peer)
            ++j;
        // A peer outside the list has no box to lead to, so no line is drawn; WiringText still
        // names it.
        if (j == FPorts.size())
            continue;
        // Marking both ends keeps a cable that both ports report from being drawn twice.
        drawn[i] = drawn[j] = true;
        const TRect b = PortRect(j);
        const int bx = (b.Left + b.Right) / 2;
        canvas->Pen()->SetColor(kCableColor);
        // Neighbours are joined 5 pixels above the boxes, ports three apart 9, and the cap of 17
        // is reached at seven apart.
        if (FRow[i] == FRow[j]) {
            // Over the row; the farther apart, the higher, so that cables do not hide each other.
            const int level = a.Top - 5 - std::min(12, 2 * (std::abs(FColumn[i] - FColumn[j]) - 1));
            canvas->MoveTo(ax, a.Top);
            canvas->LineTo(ax, level);
            canvas->LineTo(bx, level);
            canvas->LineTo(bx, b.Top);
        } else {
            // Between two cards: down from the upper one, along the gap, up into the lower one.
            const TRect& upper = FRow[i] < FRow[j] ? a : b;
            const TRect& lower = FRow[i] < FRow[j] ? b : a;
            const int ux = (upper.Left + upper.Right) / 2, lx = (lower.Left + lower.Right) / 2;
            // Successive cables run 4, 7, 10 and 13 pixels below the upper box; the fifth starts
            // again at 4.
            const int level = upper.Bottom + 4 + 3 * (below++ % 4);
            canvas->MoveTo(ux, upper.Bottom);
            canvas->LineTo(ux, level);
            canvas->LineTo(lx + 4, level);
            canvas->LineTo(lx + 4, lower.Top);
        }
    }
    canvas->Pen()->SetWidth(1);
}
